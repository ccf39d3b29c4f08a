#!/usr/bin/env python3
"""The CI release job's two steps, for a version tag's push.

    release_publish.py check FOLDER TAG RESULTS
        Checks that TAG is vVERSION, VERSION the project's (CMakeLists.txt),
        and that the one ZIP in FOLDER is the one that every Windows leg
        checked: RESULTS holds a folder per leg (its results artifact), each
        with the leg's system.json and a passed check of a real run
        (real-run/verdict.txt) on a ZIP of this SHA-256 (real-run/zip.sha256).
        Adds to FOLDER/RELEASE-NOTES.md one line per leg: the system, its
        build, and that the packed exe's commentary matched its own
        licensing script's report. Puts the exe of the ZIP, checked against
        the ZIP's SHA256SUMS, beside it, for its attestation.
    release_publish.py publish FOLDER TAG
        With the hosted service's command-line client (gh), finishes the
        release of TAG whatever an earlier attempt left: without a release,
        makes one as a draft with FOLDER/RELEASE-NOTES.md as its notes; a
        draft is reused, its notes and files replaced; then uploads the ZIP
        and the winget manifest (FOLDER/winget/*) and only then publishes it
        (a release that the service has made immutable refuses files added
        after publication). A published release is never changed: one whose
        files have the same names and SHA-256s is a success, one with other
        files fails, naming them.

Prints each step; exits 1 when a check or a command fails, naming it, 2 on
a usage error.
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile
import zipfile

from release_files import EXE_NAME, checked_exe, sha256, the_zip

ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND_LIMIT = 300
PROVEN_HEADING = "## Where this release was proven"


class Refused(Exception):
    pass


def project_version():
    match = re.search(r"^project\(activation-status VERSION (\d+\.\d+\.\d+)",
                      (ROOT / "CMakeLists.txt").read_text(), re.MULTILINE)
    if not match:
        raise Refused("CMakeLists.txt names no project version")
    return match.group(1)


def proven_lines(results, digest):
    """One line of the notes for each Windows leg in `results` whose check
    of a real run passed on the ZIP of SHA-256 `digest`; refuses a leg that
    did not, and results without any leg."""
    legs = sorted(folder for folder in pathlib.Path(results).iterdir()
                  if (folder / "system.json").is_file())
    if not legs:
        raise Refused("%s holds no Windows leg's results (system.json)" % results)
    lines = []
    for leg in legs:
        identity = json.loads((leg / "system.json").read_text())
        verdict_file = leg / "real-run" / "verdict.txt"
        verdict = verdict_file.read_text().strip() if verdict_file.is_file() else "no verdict"
        if not verdict.startswith("PASS real run"):
            raise Refused("%s: the check of a real run did not pass: %s" % (leg.name, verdict))
        checked_file = leg / "real-run" / "zip.sha256"
        checked = checked_file.read_text().strip() if checked_file.is_file() else "nothing"
        if checked != digest:
            raise Refused("%s: the ZIP has SHA-256 %s; this leg checked %s"
                          % (leg.name, digest, checked))
        lines.append("- %s, build %s: the packed exe's commentary matched, byte for byte, the "
                     "report of that system's own licensing script."
                     % (identity["system"], identity["build"]))
    return lines


def check(folder, tag, results):
    version = project_version()
    if tag != "v" + version:
        raise Refused("the tag %s is not the project's version %s (v%s)" % (tag, version, version))
    archive = the_zip(folder)
    digest = sha256(archive)
    lines = proven_lines(results, digest)
    (archive.parent / EXE_NAME).write_bytes(checked_exe(archive))
    notes = archive.parent / "RELEASE-NOTES.md"
    text = notes.read_text().split("\n" + PROVEN_HEADING + "\n")[0].rstrip("\n")
    notes.write_text("%s\n\n%s\n\n%s\n" % (text, PROVEN_HEADING, "\n".join(lines)))
    print("%s %s: the one every Windows leg checked (%s), version %s"
          % (archive.name, digest, EXE_NAME, version))
    print("\n".join(lines))


def gh(*arguments, capture=False, missing=False):
    """Runs gh with `arguments`: its output when `capture`; refuses a
    failure, naming the command. With `missing`, a release that is not
    there gives None instead."""
    print("gh %s" % " ".join(arguments))
    sys.stdout.flush()
    try:
        result = subprocess.run(["gh"] + list(arguments), stdin=subprocess.DEVNULL,
                                capture_output=capture, text=True, timeout=COMMAND_LIMIT,
                                check=False)
    except subprocess.TimeoutExpired:
        raise Refused("gh %s did not end within %d s" % (" ".join(arguments[:2]),
                                                         COMMAND_LIMIT)) from None
    except OSError as error:
        raise Refused("gh: %s" % error) from None
    if result.returncode != 0:
        if missing and "not found" in (result.stderr or ""):
            return None
        raise Refused("gh %s %s: exit status %d%s" % (
            arguments[0], arguments[1], result.returncode,
            ": " + result.stderr.strip() if capture and result.stderr else ""))
    return result.stdout


def release_state(tag):
    """The release of `tag` as the service has it: None when there is none,
    else whether it is a draft and its files' names."""
    listing = gh("release", "view", tag, "--json", "isDraft,assets", capture=True, missing=True)
    if listing is None:
        return None
    state = json.loads(listing)
    return {"draft": bool(state["isDraft"]),
            "assets": sorted(asset["name"] for asset in state.get("assets", []))}


def published_differences(tag, files):
    """What differs between the files of the published release of `tag`
    and `files`: each name that is missing there, extra there or there with
    another SHA-256."""
    with tempfile.TemporaryDirectory(prefix="published-") as folder:
        gh("release", "download", tag, "--dir", folder)
        there = {path.name: sha256(path) for path in pathlib.Path(folder).iterdir()}
    ours = {path.name: sha256(path) for path in files}
    differences = []
    for name in sorted(set(there) | set(ours)):
        if name not in there:
            differences.append("%s is not there" % name)
        elif name not in ours:
            differences.append("%s is not this release's" % name)
        elif there[name] != ours[name]:
            differences.append("%s has SHA-256 %s there, %s here" % (name, there[name],
                                                                      ours[name]))
    return differences


def publish(folder, tag):
    folder = pathlib.Path(folder)
    archive = the_zip(folder)
    notes = folder / "RELEASE-NOTES.md"
    manifests = sorted((folder / "winget").glob("*.yaml"))
    if not notes.is_file() or len(manifests) != 3:
        raise Refused("%s lacks RELEASE-NOTES.md or the three winget files" % folder)
    files = [archive] + manifests
    title = "activation-status %s" % tag.lstrip("v")
    state = release_state(tag)
    if state is not None and not state["draft"]:
        # A published release may be immutable: nothing in it is replaced.
        differences = published_differences(tag, files)
        if differences:
            raise Refused("%s is published already, with other files: %s; a published "
                          "release is left as it is" % (tag, "; ".join(differences)))
        print("%s is published already, with these very files: nothing changed" % tag)
        return
    if state is None:
        gh("release", "create", tag, "--draft", "--verify-tag", "--title", title,
           "--notes-file", str(notes))
        stale = []
    else:
        print("reusing the draft of %s that an earlier attempt left" % tag)
        gh("release", "edit", tag, "--title", title, "--notes-file", str(notes))
        stale = [name for name in state["assets"] if name not in {f.name for f in files}]
    gh("release", "upload", tag, "--clobber", *[str(f) for f in files])
    for name in stale:
        gh("release", "delete-asset", tag, name, "--yes")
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
    except (Refused, OSError, KeyError, ValueError, zipfile.BadZipFile) as error:
        print("release: not published: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
