"""The same scan by the Linux and the Windows program, with the same database: the same lines
and statistics, apart from paths, line ends and the banner. Part of the Windows build's tests
when QUOLM_LINUX names the Linux program."""

import os
import subprocess
import unittest

from harness import (BANNER, WINDOWS, ScanOutput, ScanTestCase, decode, record, sample,
                     sha1_hex, variant_of, write_files)

QUOLM_LINUX = os.environ.get("QUOLM_LINUX")
LINUX_BANNER = "QUOLM/Linux-x86_64 - Multithreaded Malware Scanner - v1.3.2-255 - 2026-10-23"

SAMPLE = sample(700, 1)
MARKED = variant_of(SAMPLE, 2)
BIG = sample(3 * 1024 * 1024 + 5, 3)
FILES = {
    "exact.bin": SAMPLE,
    ".hidden/exact.bin": SAMPLE,
    "sub/variant.bin": variant_of(SAMPLE, 4),
    "sub/marked.bin": MARKED,
    "loose.bin": SAMPLE[:256] + sample(444, 5),
    "big.bin": BIG,
    "deep/er/clean.txt": b"clean\n",
    "empty.bin": b"",
    "tiny": b"xyz",
}


@unittest.skipUnless(WINDOWS and QUOLM_LINUX,
                     "compares the Windows program with the Linux one named by QUOLM_LINUX")
class PlatformTest(ScanTestCase):
    records = [
        record("[Clean]Demo.Tool", SAMPLE, sha1_hex(MARKED)),
        record("Demo.Exact.A", SAMPLE),
        record("Demo.Big", BIG),
        record("Demo.Tiny", b"xyz"),
    ]

    def scan_on_linux(self, *args):
        done = subprocess.run([QUOLM_LINUX, *args], cwd=self.cwd,
                              env={"PATH": "/usr/bin:/bin", "TERM": "dumb"},
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""), done)
        return ScanOutput(decode(done.stdout))

    def test_same_lines_and_statistics(self):
        write_files(self.tree, FILES)
        for options in ([], ["-report", "-heur", "-debug", "-err"], ["-maxheur", "-report"]):
            with self.subTest(options=options):
                args = [*options, "-threads", "3", self.tree]
                windows = self.scan(*args)
                linux = self.scan_on_linux(*args)
                self.assertEqual([linux.head[0], windows.head[0]], [LINUX_BANNER, BANNER])
                self.assertEqual(windows.head[1:], linux.head[1:])
                self.assertEqual(windows.startup, linux.startup)
                self.assertEqual(sorted(windows.body), sorted(linux.body))
                self.assertEqual(windows.stats, linux.stats)
                self.assertEqual(windows.tail, linux.tail)


if __name__ == "__main__":
    unittest.main()
