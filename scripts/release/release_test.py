#!/usr/bin/env python3
"""Tests of the release command: reproducible bytes, signing with a throwaway
certificate (also time-stamped by a throwaway time-stamp server on
127.0.0.1), refusals that leave nothing behind (a signing failure, an exe
that fails its end-to-end check), and a signed exe that still runs under
Wine.

    release_test.py [--win64-exe EXE]

Builds the release in the project itself (from the win32 build the test
command has made) and from a copy of the project's files in a folder of
another depth, with other file dates, and compares the bytes; the refusals
and the signed releases work on the copy. Every end-to-end check of the exe
runs in one Wine prefix, booted once. A unittest program: exit status 1
when any test failed.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "testing"))
import harness  # noqa: E402  (found above)
import wine_prefix  # noqa: E402

PASSWORD = "throwaway-Pa55word"
# No command of these tests takes longer than this, in seconds: a release
# build with its end-to-end check takes under two minutes here.
COMMAND_LIMIT = 900
EXE = "activation-status.exe"


def run(command, cwd=None, env=None, check_status=True):
    try:
        result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=COMMAND_LIMIT)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s did not end within %d s" % (" ".join(map(str, command)),
                                                       COMMAND_LIMIT))
    if check_status and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (" ".join(map(str, command)), result.returncode,
                                               (result.stderr or result.stdout)[-2000:]))
    return result


def copy_project(destination, touch_date=None):
    """The project's tracked files, as they are in the work tree, in
    `destination`; with `touch_date`, every file dated then."""
    files = subprocess.run(["git", "ls-files", "-z"], cwd=ROOT, capture_output=True,
                           check=True, timeout=COMMAND_LIMIT).stdout.split(b"\0")
    for name in filter(None, files):
        source = ROOT / os.fsdecode(name)
        if not source.is_file():
            continue
        target = destination / os.fsdecode(name)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)
    if touch_date:
        subprocess.run(["find", str(destination), "-exec", "touch", "-d", touch_date, "{}", "+"],
                       check=True, timeout=COMMAND_LIMIT)


def source_date_epoch():
    result = subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, capture_output=True,
                            text=True, timeout=COMMAND_LIMIT)
    return result.stdout.strip() if result.returncode == 0 and result.stdout.strip() else "0"


class Certificates:
    """A throwaway code-signing certificate (PKCS#12 with a password) and a
    throwaway time-stamping authority, made with openssl."""

    def __init__(self, folder):
        self.folder = folder
        self.cert = folder / "signer.pem"
        self.pfx = folder / "signer.pfx"
        self.tsa_cert = folder / "tsa.pem"
        self.tsa_key = folder / "tsa-key.pem"
        self.tsa_config = folder / "tsa.cnf"
        key = folder / "signer-key.pem"
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=activation-status throwaway signer", "-keyout", key, "-out", self.cert,
             "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=codeSigning"])
        run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", self.cert, "-out", self.pfx,
             "-passout", "env:THROWAWAY_PASSWORD"],
            env=dict(os.environ, THROWAWAY_PASSWORD=PASSWORD))
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-subj", "/CN=activation-status throwaway TSA", "-keyout", self.tsa_key,
             "-out", self.tsa_cert, "-addext", "keyUsage=critical,digitalSignature",
             "-addext", "extendedKeyUsage=critical,timeStamping"])
        (folder / "tsa-serial").write_text("01\n")
        self.tsa_config.write_text(
            "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\n"
            "serial = %s\ncrypto_device = builtin\nsigner_digest = sha256\n"
            "default_policy = 1.2.3.4.1\ndigests = sha1, sha256, sha384, sha512\n"
            "accuracy = secs:1\nordering = yes\ntsa_name = no\n"
            "ess_cert_id_chain = no\ness_cert_id_alg = sha256\n" % (folder / "tsa-serial"))


class TimeStampServer:
    """An RFC 3161 time-stamp server on 127.0.0.1 that answers through
    `openssl ts -reply`."""

    def __init__(self, certificates):
        certs = certificates

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers["Content-Length"]))
                with tempfile.TemporaryDirectory() as work:
                    query_file = pathlib.Path(work) / "query"
                    reply_file = pathlib.Path(work) / "reply"
                    query_file.write_bytes(query)
                    subprocess.run(["openssl", "ts", "-reply", "-config", certs.tsa_config,
                                    "-queryfile", query_file, "-inkey", certs.tsa_key,
                                    "-signer", certs.tsa_cert, "-out", reply_file],
                                   check=True, capture_output=True, timeout=COMMAND_LIMIT)
                    reply = reply_file.read_bytes()
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# The booted prefix that every release's end-to-end check runs in.
CHECK_PREFIX = {}


def release(project, env_extra=None, check_status=True, script="scripts/release/release.sh"):
    env = dict(os.environ, SOURCE_DATE_EPOCH=source_date_epoch(), **CHECK_PREFIX)
    for name in ("SIGN_PFX", "SIGN_PFX_PASSWORD", "SIGN_TIMESTAMP_URL", "SIGN_PFX_BASE64"):
        env.pop(name, None)
    env.update(env_extra or {})
    return run(["bash", script], cwd=project, env=env, check_status=check_status)


def zip_of(project):
    return zip_of_folder(project / "build" / "win32" / "package")


def zip_of_folder(folder):
    found = sorted(folder.glob("*.zip"))
    if len(found) != 1:
        raise AssertionError("expected one release ZIP in %s, found %s" % (folder, found))
    return found[0]


def leftovers(project):
    """Files that a refused release must not leave: the package, the staged
    release, and any signed or half-signed exe."""
    build = project / "build" / "win32"
    found = [p for p in (build / "package").glob("*")] if (build / "package").exists() else []
    if (build / "release").exists():
        found.append(build / "release")
    found += list(build.glob("*signed*")) + list(build.glob(".signing*"))
    found += list(build.glob("sign.log"))
    return found


def verify_signature(case, exe, certs, timestamped):
    command = ["osslsigncode", "verify", "-CAfile", certs.cert, "-in", exe]
    if timestamped:
        command[2:2] = ["-TSA-CAfile", certs.tsa_cert]
    result = run(command, check_status=False)
    case.assertTrue(result.returncode == 0, "signature does not verify: %s" % result.stdout[-1500:])
    if timestamped:
        case.assertTrue("Timestamp Server Signature verification: ok" in result.stdout,
                        "no verified time-stamp: %s" % result.stdout[-1500:])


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


def check_notes_and_manifest(case, project):
    """The release notes and the manifest that the release left beside its
    ZIP: every field that the manifest format requires, the ZIP's hash, and
    the notes' sums."""
    import yaml
    archive = zip_of(project)
    zip_sum = hashlib.sha256(archive.read_bytes()).hexdigest()
    with zipfile.ZipFile(archive) as opened:
        exe_sum = hashlib.sha256(opened.read(EXE)).hexdigest()
    notes = (archive.parent / "RELEASE-NOTES.md").read_text()
    for words in (zip_sum, exe_sum, "**not signed**", "certutil -hashfile", "Get-FileHash",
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
                        {"RelativeFilePath": EXE, "PortableCommandAlias": "activation-status"}],
                    "the installer: %s" % installer)


def build_twice(work, state):
    """The release built in the project itself and in a copy of its files in
    a folder of another depth, with other file dates; the copy, its exe and
    its ZIP go in `state` for the tests that sign and refuse."""
    second = work / "elsewhere" / "deeper" / "b"
    copy_project(second, touch_date="2001-02-03 04:05")
    release(ROOT)
    release(second)
    state["project"] = second
    state["unsigned"] = (second / "build/win32/release" / EXE).read_bytes()
    state["unsigned_zip"] = zip_of(second).read_bytes()


def reproducible(case, state):
    relative = "build/win32/release/" + EXE
    case.assertTrue((ROOT / relative).read_bytes() == state["unsigned"],
                              "%s differs between the two builds" % relative)
    case.assertTrue(zip_of(ROOT).read_bytes() == state["unsigned_zip"], "the ZIPs differ")
    check_notes_and_manifest(case, ROOT)


def package_copy(folder):
    """A copy of the project's release package (the ZIP, its notes and its
    manifest) in `folder`: (the folder, the ZIP)."""
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(ROOT / "build" / "win32" / "package", folder)
    return folder, zip_of_folder(folder)


def make_leg(results, name, system, build, verdict, checked):
    """A Windows leg's results as its artifact holds them."""
    leg = results / name
    (leg / "real-run").mkdir(parents=True)
    (leg / "system.json").write_text(json.dumps({"system": system, "build": build}))
    (leg / "real-run" / "verdict.txt").write_text(verdict + "\n")
    (leg / "real-run" / "zip.sha256").write_text(checked + "\n")


def release_job_check(case, work):
    """The release job's check (scripts/release/release_publish.py check):
    a tag that is not the project's version, a ZIP other than the one that
    every Windows leg checked and a leg whose check failed are refused,
    naming each; a release that passes gets one line per leg in its notes."""
    folder, archive = package_copy(work / "release-check")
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
        results = work / "results" / name
        for leg, system, build in legs:
            verdict, checked = faulty_leg if faulty_leg and leg.endswith("2025") else (passed,
                                                                                     digest)
            make_leg(results, leg, system, build, verdict, checked)
        result = run(publish + ["check", folder, tag, results], check_status=False)
        case.assertTrue(result.returncode == 1 and words in result.stderr,
                        "%s: %d %r" % (name, result.returncode, result.stderr))
    results = work / "results" / "both legs passed"
    for leg, system, build in legs:
        make_leg(results, leg, system, build, passed, digest)
    notes = (folder / "RELEASE-NOTES.md").read_text()
    # Twice, as a release job run again does: the lines once.
    for _ in range(2):
        run(publish + ["check", folder, "v" + version, results])
    with zipfile.ZipFile(archive) as opened:
        case.assertTrue((folder / EXE).read_bytes() == opened.read(EXE), "the exe beside the ZIP")
    lines = ["- %s, build %s: the packed exe's commentary matched, byte for byte, the report "
             "of that system's own licensing script." % (system, build)
             for _, system, build in legs]
    expected = notes.rstrip("\n") + "\n\n## Where this release was proven\n\n%s\n" % (
        "\n".join(lines))
    case.assertTrue((folder / "RELEASE-NOTES.md").read_text() == expected,
                    "the notes end %r" % (folder / "RELEASE-NOTES.md").read_text()[-600:])


def release_job_publication(case, work):
    """The release job's publication (release_publish.py publish), with a
    stand-in for the service's command-line client that keeps its releases
    in a folder: a first attempt makes a draft, gets every file up and only
    then publishes; a failed upload publishes nothing; an attempt after that
    reuses the draft, replaces its files and publishes; one after a
    publication with the same files changes nothing and passes; one after a
    publication with other files changes nothing and fails, naming them."""
    folder, archive = package_copy(work / "release-job")
    tag = "v" + archive.name.split("-")[2]
    ours = {path.name: path.read_bytes()
            for path in [archive] + sorted((folder / "winget").glob("*.yaml"))}
    stand_in = work / "gh-bin"
    stand_in.mkdir(exist_ok=True)
    (stand_in / "gh").unlink(missing_ok=True)
    (stand_in / "gh").symlink_to(ROOT / "scripts/release/gh_stand_in.py")
    state, calls = work / "gh-state", work / "gh-calls"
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
    case.assertTrue(result.returncode == 1 and "gh release upload: exit status 1" in result.stderr
                    and made == ["release view", "release create", "release upload"],
                    "a failed upload: %s %r" % (made, result.stderr))
    case.assertTrue(release()[0], "a failed upload published the release")
    # What an attempt may leave in a draft: a file of its own, another ZIP.
    (assets / "left-by-an-attempt.txt").write_text("stale\n")
    (assets / archive.name).write_bytes(b"an older ZIP")
    result, made = attempt()
    case.assertTrue(result.returncode == 0 and
                    made == ["release view", "release edit", "release upload",
                             "release delete-asset", "release edit"]
                    and "reusing the draft" in result.stdout, "after a draft: %s %r %r"
                    % (made, result.stdout, result.stderr))
    case.assertTrue(release() == (False, ours), "after a draft, the release is %s" % (release(),))
    for which in ("a first attempt", "a publication with the same files"):
        if which == "a first attempt":
            shutil.rmtree(state / tag)
        result, made = attempt()
        expected = (["release view", "release create", "release upload", "release edit"]
                    if which == "a first attempt" else ["release view", "release download"])
        case.assertTrue(result.returncode == 0 and made == expected and release() == (False, ours),
                        "after %s: %s %r %r" % (which, made, result.stderr, release()[0]))
    case.assertTrue("published already, with these very files: nothing changed" in result.stdout,
                    "the same files are not named as such: %r" % result.stdout)
    (assets / "extra.txt").write_text("another file\n")
    (assets / archive.name).write_bytes(b"another ZIP")
    result, made = attempt()
    case.assertTrue(result.returncode == 1 and made == ["release view", "release download"] and
                    ("%s has SHA-256 " % archive.name) in result.stderr and
                    "extra.txt is not this release's" in result.stderr,
                    "after a publication with other files: %s %r" % (made, result.stderr))


def signed_release(case, work, state, certs, timestamp_url):
    project = state["project"]
    if timestamp_url:
        env = {"SIGN_PFX": str(certs.pfx), "SIGN_PFX_PASSWORD": PASSWORD,
               "SIGN_TIMESTAMP_URL": timestamp_url}
        result = release(project, env)
    else:
        # As the CI job signs: the certificate in base64, as a secret holds it.
        env = {"SIGN_PFX_BASE64": base64.b64encode(certs.pfx.read_bytes()).decode("ascii"),
               "SIGN_PFX_PASSWORD": PASSWORD}
        result = release(project, env, script="scripts/release/sign_release_ci.sh")
    case.assertTrue(PASSWORD not in result.stdout + result.stderr, "the password was printed")
    case.assertTrue("The exe is signed with the maintainer's" in
                    (zip_of(project).parent / "RELEASE-NOTES.md").read_text(),
                    "the signed release's notes do not say that it is signed")
    stage = project / "build/win32/release"
    signed = stage / EXE
    verify_signature(case, signed, certs, timestamped=bool(timestamp_url))
    run([sys.executable, ROOT / "scripts/release/check_binaries.py", "--machine", "i386",
         "--release", signed])
    stripped = work / "stripped.exe"
    stripped.unlink(missing_ok=True)
    run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped])
    case.assertTrue(stripped.read_bytes() == state["unsigned"],
                    "removing the signature does not give back the reproducible exe")
    # SHA256SUMS.unsigned names the reproducible exe: the signed one, its
    # signature removed, matches it.
    unsigned_sums = (stage / "SHA256SUMS.unsigned").read_text()
    stripped_copy = work / "check" / EXE
    stripped_copy.parent.mkdir(exist_ok=True)
    shutil.copyfile(stripped, stripped_copy)
    (work / "check" / "SHA256SUMS.unsigned").write_text(unsigned_sums)
    run(["sha256sum", "-c", "SHA256SUMS.unsigned"], cwd=work / "check")
    run(["sha256sum", "-c", "SHA256SUMS"], cwd=stage)
    with zipfile.ZipFile(zip_of(project)) as archive:
        names = archive.namelist()
        case.assertTrue(names == [EXE, "README.md", "SHA256SUMS", "SHA256SUMS.unsigned"],
                        "ZIP holds %s" % names)
        case.assertTrue(archive.read(EXE) == signed.read_bytes(),
                        "the ZIP's exe is not the signed one")
    print("exe %d bytes unsigned, %d bytes signed"
          % (len(state["unsigned"]), signed.stat().st_size))


def refusals(case, work, state, certs):
    project = state["project"]
    cases = [
        ("wrong password", {"SIGN_PFX": str(certs.pfx), "SIGN_PFX_PASSWORD": "not-" + PASSWORD}),
        ("missing certificate file", {"SIGN_PFX": str(work / "absent.pfx"),
                                      "SIGN_PFX_PASSWORD": PASSWORD}),
    ]
    for name, env in cases:
        result = release(project, env, check_status=False)
        case.assertTrue(result.returncode != 0, "%s: the release was made" % name)
        lines = result.stderr.splitlines()
        case.assertTrue(len(lines) == 1 and lines[0].startswith("release: not made: "),
                        "%s: standard error %r" % (name, result.stderr))
        case.assertNotIn(PASSWORD, result.stdout + result.stderr,
                         "%s: the password was printed" % name)
        case.assertTrue(not leftovers(project), "%s: left %s" % (name, leftovers(project)))
    # Without a certificate the unsigned, reproducible release comes back.
    release(project)
    case.assertTrue(zip_of(project).read_bytes() == state["unsigned_zip"],
                    "the unsigned release after a refusal differs")


def broken_exe_refused(case, state):
    """A release whose exe gets a verdict wrong is not made: a copy of the
    project whose activated line has lost its full stop."""
    project = state["project"]
    source = project / "analysis" / "license_verdicts.cpp"
    original = source.read_text()
    broken = original.replace('u">>> Windows is activated."', 'u">>> Windows is activated"')
    case.assertTrue(broken != original, "the activated line was not found in %s" % source)
    source.write_text(broken)
    try:
        result = release(project, check_status=False)
    finally:
        source.write_text(original)
    case.assertTrue(result.returncode != 0, "the release was made")
    lines = result.stderr.splitlines()
    case.assertTrue(len(lines) == 1 and lines[0].startswith(
        "release: not made: the exe fails its end-to-end check: retail_licensed: "),
        "standard error %r" % result.stderr)
    case.assertTrue(not leftovers(project), "left %s" % leftovers(project))


def signed_exe_runs(case, work, certs, win64_exe, prefix):
    signed = work / "win64" / EXE
    signed.parent.mkdir(exist_ok=True)
    env = dict(os.environ, SIGN_PFX=str(certs.pfx), SIGN_PFX_PASSWORD=PASSWORD)
    run(["bash", ROOT / "scripts/release/sign_exe.sh", win64_exe, signed], env=env)
    verify_signature(case, signed, certs, timestamped=False)
    result = run([sys.executable, ROOT / "testing/e2e_test.py", "--exe", signed,
                  "--prefix", prefix, "--fixtures", ROOT / "testing/reports",
                  "--wine", wine_prefix.WINE64, "retail_licensed"], check_status=False)
    case.assertTrue(result.returncode == 0, "signed exe under Wine: %s" % result.stdout)


# What the Windows job's run-tests is tested on here: the smallest program,
# and the one that only Wine can run, which it must leave out. The suites
# have already run every program under Wine; the Windows job runs them all
# on Windows.
RUN_TESTS_ON = ("test_main_tests", "acquisition_tests_cp932")


def listing_leaves_the_build(case, work):
    """The hand-over lists a build's tests without touching its record of
    its last run: a copy of build/win32's test files, with a LastTest.log of
    its own, listed as the hand-over lists a build. (The suites themselves
    may be running beside these tests.)"""
    sys.path.insert(0, str(ROOT / "scripts" / "ci"))
    import windows_job
    build = work / "listed-build"
    for testfile in (ROOT / "build" / "win32").rglob("CTestTestfile.cmake"):
        target = build / testfile.relative_to(ROOT / "build" / "win32")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(testfile, target)
    log = build / "Testing" / "Temporary" / "LastTest.log"
    log.parent.mkdir(parents=True)
    log.write_text("the suite's own record\n")
    listed = windows_job.gtest_programs(build)
    case.assertTrue(log.read_text() == "the suite's own record\n" and
                    sorted(log.parent.iterdir()) == [log], "listing the tests rewrote %s: %r"
                    % (log, sorted(path.name for path in log.parent.iterdir())))
    case.assertTrue("test_main_tests" in {entry["name"] for entry in listed},
                    "the listing lacks test_main_tests: %s" % listed)


def job_fits_its_time_limit(case, out):
    """The Windows job's time limit in the workflow leaves room for every
    program handed over to it at its limit, and for the check of a real run
    at its longest: a job that ran out of time would end with no JUnit file
    and no name of what hung."""
    import yaml
    sys.path.insert(0, str(ROOT / "scripts" / "ci"))
    import real_run_check
    import windows_job
    workflow = yaml.safe_load((ROOT / ".github/workflows/ci.yml").read_text(encoding="utf-8"))
    limit = workflow["jobs"]["windows"]["timeout-minutes"] * 60
    programs = [entry for preset in windows_job.PRESETS
                for entry in json.loads((out / preset / "programs.json").read_text())
                if "LC_ALL" not in entry["environment"]]
    # The preflight starts two programs.
    longest = (len(programs) * windows_job.PROGRAM_LIMIT + 2 * windows_job.PREFLIGHT_LIMIT +
               real_run_check.longest_check())
    # The checkout and the artifacts take the rest.
    case.assertLessEqual(longest + 300, limit,
                         "the Windows job's %d s cannot hold %d programs at %d s each, the "
                         "preflight at %d s, the check of a real run at %d s and 300 s for the rest"
                         % (limit, len(programs), windows_job.PROGRAM_LIMIT,
                            2 * windows_job.PREFLIGHT_LIMIT, real_run_check.longest_check()))
    for preset in windows_job.PRESETS:
        for name in windows_job.CHECK_PROGRAMS:
            case.assertTrue((out / preset / name).is_file(),
                            "%s's %s not handed over" % (preset, name))


def windows_job_commands(case, work, prefix):
    # The hosted CI service's Windows job runs these on Windows; here they
    # run under Wine: the Linux job's hand-over (which leaves each suite's
    # LastTest.log as the suite wrote it), GoogleTest programs of both builds
    # with their JUnit files, and the check of a real run on the exe packed
    # in the release ZIP.
    out = work / "windows-job"
    listing_leaves_the_build(case, work)
    # As in a hosted CI job, whose next job runs on the step's output.
    step_output = work / "github-output"
    step_output.write_text("")
    run([sys.executable, ROOT / "scripts/ci/windows_job.py", "collect", out],
        env=dict(os.environ, GITHUB_OUTPUT=str(step_output)))
    case.assertTrue(step_output.read_text() == "handed-over=true\n",
                    "collect's step output: %r" % step_output.read_text())
    for preset, loader in (("win32", wine_prefix.WINE), ("win64", wine_prefix.WINE64)):
        junit = out / "junit" / preset
        only = [word for name in RUN_TESTS_ON for word in ("--only", name)]
        result = run([sys.executable, ROOT / "scripts/ci/windows_job.py", "run-tests", out / preset,
                      junit, "--wine", loader, "--prefix", prefix] + only, check_status=False)
        case.assertEqual(result.returncode, 0,
                         "%s's test programs: %s" % (preset, result.stdout[-3000:]))
        written = sorted(report.stem for report in junit.glob("*.xml")
                         if "<testcase" in report.read_text(errors="replace"))
        ran = sorted(line.split()[1] for line in result.stdout.splitlines()
                     if line.startswith("PASS "))
        skipped = [line.split()[1].rstrip(":") for line in result.stdout.splitlines()
                   if line.startswith("SKIP ")]
        case.assertTrue(ran == ["test_main_tests"] and written == ran, "%s: JUnit files %s for the "
                        "programs run %s" % (preset, written, ran))
        case.assertEqual(skipped, ["acquisition_tests_cp932"], "%s: left out" % preset)
    job_fits_its_time_limit(case, out)
    # A leg's results, in the folder that the release job gives each.
    leg = out / "windows-results" / "windows-results-wine"
    preflight_passes(case, leg, prefix)
    # The folder, as the workflow names it.
    result = run([sys.executable, ROOT / "testing/real_run_check.py", "--zip", out / "release",
                  "--commentary", out / "win32" / "report-commentary.exe",
                  "--runner", out / "win32" / "real-run.exe",
                  "--wine", wine_prefix.WINE, "--prefix", prefix,
                  "--stand-in", ROOT / "testing/reports/eval_licensed.report",
                  "--out", leg / "real-run"], check_status=False)
    verdicts = [line for line in result.stdout.splitlines() if line.startswith("PASS real run")]
    case.assertTrue(result.returncode == 0 and verdicts and
                    verdicts[0].startswith("PASS real run on the "),
                    "the real-run check on the packed exe: %s" % result.stdout[-3000:])
    # The release job's check takes this leg's word for the ZIP it checked.
    result = run([sys.executable, ROOT / "scripts/release/release_publish.py", "check",
                  out / "release", "v" + zip_of_folder(out / "release").name.split("-")[2],
                  out / "windows-results"])
    print("the release notes' line for the leg under Wine:", result.stdout.splitlines()[-1])
    identity = json.loads((leg / "system.json").read_text())
    case.assertTrue(result.stdout.splitlines()[-1] == "- %s, build %s: the packed exe's commentary "
                    "matched, byte for byte, the report of that system's own licensing script."
                    % (identity["system"], identity["build"]),
                    "the release job's check of the leg: %r" % result.stdout)


def preflight_passes(case, leg, prefix):
    """The Windows job's preflight, under Wine in `prefix`: it passes with
    the stand-in licensing script and VBScript there, and names the runner
    as the cause without either. Leaves the leg's system.json in `leg`."""
    command = [sys.executable, ROOT / "scripts/ci/windows_job.py", "preflight",
               leg / "system.json", "--wine", wine_prefix.WINE, "--prefix", prefix]
    script = pathlib.Path(prefix) / "drive_c/windows/syswow64/slmgr.vbs"
    held = script.with_suffix(".held")
    cause = "this runner cannot run the licensing chain; the runner is the cause, not the tool: "
    for name, env, words in (
            ("no VBScript", {"WINEDLLOVERRIDES": "vbscript="}, cause + "its 32-bit script host "
             "C:\\windows\\SysWOW64\\cscript.exe cannot run a one-line VBScript"),
            ("no licensing script", {}, cause + "its 32-bit licensing script "
             "C:\\windows\\SysWOW64\\slmgr.vbs is missing")):
        if name == "no licensing script":
            script.rename(held)
        try:
            result = run(command, env=dict(os.environ, **env), check_status=False)
        finally:
            if held.exists():
                held.rename(script)
        print("the preflight's message for a runner with %s: %s" % (name, result.stderr.strip()))
        case.assertTrue(result.returncode == 1 and words in result.stderr,
                        "the preflight with %s: %d %r" % (name, result.returncode, result.stderr))
    run(command)
    identity = json.loads((leg / "system.json").read_text())
    case.assertTrue(identity["system"].startswith("Microsoft Windows") and
                    identity["build"].isdigit(), "system.json: %r" % identity)


class Release(unittest.TestCase):
    """The release's tests, on two releases built once for all of them, with
    one Wine prefix, booted once, for every end-to-end check."""

    longMessage = False
    maxDiff = None
    win64_exe = ROOT / "build/win64/app/activation-status.exe"

    @classmethod
    def setUpClass(cls):
        cls.work = harness.scratch_folder(cls.addClassCleanup, "release-test-")
        cls.certs = Certificates(cls.work)
        cls.prefix = cls.work / "wineprefix"
        cls.addClassCleanup(wine_prefix.stop, cls.prefix)
        wine_prefix.boot(cls.prefix)
        CHECK_PREFIX["RELEASE_CHECK_WINEPREFIX"] = str(cls.prefix)
        cls.server = TimeStampServer(cls.certs)
        cls.addClassCleanup(cls.server.stop)
        cls.state = {}
        build_twice(cls.work, cls.state)

    def test_two_builds_give_the_same_exe_and_zip(self):
        reproducible(self, self.state)

    def test_the_release_jobs_check(self):
        release_job_check(self, self.work)

    def test_the_release_jobs_publication_also_run_again(self):
        release_job_publication(self, self.work)

    def test_signed_release(self):
        signed_release(self, self.work, self.state, self.certs, None)

    def test_signed_and_time_stamped_release(self):
        signed_release(self, self.work, self.state, self.certs, self.server.url)

    def test_wrong_password_or_missing_certificate_no_release(self):
        refusals(self, self.work, self.state, self.certs)

    def test_an_exe_that_fails_its_end_to_end_check_no_release(self):
        broken_exe_refused(self, self.state)

    def test_signed_exe_runs_under_wine(self):
        signed_exe_runs(self, self.work, self.certs, self.win64_exe, self.prefix)

    def test_the_windows_ci_jobs_commands_under_wine(self):
        windows_job_commands(self, self.work, self.prefix)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--win64-exe", type=pathlib.Path, default=Release.win64_exe)
    args, rest = parser.parse_known_args()
    Release.win64_exe = args.win64_exe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
