#!/usr/bin/env python3
"""Checks a built activation-status.exe: its machine, that it is a console
program, that it imports only KERNEL32 and msvcrt, and that it carries a
version resource and a manifest asking for no elevation (asInvoker), that it may
use a 4 GiB address space on 64-bit Windows (large-address-aware), and that
it carries its exploit mitigations: address-space layout randomisation
(DYNAMIC_BASE, with the base relocations it needs; HIGH_ENTROPY_VA too on
x86_64) and data-execution prevention (NX_COMPAT); with --release, also that
it is smaller than the release's size limit.

    check_binaries.py --machine i386|x86_64 [--release] EXE...
"""
import argparse
import os
import struct
import sys

# The only DLLs the exe may import. Both are among the system's known DLLs,
# which Windows maps from the system folder alone, with what they import; any
# other import could lead the loader, before the exe's own code runs, to a
# library that it looks for in the exe's own folder first.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll"}
MACHINES = {"i386": 0x014C, "x86_64": 0x8664}
SUBSYSTEM_CONSOLE = 3
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x0020
# DllCharacteristics flags every exe must carry: {machine: [(flag, name)]}.
DYNAMIC_BASE = 0x0040
MITIGATIONS = {
    "i386": [(DYNAMIC_BASE, "DYNAMIC_BASE (address-space layout randomisation)"),
             (0x0100, "NX_COMPAT (data-execution prevention)")],
}
MITIGATIONS["x86_64"] = MITIGATIONS["i386"] + [
    (0x0020, "HIGH_ENTROPY_VA (64-bit address-space layout randomisation)")]
BASE_RELOCATION_DIRECTORY = 5
RT_VERSION = 16
RT_MANIFEST = 24
# The release exe stays smaller than this.
RELEASE_MAX_BYTES = 256 * 1024


class PeFile:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        self.is_pe32_plus = magic == 0x20B
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, optional + 68)
        directories = optional + (112 if self.is_pe32_plus else 96)
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i) for i in range(16)]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            _, vsize, vaddr, rawsize, rawptr = struct.unpack_from("<8sIIII", data, table + 40 * i)
            self.sections.append((vaddr, max(vsize, rawsize), rawptr))

    def offset(self, rva):
        for vaddr, size, rawptr in self.sections:
            if vaddr <= rva < vaddr + size:
                return rva - vaddr + rawptr
        raise ValueError("RVA %#x outside every section" % rva)

    def cstring(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("ascii")

    def imported_dlls(self):
        rva, _ = self.directories[1]
        names = []
        position = self.offset(rva)
        while True:
            entry = struct.unpack_from("<IIIII", self.data, position)
            if not any(entry):
                return names
            names.append(self.cstring(entry[3]))
            position += 20

    def resources(self):
        """{type id: [bytes of each resource of that type]}"""
        rva, _ = self.directories[2]
        if not rva:
            return {}
        base = self.offset(rva)

        def entries(directory):
            named, ids = struct.unpack_from("<HH", self.data, base + directory + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + directory + 16 + 8 * i)
                yield name, target

        def leaves(target):
            if target & 0x80000000:
                for _, child in entries(target & 0x7FFFFFFF):
                    yield from leaves(child)
            else:
                data_rva, size = struct.unpack_from("<II", self.data, base + target)
                start = self.offset(data_rva)
                yield self.data[start:start + size]

        found = {}
        for type_id, target in entries(0):
            found[type_id] = list(leaves(target))
        return found


def check(path, machine, max_bytes):
    problems = []
    data = open(path, "rb").read()
    if max_bytes and len(data) >= max_bytes:
        problems.append("%d bytes, the limit is %d" % (len(data), max_bytes))
    pe = PeFile(data)
    if pe.machine != MACHINES[machine]:
        problems.append("machine %#x, expected %s" % (pe.machine, machine))
    if not pe.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        problems.append("not large-address-aware")
    for flag, name in MITIGATIONS[machine]:
        if not pe.dll_characteristics & flag:
            problems.append("lacks %s" % name)
    if pe.dll_characteristics & DYNAMIC_BASE and not pe.directories[BASE_RELOCATION_DIRECTORY][1]:
        problems.append("DYNAMIC_BASE without base relocations: the exe cannot be moved")
    if pe.subsystem != SUBSYSTEM_CONSOLE:
        problems.append("subsystem %d, expected the console subsystem" % pe.subsystem)
    dlls = pe.imported_dlls()
    extra = sorted(dll for dll in dlls if dll.lower() not in ALLOWED_DLLS)
    if extra:
        problems.append("imports DLLs other than KERNEL32 and msvcrt: %s" % ", ".join(extra))
    resources = pe.resources()
    versions = resources.get(RT_VERSION, [])
    if not any("activation-status".encode("utf-16-le") in v for v in versions):
        problems.append("no version resource naming activation-status")
    manifests = resources.get(RT_MANIFEST, [])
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
        problems, dlls = check(path, args.machine, RELEASE_MAX_BYTES if args.release else 0)
        if problems:
            failed = True
            for problem in problems:
                print("FAIL %s: %s" % (path, problem))
        else:
            mitigations = ", ".join(name.split()[0] for _, name in MITIGATIONS[args.machine])
            print("OK %s: %d bytes, %s console program, imports %s, version resource, "
                  "asInvoker manifest, large-address-aware, %s"
                  % (path, os.path.getsize(path), args.machine, ", ".join(dlls), mitigations))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
