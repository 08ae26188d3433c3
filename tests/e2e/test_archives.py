"""-arc: the members of zip and tar archives judged like files, nested archives, archives that
cannot be walked, bombs, and the actions on the archive that holds a finding."""

import os
import re
import struct
import subprocess
import tarfile
import unittest
import zipfile
import zlib

import hostile_archives as hostile
import test_faults
from archive_files import tar_of, zip_of
from harness import (DB_NAME, LAUNCHER, QUOLM, WINDOWS, ScanTestCase, create_db, decode, fnv1a64,
                     record, run_env, sample, standard_test_file, stats_block, variant_of)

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


def zip_bomb(name, size, declared, head=b""):
    """A zip of one deflated member of head then size zeros whose headers claim declared bytes
    (zip64 where that is 4 GiB or more); its checksum is never reached."""
    data = deflated_zeros(size, head)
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


def zeros_crc(size):
    crc, block = 0, bytes(1 << 20)
    for _ in range(size >> 20):
        crc = zlib.crc32(block, crc)
    return crc


def zeros_zip(names, size, descriptor=False):
    """A zip of deflated members of size zeros each, with true sizes and checksums; with
    descriptor, as written to a stream: the sizes only in a data descriptor after the data."""
    data, crc = deflated_zeros(size), zeros_crc(size)
    flags = 8 if descriptor else 0
    sizes = (0, 0, 0) if descriptor else (crc, len(data), size)
    body, directory = b"", b""
    for name in names:
        name = name.encode()
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, 8, 0, 0x21, *sizes,
                            len(name), 0) + name + data
        if descriptor:
            body += struct.pack("<IIII", 0x08074B50, crc, len(data), size)
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, 8, 0, 0x21,
                                 crc, len(data), size, len(name), 0, 0, 0, 0, 0,
                                 offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(names), len(names), len(directory),
                      len(body), 0)
    return body + directory + end


def tar_member_header(name, size):
    info = tarfile.TarInfo(name)
    info.size = size
    return info.tobuf(tarfile.GNU_FORMAT)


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


class ArchiveCase(ScanTestCase):
    """The test file's record, and one of the bomb's member size so it is not skipped unread."""
    records = [record("Test-File", TEST_FILE),
               "|".join(["Zeros", str(GIB4), "00000000", f"{fnv1a64(bytes(256)):016X}",
                         f"{fnv1a64(bytes(256)):016X}", "0" * 40])]

    def write(self, tree):
        for name, data in tree.items():
            with open(self.path(name), "wb") as out:
                out.write(data)


class ArchiveTest(ArchiveCase):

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

    def test_names_marked_as_unicode_are_printed_as_paths_are(self):
        # A pax header and a zip's UTF-8 flag mark them; Windows prints them in its ANSI code
        # page, a character that the code page lacks as "?", as it prints a path.
        name = "caf\u00e9 \u03a9.com"
        tree = {"u.tar.gz": tar_of({name: TEST_FILE}), "u.zip": zip_of({name: TEST_FILE})}
        self.write(tree)
        shown = decode(name.encode("cp1252", "replace")) if WINDOWS else name
        parsed = self.scan("-arc", self.tree)
        self.assertScan(parsed, [self.path(archive) + "//" + shown + FOUND for archive in tree],
                        stats_block(*scanned(tree), exact=len(tree)))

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
            "member test.com is larger than 256 MiB"])
        self.assertEqual(parsed.stats, stats_block(*scanned(tree), errors=3))


BENIGN = b"benign text\n" * 30
ERROR = "  [!] archive error: "


class HostileArchiveTest(ScanTestCase):
    """Archives whose headers lie: every member an extractor writes is judged, or the archive
    is an error."""
    records = [record("Test-File", TEST_FILE)]

    def scan_one(self, name, data, *args):
        with open(self.path(name), "wb") as out:
            out.write(data)
        return self.scan("-arc", "-err", *args, self.tree)

    def assertFoundAndError(self, parsed, found, error, size):
        """found: member names judged as the test file; error: the start of the archive error
        line's reason, or None."""
        expected = [self.path(name) + FOUND for name in found]
        self.assertEqual(sorted(line for line in parsed.body if not line.startswith(ERROR)),
                         expected)
        errors = [line for line in parsed.body if line.startswith(ERROR)]
        if error is None:
            self.assertEqual(errors, [])
        else:
            self.assertEqual(len(errors), 1, parsed.body)
            self.assertTrue(errors[0].startswith(ERROR + error), errors[0])
        self.assertEqual(parsed.stats, stats_block(1, size, exact=len(found),
                                                   errors=0 if error is None else 1))

    def test_each_lie_is_judged_or_an_error(self):
        cases = [
            # A deflated member's size is what it inflates to, whatever its headers say.
            ("s100.zip", hostile.zip_with_sizes("e.com", TEST_FILE, 100), ["s100.zip//e.com"],
             "s100.zip : member e.com"),
            ("s0.zip", hostile.zip_with_sizes("e.com", TEST_FILE, 0), ["s0.zip//e.com"],
             "s0.zip : member e.com"),
            ("s5m.zip", hostile.zip_with_sizes("e.com", TEST_FILE, 5000000),
             ["s5m.zip//e.com"], "s5m.zip : member e.com"),
            # A hard link that carries data is written as a file by an extractor.
            ("link.tar", hostile.hardlink_with_data(TEST_FILE, BENIGN), ["link.tar//b.com"],
             None),
            # A damaged first header: tar skips to the next; the library cannot.
            ("first.tar.bz2",
             hostile.compressed(hostile.damaged_first_header(TEST_FILE, BENIGN), "bz2"), [],
             "first.tar.bz2 : "),
            ("first.tar.xz",
             hostile.compressed(hostile.damaged_first_header(TEST_FILE, BENIGN), "xz"), [],
             "first.tar.xz : "),
            # A damaged header between members: stepped over, the rest judged, and an error.
            ("middle.tar.bz2",
             hostile.compressed(hostile.damaged_middle_header(TEST_FILE, BENIGN), "bz2"),
             ["middle.tar.bz2//e.com"], "middle.tar.bz2 : Damaged tar archive"),
            # A local entry that the central directory does not list.
            ("unlisted.zip", hostile.local_entry_unlisted(TEST_FILE, BENIGN), [],
             "unlisted.zip : bytes "),
            # Nested, a zip is read through its local headers: its directory lists a member
            # that reading passed over, inside another's data or after a directory signature.
            ("nested.zip", hostile.nested(hostile.overlapping_entries(TEST_FILE, BENIGN), "zip"),
             [], "nested.zip//inner.zip : member e.com listed at byte "),
            ("nested.tar.gz",
             hostile.nested(hostile.early_directory_signature(TEST_FILE, BENIGN), "gz"), [],
             "nested.tar.gz//inner.zip : member e.com listed at byte "),
            # An xz stream that asks for a 768 MiB dictionary.
            ("dictionary.tar.xz", hostile.tar_xz_large_dictionary(TEST_FILE), [],
             "dictionary.tar.xz : xz data needs more than 64 MiB of memory to unpack"),
        ]
        for name, data, found, error in cases:
            with self.subTest(name):
                for old in os.listdir(self.tree):
                    os.remove(self.path(old))
                parsed = self.scan_one(name, data)
                self.assertFoundAndError(parsed, found, error and self.path(error), len(data))

    def test_entries_are_bounded_not_only_data(self):
        # 327,680 headers of empty members in 1 MB: 160 MB of tar that holds no data at all.
        data = hostile.header_flood(5, 65536)
        parsed = self.scan_one("flood.tar.xz", data, "-report")
        self.assertIn(f"{ERROR}{self.path('flood.tar.xz')} : lists more than 262144 entries",
                      parsed.body)
        self.assertLessEqual(len(parsed.body), 262144 + 2)
        self.assertEqual(parsed.stats, stats_block(1, len(data), errors=1))


class ArchiveGuardTest(ArchiveCase):
    """What a one-line change to the walk would break unseen by the other tests."""

    def use_records(self, records):
        create_db(os.path.join(self.cwd, DB_NAME), records)

    def test_names_and_reasons_are_printed_escaped(self):
        hostile_name = "x\x1b[1A\x1b[2Kfake\n.com"
        tree = {"names.zip": zip_of({hostile_name: TEST_FILE}),
                "locked.zip": encrypted(zip_of({"s\x1b]0;t\x07.bin": CLEAN}))}
        self.write(tree)
        parsed = self.scan("-arc", "-err", self.tree)
        self.assertScan(parsed, [
            self.path("names.zip") + "//x\\e[1A\\e[2Kfake\\n.com" + FOUND,
            f"{ERROR}{self.path('locked.zip')} : encrypted member s\\e]0;t\\x07.bin"],
            stats_block(*scanned(tree), exact=1, errors=1))

    def test_errors_are_counted_without_err(self):
        tree = {"locked.zip": encrypted(zip_of({"secret.bin": CLEAN}))}
        self.write(tree)
        self.assertScan(self.scan("-arc", self.tree), [], stats_block(*scanned(tree), errors=1))

    def test_bounds_hold_for_members_that_are_read(self):
        # Every member is read (a signature is larger than each): the bound on all data of the
        # archive ends five members of 250 MiB, and the bound on one member ends one of unknown
        # size, in a zip nested in a stored one.
        many = zip_of({"many.zip": zeros_zip([f"z{n}.bin" for n in range(5)], 250 << 20)},
                      zipfile.ZIP_STORED)
        unknown = zip_of({"unknown.zip": zeros_zip(["z.bin"], 300 << 20, descriptor=True)},
                         zipfile.ZIP_STORED)
        tree = {"many.zip": many, "unknown.zip": unknown}
        self.write(tree)
        parsed = self.scan("-arc", "-err", self.tree)
        self.assertScan(parsed, [
            f"{ERROR}{self.path('many.zip')} : unpacks to more than 1024 MiB",
            f"{ERROR}{self.path('unknown.zip')}//unknown.zip : "
            "member z.bin is larger than 256 MiB"],
            stats_block(*scanned(tree), errors=2))

    def test_a_member_past_every_signature_is_not_read_to_its_end(self):
        # Only the test file's size is wanted: the 4 GiB members are read no further than that
        # shows, which the bytes taken tell.
        self.use_records([record("Test-File", TEST_FILE)])
        self.write({"big.zip": zip_bomb("zeros.bin", GIB4, GIB4),
                    "big.tar": tar_member_header("zeros.bin", GIB4)})
        # The tar member's data is a hole: the file takes no room.
        os.truncate(self.path("big.tar"), 512 + GIB4 + 1024)
        self.assert_scanned_reading_under_a_mebibyte()

    def test_a_member_whose_head_no_signature_has_is_not_read_past_it(self):
        # 4 GiB, the size of the zeros' record, but its first bytes are not zeros: reading it
        # would end at the bound on the archive's data.
        head = b"MZ" + bytes((1 << 20) - 2)
        self.write({"head.zip": zip_bomb("zeros.bin", GIB4 - len(head), GIB4, head)})
        self.assert_scanned_reading_under_a_mebibyte()

    def assert_scanned_reading_under_a_mebibyte(self):
        """An -arc scan of the tree that ends well, with no archive error, having read less than
        a mebibyte of archive data by the walk's own count."""
        done = subprocess.run(LAUNCHER + [QUOLM, "-arc", "-err", self.tree], cwd=self.cwd,
                              capture_output=True, env=run_env(QUOLM_ARCHIVE_COUNTS="1"))
        self.assertEqual(done.returncode, 0, done)
        counts = re.search(rb"bytes read (\d+)", done.stderr)
        self.assertIsNotNone(counts, done.stderr)
        self.assertLess(int(counts.group(1)), 1 << 20)
        self.assertNotIn(b"archive error", done.stdout)

    def test_an_archive_that_is_a_signature_is_acted_on_once(self):
        archive = zip_of({"test.com": TEST_FILE})
        self.use_records([record("Test-File", TEST_FILE), record("Whole", archive)])
        tree = {"both.zip": archive}
        self.write(tree)
        quarantine = os.path.join(self.root, "q")
        parsed = self.scan("-arc", "-copy", quarantine, self.tree)
        self.assertScan(parsed, [self.path("both.zip") + " : Whole." + str(len(archive)),
                                 self.path("both.zip//test.com") + FOUND],
                        stats_block(*scanned(tree), exact=2, copied=1))
        self.assertEqual(len(os.listdir(quarantine)), 1)

    def test_quarantine_name_prefers_an_exact_match_to_a_variant(self):
        known = sample(700, 8)
        self.use_records([record("Known", known), record("Exact", sample(700, 9))])
        tree = {"mixed.zip": zip_of({"a.bin": variant_of(known, 4), "b.bin": sample(700, 9)})}
        self.write(tree)
        quarantine = os.path.join(self.root, "q")
        parsed = self.scan("-arc", "-heur", "-move", quarantine, self.tree)
        self.assertEqual(parsed.stats, stats_block(*scanned(tree), exact=1, variants=1, moved=1))
        self.assertEqual(os.listdir(quarantine), ["Exact.mixed.zip"])


@unittest.skipIf(WINDOWS or not test_faults.QUOLM_HOOKED, "needs quolm_hooked, on Linux")
class GrowingArchiveTest(ScanTestCase):
    records = [record("Test-File", TEST_FILE)]

    def test_reads_stop_at_the_size_taken_at_open(self):
        # What is appended after the file was opened is not read: the tar, which has no end
        # blocks, ends where the file did.
        path = self.path("growing.tar")
        with open(path, "wb") as out:
            out.write(hostile.tar_member("a.txt", BENIGN) + hostile.tar_member("b.txt", BENIGN))
        run = test_faults.PipeHookedRun(self, ["after-fingerprint"], ("-arc", "-err", self.tree))
        self.assertEqual(run.reached("after-fingerprint"), path)
        with open(path, "ab") as out:
            out.write(hostile.tar_member("e.com", TEST_FILE) * 4 + hostile.tar_end())
        run.resume("after-fingerprint")
        result = run.finish()
        self.assertEqual((result.code, result.err), (0, ""))
        self.assertNotIn(FOUND, result.out)


if __name__ == "__main__":
    unittest.main()
