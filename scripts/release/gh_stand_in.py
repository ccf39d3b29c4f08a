#!/usr/bin/env python3
"""A stand-in for the hosted service's command-line client (gh), for the
release tests: the `release` commands that release_publish.py uses, on
releases kept in the folder GH_STATE (STATE/TAG/release.json: whether it is
a draft; STATE/TAG/assets/: its files). Notes each call, one line, in
GH_CALLS; fails, with exit status 1, the subcommand named in GH_FAILS.
"""
import json
import os
import pathlib
import shutil
import sys


def fail(message):
    print(message, file=sys.stderr)
    return 1


def main(argv):
    with open(os.environ["GH_CALLS"], "a", encoding="utf-8") as calls:
        calls.write(" ".join(argv) + "\n")
    if argv[:1] != ["release"] or len(argv) < 3:
        return fail("gh stand-in: not a release command: %s" % argv)
    command, tag, rest = argv[1], argv[2], argv[3:]
    if command == os.environ.get("GH_FAILS"):
        return fail("gh stand-in: %s fails, as asked" % command)
    release = pathlib.Path(os.environ["GH_STATE"]) / tag
    record, assets = release / "release.json", release / "assets"
    if command == "create":
        if record.exists():
            return fail("a release with the same tag name already exists: %s" % tag)
        assets.mkdir(parents=True)
        record.write_text(json.dumps({"draft": "--draft" in rest}))
        return 0
    if not record.exists():
        return fail("release not found")
    state = json.loads(record.read_text())
    if command == "view":
        names = sorted(path.name for path in assets.iterdir())
        print(json.dumps({"isDraft": state["draft"], "assets": [{"name": n} for n in names]}))
    elif command == "upload":
        for path in (pathlib.Path(arg) for arg in rest if not arg.startswith("--")):
            if (assets / path.name).exists() and "--clobber" not in rest:
                return fail("asset under the same name already exists: %s" % path.name)
            shutil.copyfile(path, assets / path.name)
    elif command == "delete-asset":
        (assets / rest[0]).unlink()
    elif command == "edit":
        if "--draft=false" in rest:
            state["draft"] = False
        record.write_text(json.dumps(state))
    elif command == "download":
        folder = pathlib.Path(rest[rest.index("--dir") + 1])
        for path in assets.iterdir():
            shutil.copyfile(path, folder / path.name)
    else:
        return fail("gh stand-in: no release %s" % command)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
