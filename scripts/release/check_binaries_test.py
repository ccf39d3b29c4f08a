#!/usr/bin/env python3
"""Tests of check_binaries.py on copies of a real exe: the exe as built
passes, and a copy that lacks an exploit mitigation, or its base
relocations, or that imports a DLL other than KERNEL32 and msvcrt, is
refused with a line that names what it lacks.

    check_binaries_test.py --machine i386|x86_64 EXE
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile
import unittest

import pefile

from release_files import EXE_NAME

CHECK = pathlib.Path(__file__).resolve().parent / "check_binaries.py"
# Set by main: the machine and the exe that the copies are made of.
MACHINE = EXE = None


def clear_characteristics(*names):
    """An edit that clears the DllCharacteristics flags `names`."""
    def edit(pe):
        for name in names:
            pe.OPTIONAL_HEADER.DllCharacteristics &= ~pefile.DLL_CHARACTERISTICS[
                "IMAGE_DLLCHARACTERISTICS_" + name]
    return edit


def clear_all_characteristics(pe):
    pe.OPTIONAL_HEADER.DllCharacteristics = 0


def drop_base_relocations(pe):
    entry = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    entry.VirtualAddress = entry.Size = 0


def import_in_place_of(old, new):
    """An edit that renames the imported DLL `old` to `new` (no longer than
    it): the copy then imports `new` instead."""
    def edit(pe):
        pe.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
        entry = next(e for e in pe.DIRECTORY_ENTRY_IMPORT if e.dll.lower() == old.lower())
        pe.set_bytes_at_rva(entry.struct.Name, new.ljust(len(old) + 1, b"\0"))
    return edit


class CheckBinaries(unittest.TestCase):
    def refusals(self, edit):
        """The FAIL lines and exit status of the check on a copy of the exe
        with `edit` made to it (none: the exe as built)."""
        pe = pefile.PE(EXE, fast_load=True)
        if edit:
            edit(pe)
        with tempfile.TemporaryDirectory() as scratch:
            copy = pathlib.Path(scratch) / EXE_NAME
            copy.write_bytes(pe.write())
            result = subprocess.run([sys.executable, str(CHECK), "--machine", MACHINE,
                                     str(copy)], capture_output=True, text=True, timeout=60)
        return [line for line in result.stdout.splitlines()
                if line.startswith("FAIL")], result.returncode

    def test_refusals_name_what_the_copy_lacks(self):
        high_entropy = ["HIGH_ENTROPY_VA"] if MACHINE == "x86_64" else []
        # (name, edit, words that each FAIL line holds, one line each)
        cases = [
            ("as built", None, []),
            ("DllCharacteristics cleared", clear_all_characteristics,
             ["lacks DYNAMIC_BASE", "lacks NX_COMPAT"] +
             ["lacks " + name for name in high_entropy]),
            ("only NX_COMPAT cleared", clear_characteristics("NX_COMPAT"), ["lacks NX_COMPAT"]),
            ("only DYNAMIC_BASE cleared", clear_characteristics("DYNAMIC_BASE"),
             ["lacks DYNAMIC_BASE"]),
            ("base relocations dropped", drop_base_relocations,
             ["DYNAMIC_BASE without base relocations"]),
            # The shell's DLL loads others that the loader looks for beside
            # the exe.
            ("SHELL32 imported", import_in_place_of(b"KERNEL32.dll", b"SHELL32.dll"),
             ["imports DLLs other than KERNEL32 and msvcrt: SHELL32.dll"]),
        ] + [("only HIGH_ENTROPY_VA cleared", clear_characteristics(name),
              ["lacks HIGH_ENTROPY_VA"]) for name in high_entropy]
        for name, edit, expected in cases:
            with self.subTest(name):
                refusals, status = self.refusals(edit)
                self.assertEqual(status != 0, bool(expected), refusals)
                self.assertEqual(len(refusals), len(expected), refusals)
                for words in expected:
                    self.assertTrue(any(words in line for line in refusals),
                                    "no refusal naming %r: %s" % (words, refusals))


def main():
    global MACHINE, EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=["i386", "x86_64"], required=True)
    parser.add_argument("exe")
    args, rest = parser.parse_known_args()
    MACHINE, EXE = args.machine, args.exe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
