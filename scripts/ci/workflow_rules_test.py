#!/usr/bin/env python3
"""Tests of the CI workflow's rules (workflow_rules.py): the repository's
workflow passes, and each change in the table below, made to a copy of it,
breaks the rule that it names.

    workflow_rules_test.py WORKFLOW.yml        (a unittest program)
"""
import copy
import pathlib
import sys
import unittest

import yaml

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import workflow_rules  # noqa: E402


def windows_step(workflow, text):
    return next(s for s in workflow["jobs"]["windows"]["steps"] if text in str(s.get("name")))


def step_always(workflow):
    windows_step(workflow, "64-bit")["if"] = "always()"


def reporter_on_forks(workflow):
    step = next(s for s in workflow["jobs"]["windows"]["steps"]
                if workflow_rules.uses(s, workflow_rules.REPORTER))
    step["if"] = "${{ !cancelled() }}"


def temp_apart(workflow):
    windows_step(workflow, "packed exe")["env"]["TMP"] = "C:\\elsewhere"


def release_on_any_push(workflow):
    workflow["jobs"]["release"]["if"] = (
        "${{ github.event_name == 'push' && needs.linux.result == 'success' "
        "&& needs.windows.result == 'success' }}")


def release_after_any_windows_job(workflow):
    workflow["jobs"]["release"]["if"] = (
        "${{ always() && github.event_name == 'push' && startsWith(github.ref, 'refs/tags/v') "
        "&& needs.linux.result == 'success' }}")


def contents_write_at_the_top(workflow):
    workflow["permissions"] = {"contents": "write"}


def linux_job_writes_contents(workflow):
    workflow["jobs"]["linux"]["permissions"]["contents"] = "write"


def checkout_by_tag(workflow):
    workflow["jobs"]["windows"]["steps"][0]["uses"] = "actions/checkout@v7"


def reporter_may_fail(workflow):
    step = next(s for s in workflow["jobs"]["linux"]["steps"]
                if workflow_rules.uses(s, workflow_rules.REPORTER))
    del step["continue-on-error"]


def one_windows_generation(workflow):
    workflow["jobs"]["windows"]["strategy"]["matrix"]["os"] = ["windows-2025"]


def windows_fail_fast(workflow):
    del workflow["jobs"]["windows"]["strategy"]["fail-fast"]


def one_results_name(workflow):
    step = next(s for s in workflow["jobs"]["windows"]["steps"]
                if workflow_rules.uses(s, workflow_rules.UPLOAD))
    step["with"]["name"] = "windows-results"


# (name, change to the workflow, words of the rule it breaks)
CASES = [
    ("a release job on a branch push", release_on_any_push, "release job: runs on a branch push"),
    ("a release job after a failed Windows job", release_after_any_windows_job,
     "release job: runs on a failed Windows job"),
    ("contents: write at the top of the workflow", contents_write_at_the_top,
     "top-level permissions are not {}"),
    ("the Linux job writing contents", linux_job_writes_contents, "linux job: may write contents"),
    ("a Windows step on always()", step_always, "after a cancel, steps still run"),
    ("the Windows reporter on a fork's pull request", reporter_on_forks,
     "fork's pull request a JUnit reporter runs"),
    ("TMP and TEMP apart for the real run", temp_apart, "TMP and TEMP naming one folder"),
    ("an action by its tag", checkout_by_tag,
     "windows job: actions/checkout@v7 is not pinned by a full commit"),
    ("a reporter without continue-on-error", reporter_may_fail,
     "linux job: its JUnit reporter can fail the job"),
    ("one Windows generation", one_windows_generation,
     "the Windows job does not run on each of windows-2022, windows-2025"),
    ("Windows legs that fail fast", windows_fail_fast, "not fail-fast: false"),
    ("one results artifact for every leg", one_results_name,
     "'windows-results' has the same name on every leg"),
]


class WorkflowRules(unittest.TestCase):
    # Set by main: the workflow as read.
    workflow = None

    def test_the_workflow_as_it_is_breaks_no_rule(self):
        self.assertEqual(workflow_rules.check(self.workflow), [])

    def test_each_change_breaks_the_rule_it_names(self):
        for name, change, rule in CASES:
            with self.subTest(name):
                changed = copy.deepcopy(self.workflow)
                change(changed)
                broken = workflow_rules.check(changed)
                self.assertTrue(any(rule in line for line in broken),
                                "%r not among %s" % (rule, broken))


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    WorkflowRules.workflow = yaml.safe_load(pathlib.Path(sys.argv[1]).read_text(encoding="utf-8"))
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
