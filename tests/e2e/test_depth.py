"""A file deeper than the longest path one system call takes: found, also under a small limit
of open files, and deleted, copied or moved like any other; files whose paths end right at
that limit, on either side of it; many more files than the limit of open files."""

import os
import resource
import unittest

from harness import WINDOWS, ScanTestCase, record, standard_test_file, stats_block, write_files

TEST_FILE = standard_test_file()
# 100 levels of 60-byte names: a path of more than 6,100 bytes, well past Linux's 4,096.
NAME = "deep-" + "d" * 55
LEVELS = 100
FEW_DESCRIPTORS = 64
# Linux's PATH_MAX, which counts the terminating NUL: the longest path one call takes is 4,095.
PATH_MAX = 4096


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


def names_to(root, first, length):
    """Names of 20 to 220 bytes, the first beginning with the letter first, that make the path
    root/name/name/... exactly length bytes long."""
    remaining = length - len(root)
    count = (remaining - 1 - 20) // 201 + 1
    names = ["d" * 200] * (count - 1) + ["f" * (remaining - (count - 1) * 201 - 1)]
    names[0] = first + names[0][1:]
    return names


def make_file(root, names, content):
    """root/names[0]/.../names[-1], a file holding content, made a level at a time; its path."""
    directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for name in names[:-1]:
        os.mkdir(name, dir_fd=directory)
        deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
        os.close(directory)
        directory = deeper
    file = os.open(names[-1], os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory)
    os.write(file, content)
    os.close(file)
    os.close(directory)
    return "/".join([root, *names])


@unittest.skipIf(WINDOWS, "long paths of the Windows program are the Windows side's")
class PathLimitTest(ScanTestCase):
    records = [record("EICAR-Test-File", TEST_FILE)]

    def test_paths_at_the_longest_one_call_takes(self):
        # Files whose paths end just below, at and just past the limit, and files in directories
        # whose paths do: a piece of the path that one call takes must stop before the limit.
        files = [names_to(self.tree, first, length)
                 for first, length in (("a", PATH_MAX - 1), ("b", PATH_MAX), ("c", PATH_MAX + 1))]
        files += [names_to(self.tree, first, length) + ["e.com"]
                  for first, length in (("d", PATH_MAX - 1), ("e", PATH_MAX))]
        found = [make_file(self.tree, names, TEST_FILE) + " : EICAR-Test-File.68"
                 for names in files]
        quarantine = os.path.join(self.root, "q")
        for options, counts in [(["-report", "-err"], {}), (["-copy", quarantine], {"copied": 5})]:
            with self.subTest(options=options):
                parsed = self.scan(*options, self.tree)
                self.assertScan(parsed, found, stats_block(5, 5 * 68, 5, **counts))


@unittest.skipIf(WINDOWS, "the limit of open files is Linux's")
class OpenFileLimitTest(ScanTestCase):
    records = [record("EICAR-Test-File", TEST_FILE)]

    def test_many_more_files_than_descriptors(self):
        # Every file scanned gives its descriptor back, on either I/O path: otherwise the later
        # files could not be opened at all. The limit leaves room for the files that two workers
        # keep in flight.
        files = {f"d{d}/f{f:03}.txt": b"clean %d %d\n" % (d, f)
                 for d in range(3) for f in range(500)}
        files["d1/eicar.com"] = TEST_FILE
        write_files(self.tree, files)

        def limited():
            resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
        parsed = self.scan("-threads", "2", self.tree, preexec_fn=limited)
        self.assertScan(parsed, [self.path("d1/eicar.com") + " : EICAR-Test-File.68"],
                        stats_block(len(files), sum(map(len, files.values())), 1))


if __name__ == "__main__":
    unittest.main()
