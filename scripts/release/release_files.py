"""The release's files as every script names and checks them: the exe's file
name, the one ZIP of a release folder, the exe taken out of a ZIP checked
against the ZIP's SHA256SUMS, and whether an exe carries a signature.

Imported by the release's scripts, the check of a real run and the tests;
the Windows CI job runs it on Windows too, where pefile is not needed
(only is_signed imports it).
"""
import hashlib
import pathlib
import zipfile

EXE_NAME = "activation-status.exe"
SUMS_NAME = "SHA256SUMS"


class ReleaseFileError(ValueError):
    """A release file is not what the release makes: the message names it."""


def the_zip(folder):
    """The one ZIP in `folder`; ReleaseFileError when there is none or more."""
    zips = sorted(pathlib.Path(folder).glob("*.zip"))
    if len(zips) != 1:
        raise ReleaseFileError("%s holds %d ZIPs, not one" % (folder, len(zips)))
    return zips[0]


def sha256(path):
    """The SHA-256 of the file at `path`, in hex."""
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def checked_exe(archive):
    """The bytes of the exe in the release ZIP `archive`, which its
    SHA256SUMS lists once with their SHA-256; ReleaseFileError naming both
    otherwise (KeyError or zipfile.BadZipFile for a ZIP without them)."""
    with zipfile.ZipFile(archive) as opened:
        sums = opened.read(SUMS_NAME).decode("ascii").splitlines()
        exe = opened.read(EXE_NAME)
    listed = [line.split()[0] for line in sums
              if line.split() and line.split()[-1].lstrip("*") == EXE_NAME]
    digest = hashlib.sha256(exe).hexdigest()
    if listed != [digest]:
        raise ReleaseFileError("%s in %s has SHA-256 %s; its %s lists %s"
                               % (EXE_NAME, pathlib.Path(archive).name, digest, SUMS_NAME,
                                  listed))
    return exe


def is_signed(exe):
    """Whether the PE file `exe` (bytes) has a certificate table, where an
    Authenticode signature lies; ReleaseFileError when it is no PE file."""
    import pefile
    try:
        pe = pefile.PE(data=exe, fast_load=True)
    except pefile.PEFormatError as error:
        raise ReleaseFileError("%s is not a Windows program: %s" % (EXE_NAME, error)) from None
    security = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]]
    return security.Size > 0
