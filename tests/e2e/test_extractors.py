"""The extractors a user has against quolm -arc: every file that Info-ZIP unzip, bsdtar (from
the file and from a pipe), GNU tar or Python's zipfile and tarfile write out of a hostile
archive (and unzip and bsdtar then out of a zip they wrote), and that is a known file, is found by quolm
in that archive, or quolm reports the archive as an error. Extractors that are not installed
are left out; the test fails if none is."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import hostile_archives as hostile
from harness import WINDOWS, ScanTestCase, record, sample

# Longer than the head the walk looks at first: each archive also tries that look.
PAYLOAD = sample(600, 11)
BENIGN = sample(300, 12)
SPARSE = bytes(4096) + PAYLOAD
KNOWN = {PAYLOAD: "Payload", SPARSE: "Sparse"}


def archives():
    """Name and bytes of each hostile archive."""
    c, nested = hostile.compressed, hostile.nested
    early = hostile.early_directory_signature(PAYLOAD, BENIGN)
    return {
        "size-100.zip": hostile.zip_with_sizes("e.com", PAYLOAD, 100),
        "size-0.zip": hostile.zip_with_sizes("e.com", PAYLOAD, 0),
        "size-huge.zip": hostile.zip_with_sizes("e.com", PAYLOAD, 5000000),
        "packed-size-10.zip": hostile.zip_with_compressed_size("e.com", PAYLOAD, 10),
        "packed-size-huge.zip": hostile.zip_with_compressed_size("e.com", PAYLOAD, 5000000),
        "stored-size-100.zip": hostile.stored_with_sizes(PAYLOAD, 100),
        "stored-size-0.zip": hostile.stored_with_sizes(PAYLOAD, 0),
        "hardlink.tar": hostile.hardlink_with_data(PAYLOAD, BENIGN),
        "hardlink.tar.gz": c(hostile.hardlink_with_data(PAYLOAD, BENIGN), "gz"),
        "damaged-first.tar": hostile.damaged_first_header(PAYLOAD, BENIGN),
        "damaged-first.tar.bz2": c(hostile.damaged_first_header(PAYLOAD, BENIGN), "bz2"),
        "damaged-first.tar.xz": c(hostile.damaged_first_header(PAYLOAD, BENIGN), "xz"),
        "damaged-first.tar.gz": c(hostile.damaged_first_header(PAYLOAD, BENIGN), "gz"),
        "damaged-middle.tar.bz2": c(hostile.damaged_middle_header(PAYLOAD, BENIGN), "bz2"),
        "damaged-middle.tar": hostile.damaged_middle_header(PAYLOAD, BENIGN),
        "unlisted.zip": hostile.local_entry_unlisted(PAYLOAD, BENIGN),
        "overlapping.zip": hostile.overlapping_entries(PAYLOAD, BENIGN),
        "nested-overlapping.zip": nested(hostile.overlapping_entries(PAYLOAD, BENIGN), "zip"),
        "early-directory.zip": early,
        "nested-early-directory.zip": nested(early, "zip"),
        "nested-early-directory.tar.gz": nested(early, "gz"),
        "duplicate.zip": hostile.duplicate_names(PAYLOAD, BENIGN),
        "split-marker.zip": hostile.split_marker(PAYLOAD, BENIGN),
        "descriptor.zip": hostile.data_descriptor(PAYLOAD, BENIGN),
        "two-members.tar.gz": hostile.concatenated_gzip(PAYLOAD, BENIGN),
        "long-names.tar": hostile.long_names(PAYLOAD, BENIGN),
        "sparse.tar": hostile.sparse_member(PAYLOAD),
        "dictionary.tar.xz": hostile.tar_xz_large_dictionary(PAYLOAD),
    }


def run_quietly(command, directory, stdin=None):
    try:
        subprocess.run(command, cwd=directory, stdin=stdin, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    except subprocess.TimeoutExpired:
        pass


def python_zip(path, directory):
    try:
        with zipfile.ZipFile(path) as archive:
            for info in archive.infolist():
                try:
                    archive.extract(info, directory)
                except Exception:  # noqa: BLE001 - a failing member must not hide the others
                    pass
    except Exception:  # noqa: BLE001
        pass


def python_tar(path, directory):
    try:
        with tarfile.open(path, errorlevel=0) as archive:
            archive.extractall(directory, filter="tar")
    except Exception:  # noqa: BLE001
        pass


def extractors():
    """Name and a function(archive path, empty directory) for each extractor installed."""
    found = {"zipfile": python_zip, "tarfile": python_tar}
    if shutil.which("unzip"):
        found["unzip"] = lambda path, out: run_quietly(["unzip", "-o", "-qq", path], out)
    if shutil.which("bsdtar"):
        found["bsdtar"] = lambda path, out: run_quietly(["bsdtar", "-xf", path], out)

        def piped(path, out):
            with open(path, "rb") as data:
                run_quietly(["bsdtar", "-xf", "-"], out, stdin=data)
        found["bsdtar from a pipe"] = piped
    if shutil.which("tar") and b"GNU" in subprocess.run(["tar", "--version"],
                                                        capture_output=True).stdout:
        found["GNU tar"] = lambda path, out: run_quietly(["tar", "-xf", path], out)
    return found


def extract_inner_zips(directory):
    """What a user does next: each zip written is extracted in turn, beside itself, with unzip
    and with bsdtar where they are installed."""
    for parent, _, files in os.walk(directory):
        for name in files:
            if not name.endswith(".zip"):
                continue
            path = os.path.join(parent, name)
            if shutil.which("unzip"):
                run_quietly(["unzip", "-o", "-qq", path], tempfile.mkdtemp(dir=parent))
            if shutil.which("bsdtar"):
                run_quietly(["bsdtar", "-xf", path], tempfile.mkdtemp(dir=parent))


def written(directory):
    """The names of the known files found under directory (links followed no further)."""
    names = set()
    for parent, _, files in os.walk(directory):
        for name in files:
            path = os.path.join(parent, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as data:
                content = data.read(len(SPARSE) + 1)
            if content in KNOWN:
                names.add(KNOWN[content])
    return names


@unittest.skipIf(WINDOWS, "runs the Linux extractors on the files they write")
class ExtractorTest(ScanTestCase):
    records = [record(name, data) for data, name in KNOWN.items()]

    def test_what_any_extractor_writes_is_found_or_the_archive_is_an_error(self):
        tools = extractors()
        self.assertGreater(len(tools), 2)
        made = archives()
        for name, data in made.items():
            with open(self.path(name), "wb") as out:
                out.write(data)
        lines = self.scan("-arc", "-err", self.tree).body
        for name in made:
            path = self.path(name)
            errors = [line for line in lines if line.startswith(f"  [!] archive error: {path}")]
            found = {line.rsplit(" : ", 1)[1].rsplit(".", 1)[0] for line in lines
                     if line.startswith(path + "//")}
            for tool, extract in tools.items():
                with tempfile.TemporaryDirectory(dir=self.root) as out:
                    extract(path, out)
                    extract_inner_zips(out)
                    missed = written(out) - found
                with self.subTest(archive=name, extractor=tool):
                    self.assertTrue(not missed or errors,
                                    f"{tool} writes {sorted(missed)}; quolm: {lines}")


if __name__ == "__main__":
    unittest.main()
