"""The walk over links, link cycles and special files, and what it never enters: kernel-made
file systems below the target, a directory walked below a link before, the quarantine."""

import os
import re
import shutil
import socket
import stat
import subprocess
import time
import unittest

from harness import (QUOLM, WINDOWS, ScanOutput, ScanTestCase, record, run_env, sample,
                     standard_test_file, stats_block, write_files)

SAMPLE = sample(700, 1)
TEST_FILE = standard_test_file()
FOUND = " : EICAR-Test-File.68"
LINUX_ONLY = "Linux's: kernel-made file systems, named pipes and devices"
# The test build of the scanner, where it was built.
QUOLM_HOOKED = os.environ.get("QUOLM_HOOKED")


class WalkTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE), record("EICAR-Test-File", TEST_FILE)]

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

    @unittest.skipIf(WINDOWS, LINUX_ONLY)
    def test_kernel_made_file_systems_below_the_target_are_not_walked(self):
        write_files(self.tree, {"eicar.com": TEST_FILE})
        for name, where in (("proc", "/proc"), ("sys", "/sys"), ("self", "/proc/self")):
            os.symlink(where, self.path(name))
        for options in ([], ["-report", "-err"]):
            with self.subTest(options=options):
                parsed = self.scan(*options, self.tree)
                self.assertScan(parsed, [self.path("eicar.com") + FOUND], stats_block(1, 68, 1))

    @unittest.skipIf(WINDOWS, LINUX_ONLY)
    def test_a_kernel_made_target_is_walked(self):
        # Only what lies below the target is passed over; the target is what the user asked for.
        target = "/proc/sys/kernel/random"
        parsed = self.scan("-report", target)
        self.assertIn(target + "/boot_id : READ-ERROR", parsed.body)
        scanned = len(os.listdir(target))
        self.assertEqual(len(parsed.body), scanned)
        self.assertEqual(parsed.stats, stats_block(scanned, errors=scanned))

    @unittest.skipIf(WINDOWS, "a Linux name; Windows names are the Windows side's")
    def test_names_are_used_as_the_system_gave_them(self):
        # On Linux "\\" is an ordinary character of a name. The directory x/y that a rewritten
        # name would lead to holds a file that must not be found.
        write_files(self.tree, {"x\\y/in\\fected.com": TEST_FILE, "x/y/elsewhere.com": TEST_FILE})
        parsed = self.scan(self.path("x\\y"))
        self.assertScan(parsed, [self.path("x\\y/in\\fected.com") + FOUND], stats_block(1, 68, 1))

    def test_directories_reached_through_links_are_walked_once(self):
        # Levels l0 to l20, each with two links x and y to the next: 2^20 paths to the file.
        levels = 20
        write_files(self.tree, {f"l{levels}/eicar.com": TEST_FILE})
        for level in range(levels):
            os.mkdir(self.path(f"l{level}"))
            for link in ("x", "y"):
                os.symlink(f"../l{level + 1}", self.path(f"l{level}/{link}"))
        parsed = self.scan(self.tree)
        self.assertEqual(parsed.stats, stats_block(2, 2 * 68, 2))
        real = self.path(f"l{levels}/eicar.com") + FOUND
        self.assertIn(real, parsed.body)
        linked = [line for line in parsed.body if line != real]
        self.assertEqual(len(linked), 1, parsed.body)
        self.assertRegex(linked[0], r"/l\d+(/[xy])+/eicar\.com : ")

    def test_links_into_every_level_of_a_chain_walk_each_level_twice(self):
        # c/c/.../c, a file at each level, and beside the chain a link l<k> to each level k:
        # followed below every link, the walk would list levels * (levels + 3) / 2 files.
        levels = 200
        chain = ["/".join(["c"] * level) for level in range(1, levels + 1)]
        write_files(self.tree, {directory + "/f": b"x" for directory in chain})
        for level, directory in enumerate(chain, 1):
            os.symlink(directory, self.path(f"l{level:03}"))
        parsed = self.scan("-report", self.tree)
        self.assertEqual(parsed.stats, stats_block(2 * levels, 2 * levels))
        paths = [line[:-len(" : OK")] for line in parsed.body]
        real = sorted(self.path(directory + "/f") for directory in chain)
        self.assertEqual(sorted(path for path in paths if path.startswith(self.path("c/"))), real)
        # Each level once more, below the first link that reached it.
        linked_levels = []
        for path in paths:
            found = re.fullmatch(re.escape(self.path("")) + r"l(\d{3})((?:/c)*)/f", path)
            if found:
                linked_levels.append(int(found.group(1)) + len(found.group(2)) // 2)
        self.assertEqual(sorted(linked_levels), list(range(1, levels + 1)))

    def test_a_directory_that_cannot_be_opened_is_an_error(self):
        # 45 levels of 100-byte names with a file on each: paths of 4,500 bytes and more. Linux
        # walks them all. Wine opens no path past about 4 KB (its Unix path limit): the first
        # directory it cannot open hides all below it, and is named with -err and counted.
        name = "d" * 100
        directory = os.open(self.tree, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(45):
            os.mkdir(name, dir_fd=directory)
            deeper = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
            os.close(directory)
            directory = deeper
            with open(os.open("f.com", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory),
                      "wb") as planted:
                planted.write(TEST_FILE)
        os.close(directory)
        level = [self.tree + ("/" + name) * depth for depth in range(46)]
        parsed = self.scan("-err", self.tree)
        reached = sum(line.endswith(FOUND) for line in parsed.body)
        if WINDOWS:
            self.assertGreater(len(level[reached + 1]), 4000, "Wine's limit came early")
            self.assertLess(reached, 45, "Wine's limit no longer cuts in")
        found = [level[depth] + "/f.com" + FOUND for depth in range(1, reached + 1)]
        failed = ["  [!] directory read failed: " + level[reached + 1] + "/"] if WINDOWS else []
        self.assertScan(parsed, found + failed, stats_block(reached, 68 * reached, reached,
                                                           errors=len(failed)))
        parsed = self.scan(self.tree)
        self.assertScan(parsed, found, stats_block(reached, 68 * reached, reached,
                                                   errors=len(failed)))

    def test_quarantine_inside_the_tree_is_not_walked(self):
        write_files(self.tree, {"eicar.com": TEST_FILE,
                                "q/EICAR-Test-File.earlier.com": TEST_FILE})
        parsed = self.scan("-copy", self.path("q"), self.tree)
        self.assertScan(parsed, [self.path("eicar.com") + FOUND],
                        stats_block(1, 68, 1, copied=1))
        self.assertEqual(sorted(os.listdir(self.path("q"))),
                         ["EICAR-Test-File.earlier.com", "EICAR-Test-File.eicar.com"])

    @unittest.skipIf(WINDOWS, LINUX_ONLY)
    def test_named_pipes_and_devices_are_never_opened(self):
        # Also below a subdirectory, where the directories listed are read ahead of the walk:
        # the test build (when there is one) reads ahead from the cache as well.
        write_files(self.tree, {"eicar.com": TEST_FILE, "sub/deeper/eicar.com": TEST_FILE})
        pipe = self.path("pipe")
        os.mkfifo(pipe)
        os.symlink("pipe", self.path("pipe_link"))
        os.mkfifo(self.path("sub/fifo"))
        os.symlink("../pipe", self.path("sub/pipe_link"))
        os.symlink("/dev/null", self.path("sub/deeper/null_link"))
        special = ["pipe", "pipe_link", "sub/fifo", "sub/pipe_link", "sub/deeper/null_link"]
        if os.geteuid() == 0:
            os.mknod(self.path("null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
            special.append("null")
        # The writer waits in its open for a reader: a scan that opened the pipe would let it
        # write, then leave it writing into a closed pipe.
        writer = subprocess.Popen(["sh", "-c", 'echo data > "$0"; echo written', pipe],
                                  stdout=subprocess.PIPE)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        body = [self.path(name) + FOUND for name in ("eicar.com", "sub/deeper/eicar.com")] + \
            [self.path(name) + " : READ-ERROR" for name in special]
        trace = os.path.join(self.root, "trace")
        strace = shutil.which("strace")
        scanner = QUOLM_HOOKED or QUOLM
        program, before = (strace, ["-f", "-qq", "-e", "trace=%file", "-o", trace, scanner]) \
            if strace else (scanner, [])
        parsed = self.scan(*before, "-report", "-err", self.tree, program=program)
        self.assertScan(parsed, body, stats_block(2 + len(special), 2 * 68, 2,
                                                  errors=len(special)))
        time.sleep(0.1)
        self.assertIsNone(writer.poll(), "the writer got a reader")
        with open(pipe, "rb") as reader:
            self.assertEqual(reader.read(), b"data\n")
        self.assertEqual(writer.communicate(timeout=10)[0], b"written\n")
        if not strace:
            self.skipTest("no strace to show that nothing else opened them either")
        with open(trace) as calls:
            opens = [line for line in calls if "open" in line and
                     any(f'/{name}"' in line for name in special)]
        self.assertEqual([line for line in opens if "O_PATH" not in line], [])

    @unittest.skipIf(WINDOWS, LINUX_ONLY)
    def test_without_proc_regular_files_are_still_read(self):
        # A regular file is opened again through its lookup's entry in /proc; without /proc it
        # is opened by its name once more, as the very file looked up. Only what a link leads to
        # cannot be read then.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare to hide /proc from the program alone")
        write_files(self.tree, {"a.bin": SAMPLE})
        os.symlink("a.bin", self.path("link.bin"))
        result = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'umount -l /proc && exec "$0" "$@"', QUOLM, "-report", self.tree],
            cwd=self.cwd, env=run_env(), capture_output=True, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            self.skipTest("cannot hide /proc here: " + result.stderr.decode().strip())
        parsed = ScanOutput(result.stdout.decode())
        self.assertScan(parsed, [self.path("a.bin") + " : Demo.Exact.A.700",
                                 self.path("link.bin") + " : READ-ERROR"],
                        stats_block(2, 700, 1, errors=1))


if __name__ == "__main__":
    unittest.main()
