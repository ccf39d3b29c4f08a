#!/usr/bin/env python3
"""Tests of check_binaries.py on copies of a real exe: the exe as built
passes, and a copy that lacks an exploit mitigation, or that imports a DLL
other than KERNEL32 and msvcrt, is refused with a line that names it.

    check_binaries_test.py --machine i386|x86_64 EXE
"""
import argparse
import pathlib
import struct
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parent / "check_binaries.py"
sys.path.insert(0, str(CHECK.parent))
from check_binaries import PeFile  # noqa: E402  (beside this file)
DYNAMIC_BASE, HIGH_ENTROPY_VA, NX_COMPAT = 0x0040, 0x0020, 0x0100


def optional_header(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 24


def clear_characteristics(flags):
    """An edit that clears `flags` in the DllCharacteristics field."""
    def edit(data):
        field = optional_header(data) + 70
        value = struct.unpack_from("<H", data, field)[0]
        struct.pack_into("<H", data, field, value & ~flags)
    return edit


def drop_base_relocations(data):
    optional = optional_header(data)
    pe32_plus = struct.unpack_from("<H", data, optional)[0] == 0x20B
    entry = optional + (112 if pe32_plus else 96) + 8 * 5
    struct.pack_into("<II", data, entry, 0, 0)


def import_in_place_of(old, new):
    """An edit that renames the imported DLL `old` to `new` (no longer than
    it) in the import directory: the copy then imports `new` instead."""
    def edit(data):
        pe = PeFile(bytes(data))
        rva, _ = pe.directories[1]
        position = pe.offset(rva)
        while True:
            name_rva = struct.unpack_from("<IIIII", data, position)[3]
            if not name_rva:
                raise ValueError("%s is not imported" % old)
            if pe.cstring(name_rva).lower() == old.lower():
                start = pe.offset(name_rva)
                data[start:start + len(old) + 1] = new.encode("ascii").ljust(len(old) + 1, b"\0")
                return
            position += 20
    return edit


def cases(machine):
    """(name, edit, the refusals expected: words each FAIL line must hold)."""
    table = [
        ("as built", None, []),
        ("DllCharacteristics cleared", clear_characteristics(0xFFFF),
         ["lacks DYNAMIC_BASE", "lacks NX_COMPAT"]
         + (["lacks HIGH_ENTROPY_VA"] if machine == "x86_64" else [])),
        ("only NX_COMPAT cleared", clear_characteristics(NX_COMPAT), ["lacks NX_COMPAT"]),
        ("only DYNAMIC_BASE cleared", clear_characteristics(DYNAMIC_BASE), ["lacks DYNAMIC_BASE"]),
        ("base relocations dropped", drop_base_relocations,
         ["DYNAMIC_BASE without base relocations"]),
        # The shell's DLL loads others that the loader looks for beside the exe.
        ("SHELL32 imported", import_in_place_of("KERNEL32.dll", "SHELL32.dll"),
         ["imports DLLs other than KERNEL32 and msvcrt: SHELL32.dll"]),
    ]
    if machine == "x86_64":
        table.append(("only HIGH_ENTROPY_VA cleared", clear_characteristics(HIGH_ENTROPY_VA),
                      ["lacks HIGH_ENTROPY_VA"]))
    return table


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=["i386", "x86_64"], required=True)
    parser.add_argument("exe")
    args = parser.parse_args()
    original = pathlib.Path(args.exe).read_bytes()
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        for name, edit, expected in cases(args.machine):
            data = bytearray(original)
            if edit:
                edit(data)
            copy = pathlib.Path(scratch) / "activation-status.exe"
            copy.write_bytes(data)
            result = subprocess.run([sys.executable, str(CHECK), "--machine", args.machine,
                                     str(copy)], capture_output=True, text=True, timeout=60)
            refusals = [line for line in result.stdout.splitlines() if line.startswith("FAIL")]
            problems = []
            if (result.returncode == 0) != (not expected):
                problems.append("exit status %d" % result.returncode)
            for words in expected:
                if not any(words in line for line in refusals):
                    problems.append("no refusal naming %r" % words)
            if len(refusals) != len(expected):
                problems.append("refusals %r" % refusals)
            if problems:
                failures += 1
                print("FAIL %s: %s\n%s" % (name, "; ".join(problems), result.stdout.rstrip()))
            else:
                print("PASS %s" % name)
    print("%d passed, %d failed" % (len(cases(args.machine)) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
