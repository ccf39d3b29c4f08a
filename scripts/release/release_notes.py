#!/usr/bin/env python3
"""The release notes, and a manifest for Windows' package manager (winget),
for a release ZIP made by scripts/release/release.sh.

    release_notes.py ZIP [--repository OWNER/REPO] [--tag TAG]

Writes beside ZIP: RELEASE-NOTES.md, and winget/, the manifest in its
multi-file form (version, installer and default-locale files), which a
maintainer submits to the package manager's community repository. The
notes give the version, the SHA-256 of the ZIP and of the exe, whether the
exe is signed, how to check each download on Windows and its provenance,
how to rebuild the exe bit for bit, and the versions of the Debian packages
that shape its bytes (this machine's: run it where the exe was built). The
manifest describes the ZIP as a portable nested installer at the download
address that the release gives it. REPOSITORY (default: GITHUB_REPOSITORY,
else owner/activation-status) and TAG (default: vVERSION) make that
address. Prints what it wrote; exits 1 when the ZIP is not a release ZIP, 2
on a usage error.
"""
import argparse
import hashlib
import os
import pathlib
import re
import subprocess
import sys
import zipfile

from release_files import EXE_NAME, ReleaseFileError, is_signed

NAME = re.compile(r"^activation-status-(?P<version>\d+\.\d+\.\d+)-win32\.zip$")
MANIFEST_VERSION = "1.6.0"
# The packages whose versions decide the exe's bytes: the cross compiler,
# its binutils and the C run-time and headers it links.
PACKAGES = ("g++-mingw-w64-i686-posix", "gcc-mingw-w64-i686-posix-runtime",
            "binutils-mingw-w64-i686", "mingw-w64-i686-dev", "mingw-w64-common")
COMMAND_LIMIT = 60


def package_versions():
    result = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Version}\\n"]
                            + list(PACKAGES), capture_output=True, text=True,
                            timeout=COMMAND_LIMIT, check=False)
    found = dict(line.split(" ", 1) for line in result.stdout.splitlines() if " " in line)
    return [(name, found.get(name, "not installed")) for name in PACKAGES]


def notes(version, tag, repository, zip_name, zip_sum, exe_sum, signed, packages):
    signature = ("signed with the maintainer's code-signing certificate (Authenticode)" if signed
                 else "**not signed**: this release was made without the maintainer's "
                 "code-signing certificate, so Windows names no publisher when it starts")
    lines = [
        "# activation-status %s" % version,
        "",
        "Tells you how your copy of Windows is licensed and whether it is activated. "
        "Download `%s`, unpack it and double-click `%s`; its `README.md` says what "
        "each line means." % (zip_name, EXE_NAME),
        "",
        "## Files",
        "",
        "| File | SHA-256 |",
        "| --- | --- |",
        "| `%s` | `%s` |" % (zip_name, zip_sum),
        "| `%s` (in the ZIP) | `%s` |" % (EXE_NAME, exe_sum),
        "",
        "The exe is %s." % signature,
        "",
        "## Checking a download on Windows",
        "",
        "Either of these prints the file's SHA-256, to compare with the table above "
        "(and, for the exe, with `SHA256SUMS` in the ZIP):",
        "",
        "    certutil -hashfile %s SHA256" % zip_name,
        "    Get-FileHash %s -Algorithm SHA256" % zip_name,
        "",
        "(`Get-FileHash` in PowerShell; the same for `%s` once unpacked.)" % EXE_NAME,
        "",
        "## Provenance",
        "",
        "The ZIP and the exe carry an attestation of where and how they were built, made by "
        "this repository's release workflow. With the hosted service's command-line client:",
        "",
        "    gh attestation verify %s -R %s" % (zip_name, repository),
        "    gh attestation verify %s -R %s" % (EXE_NAME, repository),
        "",
        "## Rebuilding the exe bit for bit",
        "",
        "On Debian 12 as root, at this tag, the README's first command (the demo) builds the "
        "exe; its second, `bash scripts/test.sh`, runs every test of it. These commands",
        "",
        "    git clone https://github.com/%s activation-status" % repository,
        "    cd activation-status && git checkout %s" % tag,
        "    bash scripts/demo.sh",
        "    sha256sum build/win32/app/%s" % EXE_NAME,
        "",
        "give the exe's SHA-256 above%s. The exe's bytes depend on these Debian packages, "
        "which the install does not pin; a later Debian 12 point release may carry others and "
        "build other bytes:" % (
            " for an unsigned release; for a signed one, the line in `SHA256SUMS.unsigned`, "
            "since the signature is the only difference" if signed else ""),
        "",
        "| Package | Version |",
        "| --- | --- |",
    ]
    lines += ["| `%s` | `%s` |" % package for package in packages]
    return "\n".join(lines) + "\n"


def manifests(version, identifier, publisher, repository, url, zip_sum):
    """The winget manifest's three files, {file name: text}."""
    head = "PackageIdentifier: %s\nPackageVersion: %s\n" % (identifier, version)
    tail = "ManifestVersion: %s\n" % MANIFEST_VERSION
    return {
        "%s.yaml" % identifier: head + "DefaultLocale: en-US\nManifestType: version\n" + tail,
        "%s.installer.yaml" % identifier: (
            head + "InstallerType: zip\nNestedInstallerType: portable\nNestedInstallerFiles:\n"
            "  - RelativeFilePath: %s\n    PortableCommandAlias: activation-status\n"
            "Installers:\n  - Architecture: x86\n    InstallerUrl: %s\n"
            "    InstallerSha256: %s\nManifestType: installer\n" % (EXE_NAME, url, zip_sum.upper())
            + tail),
        "%s.locale.en-US.yaml" % identifier: (
            head + "PackageLocale: en-US\nPublisher: %s\nPackageName: activation-status\n"
            "PackageUrl: https://github.com/%s\nLicense: Proprietary\n"
            "ShortDescription: Tells how your copy of Windows is licensed and whether it is "
            "activated.\nManifestType: defaultLocale\n" % (publisher, repository) + tail),
    }


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("zip", type=pathlib.Path)
    parser.add_argument("--repository",
                        default=os.environ.get("GITHUB_REPOSITORY") or "owner/activation-status")
    parser.add_argument("--tag")
    args = parser.parse_args(argv)
    match = NAME.match(args.zip.name)
    if not match or "/" not in args.repository:
        parser.error("ZIP must be activation-status-X.Y.Z-win32.zip, REPOSITORY OWNER/REPO")
    version = match.group("version")
    tag = args.tag or "v" + version
    try:
        zip_bytes = args.zip.read_bytes()
        with zipfile.ZipFile(args.zip) as archive:
            exe = archive.read(EXE_NAME)
        signed = is_signed(exe)
    except (OSError, KeyError, zipfile.BadZipFile, ReleaseFileError) as error:
        print("release-notes: %s: %s" % (args.zip, error), file=sys.stderr)
        return 1
    zip_sum = hashlib.sha256(zip_bytes).hexdigest()
    exe_sum = hashlib.sha256(exe).hexdigest()
    owner = args.repository.split("/")[0]
    # winget's identifiers are Publisher.Package, with no characters beyond
    # these.
    identifier = "%s.ActivationStatus" % re.sub(r"[^A-Za-z0-9-]", "", owner)
    url = "https://github.com/%s/releases/download/%s/%s" % (args.repository, tag, args.zip.name)
    folder = args.zip.parent
    (folder / "RELEASE-NOTES.md").write_text(notes(version, tag, args.repository, args.zip.name,
                                                    zip_sum, exe_sum, signed, package_versions()))
    winget = folder / "winget"
    winget.mkdir(exist_ok=True)
    for old in winget.glob("*.yaml"):
        old.unlink()
    for name, text in manifests(version, identifier, owner, args.repository, url,
                                zip_sum).items():
        (winget / name).write_text(text)
    print("release notes: %s; winget manifest: %s (%s, %s)"
          % (folder / "RELEASE-NOTES.md", winget, identifier, "signed" if signed else "unsigned"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
