#!/usr/bin/env python3
"""Tests of the release job's logic, which needs neither Wine nor a build:
the notes and the winget manifest that a release leaves beside its ZIP,
the release job's check of the Windows legs (release_publish.py check),
and its publication, also when it runs again, with a stand-in for the
service's command-line client (gh_stand_in.py). Each works on a release
package made here, as release.sh packs one, of a PE file of headers alone.

    release_job_test.py

A unittest program: exit status 1 when any test failed.
"""
import hashlib
import json
import os
import pathlib
import shutil
import struct
import sys
import unittest
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(HERE), str(ROOT / "testing")]
import harness  # noqa: E402  (found above)
import release_publish  # noqa: E402
from release_files import EXE_NAME  # noqa: E402

# Each command here ends within this, unless something hangs: above the
# limit that the release job's script sets on each call of gh, so that a
# hanging call is named by that script.
COMMAND_LIMIT = release_publish.COMMAND_LIMIT + 60


def run(command, **options):
    return harness.run_command(command, COMMAND_LIMIT, **options)


def headers_only_pe(signed):
    """A 32-bit PE file of headers alone, no sections: with `signed`, its
    certificate table names bytes at its end, as a signature's does."""
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, 0, 0, 0, 0, 0, 0,
                           0x400000, 0x1000, 0x200, 6, 0, 0, 0, 6, 0, 0, 0x1000, 0x200, 0, 3,
                           0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = [(0, 0)] * 16
    end = 0x40 + 4 + 20 + len(optional) + 16 * 8
    if signed:
        directories[4] = (end, 8)
    optional += b"".join(struct.pack("<II", *entry) for entry in directories)
    file_header = struct.pack("<HHIIIHH", 0x14C, 0, 0, 0, 0, len(optional), 0x0102)
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    return dos + b"PE\0\0" + file_header + optional + (bytes(8) if signed else b"")


def make_package(folder, signed=False):
    """A release package in `folder`, made by the release's own scripts as
    release.sh makes one: the ZIP, its notes and its winget manifest. Returns
    the ZIP."""
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    exe = folder.parent / ("%s-%s" % (folder.name, EXE_NAME))
    exe.write_bytes(headers_only_pe(signed))
    archive = folder / ("activation-status-%s-win32.zip" % release_publish.project_version())
    run([sys.executable, HERE / "package_release.py", "--exe", exe,
         "--readme", ROOT / "docs/README-windows.md", "--stage", folder.parent / "stage",
         "--zip", archive, "--epoch", "0"])
    run([sys.executable, HERE / "release_notes.py", archive])
    return archive


# What the package manager's manifest format (1.6.0) requires of each file of
# a multi-file manifest, and of each installer of a ZIP.
MANIFEST_REQUIRED = {
    "version": ("PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"),
    "installer": ("PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion", "InstallerType", "NestedInstallerType",
                  "NestedInstallerFiles"),
    "defaultLocale": ("PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"),
}
INSTALLER_REQUIRED = ("Architecture", "InstallerUrl", "InstallerSha256")


def assert_notes_and_manifest(case, archive, signed=False):
    """The release notes and the manifest that the release left beside its
    ZIP `archive`: every field that the manifest format requires, the ZIP's
    hash, and the notes' sums and word on the signature."""
    import yaml
    zip_sum = hashlib.sha256(archive.read_bytes()).hexdigest()
    with zipfile.ZipFile(archive) as opened:
        exe_sum = hashlib.sha256(opened.read(EXE_NAME)).hexdigest()
    notes = (archive.parent / "RELEASE-NOTES.md").read_text()
    signature = "The exe is signed with the maintainer's" if signed else "**not signed**"
    for words in (zip_sum, exe_sum, signature, "certutil -hashfile", "Get-FileHash",
                  "gh attestation verify", "g++-mingw-w64-i686-posix", "mingw-w64-i686-dev",
                  "binutils-mingw-w64-i686"):
        case.assertTrue(words in notes, "the release notes lack %r" % words)
    files = {}
    for path in sorted((archive.parent / "winget").glob("*.yaml")):
        manifest = yaml.safe_load(path.read_text())
        files[manifest.get("ManifestType")] = manifest
    case.assertEqual(sorted(files), sorted(MANIFEST_REQUIRED), "manifest files")
    for kind, fields in MANIFEST_REQUIRED.items():
        missing = [field for field in fields if not files[kind].get(field)]
        case.assertTrue(not missing, "the %s manifest lacks %s" % (kind, missing))
        case.assertTrue(files[kind]["PackageVersion"] == files["version"]["PackageVersion"] and
                        files[kind]["PackageIdentifier"] == files["version"]["PackageIdentifier"],
                        "the %s manifest names another package or version" % kind)
    installer = files["installer"]
    case.assertTrue(len(installer["Installers"]) == 1, "installers: %s" % installer["Installers"])
    entry = installer["Installers"][0]
    missing = [field for field in INSTALLER_REQUIRED if not entry.get(field)]
    case.assertTrue(not missing, "the installer lacks %s" % missing)
    case.assertTrue(entry["InstallerSha256"] == zip_sum.upper(),
                    "InstallerSha256 %s, the ZIP's %s" % (entry["InstallerSha256"], zip_sum))
    case.assertTrue(entry["Architecture"] == "x86" and
                    entry["InstallerUrl"].endswith("/" + archive.name) and
                    installer["InstallerType"] == "zip" and installer["NestedInstallerType"] ==
                    "portable" and installer["NestedInstallerFiles"] == [
                        {"RelativeFilePath": EXE_NAME,
                         "PortableCommandAlias": "activation-status"}],
                    "the installer: %s" % installer)


def make_leg(results, name, system, build, verdict, checked):
    """A Windows leg's results as its artifact holds them."""
    leg = results / name
    (leg / "real-run").mkdir(parents=True)
    (leg / "system.json").write_text(json.dumps({"system": system, "build": build}))
    (leg / "real-run" / "verdict.txt").write_text(verdict + "\n")
    (leg / "real-run" / "zip.sha256").write_text(checked + "\n")


class ReleaseJob(unittest.TestCase):
    """The release job's logic, each test on a release package of its own."""

    longMessage = False
    maxDiff = None

    def setUp(self):
        self.work = harness.scratch_folder(self.addCleanup, "release-job-test-")

    def test_notes_and_manifest_name_the_zip_the_exe_and_the_signature(self):
        for signed in (False, True):
            with self.subTest(signed=signed):
                archive = make_package(self.work / ("signed" if signed else "unsigned"), signed)
                assert_notes_and_manifest(self, archive, signed)

    def test_the_release_jobs_check_refuses_and_names_each_fault(self):
        """The release job's check (scripts/release/release_publish.py check):
        a tag that is not the project's version, a ZIP other than the one that
        every Windows leg checked and a leg whose check failed are refused,
        naming each; a release that passes gets one line per leg in its notes."""
        archive = make_package(self.work / "release-check")
        folder = archive.parent
        digest = hashlib.sha256(archive.read_bytes()).hexdigest()
        version = archive.name.split("-")[2]
        publish = [sys.executable, ROOT / "scripts/release/release_publish.py"]
        passed = "PASS real run on the first run, as a user's"
        legs = [("windows-results-windows-2022", "Windows Server 2022 Datacenter", "20348.2849"),
                ("windows-results-windows-2025", "Windows Server 2025 Datacenter", "26100.2314")]
        for name, tag, faulty_leg, words in (
                ("another version", "v9.9.9", None,
                 "the tag v9.9.9 is not the project's version %s" % version),
                ("a leg that checked another ZIP", "v" + version, (passed, "0" * 64),
                 "windows-results-windows-2025: the ZIP has SHA-256 %s; this leg checked %s"
                 % (digest, "0" * 64)),
                ("a leg whose check failed", "v" + version, ("FAIL real run: no report", digest),
                 "windows-results-windows-2025: the check of a real run did not pass: FAIL real "
                 "run: no report")):
            results = self.work / "results" / name
            for leg, system, build in legs:
                verdict, checked = faulty_leg if faulty_leg and leg.endswith("2025") else (passed,
                                                                                         digest)
                make_leg(results, leg, system, build, verdict, checked)
            result = run(publish + ["check", folder, tag, results], check_status=False)
            self.assertTrue(result.returncode == 1 and words in result.stderr,
                            "%s: %d %r" % (name, result.returncode, result.stderr))
        results = self.work / "results" / "both legs passed"
        for leg, system, build in legs:
            make_leg(results, leg, system, build, passed, digest)
        notes = (folder / "RELEASE-NOTES.md").read_text()
        # Twice, as a release job run again does: the lines once.
        for _ in range(2):
            run(publish + ["check", folder, "v" + version, results])
        with zipfile.ZipFile(archive) as opened:
            self.assertTrue((folder / EXE_NAME).read_bytes() == opened.read(EXE_NAME),
                        "the exe beside the ZIP")
        lines = ["- %s, build %s: the packed exe's commentary matched, byte for byte, the report "
                 "of that system's own licensing script." % (system, build)
                 for _, system, build in legs]
        expected = notes.rstrip("\n") + "\n\n## Where this release was proven\n\n%s\n" % (
            "\n".join(lines))
        self.assertTrue((folder / "RELEASE-NOTES.md").read_text() == expected,
                        "the notes end %r" % (folder / "RELEASE-NOTES.md").read_text()[-600:])

    def test_the_release_jobs_publication_also_run_again(self):
        """The release job's publication (release_publish.py publish), with a
        stand-in for the service's command-line client that keeps its releases
        in a folder: a first attempt makes a draft, gets every file up and only
        then publishes; a failed upload publishes nothing; an attempt after that
        reuses the draft, replaces its files and publishes; one after a
        publication with the same files changes nothing and passes; one after a
        publication with other files changes nothing and fails, naming them."""
        archive = make_package(self.work / "release-job")
        folder = archive.parent
        tag = "v" + archive.name.split("-")[2]
        ours = {path.name: path.read_bytes()
                for path in [archive] + sorted((folder / "winget").glob("*.yaml"))}
        stand_in = self.work / "gh-bin"
        stand_in.mkdir(exist_ok=True)
        (stand_in / "gh").unlink(missing_ok=True)
        (stand_in / "gh").symlink_to(ROOT / "scripts/release/gh_stand_in.py")
        state, calls = self.work / "gh-state", self.work / "gh-calls"
        shutil.rmtree(state, ignore_errors=True)
        state.mkdir()
        assets = state / tag / "assets"

        def attempt(fails=""):
            calls.write_text("")
            env = dict(os.environ, PATH="%s:%s" % (stand_in, os.environ["PATH"]), GH_FAILS=fails,
                       GH_STATE=str(state), GH_CALLS=str(calls))
            result = run([sys.executable, ROOT / "scripts/release/release_publish.py", "publish",
                          folder, tag], env=env, check_status=False)
            made = [" ".join(line.split()[:2]) for line in calls.read_text().splitlines()]
            return result, made

        def release():
            record = json.loads((state / tag / "release.json").read_text())
            return record["draft"], {path.name: path.read_bytes() for path in assets.iterdir()}

        result, made = attempt(fails="upload")
        self.assertTrue(result.returncode == 1
                        and "gh release upload: exit status 1" in result.stderr
                        and made == ["release view", "release create", "release upload"],
                        "a failed upload: %s %r" % (made, result.stderr))
        self.assertTrue(release()[0], "a failed upload published the release")
        # What an attempt may leave in a draft: a file of its own, another ZIP.
        (assets / "left-by-an-attempt.txt").write_text("stale\n")
        (assets / archive.name).write_bytes(b"an older ZIP")
        result, made = attempt()
        self.assertTrue(result.returncode == 0 and
                        made == ["release view", "release edit", "release upload",
                                 "release delete-asset", "release edit"]
                        and "reusing the draft" in result.stdout, "after a draft: %s %r %r"
                        % (made, result.stdout, result.stderr))
        self.assertTrue(release() == (False, ours),
                        "after a draft, the release is %s" % (release(),))
        for which in ("a first attempt", "a publication with the same files"):
            if which == "a first attempt":
                shutil.rmtree(state / tag)
            result, made = attempt()
            expected = (["release view", "release create", "release upload", "release edit"]
                        if which == "a first attempt" else ["release view", "release download"])
            self.assertTrue(result.returncode == 0 and made == expected
                            and release() == (False, ours),
                            "after %s: %s %r %r" % (which, made, result.stderr, release()[0]))
        self.assertTrue("published already, with these very files: nothing changed"
                        in result.stdout,
                        "the same files are not named as such: %r" % result.stdout)
        (assets / "extra.txt").write_text("another file\n")
        (assets / archive.name).write_bytes(b"another ZIP")
        result, made = attempt()
        self.assertTrue(result.returncode == 1 and made == ["release view", "release download"] and
                        ("%s has SHA-256 " % archive.name) in result.stderr and
                        "extra.txt is not this release's" in result.stderr,
                        "after a publication with other files: %s %r" % (made, result.stderr))


if __name__ == "__main__":
    unittest.main(verbosity=2)
