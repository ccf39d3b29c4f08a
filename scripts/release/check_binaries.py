#!/usr/bin/env python3
"""Checks a built exe of the tool: its machine, that it is a console
program, that it imports only KERNEL32 and msvcrt, and that it carries a
version resource and a manifest asking for no elevation (asInvoker), that it may
use a 4 GiB address space on 64-bit Windows (large-address-aware), and that
it carries its exploit mitigations: address-space layout randomisation
(DYNAMIC_BASE, with the base relocations it needs; HIGH_ENTROPY_VA too on
x86_64) and data-execution prevention (NX_COMPAT); with --release, also that
it is smaller than the release's size limit. Reads the exe with Debian's
python3-pefile.

    check_binaries.py --machine i386|x86_64 [--release] EXE...

Prints one FAIL line per refusal, naming it, or one OK line per exe; exits 1
when any exe was refused.
"""
import argparse
import os
import sys

import pefile

# The only DLLs the exe may import. Both are among the system's known DLLs,
# which Windows maps from the system folder alone, with what they import; any
# other import could lead the loader, before the exe's own code runs, to a
# library that it looks for in the exe's own folder first.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll"}
MACHINES = {"i386": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            "x86_64": pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}
# The DllCharacteristics flags that every exe must carry, by machine: pefile's
# name of each, and what it is.
MITIGATIONS = {
    "i386": [("DYNAMIC_BASE", "address-space layout randomisation"),
             ("NX_COMPAT", "data-execution prevention")],
}
MITIGATIONS["x86_64"] = MITIGATIONS["i386"] + [
    ("HIGH_ENTROPY_VA", "64-bit address-space layout randomisation")]
DIRECTORIES = [pefile.DIRECTORY_ENTRY[name] for name in (
    "IMAGE_DIRECTORY_ENTRY_IMPORT", "IMAGE_DIRECTORY_ENTRY_RESOURCE")]
# The release exe stays smaller than this.
RELEASE_MAX_BYTES = 256 * 1024


def flag(pe, name):
    """Whether the exe's DllCharacteristics carry IMAGE_DLLCHARACTERISTICS_`name`."""
    return bool(pe.OPTIONAL_HEADER.DllCharacteristics &
                pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_" + name])


def resources(pe):
    """{type id: [bytes of each resource of that type]}"""
    found = {}
    for kind in getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None) and \
            pe.DIRECTORY_ENTRY_RESOURCE.entries or []:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                data = language.data.struct
                found.setdefault(kind.id, []).append(pe.get_data(data.OffsetToData, data.Size))
    return found


def check(path, machine, max_bytes):
    """(the refusals, the DLLs it imports) of the exe at `path`."""
    problems = []
    data = open(path, "rb").read()
    if max_bytes and len(data) >= max_bytes:
        problems.append("%d bytes, the limit is %d" % (len(data), max_bytes))
    pe = pefile.PE(data=data, fast_load=True)
    pe.parse_data_directories(directories=DIRECTORIES)
    if pe.FILE_HEADER.Machine != MACHINES[machine]:
        problems.append("machine %#x, expected %s" % (pe.FILE_HEADER.Machine, machine))
    if not pe.FILE_HEADER.IMAGE_FILE_LARGE_ADDRESS_AWARE:
        problems.append("not large-address-aware")
    for name, what in MITIGATIONS[machine]:
        if not flag(pe, name):
            problems.append("lacks %s (%s)" % (name, what))
    relocations = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_BASERELOC"]]
    if flag(pe, "DYNAMIC_BASE") and not relocations.Size:
        problems.append("DYNAMIC_BASE without base relocations: the exe cannot be moved")
    if pe.OPTIONAL_HEADER.Subsystem != pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]:
        problems.append("subsystem %d, expected the console subsystem"
                        % pe.OPTIONAL_HEADER.Subsystem)
    dlls = [entry.dll.decode("ascii") for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]
    extra = sorted(dll for dll in dlls if dll.lower() not in ALLOWED_DLLS)
    if extra:
        problems.append("imports DLLs other than KERNEL32 and msvcrt: %s" % ", ".join(extra))
    found = resources(pe)
    versions = found.get(pefile.RESOURCE_TYPE["RT_VERSION"], [])
    if not any("activation-status".encode("utf-16-le") in v for v in versions):
        problems.append("no version resource naming activation-status")
    manifests = found.get(pefile.RESOURCE_TYPE["RT_MANIFEST"], [])
    if not any(b'level="asInvoker"' in m for m in manifests):
        problems.append("no manifest with requestedExecutionLevel asInvoker")
    return problems, dlls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--machine", choices=sorted(MACHINES), required=True)
    parser.add_argument("--release", action="store_true",
                        help="the exe must be smaller than %d bytes" % RELEASE_MAX_BYTES)
    parser.add_argument("exe", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.exe:
        try:
            problems, dlls = check(path, args.machine, RELEASE_MAX_BYTES if args.release else 0)
        except (OSError, pefile.PEFormatError) as error:
            problems, dlls = ["not a readable PE file: %s" % error], []
        if problems:
            failed = True
            for problem in problems:
                print("FAIL %s: %s" % (path, problem))
        else:
            mitigations = ", ".join(name for name, _ in MITIGATIONS[args.machine])
            print("OK %s: %d bytes, %s console program, imports %s, version resource, "
                  "asInvoker manifest, large-address-aware, %s"
                  % (path, os.path.getsize(path), args.machine, ", ".join(dlls), mitigations))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
