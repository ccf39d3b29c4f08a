#!/usr/bin/env python3
"""Checks what the hosted CI workflow does in the runs that matter, by
evaluating its jobs' and steps' conditions as the service does, step by
step, for each kind of run:

  - a push whose test command failed after the builds were handed over: the
    Windows job still runs, on the programs handed to it;
  - a push whose hand-over failed: neither the hand-over artifact nor the
    Windows job;
  - a pull request from a fork, whose token cannot create check runs: no
    JUnit reporter step, every artifact still kept;
  - a pull request from the repository itself: the reporters run, also
    after a failure;
  - a cancelled run: no step of the Windows job runs after the cancel
    (`!cancelled()`, not `always()`, for the steps that run after a failure);

and that the check of a real run gets TMP and TEMP naming one folder.

    workflow_rules.py WORKFLOW.yml

Reads the YAML with Debian's python3-yaml (scripts/install-deps.sh). Prints
one line per rule broken; exits 1 if any is, 2 on a usage or read error.
"""
import re
import sys

import yaml

STATUS_FUNCTIONS = ("always", "success", "failure", "cancelled")
TOKEN = re.compile(r"\s*(?:(?P<string>'(?:[^']|'')*')|(?P<number>\d+(?:\.\d+)?)"
                   r"|(?P<op>==|!=|&&|\|\||!|\(|\)|,)|(?P<name>[A-Za-z_][A-Za-z0-9_.-]*))")
REPORTER = "mikepenz/action-junit-report"
UPLOAD = "actions/upload-artifact"


class ExpressionError(Exception):
    pass


def tokens(text):
    at, found = 0, []
    text = text.strip()
    while at < len(text):
        match = TOKEN.match(text, at)
        if not match or match.end() == at:
            raise ExpressionError("cannot read %r at %d" % (text, at))
        at = match.end()
        kind = match.lastgroup
        found.append((kind, match.group(kind)))
    return found


def evaluate(expression, context, status):
    """The value of a condition (`${{ }}` optional): `context` maps dotted
    names to values (missing ones are null), `status` the run's state for
    the status functions ("success", "failure" or "cancelled"). Without a
    status function, the condition is success() && (it), as on the service."""
    text = str(expression).strip()
    if text.startswith("${{") and text.endswith("}}"):
        text = text[3:-2]
    items = tokens(text)
    if not any(kind == "name" and value in STATUS_FUNCTIONS for kind, value in items):
        items = ([("name", "success"), ("op", "("), ("op", ")"), ("op", "&&"), ("op", "(")]
                 + items + [("op", ")")])
    position = [0]

    def peek():
        return items[position[0]] if position[0] < len(items) else (None, None)

    def take(expected=None):
        item = peek()
        if expected and item[1] != expected:
            raise ExpressionError("expected %r in %r" % (expected, text))
        position[0] += 1
        return item

    def primary():
        kind, value = take()
        if value == "!":
            return not truthy(primary())
        if value == "(":
            result = either()
            take(")")
            return result
        if kind == "string":
            return value[1:-1].replace("''", "'")
        if kind == "number":
            return float(value)
        if kind == "name":
            if peek()[1] == "(":
                take("(")
                take(")")
                return {"always": True, "success": status == "success",
                        "failure": status == "failure",
                        "cancelled": status == "cancelled"}[value]
            if value in ("true", "false", "null"):
                return {"true": True, "false": False, "null": None}[value]
            return context.get(value)
        raise ExpressionError("unexpected %r in %r" % (value, text))

    def comparison():
        left = primary()
        while peek()[1] in ("==", "!="):
            op = take()[1]
            right = primary()
            left = (same(left, right)) if op == "==" else not same(left, right)
        return left

    def both():
        left = comparison()
        while peek()[1] == "&&":
            take()
            right = comparison()
            left = right if truthy(left) else left
        return left

    def either():
        left = both()
        while peek()[1] == "||":
            take()
            right = both()
            left = left if truthy(left) else right
        return left

    result = either()
    if position[0] != len(items):
        raise ExpressionError("left over in %r" % text)
    return truthy(result)


def truthy(value):
    return value not in (None, False, "", 0, 0.0)


def same(left, right):
    # Strings compare without case, as the service compares them.
    if isinstance(left, str) and isinstance(right, str):
        return left.lower() == right.lower()
    return left == right


def run_job(job, context, failing, job_status="success"):
    """Walks a job's steps as the service does: each step runs when its
    condition holds for the job's state so far; a step whose id or name is
    in `failing` fails, and the job's state with it. Returns the names of
    the steps that ran, the steps' outcomes by id, and the job's state."""
    ran, outcomes = [], {}
    for step in job.get("steps", []):
        label = step.get("name") or step.get("uses")
        scope = dict(context)
        for step_id, outcome in outcomes.items():
            scope["steps.%s.outcome" % step_id] = outcome
            scope["steps.%s.conclusion" % step_id] = outcome
        if evaluate(step.get("if", "success()"), scope, job_status):
            ran.append(step)
            outcome = "failure" if (step.get("id") in failing or label in failing) else "success"
            if outcome == "failure":
                job_status = "failure"
        else:
            outcome = "skipped"
        if step.get("id"):
            outcomes[step["id"]] = outcome
    return ran, outcomes, job_status


def uses(step, action):
    return str(step.get("uses", "")).startswith(action + "@")


def job_outputs(job, outcomes):
    """The job's outputs: a step's output is there only if the step ran and
    succeeded (the hand-over step writes handed-over=true only then)."""
    outputs = {}
    for name, value in job.get("outputs", {}).items():
        match = re.fullmatch(r"\$\{\{\s*steps\.([\w-]+)\.outputs\.([\w-]+)\s*\}\}", str(value))
        if match and outcomes.get(match.group(1)) == "success":
            outputs[name] = "true"
    return outputs


def github(event, fork=False):
    context = {"github.event_name": event, "github.repository": "owner/activation-status"}
    if event == "pull_request":
        context["github.event.pull_request.head.repo.full_name"] = (
            "someone/activation-status" if fork else "owner/activation-status")
    return context


def check(workflow):
    jobs = workflow.get("jobs", {})
    linux, windows = jobs.get("linux"), jobs.get("windows")
    if not linux or not windows:
        return ["the workflow has no linux and windows jobs"]
    broken = []
    test_step = next((s.get("name") for s in linux.get("steps", [])
                      if "ci/run" in str(s.get("run", ""))), None)
    handover = next((s for s in linux.get("steps", [])
                     if "windows_job.py collect" in str(s.get("run", ""))), None)
    if not test_step or not handover:
        return ["the Linux job has no test command step, or no hand-over step"]

    def windows_runs(context, failing):
        ran, outcomes, status = run_job(linux, context, failing)
        scope = dict(context, **{"needs.linux.outputs.%s" % k: v
                                 for k, v in job_outputs(linux, outcomes).items()})
        scope["needs.linux.result"] = status
        runs = evaluate(windows.get("if", "success()"), scope, status)
        return ran, runs

    # A failed test command, the builds handed over.
    ran, runs = windows_runs(github("push"), {test_step})
    if not any(uses(s, UPLOAD) and "windows-job" in str(s.get("with", {})) for s in ran):
        broken.append("after a failed test command, the hand-over artifact is not kept")
    if not runs:
        broken.append("after a failed test command, the Windows job does not run on the "
                      "builds handed over")
    # A failed hand-over.
    ran, runs = windows_runs(github("push"), {test_step, handover.get("id") or handover["name"]})
    if any(uses(s, UPLOAD) and "windows-job" in str(s.get("with", {})) for s in ran) or runs:
        broken.append("after a failed hand-over, the Windows job or its artifact still runs")
    # Pull requests, from a fork and from the repository, with a failure.
    for fork in (True, False):
        context = github("pull_request", fork)
        for name, job in (("linux", linux), ("windows", windows)):
            failing = {test_step} if name == "linux" else {
                s.get("name") for s in job.get("steps", []) if "run-tests" in str(s.get("run"))}
            ran, _, _ = run_job(job, context, failing)
            reporters = [s for s in ran if uses(s, REPORTER)]
            uploads = [s for s in job.get("steps", []) if uses(s, UPLOAD)
                       and "windows-job" not in str(s.get("with", {}))]
            if fork and reporters:
                broken.append("%s job: on a fork's pull request a JUnit reporter runs, and "
                              "fails the job" % name)
            if not fork and not reporters:
                broken.append("%s job: on the repository's own pull request no JUnit reporter "
                              "runs after a failure" % name)
            if any(s not in ran for s in uploads):
                broken.append("%s job: on a %s pull request with a failure, an artifact is "
                              "not kept" % (name, "fork's" if fork else "repository's"))
    # A cancelled run: once cancelled, the Windows job runs nothing more.
    ran, _, _ = run_job(windows, github("push"), set(), job_status="cancelled")
    if ran:
        broken.append("Windows job: after a cancel, steps still run: %s"
                      % ", ".join(str(s.get("name") or s.get("uses")) for s in ran))
    # TMP and TEMP for the check of a real run.
    real_run = [s for s in windows.get("steps", []) if "real_run_check.py" in str(s.get("run"))]
    for step in real_run:
        env = step.get("env", {})
        if not env.get("TMP") or env.get("TMP") != env.get("TEMP"):
            broken.append("the check of a real run does not get TMP and TEMP naming one folder")
    if not real_run:
        broken.append("the Windows job has no check of a real run")
    return broken


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8") as file:
            workflow = yaml.safe_load(file)
        broken = check(workflow)
    except (OSError, yaml.YAMLError, ExpressionError) as error:
        print("workflow-rules: %s: %s" % (argv[1], error), file=sys.stderr)
        return 2
    for rule in broken:
        print("%s: %s" % (argv[1], rule))
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
