"""A file deeper than the longest path one system call takes: found, also under a small limit
of open files, and deleted, copied or moved like any other."""

import os
import resource
import unittest

from harness import WINDOWS, ScanTestCase, record, standard_test_file, stats_block

TEST_FILE = standard_test_file()
# 100 levels of 60-byte names: a path of more than 6,100 bytes, well past Linux's 4,096.
NAME = "deep-" + "d" * 55
LEVELS = 100
FEW_DESCRIPTORS = 64


def few_descriptors():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FEW_DESCRIPTORS, FEW_DESCRIPTORS))


@unittest.skipIf(WINDOWS, "long paths of the Windows program are the Windows side's")
class DepthTest(ScanTestCase):
    records = [record("EICAR-Test-File", TEST_FILE)]

    def setUp(self):
        super().setUp()
        # Made a level at a time: no path to the bottom fits one system call.
        directory = os.open(self.tree, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(LEVELS):
            os.mkdir(NAME, dir_fd=directory)
            deeper = os.open(NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = deeper
        self.bottom = directory
        self.addCleanup(os.close, self.bottom)
        self.plant()
        self.found = self.tree + ("/" + NAME) * LEVELS + "/eicar.com"
        self.assertGreater(len(self.found), 4096)
        self.quarantine = os.path.join(self.root, "q")

    def plant(self):
        file = os.open("eicar.com", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=self.bottom)
        os.write(file, TEST_FILE)
        os.close(file)

    def still_there(self):
        try:
            os.stat("eicar.com", dir_fd=self.bottom)
            return True
        except FileNotFoundError:
            return False

    def test_found_and_acted_on(self):
        stored = os.path.join(self.quarantine, "EICAR-Test-File.eicar.com")
        cases = [
            ([], {}, True),
            (["-copy", self.quarantine], {"copied": 1}, True),
            (["-move", self.quarantine], {"moved": 1}, False),
            (["-del"], {"deleted": 1}, False),
        ]
        for limit in (None, few_descriptors):
            for options, counts, kept in cases:
                with self.subTest(options=options, few_descriptors=limit is not None):
                    parsed = self.scan(*options, self.tree, preexec_fn=limit)
                    self.assertScan(parsed, [self.found + " : EICAR-Test-File.68"],
                                    stats_block(1, 68, 1, **counts))
                    self.assertEqual(self.still_there(), kept)
                    if options[:1] in (["-copy"], ["-move"]):
                        with open(stored, "rb") as copy:
                            self.assertEqual(copy.read(), TEST_FILE)
                        os.remove(stored)
                    if not kept:
                        self.plant()


if __name__ == "__main__":
    unittest.main()
