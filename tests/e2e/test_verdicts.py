"""Verdicts of the scan (exact, marker, variant, loose match, clean, read error) and the
statistics block."""

import os
import unittest

from harness import (WINDOWS, ScanTestCase, record, sample, sha1_hex, stats_block, variant_of,
                     write_files)

SAMPLE = sample(700, 1)
MARKED = variant_of(SAMPLE, 2)
SECOND_DETECTION = variant_of(SAMPLE, 5)
MARKED_ONLY = sample(600, 6)
BIG = sample(1048576 + 123, 8)

FILES = {
    "exact.bin": SAMPLE,
    ".hidden.bin": SAMPLE,
    "big.bin": BIG,
    "tiny-match": b"xyz",
    "sub/fp.bin": MARKED,
    "sub/deeper/variant.bin": variant_of(SAMPLE, 3),
    "loose.bin": SAMPLE[:256] + sample(444, 4),
    "marked.bin": MARKED_ONLY,
    "marked-variant.bin": variant_of(MARKED_ONLY, 7),
    "clean.txt": b"hello\n",
    "tiny.bin": b"abc",
    "empty.bin": b"",
    "back\\slash.txt": b"0123456789",
}
# On Linux "\" is a character of a name like any other; under Wine the Windows program cannot
# open a Unix name that holds one.
BACKSLASH_NAME_READ = not WINDOWS
SCANNED_BYTES = sum(len(content) for name, content in FILES.items()
                    if BACKSLASH_NAME_READ or "\\" not in name)
SCANNED_FILES = len(FILES) - (not BACKSLASH_NAME_READ)
ERRORS = 1 + (not BACKSLASH_NAME_READ)


class VerdictTest(ScanTestCase):
    # The marker comes first in its bucket: variants and loose matches name the first
    # detection after it.
    records = [
        record("[Clean]Demo.Tool.Z", SAMPLE, sha1_hex(MARKED)),
        record("Demo.Exact.A", SAMPLE),
        record("Demo.Exact.A2", SAMPLE, sha1_hex(SECOND_DETECTION)),
        record("[FP]Only", MARKED_ONLY),
        record("Demo.Big", BIG),
        record("Demo.Tiny", b"xyz"),
    ]

    def test_verdict_lines_and_statistics(self):
        write_files(self.tree, FILES)
        exact = [self.path("exact.bin") + " : Demo.Exact.A.700",
                 self.path(".hidden.bin") + " : Demo.Exact.A.700",
                 self.path("big.bin") + " : Demo.Big.1048699",
                 self.path("tiny-match") + " : Demo.Tiny.3"]
        markers = [self.path("sub/fp.bin") + " : [FP] [Clean]Demo.Tool.Z.700",
                   self.path("marked.bin") + " : [FP] [FP]Only.600"]
        variant = [self.path("sub/deeper/variant.bin") + " : Variant of Demo.Exact.A.700"]
        clean = [self.path(name) + " : OK" for name in ("marked-variant.bin", "clean.txt",
                                                        "tiny.bin")]
        backslash = [self.path("back\\slash.txt") + " : OK"] if BACKSLASH_NAME_READ else []
        unheuristic = [self.path(name) + " : OK" for name in ("sub/deeper/variant.bin",
                                                              "loose.bin")]
        errors = [self.path("empty.bin") + " : READ-ERROR"]
        if not BACKSLASH_NAME_READ:
            errors.append(self.path("back/slash.txt") + " : READ-ERROR")
        loose = [self.path(name) + " : Demo.Exact.A.700 (maxheur)"
                 for name in ("exact.bin", ".hidden.bin", "sub/fp.bin", "sub/deeper/variant.bin",
                              "loose.bin")]
        loose += [line + " (maxheur)" for line in exact[2:]]
        loose_clean = [self.path(name) + " : OK" for name in ("marked.bin", "marked-variant.bin",
                                                              "clean.txt", "tiny.bin")]
        clean += backslash
        loose_clean += backslash
        cases = [
            ([], exact, 4, 0),
            (["-report"], exact + clean + unheuristic + errors, 4, 0),
            (["-debug"], exact + markers, 4, 0),
            (["-heur"], exact + variant, 4, 1),
            (["-heur", "-debug", "-report", "-err"],
             exact + markers + variant + clean + [unheuristic[1]] + errors, 4, 1),
            (["-maxheur", "-debug", "-report"], loose + loose_clean + errors, 7, 0),
            (["-maxheur"], loose, 7, 0),
        ]
        for options, body, exact_count, variant_count in cases:
            with self.subTest(options=options):
                parsed = self.scan(*options, self.tree)
                self.assertScan(parsed, body,
                                stats_block(SCANNED_FILES, SCANNED_BYTES, exact_count,
                                            variant_count, errors=ERRORS))
                self.assertEqual(parsed.tail, [])

    def test_megabytes(self):
        cases = [
            ([1048576], "1.00"),
            ([1048576, 524288], "1.50"),
            # 24 significant bits: rounded to a multiple of 2048 bytes, 16384.0049 MB shows .01
            ([2 ** 34 + 5138], "16384.01"),
        ]
        for sizes, shown in cases:
            with self.subTest(sizes=sizes):
                tree = os.path.join(self.root, f"sparse{len(sizes)}-{sizes[0]}")
                os.mkdir(tree)
                for index, size in enumerate(sizes):
                    with open(os.path.join(tree, f"f{index}"), "wb") as out:
                        out.truncate(size)
                parsed = self.scan(tree)
                self.assertEqual(parsed.stats[2], f"Bytes scanned      : {shown} MB")
                self.assertEqual(parsed.stats, stats_block(len(sizes), sum(sizes)))


if __name__ == "__main__":
    unittest.main()
