#!/usr/bin/env python3
"""The CI release job's two steps, for a version tag's push.

    release_publish.py check FOLDER TAG CHECKED_SHA256
        Checks that TAG is vVERSION, VERSION the project's (CMakeLists.txt),
        and that the one ZIP in FOLDER is the one that the Windows job
        checked: its SHA-256 is CHECKED_SHA256. Puts the exe of the ZIP,
        checked against the ZIP's SHA256SUMS, beside it, for its attestation.
    release_publish.py publish FOLDER TAG
        With the hosted service's command-line client (gh): makes the
        release of TAG as a draft, with FOLDER/RELEASE-NOTES.md as its
        notes, uploads the ZIP and the winget manifest (FOLDER/winget/*),
        then publishes it. A release that the service has made immutable
        refuses files added after publication: every file goes up first.

Prints each step; exits 1 when a check or a command fails, naming it, 2 on
a usage error.
"""
import hashlib
import pathlib
import re
import subprocess
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
EXE_NAME = "activation-status.exe"
COMMAND_LIMIT = 300


class Refused(Exception):
    pass


def project_version():
    match = re.search(r"^project\(activation-status VERSION (\d+\.\d+\.\d+)",
                      (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE)
    if not match:
        raise Refused("CMakeLists.txt names no project version")
    return match.group(1)


def the_zip(folder):
    zips = sorted(pathlib.Path(folder).glob("*.zip"))
    if len(zips) != 1:
        raise Refused("%s holds %d ZIPs, not one" % (folder, len(zips)))
    return zips[0]


def check(folder, tag, checked):
    version = project_version()
    if tag != "v" + version:
        raise Refused("the tag %s is not the project's version %s (v%s)" % (tag, version, version))
    archive = the_zip(folder)
    digest = hashlib.sha256(archive.read_bytes()).hexdigest()
    if digest != checked.strip().lower():
        raise Refused("%s has SHA-256 %s; the Windows job checked %s"
                      % (archive.name, digest, checked or "nothing"))
    with zipfile.ZipFile(archive) as opened:
        sums = opened.read("SHA256SUMS").decode("ascii").splitlines()
        exe = opened.read(EXE_NAME)
    listed = [line.split()[0] for line in sums if line.split()[-1].lstrip("*") == EXE_NAME]
    if listed != [hashlib.sha256(exe).hexdigest()]:
        raise Refused("%s in %s is not the one its SHA256SUMS lists" % (EXE_NAME, archive.name))
    (archive.parent / EXE_NAME).write_bytes(exe)
    print("%s %s: the one the Windows job checked (%s), version %s"
          % (archive.name, digest, EXE_NAME, version))


def gh(*arguments):
    print("gh %s" % " ".join(arguments))
    sys.stdout.flush()
    try:
        result = subprocess.run(["gh"] + list(arguments), stdin=subprocess.DEVNULL,
                                timeout=COMMAND_LIMIT, check=False)
    except subprocess.TimeoutExpired:
        raise Refused("gh %s did not end within %d s" % (arguments[0], COMMAND_LIMIT)) from None
    except OSError as error:
        raise Refused("gh: %s" % error) from None
    if result.returncode != 0:
        raise Refused("gh %s %s: exit status %d" % (arguments[0], arguments[1],
                                                    result.returncode))


def publish(folder, tag):
    folder = pathlib.Path(folder)
    archive = the_zip(folder)
    notes = folder / "RELEASE-NOTES.md"
    manifests = sorted((folder / "winget").glob("*.yaml"))
    if not notes.is_file() or len(manifests) != 3:
        raise Refused("%s lacks RELEASE-NOTES.md or the three winget files" % folder)
    gh("release", "create", tag, "--draft", "--verify-tag", "--title",
       "activation-status %s" % tag.lstrip("v"), "--notes-file", str(notes))
    gh("release", "upload", tag, str(archive), *[str(m) for m in manifests])
    gh("release", "edit", tag, "--draft=false")
    print("published %s: %s and %d manifest files" % (tag, archive.name, len(manifests)))


def main(argv):
    try:
        if len(argv) == 5 and argv[1] == "check":
            check(argv[2], argv[3], argv[4])
        elif len(argv) == 4 and argv[1] == "publish":
            publish(argv[2], argv[3])
        else:
            print(__doc__.strip(), file=sys.stderr)
            return 2
    except (Refused, OSError, KeyError, zipfile.BadZipFile) as error:
        print("release: not published: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
