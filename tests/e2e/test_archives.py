"""-arc: the members of zip and tar archives judged like files, nested archives, archives that
cannot be walked, bombs, and the actions on the archive that holds a finding."""

import os
import struct
import tarfile
import unittest
import zipfile
import zlib

from archive_files import tar_of, zip_of
from harness import (WINDOWS, ScanTestCase, fnv1a64, record, sample, standard_test_file,
                     stats_block)

TEST_FILE = standard_test_file()
FOUND = " : Test-File.68"
CLEAN = sample(300, 3)
GIB4 = 4 << 30


def deflated_zeros(count, head=b"", wbits=-15):
    """A deflate stream of head then count zero bytes, made in a moment: the compressed form of
    one MiB of zeros after a full flush is the same every time, so it is repeated."""
    assert count % (1 << 20) == 0
    compressor = zlib.compressobj(9, zlib.DEFLATED, wbits)
    start = compressor.compress(head) + compressor.flush(zlib.Z_FULL_FLUSH)
    unit = compressor.compress(bytes(1 << 20)) + compressor.flush(zlib.Z_FULL_FLUSH)
    return start + unit * (count >> 20) + compressor.flush()


def zip_bomb(name, size, declared):
    """A zip of one deflated member of size zeros whose headers claim declared bytes (zip64 where
    that is 4 GiB or more); its checksum is never reached."""
    data = deflated_zeros(size)
    name = name.encode()
    zip64 = declared >= 0xFFFFFFFF
    extra = struct.pack("<HHQQ", 1, 16, declared, len(data)) if zip64 else b""
    sizes = (0xFFFFFFFF, 0xFFFFFFFF) if zip64 else (len(data), declared)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x21, 0, *sizes, len(name),
                        len(extra)) + name + extra
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 8, 0, 0x21, 0, *sizes,
                          len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(central),
                      len(local) + len(data), 0)
    return local + data + central + end


def tar_gz_bomb(size):
    """A tar.gz of one member of size zeros."""
    info = tarfile.TarInfo("zeros.bin")
    info.size = size
    header = info.tobuf(tarfile.USTAR_FORMAT)
    gzip_header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
    return gzip_header + deflated_zeros(size, header) + struct.pack("<II", 0, size & 0xFFFFFFFF)


def encrypted(archive):
    """The zip with every member marked encrypted, in its local and its central header."""
    data = bytearray(archive)
    for signature, flags_at in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        while at >= 0:
            data[at + flags_at] |= 1
            at = data.find(signature, at + 4)
    return bytes(data)


INNER = zip_of({"deep/test.com": TEST_FILE, "deep/clean.bin": CLEAN})
TREE = {
    "plain.zip": zip_of({"docs/clean.bin": CLEAN, "test.com": TEST_FILE}),
    "nested.zip": zip_of({"inner.zip": INNER, "clean.bin": CLEAN}),
    "pack.tar.gz": tar_of({"a/test.com": TEST_FILE, "a/clean.bin": CLEAN}),
    "pack.tar": tar_of({"b/test.com": TEST_FILE}, "w"),
    "pack.tar.xz": tar_of({"c/test.com": TEST_FILE}, "w:xz"),
    "renamed.dat": zip_of({"x.com": TEST_FILE}),
    "notes.gz": zlib.compress(b"a manual page\n" * 50, wbits=31),
    "clean.zip": zip_of({"clean.bin": CLEAN}, zipfile.ZIP_STORED),
    "test.com": TEST_FILE,
}
FINDINGS = ["plain.zip//test.com", "nested.zip//inner.zip//deep/test.com",
            "pack.tar.gz//a/test.com", "pack.tar//b/test.com", "pack.tar.xz//c/test.com",
            "renamed.dat//x.com", "test.com"]


def scanned(tree):
    return len(tree), sum(map(len, tree.values()))


@unittest.skipIf(WINDOWS, "the Windows build has no archive library")
class ArchiveTest(ScanTestCase):
    records = [record("Test-File", TEST_FILE),
               # A signature of the bomb's member size, so that it is not skipped unread.
               "|".join(["Zeros", str(GIB4), "00000000", f"{fnv1a64(bytes(256)):016X}",
                         f"{fnv1a64(bytes(256)):016X}", "0" * 40])]

    def write(self, tree):
        for name, data in tree.items():
            with open(self.path(name), "wb") as out:
                out.write(data)

    def test_members_found_nested_and_by_content(self):
        self.write(TREE)
        parsed = self.scan("-arc", self.tree)
        self.assertScan(parsed, [self.path(name) + FOUND for name in FINDINGS],
                        stats_block(*scanned(TREE), exact=len(FINDINGS)))

    def test_without_arc_only_the_file_itself(self):
        self.write(TREE)
        parsed = self.scan(self.tree)
        self.assertScan(parsed, [self.path("test.com") + FOUND],
                        stats_block(*scanned(TREE), exact=1))

    def test_report_names_every_member(self):
        tree = {"plain.zip": TREE["plain.zip"], "nested.zip": TREE["nested.zip"]}
        self.write(tree)
        parsed = self.scan("-arc", "-report", self.tree)
        self.assertScan(parsed, [self.path(line) for line in [
            "plain.zip : OK", "plain.zip//docs/clean.bin : OK", "plain.zip//test.com" + FOUND,
            "nested.zip : OK", "nested.zip//inner.zip : OK", "nested.zip//clean.bin : OK",
            "nested.zip//inner.zip//deep/test.com" + FOUND,
            "nested.zip//inner.zip//deep/clean.bin : OK"]],
            stats_block(*scanned(tree), exact=2))

    def test_forged_nesting_in_a_name_is_printed_plainly(self):
        tree = {"x.zip": zip_of({"/a.zip//b//test.com": TEST_FILE})}
        self.write(tree)
        parsed = self.scan("-arc", self.tree)
        self.assertScan(parsed, [self.path("x.zip//a.zip/b/test.com") + FOUND],
                        stats_block(*scanned(tree), exact=1))

    def test_nesting_ends_at_its_bound(self):
        archive = TEST_FILE
        for depth in range(5, 0, -1):
            archive = zip_of({f"level{depth}.zip" if depth < 5 else "test.com": archive})
        tree = {"deep.zip": archive}
        self.write(tree)
        parsed = self.scan("-arc", "-err", self.tree)
        self.assertScan(parsed, [f"  [!] archive error: {self.path('deep.zip')}"
                                 "//level1.zip//level2.zip//level3.zip//level4.zip"
                                 " : nested deeper than 3 archives"],
                        stats_block(*scanned(tree), errors=1))

    def test_archives_that_cannot_be_walked_are_errors_and_the_scan_goes_on(self):
        whole = TREE["plain.zip"]
        tree = {"truncated.zip": whole[:len(whole) // 2],
                "locked.zip": encrypted(zip_of({"secret.bin": CLEAN})),
                "inside.zip": zip_of({"bad.zip": whole[:len(whole) // 2]}, zipfile.ZIP_STORED),
                "plain.zip": whole}
        self.write(tree)
        parsed = self.scan("-arc", "-err", self.tree)
        self.assertEqual(sorted(line for line in parsed.body if " : Test-File" in line),
                         [self.path("plain.zip//test.com") + FOUND])
        errors = sorted(line for line in parsed.body if " : Test-File" not in line)
        self.assertEqual(len(errors), 3, parsed.body)
        for line, archive in zip(errors, ["inside.zip//bad.zip", "locked.zip", "truncated.zip"]):
            self.assertTrue(line.startswith(f"  [!] archive error: {self.path(archive)} : "), line)
        self.assertIn("encrypted member secret.bin", errors[1])
        self.assertEqual(parsed.stats, stats_block(*scanned(tree), exact=1, errors=3))

    def test_move_takes_the_archive_that_holds_a_finding(self):
        tree = {"plain.zip": TREE["plain.zip"], "clean.zip": TREE["clean.zip"]}
        self.write(tree)
        quarantine = os.path.join(self.root, "q")
        inode = os.stat(self.path("plain.zip")).st_ino
        parsed = self.scan("-arc", "-move", quarantine, self.tree)
        self.assertScan(parsed, [self.path("plain.zip//test.com") + FOUND],
                        stats_block(*scanned(tree), exact=1, moved=1))
        self.assertEqual(os.listdir(quarantine), ["Test-File.plain.zip"])
        self.assertEqual(os.stat(os.path.join(quarantine, "Test-File.plain.zip")).st_ino, inode)
        self.assertEqual(os.listdir(self.tree), ["clean.zip"])

    def test_bombs_end_with_an_error_line(self):
        tree = {"big.zip": zip_bomb("zeros.bin", GIB4, GIB4),
                "lying.zip": zip_bomb("test.com", 1 << 30, len(TEST_FILE)),
                "big.tar.gz": tar_gz_bomb(GIB4 + (1 << 20))}
        self.write(tree)
        parsed = self.scan("-arc", "-err", self.tree)
        self.assertEqual(sorted(parsed.body), [
            f"  [!] archive error: {self.path('big.tar.gz')} : unpacks to more than 1024 MiB",
            f"  [!] archive error: {self.path('big.zip')} : "
            "member zeros.bin is larger than 256 MiB",
            f"  [!] archive error: {self.path('lying.zip')} : "
            "member test.com is longer than its header says"])
        self.assertEqual(parsed.stats, stats_block(*scanned(tree), errors=3))


@unittest.skipUnless(WINDOWS, "the Linux build has the archive library")
class ArchiveOptionTest(ScanTestCase):
    def test_refused_at_start_up(self):
        result = self.run_quolm("-arc", self.tree)
        self.assertEqual(result.code, 1, result)
        self.assertIn("Error: -arc is not available in this build", result.out)


if __name__ == "__main__":
    unittest.main()
