#!/usr/bin/env python3
"""Tests of the release command, which need its builds and Wine: reproducible
bytes, signing with a throwaway certificate (also time-stamped by a
throwaway time-stamp server on 127.0.0.1), refusals that leave nothing
behind (a signing failure, an exe that fails its end-to-end check), and a
signed exe that still runs under Wine. The release job's logic is tested in
release_job_test.py, without either.

    release_test.py [--win64-exe EXE_NAME]

Builds the release in the project itself (from the win32 build the test
command has made) and from a copy of the project's files in a folder of
another depth, with other file dates, and compares the bytes; the refusals
and the signed releases work on the copy. Every end-to-end check of the exe
runs in one Wine prefix, booted once (harness.shared_prefix: the test
command runs the Windows job's tests in it too). A unittest program: exit status 1
when any test failed.
"""
import argparse
import base64
import http.server
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(HERE), str(ROOT / "testing")]
import harness  # noqa: E402  (found above)
import release_job_test  # noqa: E402
import wine_prefix  # noqa: E402
from release_files import EXE_NAME, the_zip  # noqa: E402

PASSWORD = "throwaway-Pa55word"
# No one command of these tests takes longer than this, in seconds, unless
# something hangs: a release build with its end-to-end check is the longest.
COMMAND_LIMIT = 900


def run(command, cwd=None, env=None, check_status=True):
    return harness.run_command(command, COMMAND_LIMIT, cwd=cwd, env=env,
                               check_status=check_status)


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
    return the_zip(project / "build" / "win32" / "package")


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


def build_twice(work, state):
    """The release built in the project itself and in a copy of its files in
    a folder of another depth, with other file dates; the copy, its exe and
    its ZIP go in `state` for the tests that sign and refuse."""
    second = work / "elsewhere" / "deeper" / "b"
    copy_project(second, touch_date="2001-02-03 04:05")
    release(ROOT)
    release(second)
    state["project"] = second
    state["unsigned"] = (second / "build/win32/release" / EXE_NAME).read_bytes()
    state["unsigned_zip"] = zip_of(second).read_bytes()


class Release(unittest.TestCase):
    """The release's tests, on two releases built once for all of them, with
    one Wine prefix, booted once, for every end-to-end check."""

    longMessage = False
    maxDiff = None
    win64_exe = ROOT / "build/win64/app" / EXE_NAME

    @classmethod
    def setUpClass(cls):
        cls.work = harness.scratch_folder(cls.addClassCleanup, "release-test-")
        cls.certs = Certificates(cls.work)
        cls.prefix = harness.shared_prefix()
        CHECK_PREFIX["RELEASE_CHECK_WINEPREFIX"] = str(cls.prefix)
        cls.server = TimeStampServer(cls.certs)
        cls.addClassCleanup(cls.server.stop)
        cls.state = {}
        build_twice(cls.work, cls.state)

    def test_two_builds_give_the_same_exe_and_zip(self):
        relative = "build/win32/release/" + EXE_NAME
        self.assertTrue((ROOT / relative).read_bytes() == self.state["unsigned"],
                        "%s differs between the two builds" % relative)
        self.assertTrue(zip_of(ROOT).read_bytes() == self.state["unsigned_zip"],
                        "the ZIPs differ")
        release_job_test.assert_notes_and_manifest(self, zip_of(ROOT))

    def test_signed_release(self):
        self.signed_release(None)

    def test_signed_and_time_stamped_release(self):
        self.signed_release(self.server.url)

    def signed_release(self, timestamp_url):
        project = self.state["project"]
        if timestamp_url:
            env = {"SIGN_PFX": str(self.certs.pfx), "SIGN_PFX_PASSWORD": PASSWORD,
                   "SIGN_TIMESTAMP_URL": timestamp_url}
            result = release(project, env)
        else:
            # As the CI job signs: the certificate in base64, as a secret holds it.
            encoded = base64.b64encode(self.certs.pfx.read_bytes()).decode("ascii")
            env = {"SIGN_PFX_BASE64": encoded, "SIGN_PFX_PASSWORD": PASSWORD}
            result = release(project, env, script="scripts/release/sign_release_ci.sh")
        self.assertTrue(PASSWORD not in result.stdout + result.stderr, "the password was printed")
        self.assertTrue("The exe is signed with the maintainer's" in
                        (zip_of(project).parent / "RELEASE-NOTES.md").read_text(),
                        "the signed release's notes do not say that it is signed")
        stage = project / "build/win32/release"
        signed = stage / EXE_NAME
        self.verify_signature(signed, timestamped=bool(timestamp_url))
        run([sys.executable, ROOT / "scripts/release/check_binaries.py", "--machine", "i386",
             "--release", signed])
        stripped = self.work / "stripped.exe"
        stripped.unlink(missing_ok=True)
        run(["osslsigncode", "remove-signature", "-in", signed, "-out", stripped])
        self.assertTrue(stripped.read_bytes() == self.state["unsigned"],
                        "removing the signature does not give back the reproducible exe")
        # SHA256SUMS.unsigned names the reproducible exe: the signed one, its
        # signature removed, matches it.
        unsigned_sums = (stage / "SHA256SUMS.unsigned").read_text()
        stripped_copy = self.work / "check" / EXE_NAME
        stripped_copy.parent.mkdir(exist_ok=True)
        shutil.copyfile(stripped, stripped_copy)
        (self.work / "check" / "SHA256SUMS.unsigned").write_text(unsigned_sums)
        run(["sha256sum", "-c", "SHA256SUMS.unsigned"], cwd=self.work / "check")
        run(["sha256sum", "-c", "SHA256SUMS"], cwd=stage)
        with zipfile.ZipFile(zip_of(project)) as archive:
            names = archive.namelist()
            self.assertTrue(
                names == [EXE_NAME, "README.md", "SHA256SUMS", "SHA256SUMS.unsigned"],
                "ZIP holds %s" % names)
            self.assertTrue(archive.read(EXE_NAME) == signed.read_bytes(),
                            "the ZIP's exe is not the signed one")
        print("exe %d bytes unsigned, %d bytes signed"
              % (len(self.state["unsigned"]), signed.stat().st_size))

    def test_wrong_password_or_missing_certificate_no_release(self):
        project = self.state["project"]
        cases = [
            ("wrong password", {"SIGN_PFX": str(self.certs.pfx),
                                "SIGN_PFX_PASSWORD": "not-" + PASSWORD}),
            ("missing certificate file", {"SIGN_PFX": str(self.work / "absent.pfx"),
                                          "SIGN_PFX_PASSWORD": PASSWORD}),
        ]
        for name, env in cases:
            result = release(project, env, check_status=False)
            self.assertTrue(result.returncode != 0, "%s: the release was made" % name)
            lines = result.stderr.splitlines()
            self.assertTrue(len(lines) == 1 and lines[0].startswith("release: not made: "),
                            "%s: standard error %r" % (name, result.stderr))
            self.assertNotIn(PASSWORD, result.stdout + result.stderr,
                             "%s: the password was printed" % name)
            self.assertTrue(not leftovers(project), "%s: left %s" % (name, leftovers(project)))
        # Without a certificate the unsigned, reproducible release comes back.
        release(project)
        self.assertTrue(zip_of(project).read_bytes() == self.state["unsigned_zip"],
                        "the unsigned release after a refusal differs")

    def test_an_exe_that_fails_its_end_to_end_check_no_release(self):
        """A release whose exe gets a verdict wrong is not made: a copy of the
        project whose activated line has lost its full stop."""
        project = self.state["project"]
        source = project / "analysis" / "license_verdicts.cpp"
        original = source.read_text()
        broken = original.replace('u">>> Windows is activated."', 'u">>> Windows is activated"')
        self.assertTrue(broken != original, "the activated line was not found in %s" % source)
        source.write_text(broken)
        try:
            result = release(project, check_status=False)
        finally:
            source.write_text(original)
        self.assertTrue(result.returncode != 0, "the release was made")
        lines = result.stderr.splitlines()
        self.assertTrue(len(lines) == 1 and lines[0].startswith(
            "release: not made: the exe fails its end-to-end check: retail_licensed: "),
            "standard error %r" % result.stderr)
        self.assertTrue(not leftovers(project), "left %s" % leftovers(project))

    def verify_signature(self, exe, timestamped):
        command = ["osslsigncode", "verify", "-CAfile", self.certs.cert, "-in", exe]
        if timestamped:
            command[2:2] = ["-TSA-CAfile", self.certs.tsa_cert]
        result = run(command, check_status=False)
        self.assertTrue(result.returncode == 0,
                        "signature does not verify: %s" % result.stdout[-1500:])
        if timestamped:
            self.assertTrue("Timestamp Server Signature verification: ok" in result.stdout,
                            "no verified time-stamp: %s" % result.stdout[-1500:])

    def test_signed_exe_runs_under_wine(self):
        signed = self.work / "win64" / EXE_NAME
        signed.parent.mkdir(exist_ok=True)
        env = dict(os.environ, SIGN_PFX=str(self.certs.pfx), SIGN_PFX_PASSWORD=PASSWORD)
        run(["bash", ROOT / "scripts/release/sign_exe.sh", self.win64_exe, signed], env=env)
        self.verify_signature(signed, timestamped=False)
        result = run([sys.executable, ROOT / "testing/e2e_test.py", "--exe", signed,
                      "--prefix", self.prefix, "--fixtures", ROOT / "testing/reports",
                      "--wine", wine_prefix.WINE64, "retail_licensed"], check_status=False)
        self.assertTrue(result.returncode == 0, "signed exe under Wine: %s" % result.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--win64-exe", type=pathlib.Path, default=Release.win64_exe)
    args, rest = parser.parse_known_args()
    Release.win64_exe = args.win64_exe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
