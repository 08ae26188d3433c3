"""The walk over links, link cycles and special files."""

import os
import socket
import unittest

from harness import WINDOWS, ScanTestCase, record, sample, stats_block, write_files

SAMPLE = sample(700, 1)


class WalkTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def test_links_cycles_and_special_files(self):
        write_files(self.tree, {"a.bin": SAMPLE, "dir/b.bin": SAMPLE})
        os.symlink("..", self.path("dir/loop"))
        os.symlink(".", self.path("dir/self"))
        os.symlink("dir", self.path("alias"))
        os.symlink("a.bin", self.path("filelink.bin"))
        os.symlink("missing", self.path("dangling"))
        # Wine shows the links as Windows shows its own (a directory link carries the directory
        # attribute); Windows has no named pipes, sockets or devices in its directories.
        specials = [] if WINDOWS else ["fifo", "sock", "zero"]
        if specials:
            os.symlink("/dev/zero", self.path("zero"))
            os.mkfifo(self.path("fifo"))
            with socket.socket(socket.AF_UNIX) as server:
                server.bind(self.path("sock"))
        found = [self.path(name) + " : Demo.Exact.A.700"
                 for name in ("a.bin", "dir/b.bin", "alias/b.bin", "filelink.bin")]
        special = [self.path(name) + " : READ-ERROR" for name in specials]
        for options, body in [([], found), (["-report", "-err"], found + special)]:
            with self.subTest(options=options):
                parsed = self.scan(*options, self.tree)
                self.assertScan(parsed, body, stats_block(4 + len(specials), 4 * 700, 4,
                                                          errors=len(specials)))


if __name__ == "__main__":
    unittest.main()
