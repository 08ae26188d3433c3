"""The fingerprint cache (-cache): a rescan judges unchanged files by the fingerprints kept from
the last run, without opening them; what changed, and what a signature's bucket points at, is
read as before. As root the cache file is trusted only as the quarantine is."""

import os
import pwd
import re
import shutil
import signal
import subprocess
import time
import unittest

from harness import (DB_NAME, WINDOWS, ScanOutput, ScanTestCase, create_db, is_pending, record,
                     run_env, sample, stats_block, write_files)
from test_faults import QUOLM_HOOKED, PipeHookedRun

MATCH = sample(700, 1)
CLEAN = {"a.bin": sample(700, 2), "sub/b.bin": sample(5000, 3), "sub/deeper/c.bin": b"tiny",
         "d.bin": sample(300, 4)}
FILES = dict(CLEAN, **{"sub/match.bin": MATCH})
FRAME_BYTES = 60
FILE_BYTES = 68
TRUSTED_TYPES = {"ef53", "58465342", "9123683e", "1021994"}
STRACE = shutil.which("strace")


def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%t", path], capture_output=True,
                          text=True).stdout.strip()


def cached_files(cache_bytes):
    """The file records a cache holds, in a fixed order: workers write theirs as they come."""
    body = cache_bytes[FRAME_BYTES - 20:len(cache_bytes) - 20]
    return sorted(body[at:at + FILE_BYTES] for at in range(0, len(body), FILE_BYTES))


def settle():
    # A file whose status changed within the last second is not remembered (a write in the same
    # tick of the clock would leave its key as it was).
    time.sleep(1.2)


@unittest.skipIf(WINDOWS, "the cache is not part of the Windows build")
class CacheTest(ScanTestCase):
    records = [record("Demo.Exact.A", MATCH)]

    def setUp(self):
        super().setUp()
        if file_system_type(self.root) not in TRUSTED_TYPES:
            self.skipTest("the temporary directory is on a file system the cache does not trust")
        self.cache = os.path.join(self.root, "state", "fingerprints.cache")
        os.mkdir(os.path.dirname(self.cache), 0o700)

    def body(self, names, found=("sub/match.bin",)):
        return [self.path(name) + " : OK" for name in names if name not in found] + \
            [self.path(name) + " : Demo.Exact.A.700" for name in found]

    def cached_scan(self, *args, env=None):
        return self.scan("-cache", self.cache, "-report", *args, self.tree, env=env)

    def opened_for_reading(self, *args):
        """The files under the tree that a cached run opens for reading (a lookup for status
        only, O_PATH, opens nothing), counted on the plain path, where each open is a system
        call of its own; and the run's output."""
        if not STRACE:
            self.skipTest("no strace to count the opens")
        trace = os.path.join(self.root, "trace")
        parsed = self.scan("-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace,
                           os.environ["QUOLM"], "-cache", self.cache, "-report", *args,
                           self.tree, program=STRACE, env=run_env(QUOLM_NO_IO_URING="1"))
        named = re.compile(r'"' + re.escape(self.tree + "/") + r'([^"]+)"')
        with open(trace) as calls:
            opened = {match.group(1) for line in calls if "O_PATH" not in line and
                      "O_DIRECTORY" not in line for match in named.finditer(line)}
        return opened, parsed

    def test_rescan_opens_only_what_a_bucket_points_at(self):
        write_files(self.tree, FILES)
        settle()
        stats = stats_block(len(FILES), sum(map(len, FILES.values())), exact=1)
        first = self.cached_scan()
        self.assertScan(first, self.body(FILES), stats)
        self.assertEqual(os.stat(self.cache).st_mode & 0o777, 0o600)
        self.assertEqual(os.path.getsize(self.cache), FRAME_BYTES + len(FILES) * FILE_BYTES)
        opened, again = self.opened_for_reading()
        self.assertScan(again, self.body(FILES), stats)
        self.assertEqual(opened, {"sub/match.bin"})
        # The file opened is remembered again, as are those judged from the cache.
        self.assertEqual(os.path.getsize(self.cache), FRAME_BYTES + len(FILES) * FILE_BYTES)
        # The batched path judges the same from the cache.
        self.assertScan(self.cached_scan(), self.body(FILES), stats)
        # A file that has just changed is not remembered until it has settled.
        write_files(self.tree, {"new.bin": sample(800, 5)})
        self.cached_scan()
        self.assertIn("new.bin", self.opened_for_reading()[0])

    def test_file_changed_in_place_to_its_old_time_is_read_again(self):
        write_files(self.tree, CLEAN)
        settle()
        self.cached_scan()
        changed = self.path("a.bin")
        before = os.stat(changed)
        with open(changed, "r+b") as out:
            out.write(MATCH)  # same size
        seconds, nanoseconds = divmod(before.st_mtime_ns, 10**9)
        subprocess.run(["touch", "-d", f"@{seconds}.{nanoseconds:09d}", changed], check=True)
        after = os.stat(changed)
        self.assertEqual((after.st_mtime_ns, after.st_size), (before.st_mtime_ns, before.st_size))
        parsed = self.cached_scan()
        self.assertScan(parsed, self.body(CLEAN, found=("a.bin",)),
                        stats_block(len(CLEAN), sum(map(len, CLEAN.values())), exact=1))

    def test_new_database_finds_an_unchanged_file_through_the_cache(self):
        write_files(self.tree, FILES)
        settle()
        self.cached_scan()
        create_db(os.path.join(self.cwd, DB_NAME),
                  self.records + [record("Demo.New.B", CLEAN["sub/b.bin"])])
        opened, parsed = self.opened_for_reading()
        body = self.body(set(FILES) - {"sub/b.bin"}) + [self.path("sub/b.bin") +
                                                         " : Demo.New.B.5000"]
        self.assertScan(parsed, body,
                        stats_block(len(FILES), sum(map(len, FILES.values())), exact=2))
        self.assertEqual(opened, {"sub/match.bin", "sub/b.bin"})

    def test_a_damaged_cache_is_ignored_with_a_warning_and_rebuilt(self):
        write_files(self.tree, FILES)
        settle()
        self.cached_scan()
        with open(self.cache, "rb") as cache:
            good = cache.read()
        flipped = bytearray(good)
        flipped[100] ^= 1
        other_version = bytearray(good)
        other_version[8] ^= 1
        stats = stats_block(len(FILES), sum(map(len, FILES.values())), exact=1)
        for damage, bytes_, why in [("a flipped bit", flipped, "it is damaged"),
                                    ("cut", good[:len(good) - 10], "it is truncated"),
                                    ("another version", other_version,
                                     "it is of another version")]:
            with self.subTest(damage=damage):
                with open(self.cache, "wb") as cache:
                    cache.write(bytes_)
                warning = (f'[!] Warning: ignoring cache file "{self.cache}": {why}; '
                           "this run writes it anew.")
                result = self.run_quolm("-cache", self.cache, "-report", self.tree)
                self.assertEqual(result.code, 0, result)
                lines = result.out.split("\n")
                self.assertEqual(lines[2], warning)
                del lines[2]
                self.assertScan(ScanOutput("\n".join(lines)), self.body(FILES), stats)
                with open(self.cache, "rb") as cache:
                    rebuilt = cache.read()
                # the same files under the same keys
                self.assertEqual(cached_files(rebuilt), cached_files(good))
                self.assertEqual(len(rebuilt), len(good))

    @unittest.skipUnless(QUOLM_HOOKED, "needs the test build quolm_hooked, with the stopping points")
    def test_a_stopped_run_keeps_the_old_cache(self):
        write_files(self.tree, FILES)
        settle()
        self.cached_scan()
        before = os.stat(self.cache)
        os.remove(self.path("a.bin"))  # a complete run would now write another cache
        run = PipeHookedRun(self, ["before-scan"], ["-cache", self.cache, "-threads", "1",
                                                    self.tree])
        run.reached("before-scan")
        os.kill(run.process.pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while is_pending(run.process.pid, signal.SIGTERM) and time.monotonic() < deadline:
            time.sleep(0.001)
        run.resume("before-scan")
        while run.process.poll() is None:
            try:
                run.reached("before-scan", timeout=0.1)
            except AssertionError:
                continue
            run.resume("before-scan")
        self.assertEqual(run.finish().code, -signal.SIGTERM)
        after = os.stat(self.cache)
        self.assertEqual((after.st_ino, after.st_size, after.st_mtime_ns),
                         (before.st_ino, before.st_size, before.st_mtime_ns))
        self.assertEqual([name for name in os.listdir(os.path.dirname(self.cache))],
                         ["fingerprints.cache"], "no temporary file is left")
        self.cached_scan()
        self.assertEqual(os.path.getsize(self.cache), FRAME_BYTES + (len(FILES) - 1) * FILE_BYTES)

    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_as_root_a_cache_others_could_have_written_is_refused(self):
        nobody = pwd.getpwnam("nobody").pw_uid
        write_files(self.tree, FILES)
        self.cached_scan()
        state = os.path.dirname(self.cache)
        theirs = os.path.join(self.root, "theirs")
        os.mkdir(theirs)
        os.chown(theirs, nobody, nobody)
        their_link = os.path.join(self.root, "link")
        os.symlink(state, their_link)
        os.lchown(their_link, nobody, nobody)
        fix = "; make it root's with mode 0600 (chown root, chmod 0600)."

        def owned_by_nobody():
            os.chown(self.cache, nobody, nobody)

        def open_to_others():
            os.chmod(self.cache, 0o644)

        cases = [
            ("owned by another user", owned_by_nobody, self.cache,
             f"{self.cache} is owned by uid {nobody}, not root"),
            ("readable by others", open_to_others, self.cache,
             f"{self.cache} is open to group or others (mode 0644)"),
            ("through another user's link", None, os.path.join(their_link, "fingerprints.cache"),
             f"{their_link} is a symbolic link owned by uid {nobody}, not root"),
            ("in another user's directory", None, os.path.join(theirs, "fingerprints.cache"),
             f"{theirs} is owned by uid {nobody}, not root"),
        ]
        for what, change, path, why in cases:
            with self.subTest(what=what):
                self.cached_scan()  # a good cache again, root's and 0600
                if change:
                    change()
                before = os.stat(self.cache)
                result = self.run_quolm("-cache", path, self.tree)
                self.assertEqual(result.code, 1, result)
                self.assertEqual(result.out.split("\n")[2:],
                                 [f'[!] Error: refusing cache file "{path}": {why}{fix}', ""])
                after = os.stat(self.cache)
                self.assertEqual((after.st_ino, after.st_mtime_ns),
                                 (before.st_ino, before.st_mtime_ns))
                os.chown(self.cache, 0, 0)
                os.chmod(self.cache, 0o600)


if __name__ == "__main__":
    unittest.main()
