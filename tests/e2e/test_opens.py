"""How files are opened, tried as a hostile local user and a careless root would: a lease taken
on a file neither hides it nor stalls the scan, a pipe mounted over a file is never opened, and
no access time changes. Runs as root on Linux (leases, mounts, another user)."""

import contextlib
import fcntl
import os
import pwd
import subprocess
import sys
import tempfile
import time
import unittest

from harness import (QUOLM, WINDOWS, ScanOutput, ScanTestCase, decode, record, run_env, sample,
                     stats_block, write_files)

SAMPLE = sample(700, 29)
FOUND = " : Demo.Exact.A.700"
BREAK_TIME = "/proc/sys/fs/lease-break-time"
# Short enough for a test, long enough that a scan stalled once per leased file shows.
TEST_BREAK_SECONDS = 4

# Opens the files named on its command line as root, becomes the user nobody, takes a write
# lease on each and ignores the signal that asks it to let go: the kernel must break the leases
# itself. Says "ready" once every lease is held.
LEASE_HOLDER = r"""
import fcntl, os, pwd, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)
files = [os.open(path, os.O_RDONLY) for path in sys.argv[1:]]
user = pwd.getpwnam("nobody")
os.setgroups([])
os.setgid(user.pw_gid)
os.setuid(user.pw_uid)
for descriptor in files:
    fcntl.fcntl(descriptor, fcntl.F_SETLEASE, fcntl.F_WRLCK)
    assert fcntl.fcntl(descriptor, fcntl.F_GETLEASE) == fcntl.F_WRLCK
print("ready", flush=True)
time.sleep(3600)
"""


@contextlib.contextmanager
def lease_break_time(seconds):
    """The kernel's lease-break time set to seconds, for this process alone among the test runs
    of the machine (a lock), and set back afterwards."""
    with open(os.path.join(tempfile.gettempdir(), "quolm-lease-break-time.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(BREAK_TIME) as setting:
            before = setting.read().strip()
        with open(BREAK_TIME, "w") as setting:
            setting.write(str(seconds))
        try:
            yield
        finally:
            with open(BREAK_TIME, "w") as setting:
                setting.write(before)


@contextlib.contextmanager
def leases_on(paths):
    holder = subprocess.Popen([sys.executable, "-c", LEASE_HOLDER, *paths],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "ready\n", "the lease holder failed"
        yield holder
    finally:
        holder.kill()
        holder.wait()


@unittest.skipIf(WINDOWS, "leases, mounts and access times as Linux keeps them")
@unittest.skipUnless(os.geteuid() == 0, "needs root to take leases as another user and to mount")
class OpenTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def leased_files(self, count, mode):
        """count files of the user nobody, holding the sample, in a directory of the given mode
        (root's): one only root may change, or one others may write to (the files are then
        looked up for their status first)."""
        directory = self.path("leased")
        write_files(directory, {f"{n:03}.bin": SAMPLE for n in range(count)})
        nobody = pwd.getpwnam("nobody")
        paths = sorted(os.path.join(directory, name) for name in os.listdir(directory))
        for path in paths:
            os.chown(path, nobody.pw_uid, nobody.pw_gid)
        os.chmod(directory, mode)
        return paths

    # Before, the direct open failed at once (a READ-ERROR), the reopen waited for each lease
    # in turn: 200 files took 100 break times on two workers.
    def test_leased_files_are_found_and_waited_for_once(self):
        for mode in (0o755, 0o777):
            for count in (1, 200):
                with self.subTest(mode=oct(mode), files=count), \
                        lease_break_time(TEST_BREAK_SECONDS):
                    paths = self.leased_files(count, mode)
                    with leases_on(paths) as holder:
                        started = time.monotonic()
                        parsed = self.scan("-threads", "2", "-report", "-err", self.tree)
                        took = time.monotonic() - started
                        self.assertIsNone(holder.poll(), "the holder outlived its leases")
                    self.assertScan(parsed, [path + FOUND for path in paths],
                                    stats_block(count, 700 * count, count))
                    # One break time, the margin and a generous allowance for a busy machine.
                    self.assertLess(took, TEST_BREAK_SECONDS + 2 + 20)
                    subprocess.run(["rm", "-rf", os.path.dirname(paths[0])], check=True)

    # The listing says a regular file; what is mounted over it now is a pipe whose writer waits
    # for a reader. Opening it, even without blocking, would let the writer go.
    def test_a_pipe_mounted_over_a_file_is_never_opened(self):
        write_files(self.tree, {"covered.bin": SAMPLE, "plain.bin": SAMPLE})
        os.chmod(self.tree, 0o755)
        pipe = os.path.join(self.root, "pipe")
        os.mkfifo(pipe)
        covered = self.path("covered.bin")
        subprocess.run(["mount", "--bind", pipe, covered], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", covered])
        writer = subprocess.Popen([sys.executable, "-c", f"open({pipe!r}, 'wb'); print('woken')"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        parsed = self.scan("-report", self.tree)
        self.assertScan(parsed, [covered + " : READ-ERROR", self.path("plain.bin") + FOUND],
                        stats_block(2, 700, 1, errors=1))
        time.sleep(0.2)
        self.assertIsNone(writer.poll(), "the writer was let go")

    # Without /proc the lookup's reopen through /proc/self/fd fails: in a tree others may write
    # to, where no file is opened at once by name, each is opened again by name, kept only as the
    # file looked up. The files are root's and nobody's (whose access time the flag keeps only
    # for root).
    def test_every_verdict_without_proc(self):
        write_files(self.tree, {"match.bin": SAMPLE, "clean.bin": b"clean" * 100,
                                "shared/nobodys.bin": SAMPLE})
        nobody = pwd.getpwnam("nobody")
        os.chown(self.path("shared/nobodys.bin"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.tree, 0o777)
        hide = 'mount -t tmpfs quolm-no-proc /proc && test ! -e /proc/self/fd && exec "$@"'
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", hide,
                               "sh", QUOLM, "-report", "-err", self.tree],
                              cwd=self.cwd, env=run_env(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual((done.returncode, done.stderr), (0, b""), done.stdout)
        self.assertScan(ScanOutput(decode(done.stdout)),
                        [self.path("match.bin") + FOUND, self.path("clean.bin") + " : OK",
                         self.path("shared/nobodys.bin") + FOUND],
                        stats_block(3, 2 * 700 + 500, 2))

    # strictatime: every read would change the access time, the digest's whole-file read and
    # the listings' included; the files are root's and nobody's, the directories either.
    def test_access_times_stay_as_they_were(self):
        mount = os.path.join(self.root, "strict")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "strictatime,size=16m", "quolm-atime",
                        mount], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", mount])
        files = {"match.bin": SAMPLE, "clean.bin": b"clean" * 100, "empty.bin": b"",
                 "deep/er/match.bin": SAMPLE, "shared/nobodys.bin": SAMPLE}
        write_files(mount, files)
        nobody = pwd.getpwnam("nobody")
        os.chown(os.path.join(mount, "shared/nobodys.bin"), nobody.pw_uid, nobody.pw_gid)
        os.chown(os.path.join(mount, "shared"), nobody.pw_uid, nobody.pw_gid)
        os.chmod(os.path.join(mount, "shared"), 0o777)
        entries = [mount] + [os.path.join(top, name) for top, dirs, names in os.walk(mount)
                             for name in dirs + names]
        for entry in entries:
            os.utime(entry, ns=(1_000_000_000_000_000_000, 1_100_000_000_000_000_000))
        before = {entry: os.stat(entry).st_atime_ns for entry in entries}
        parsed = self.scan("-report", mount)
        self.assertEqual(parsed.stats, stats_block(5, 4 * 700 + 500, 3, errors=1))  # the empty file
        self.assertEqual({entry: os.stat(entry).st_atime_ns for entry in entries}, before)


if __name__ == "__main__":
    unittest.main()
