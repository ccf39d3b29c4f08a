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
  - a version tag's push once both jobs passed: the release job runs, and
    never on a branch push, a pull request, or after a failed, skipped or
    cancelled job;

that the workflow gives no permission at its top and each job only what it
needs (only the release job writes contents and makes attestations),
that the check of a real run gets TMP and TEMP naming one folder, that
every action is pinned by a full commit, that no JUnit reporter can fail
its job, and that the Windows job runs on both hosted Windows generations,
each leg to its end, with artifacts of its own.

    workflow_rules.py WORKFLOW.yml

Reads the YAML with Debian's python3-yaml, and evaluates the conditions with
the service's own expression library, @actions/expressions, through node
(scripts/ci/workflow_conditions.mjs; scripts/install-deps.sh installs both).
Prints one line per rule broken; exits 1 if any is, 2 on a usage or read
error.
"""
import json
import pathlib
import re
import subprocess
import sys

import yaml

REPORTER = "mikepenz/action-junit-report"
UPLOAD = "actions/upload-artifact"
# The hosted Windows generations that the Windows job runs on.
WINDOWS_RUNNERS = ("windows-2022", "windows-2025")
# owner/repository[/path]@ and a 40-digit commit.
PINNED = re.compile(r"[\w.-]+/[\w.-]+(/[\w./-]+)?@[0-9a-f]{40}")
EVALUATOR = pathlib.Path(__file__).resolve().parent / "workflow_conditions.mjs"


class ExpressionError(Exception):
    pass


class Conditions:
    """The service's own evaluation of conditions (@actions/expressions,
    through scripts/ci/workflow_conditions.mjs in one node process)."""

    def __init__(self):
        try:
            self.process = subprocess.Popen(["node", str(EVALUATOR)], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, text=True)
        except OSError as error:
            raise ExpressionError("cannot start node: %s" % error) from None

    def evaluate(self, expression, context, status):
        """The value of a condition (`${{ }}` optional): `context` maps
        dotted names to values (missing ones are null), `status` the run's
        state for the status functions ("success", "failure" or
        "cancelled"). Without a status function, the condition is
        success() && (it), as on the service."""
        nested = {}
        for name, value in context.items():
            *path, last = name.split(".")
            scope = nested
            for part in path:
                scope = scope.setdefault(part, {})
            scope[last] = value
        request = {"condition": str(expression), "context": nested, "status": status}
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            # Its output closes before the process is reaped: wait for the
            # status rather than report none.
            try:
                status = self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                status = "still running"
            raise ExpressionError("the evaluator ended (status %s; its own error is above)"
                                  % status)
        answer = json.loads(line)
        if "error" in answer:
            raise ExpressionError("%r: %s" % (expression, answer["error"]))
        return answer["value"]


_conditions = None


def evaluate(expression, context, status):
    """Conditions.evaluate, on one evaluator for the whole check."""
    global _conditions
    if _conditions is None:
        _conditions = Conditions()
    return _conditions.evaluate(expression, context, status)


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


def github(event, fork=False, ref="refs/heads/main"):
    context = {"github.event_name": event, "github.repository": "owner/activation-status",
               "github.ref": ref}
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
                broken.append("%s job: on a fork's pull request a JUnit reporter runs, with a "
                              "token that cannot create check runs" % name)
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
    broken += release_rules(workflow)
    broken += action_rules(workflow)
    broken += windows_leg_rules(windows)
    # TMP and TEMP for the check of a real run.
    real_run = [s for s in windows.get("steps", []) if "real_run_check.py" in str(s.get("run"))]
    for step in real_run:
        env = step.get("env", {})
        if not env.get("TMP") or env.get("TMP") != env.get("TEMP"):
            broken.append("the check of a real run does not get TMP and TEMP naming one folder")
    if not real_run:
        broken.append("the Windows job has no check of a real run")
    return broken


def action_rules(workflow):
    """Every action is pinned by a full commit (a tag can be moved to other
    code), and no JUnit reporter can fail its job: the results are in the
    artifacts and the log whatever its call to the service does."""
    broken = []
    for name, job in workflow.get("jobs", {}).items():
        for step in job.get("steps", []):
            action = step.get("uses")
            if action is None:
                continue
            if not str(action).startswith("./") and not PINNED.fullmatch(str(action)):
                broken.append("%s job: %s is not pinned by a full commit" % (name, action))
            if uses(step, REPORTER) and step.get("continue-on-error") is not True:
                broken.append("%s job: its JUnit reporter can fail the job (no "
                              "continue-on-error)" % name)
    return broken


def windows_leg_rules(windows):
    """The Windows job runs on each hosted Windows generation, each leg to
    its end whatever the other does, and each keeps its results under a name
    of its own."""
    strategy = windows.get("strategy") or {}
    runners = (strategy.get("matrix") or {}).get("os") or []
    broken = []
    if (sorted(runners) != sorted(WINDOWS_RUNNERS) or
            str(windows.get("runs-on")).replace(" ", "") != "${{matrix.os}}"):
        broken.append("the Windows job does not run on each of %s (runs-on %r, matrix.os %r)"
                      % (", ".join(WINDOWS_RUNNERS), windows.get("runs-on"), runners))
    if strategy.get("fail-fast") is not False:
        broken.append("the Windows job's legs are not fail-fast: false: a failed leg cancels "
                      "the other")
    for step in windows.get("steps", []):
        name = str((step.get("with") or {}).get("name", ""))
        if uses(step, UPLOAD) and "matrix.os" not in name:
            broken.append("the Windows job's artifact %r has the same name on every leg" % name)
    return broken


# What a job may ask for: only the release job writes the repository's
# contents and makes attestations; the others may write check runs.
RELEASE_PERMISSIONS = {"contents": "write", "id-token": "write", "attestations": "write"}
OTHER_WRITES = ("checks",)


def release_rules(workflow):
    """The release job runs on a version tag's push once the Linux and the
    Windows jobs have both passed, and never otherwise; the workflow gives
    no permission at the top, and each job only what it needs."""
    broken = []
    jobs = workflow.get("jobs", {})
    release = jobs.get("release")
    if workflow.get("permissions") != {}:
        broken.append("the workflow's top-level permissions are not {}: %r"
                      % workflow.get("permissions"))
    for name, job in jobs.items():
        permissions = job.get("permissions")
        if not isinstance(permissions, dict):
            broken.append("%s job: no permissions of its own" % name)
            continue
        if name == "release":
            if permissions != RELEASE_PERMISSIONS:
                broken.append("release job: permissions %r, not %r"
                              % (permissions, RELEASE_PERMISSIONS))
        else:
            writes = sorted(scope for scope, level in permissions.items()
                            if level == "write" and scope not in OTHER_WRITES)
            if writes:
                broken.append("%s job: may write %s" % (name, ", ".join(writes)))
    if not release:
        return broken + ["the workflow has no release job"]
    if sorted(release.get("needs", [])) != ["linux", "windows"]:
        broken.append("release job: does not need both the linux and the windows jobs")

    def runs(context, results):
        scope = dict(context, **{"needs.%s.result" % job: result
                                 for job, result in results.items()})
        status = ("success" if set(results.values()) == {"success"} else
                  "cancelled" if "cancelled" in results.values() else "failure")
        return evaluate(release.get("if", "success()"), scope, status)

    tag = github("push", ref="refs/tags/v1.0.0")
    passed = {"linux": "success", "windows": "success"}
    if not runs(tag, passed):
        broken.append("release job: does not run on a version tag's push after both jobs passed")
    for what, context, results in (
            ("a branch push", github("push"), passed),
            ("a tag that is no version", github("push", ref="refs/tags/nightly"), passed),
            ("a pull request", github("pull_request", ref="refs/pull/1/merge"), passed),
            ("a failed Windows job", tag, dict(passed, windows="failure")),
            ("a skipped Windows job", tag, dict(passed, windows="skipped")),
            ("a cancelled Windows job", tag, dict(passed, windows="cancelled")),
            ("a failed Linux job", tag, dict(passed, linux="failure"))):
        if runs(context, results):
            broken.append("release job: runs on %s" % what)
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
