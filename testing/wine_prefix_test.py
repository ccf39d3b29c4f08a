#!/usr/bin/env python3
"""Tests of the Wine prefix harness. How it changes the user environment and
puts it back, against a stand-in for Wine's `reg` that answers as it does: a
variable read wrongly or put back wrongly must fail the test that changed it,
not leave the prefix broken for every test after it. And how the watch tells
the processes of the licensing script's chain apart, on which a scenario's
new start depends: only the tool's own interpreter command counts as the
interpreter, and any script host as one.

    wine_prefix_test.py
"""
import subprocess
import sys
import tempfile
import unittest

import wine_prefix

KEY = r"HKEY_CURRENT_USER\Environment"


class StandInRegistry:
    """HKCU\\Environment as Wine's `reg` shows it. `failing` names the
    operations (query, add, delete) that fail as a `reg` that never reached
    the server does: status 1, nothing on standard output. `ignored` names
    the operations that answer status 0 and change nothing."""

    def __init__(self, variables):
        self.variables = dict(variables)
        self.failing = set()
        self.ignored = set()
        self.calls = []

    def reg(self, operation, key, *arguments, check=True):
        self.calls.append(operation)
        status, out = 0, b""
        if operation in self.failing:
            status = 1
        elif operation == "query":
            lines = [KEY] + ["    %s    %s    %s" % (name, kind, value)
                             for name, (kind, value) in self.variables.items()]
            out = ("\r\n".join(lines) + "\r\n\r\n").encode("ascii")
        elif operation not in self.ignored:
            name = arguments[1]
            if operation == "add":
                self.variables[name] = (arguments[3], arguments[5])
            elif name in self.variables:
                del self.variables[name]
            else:
                status = 1
        result = subprocess.CompletedProcess(["reg", operation, key], status, out, b"")
        if check and status != 0:
            raise wine_prefix.RegistryError("reg %s: status %d" % (operation, status))
        return result


class UserVariables(unittest.TestCase):
    BOOTED = {"TEMP": ("REG_SZ", r"C:\users\u\Temp"), "TMP": ("REG_SZ", r"C:\users\u\Temp")}

    def prefix(self, registry):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        prefix = wine_prefix.Prefix(folder.name)
        prefix._reg = registry.reg
        return prefix

    def test_put_back_as_found(self):
        cases = [
            ("a variable that was there", {"TMP": r"C:\elsewhere"}),
            ("one that was not", {"ACTIVATION_NEW": "1"}),
            ("both at once", {"TMP": r"C:\elsewhere", "TEMP": r"C:\elsewhere"}),
        ]
        for name, values in cases:
            with self.subTest(name):
                registry = StandInRegistry(self.BOOTED)
                prefix = self.prefix(registry)
                with prefix.user_variables(values):
                    for variable, value in values.items():
                        self.assertEqual(registry.variables[variable], ("REG_SZ", value))
                self.assertEqual(registry.variables, self.BOOTED)

    def test_a_failed_read_changes_nothing(self):
        # Read as absent, TMP would be deleted when put back.
        registry = StandInRegistry(self.BOOTED)
        registry.failing.add("query")
        prefix = self.prefix(registry)
        with self.assertRaises(wine_prefix.RegistryError):
            with prefix.user_variables({"TMP": r"C:\elsewhere"}):
                self.fail("the block ran")
        self.assertEqual(registry.calls, ["query"])
        self.assertEqual(registry.variables, self.BOOTED)

    def test_a_put_back_that_did_not_take_is_named(self):
        cases = [
            ("a change not undone", "add", {"TMP": r"C:\elsewhere"}, "TMP"),
            ("a new variable not deleted", "delete", {"ACTIVATION_NEW": "1"}, "ACTIVATION_NEW"),
        ]
        for name, operation, values, variable in cases:
            with self.subTest(name):
                registry = StandInRegistry(self.BOOTED)
                prefix = self.prefix(registry)
                with self.assertRaisesRegex(wine_prefix.RegistryError, variable):
                    with prefix.user_variables(values):
                        registry.ignored.add(operation)


class ChainMembers(unittest.TestCase):
    TOOL = (b"C:\\windows\\system32\\cmd.exe\0/c\0cscript.exe\0//nologo\0"
            b"%windir%\\system32\\\\slmgr.vbs\0-dli\0>\0%temp%\\_activation.txt\0")

    def test_the_tools_interpreter_and_any_script_host(self):
        cases = [
            ("the interpreter as Wine shows it", "cmd.exe", self.TOOL + b"\0" * 20, "interpreter"),
            ("the interpreter still as its loader", "wine64",
             b"/usr/lib/wine/wine64\0" + self.TOOL, "interpreter"),
            ("the interpreter with another command", "cmd.exe",
             self.TOOL.replace(b"-dli", b"-xpr"), None),
            ("another interpreter", "cmd.exe", b"C:\\windows\\system32\\cmd.exe\0/c\0exit 0\0",
             None),
            ("a script host", "cscript.exe",
             b"cscript.exe\0//nologo\0C:\\windows\\system32\\\\slmgr.vbs\0-dli\0", "script host"),
            ("a script host still as its loader", "wine-preloader",
             b"/usr/lib/wine/wine\0C:\\windows\\system32\\cscript.exe\0x.vbs\0", "script host"),
            ("a script host that has ended", "cscript.exe", b"", "script host"),
            ("an interpreter that has ended", "cmd.exe", b"", None),
            ("the desktop", "explorer.exe", b"C:\\windows\\system32\\explorer.exe\0/desktop\0",
             None),
        ]
        for name, process_name, command, member in cases:
            with self.subTest(name):
                self.assertEqual(wine_prefix.chain_member(process_name, command), member)


if __name__ == "__main__":
    sys.exit(unittest.main())
