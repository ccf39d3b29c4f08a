#!/usr/bin/env python3
"""Packs the release: SHA256SUMS beside the exe and the README, and a ZIP of
them whose bytes depend on nothing but those files and the source date.

    package_release.py --exe EXE --readme README --stage DIR --zip ZIP
                       --epoch SECONDS [--unsigned-exe EXE]

DIR receives the exe, README.md and SHA256SUMS (the format
`sha256sum -c` reads); with --unsigned-exe (a signed release) also
SHA256SUMS.unsigned, the checksum of the exe before it was signed, which a
reproduced build can be compared with. The ZIP holds the files of DIR in a
fixed order, each stored (not compressed, so no compressor's version shows in
its bytes) with the date of SOURCE_DATE_EPOCH (--epoch), mode 0644 and no
extra fields.
"""
import argparse
import hashlib
import pathlib
import shutil
import sys
import time
import zipfile

from release_files import EXE_NAME, SUMS_NAME

README_NAME = "README.md"
# ZIP dates start in 1980 and have two-second steps.
ZIP_EARLIEST = 315532800


def sha256_line(path, name):
    return "%s  %s\n" % (hashlib.sha256(path.read_bytes()).hexdigest(), name)


def zip_date(epoch):
    seconds = max(epoch, ZIP_EARLIEST)
    return time.gmtime(seconds)[:6]


def write_zip(path, files, epoch):
    date = zip_date(epoch)
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as archive:
        for name, source in files:
            info = zipfile.ZipInfo(name, date_time=date)
            info.compress_type = zipfile.ZIP_STORED
            info.create_system = 3  # Unix, so that the mode below is what is stored
            info.external_attr = 0o100644 << 16
            archive.writestr(info, source.read_bytes())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, type=pathlib.Path)
    parser.add_argument("--unsigned-exe", type=pathlib.Path)
    parser.add_argument("--readme", required=True, type=pathlib.Path)
    parser.add_argument("--stage", required=True, type=pathlib.Path)
    parser.add_argument("--zip", required=True, type=pathlib.Path)
    parser.add_argument("--epoch", required=True, type=int)
    args = parser.parse_args()

    stage = args.stage
    if stage.exists():
        shutil.rmtree(stage)
    stage.mkdir(parents=True)
    exe = stage / EXE_NAME
    readme = stage / README_NAME
    shutil.copyfile(args.exe, exe)
    shutil.copyfile(args.readme, readme)
    sums = stage / SUMS_NAME
    sums.write_text(sha256_line(exe, EXE_NAME) + sha256_line(readme, README_NAME))
    files = [(EXE_NAME, exe), (README_NAME, readme), (SUMS_NAME, sums)]
    if args.unsigned_exe:
        unsigned = stage / "SHA256SUMS.unsigned"
        unsigned.write_text(sha256_line(args.unsigned_exe, EXE_NAME))
        files.append(("SHA256SUMS.unsigned", unsigned))

    args.zip.parent.mkdir(parents=True, exist_ok=True)
    partial = args.zip.with_name(args.zip.name + ".partial")
    write_zip(partial, files, args.epoch)
    partial.replace(args.zip)
    return 0


if __name__ == "__main__":
    sys.exit(main())
