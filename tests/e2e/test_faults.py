"""Faults while a scan runs: a file removed, replaced or reached through a swapped directory
between the scanner's steps, a quarantine directory that vanishes or fills up, a copy that cannot
be flushed or closed, a read error in the middle of a file, a log on a full file system. The
races are held open, not hoped for: the test build quolm_hooked stops a worker at a named point
until the test has changed the file system. Failures that a real system gives only on broken
hardware come from a library preloaded into the scanner (fail_io.c)."""

import errno
import os
import pwd
import select
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (QUOLM, STATS_HEADER, WINDOWS, Result, ScanOutput, ScanTestCase, as_nobody,
                     command, decode, linux_paths, native, record, run_env, sample, start_again,
                     stats_block, variant_of, write_files)

QUOLM_HOOKED = os.environ.get("QUOLM_HOOKED")
# The library that makes chosen file calls fail (fail_io.c); Linux only.
QUOLM_FAIL_IO = os.environ.get("QUOLM_FAIL_IO")

SAMPLE = sample(700, 1)
BIG = sample(1024 * 1024, 2)
MATCH = "Demo.Exact.A.700"
# The system's text for a full disk (Wine's, under Wine).
DISK_FULL = "Disk full" if WINDOWS else "No space left on device"


class HookedRun:
    """One run of quolm_hooked whose workers stop at the given points until the test resumes
    them; the stops go through named pipes on Linux and through plain files on Windows (see the
    test build's test_hook_posix.cpp and test_hook_win.cpp)."""

    def __init__(self, test, points, args):
        self.directory = tempfile.mkdtemp(prefix="hooks-", dir=test.root)
        for point in points:
            self.arm(point)
        self.out = open(os.path.join(self.directory, "out"), "w+b")
        self.err = open(os.path.join(self.directory, "err"), "w+b")
        env = run_env(QUOLM_TEST_HOOKS=native(self.directory))
        self.popen = lambda: self.start(args, test.cwd, env)
        self.process = self.popen()
        self.starts = 1
        test.addCleanup(self.close)

    def start(self, args, cwd, env):
        """Starts quolm_hooked with its output going to files."""
        return subprocess.Popen(command(QUOLM_HOOKED, args), cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=self.out, stderr=self.err, env=env)

    def _file(self, point, end):
        return os.path.join(self.directory, f"{point}.{end}")

    def _alive(self, deadline, waiting_for):
        if self.process.poll() is not None and not self._started_again():
            raise AssertionError(f"the run ended while waiting for {waiting_for}")
        if time.monotonic() > deadline:
            raise AssertionError(f"{waiting_for} never came")

    def _started_again(self):
        silent = os.path.getsize(self.out.name) == 0 and os.path.getsize(self.err.name) == 0
        if not start_again(QUOLM_HOOKED, self.process.returncode, silent, self.starts):
            return False
        self.process = self.popen()
        self.starts += 1
        return True

    def finish(self, timeout=60):
        self.process.wait(timeout)
        self.out.seek(0)
        self.err.seek(0)
        return Result(self.process.returncode, decode(self.out.read()), decode(self.err.read()))

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()


class PipeHookedRun(HookedRun):
    """Each stop is announced through the named pipe <point>.reached and ends when
    <point>.resume is opened."""

    def __init__(self, test, points, args):
        self.readers, self.pending = {}, {}
        super().__init__(test, points, args)

    def arm(self, point):
        os.mkfifo(self._file(point, "reached"))
        os.mkfifo(self._file(point, "resume"))
        self.readers[point] = os.open(self._file(point, "reached"), os.O_RDONLY | os.O_NONBLOCK)
        self.pending[point] = b""

    def reached(self, point, timeout=30):
        """Waits until a worker stops at point; returns the path it holds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending[point]:
            self._alive(deadline, point)
            ready, _, _ = select.select([self.readers[point]], [], [], 0.05)
            try:
                data = os.read(self.readers[point], 4096) if ready else b""
            except BlockingIOError:
                # Ready can also mean that a writer came and went with nothing written yet.
                data = b""
            if ready and not data:
                time.sleep(0.01)
            self.pending[point] += data
        line, self.pending[point] = self.pending[point].split(b"\n", 1)
        return decode(line)

    def resume(self, point, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            try:
                os.close(os.open(self._file(point, "resume"), os.O_WRONLY | os.O_NONBLOCK))
                return
            except OSError as error:
                if error.errno != errno.ENXIO:
                    raise
            self._alive(deadline, "the worker to wait for " + point)
            time.sleep(0.001)

    def close(self):
        super().close()
        for reader in self.readers.values():
            os.close(reader)


class FileHookedRun(HookedRun):
    """A stop is armed by the file <point>.armed; a worker there writes its thread and the path
    into <point>.reached, which the test takes away, and waits for <point>.resume-<thread>."""

    def __init__(self, test, points, args):
        self.held = {}
        super().__init__(test, points, args)

    def arm(self, point):
        open(self._file(point, "armed"), "wb").close()

    def reached(self, point, timeout=30):
        """Waits until a worker stops at point; returns the path it holds."""
        reached = self._file(point, "reached")
        deadline = time.monotonic() + timeout
        while not os.path.exists(reached):
            self._alive(deadline, point)
            time.sleep(0.001)
        with open(reached, "rb") as announced:
            thread, path = decode(announced.read()).split("\n")[:2]
        os.remove(reached)
        self.held[point] = thread
        return linux_paths(path)

    def resume(self, point, timeout=30):
        resume = self._file(point, "resume-" + self.held.pop(point))
        open(resume, "wb").close()
        deadline = time.monotonic() + timeout
        while os.path.exists(resume):
            self._alive(deadline, "the worker to go on from " + point)
            time.sleep(0.001)


def content(path):
    with open(path, "rb") as file:
        return file.read()


def drops_pages_on_request(path):
    """Whether the file system drops a file's pages when asked, so that a read that asks not to
    wait for the disk then fails."""
    with open(path, "rb") as file:
        os.fsync(file.fileno())
        os.posix_fadvise(file.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)
        try:
            os.preadv(file.fileno(), [bytearray(1)], 0, os.RWF_NOWAIT)
        except BlockingIOError:
            return True
    return False


OPENAT = "257"  # x86-64


def waits_in_open(pid, timeout=30):
    """Whether the process comes to wait in an open within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/syscall") as syscall:
            if syscall.read().split()[0] == OPENAT:
                return True
        time.sleep(0.001)
    return False


@unittest.skipUnless(QUOLM_HOOKED, "needs the test build quolm_hooked, with the stopping points")
class FaultTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE), record("Demo.Big", BIG)]

    def hooked(self, points, *args):
        return (FileHookedRun if WINDOWS else PipeHookedRun)(self, points, args)

    def finish_scan(self, run):
        result = run.finish()
        self.assertEqual(result.err, "", "nothing may go to the error stream")
        self.assertEqual(result.code, 0, result)
        return ScanOutput(result.out)

    def mount_small_tmpfs(self, path, size):
        """A file system of size bytes at path, unmounted at the end of the test."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small tmpfs as a file system that fills up")
        os.makedirs(path, exist_ok=True)
        # Private, as a quarantine that root uses must be.
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0700", "tmpfs",
                               path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", path], check=True)

    def failing(self, call, under):
        """The environment of a run in which call fails for the files under the directory under
        (see fail_io.c)."""
        if not QUOLM_FAIL_IO:
            self.skipTest("the failures are put into the C library calls of the Linux program")
        return run_env(LD_PRELOAD=QUOLM_FAIL_IO, QUOLM_FAIL_UNDER=under, QUOLM_FAIL_CALL=call)

    def test_only_the_test_build_has_stopping_points(self):
        self.assertNotIn(b"QUOLM_TEST_HOOKS", content(QUOLM))
        self.assertIn(b"QUOLM_TEST_HOOKS", content(QUOLM_HOOKED))

    def test_file_removed_between_walk_and_scan(self):
        write_files(self.tree, {"gone.bin": SAMPLE, "kept.bin": SAMPLE})
        run = self.hooked(["before-scan"], "-threads", "1", "-report", "-err", self.tree)
        for _ in range(2):
            path = run.reached("before-scan")
            if path == self.path("gone.bin"):
                os.remove(path)
            run.resume("before-scan")
        self.assertScan(self.finish_scan(run),
                        [self.path("gone.bin") + " : READ-ERROR",
                         self.path("kept.bin") + " : " + MATCH],
                        stats_block(1, 700, 1, errors=1))

    def test_file_replaced_between_fingerprint_and_digest(self):
        # The replacement has the same fingerprint and another digest: a digest taken by path
        # would call the file clean, and a delete by path would remove the replacement.
        replacement = variant_of(SAMPLE, 3)
        write_files(self.tree, {"m.bin": SAMPLE})
        write_files(self.root, {"replacement": replacement})
        run = self.hooked(["after-fingerprint"], "-threads", "1", "-del", "-err", self.tree)
        path = run.reached("after-fingerprint")
        os.rename(os.path.join(self.root, "replacement"), path)
        run.resume("after-fingerprint")
        parsed = self.finish_scan(run)
        self.assertEqual(parsed.body, [path + " : " + MATCH, "  [!] delete failed: " + path])
        self.assertEqual(parsed.stats, stats_block(1, 700, 1, errors=1))
        self.assertEqual(content(path), replacement)

    def test_file_swapped_between_the_actions_lookup_and_its_open(self):
        # The copy found the scanned file under its name; then the name was given to another
        # file before the copy opened it. That file is neither copied nor changed.
        replacement = b"another file under the same name\n"
        write_files(self.tree, {"m.bin": SAMPLE})
        write_files(self.root, {"replacement": replacement})
        path = self.path("m.bin")
        quarantine = os.path.join(self.root, "q")
        run = self.hooked(["before-action-open"], "-threads", "1", "-err", "-copy", quarantine,
                          self.tree)
        run.reached("before-action-open")
        os.rename(os.path.join(self.root, "replacement"), path)
        run.resume("before-action-open")
        parsed = self.finish_scan(run)
        target = os.path.join(quarantine, "Demo.Exact.A.m.bin")
        self.assertEqual(parsed.body, [path + " : " + MATCH,
                                       f"  [!] copy failed: {path} -> {target}"])
        self.assertEqual(parsed.stats, stats_block(1, 700, 1, errors=1))
        self.assertEqual(os.listdir(quarantine), [])
        self.assertEqual(content(path), replacement)

    def test_directory_swapped_for_a_link_before_the_action(self):
        # An unprivileged owner of the scanned tree swaps the file's directory, or one above it,
        # for a link to a system directory that holds a file of the same name and content.
        os.chmod(self.root, 0o755)
        attacker = as_nobody() if os.geteuid() == 0 else None
        swap = 'mv "$1" "$1.scanned" && ln -s "$2" "$1"'
        actions = [("-del", "delete failed: {path}"), ("-copy", "copy failed: {path} -> {target}"),
                   ("-move", "move failed: {path} -> {target}")]
        for swapped in ("a/b", "a"):
            for option, failure in actions:
                with self.subTest(swapped=swapped, action=option):
                    case = os.path.join(self.root, f"{swapped.replace('/', '')}{option}")
                    tree = os.path.join(case, "tree")
                    write_files(tree, {"a/b/m.bin": SAMPLE})
                    system = os.path.join(case, "system")
                    victim = os.path.join(system, "m.bin" if swapped == "a/b" else "b/m.bin")
                    write_files(case, {os.path.relpath(victim, case): SAMPLE})
                    if attacker:
                        user = pwd.getpwnam("nobody")
                        for directory, _, files in os.walk(tree):
                            for name in [directory, *(os.path.join(directory, f) for f in files)]:
                                os.chown(name, user.pw_uid, user.pw_gid)
                    quarantine = os.path.join(case, "q")
                    scanned = os.path.join(tree, "a", "b")
                    path = os.path.join(scanned, "m.bin")
                    args = ["-threads", "1", "-err", option] + \
                        ([quarantine] if option != "-del" else []) + [scanned]
                    run = self.hooked(["before-action"], *args)
                    self.assertEqual(run.reached("before-action"), path)
                    subprocess.run(["sh", "-c", swap, "sh", os.path.join(tree, swapped), system],
                                   preexec_fn=attacker, check=True)
                    run.resume("before-action")
                    parsed = self.finish_scan(run)
                    target = os.path.join(quarantine, "Demo.Exact.A.m.bin")
                    self.assertEqual(parsed.body, [path + " : " + MATCH, "  [!] " +
                                                   failure.format(path=path, target=target)])
                    self.assertEqual(parsed.stats, stats_block(1, 700, 1, errors=1))
                    self.assertEqual(content(victim), SAMPLE, "the file behind the link")
                    moved_away = os.path.join(tree, swapped + ".scanned")
                    self.assertEqual(content(path.replace(os.path.join(tree, swapped),
                                                          moved_away)), SAMPLE)
                    if option != "-del":
                        self.assertEqual(os.listdir(quarantine), [])

    def test_matched_link_loses_the_link_or_nothing(self):
        # The link leads out of the tree, to a file that matches. Linux removes or moves the link
        # itself. Wine opens a final Linux link only as its target, so the link cannot be removed
        # or renamed there and the target is never removed in its place: a move stores a copy of
        # what the link leads to and keeps the link.
        outside = os.path.join(self.root, "outside", "m.bin")
        write_files(self.root, {"outside/m.bin": SAMPLE})
        link = self.path("link.bin")
        quarantine = os.path.join(self.root, "q")
        os.mkdir(quarantine)
        stored = os.path.join(quarantine, "Demo.Exact.A.link.bin")
        cases = [("-del", f"  [!] delete failed: {link}", {"deleted": 1}),
                 ("-move", f"  [!] moved copy but source delete failed: {link}", {"moved": 1})]
        for option, failure, counted in cases:
            with self.subTest(action=option):
                os.symlink(outside, link)
                parsed = self.scan("-threads", "1", "-err", option,
                                   *([quarantine] if option == "-move" else []), self.tree)
                self.assertEqual(parsed.body,
                                 [link + " : " + MATCH] + ([failure] if WINDOWS else []))
                self.assertEqual(parsed.stats, stats_block(
                    1, 700, 1, **({"errors": 1} if WINDOWS else counted)))
                self.assertEqual(content(outside), SAMPLE)
                self.assertEqual(os.path.islink(link), WINDOWS)
                if option == "-move":
                    self.assertEqual(os.path.islink(stored), not WINDOWS)
                    self.assertEqual(content(stored), SAMPLE)
                    os.remove(stored)
                if WINDOWS:
                    os.remove(link)

    def quarantine_two_matches(self, option, change):
        """Runs option with the quarantine q on two matches, calling change() between the first
        action and the second; returns the output and the two paths in their order."""
        shutil.rmtree(self.tree)
        write_files(self.tree, {"one.bin": SAMPLE, "two.bin": SAMPLE})
        run = self.hooked(["before-action"], "-threads", "1", "-err", option,
                          os.path.join(self.root, "q"), self.tree)
        first = run.reached("before-action")
        run.resume("before-action")
        second = run.reached("before-action")
        change()
        run.resume("before-action")
        return self.finish_scan(run), first, second

    def test_quarantine_directory_removed_mid_run(self):
        quarantine = os.path.join(self.root, "q")
        for option, verb, counter in [("-copy", "copy", "copied"), ("-move", "move", "moved")]:
            with self.subTest(action=option):
                parsed, first, second = self.quarantine_two_matches(
                    option, lambda: shutil.rmtree(quarantine))
                target = os.path.join(quarantine, "Demo.Exact.A." + os.path.basename(second))
                self.assertEqual(parsed.body, [first + " : " + MATCH, second + " : " + MATCH,
                                               f"  [!] {verb} failed: {second} -> {target}"])
                self.assertEqual(parsed.stats,
                                 stats_block(2, 1400, 2, errors=1, **{counter: 1}))
                self.assertFalse(os.path.exists(quarantine), "it is not made again")
                self.assertEqual(content(second), SAMPLE)
                self.assertEqual(os.path.exists(first), option == "-copy")

    def test_quarantine_directory_swapped_for_a_link_mid_run(self):
        # Whoever could swap it: the directory opened at start-up keeps receiving the files under
        # its new name, and nothing goes through the link.
        quarantine = os.path.join(self.root, "q")
        elsewhere = os.path.join(self.root, "elsewhere")

        def swap():
            os.rename(quarantine, quarantine + ".pinned")
            os.mkdir(elsewhere)
            os.symlink(elsewhere, quarantine)

        for option, counter in [("-copy", "copied"), ("-move", "moved")]:
            with self.subTest(action=option):
                if WINDOWS and option == "-move":
                    # Wine resolves the directory that a rename is made relative to by the
                    # path that it had when it was opened, and follows the link (README).
                    continue
                parsed, first, second = self.quarantine_two_matches(option, swap)
                self.assertEqual(parsed.body, [first + " : " + MATCH, second + " : " + MATCH])
                self.assertEqual(parsed.stats, stats_block(2, 1400, 2, **{counter: 2}))
                self.assertEqual(os.listdir(elsewhere), [])
                self.assertEqual(sorted(os.listdir(quarantine + ".pinned")),
                                 ["Demo.Exact.A.one.bin", "Demo.Exact.A.two.bin"])
                for path in (first, second):
                    self.assertEqual(os.path.exists(path), option == "-copy")
                for name in (quarantine, quarantine + ".pinned", elsewhere):
                    subprocess.run(["rm", "-rf", name], check=True)

    def test_walk_skips_the_pinned_quarantine_whatever_its_path_leads_to_later(self):
        # The quarantine lies in the scanned tree; between start-up and the walk its owner moves
        # it away and puts a link to a stash in its place. The walk knows the quarantine by the
        # directory pinned at start-up: the stash is walked, the pinned one is not.
        quarantine = self.path("q")
        write_files(quarantine, {"Demo.Exact.A.earlier.bin": SAMPLE})
        write_files(self.root, {"stash/evil.bin": SAMPLE})
        # A copy: Wine renames into a moved directory by its old path (README).
        run = self.hooked(["before-walk"], "-threads", "1", "-copy", quarantine, self.tree)
        self.assertEqual(run.reached("before-walk"), self.tree)
        os.rename(quarantine, quarantine + ".old")
        os.symlink(os.path.join(self.root, "stash"), quarantine)
        run.resume("before-walk")
        parsed = self.finish_scan(run)
        evil = self.path("q/evil.bin")
        self.assertEqual(parsed.body, [evil + " : " + MATCH])
        self.assertEqual(parsed.stats, stats_block(1, 700, 1, copied=1))
        self.assertEqual(sorted(os.listdir(quarantine + ".old")),
                         ["Demo.Exact.A.earlier.bin", "Demo.Exact.A.evil.bin"])

    @unittest.skipIf(WINDOWS, "named pipes are Linux's")
    def test_named_pipe_swapped_in_after_the_listing_is_never_opened(self):
        # In a directory others may write to, a pipe takes a listed file's place while a writer
        # waits in its open for a reader: a scan that opened the pipe would let it go.
        write_files(self.tree, {"m.bin": SAMPLE})
        os.chmod(self.tree, 0o777)
        path = self.path("m.bin")
        run = self.hooked(["before-scan"], "-threads", "1", "-report", "-err", self.tree)
        self.assertEqual(run.reached("before-scan"), path)
        os.remove(path)
        os.mkfifo(path)
        writer = subprocess.Popen(["sh", "-c", 'echo data > "$0"; echo written', path],
                                  stdout=subprocess.PIPE)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        # Resumed before the writer waits, the scan would find no writer to release.
        self.assertTrue(waits_in_open(writer.pid), "the writer never waited in its open")
        run.resume("before-scan")
        parsed = self.finish_scan(run)
        self.assertEqual(parsed.body, [path + " : READ-ERROR"])
        self.assertEqual(parsed.stats, stats_block(1, 0, 0, errors=1))
        time.sleep(0.1)
        self.assertIsNone(writer.poll(), "the writer got a reader")
        with open(path, "rb") as reader:
            self.assertEqual(reader.read(), b"data\n")
        self.assertEqual(writer.communicate(timeout=10)[0], b"written\n")

    @unittest.skipIf(WINDOWS, "named pipes are Linux's")
    def test_link_to_a_pipe_swapped_in_before_the_direct_open_is_not_followed(self):
        # In a directory only the running user may change, the entry's status was a regular
        # file's; before the open made at once by name, a link to a pipe whose writer waits
        # takes its place. An open that followed the link would let the writer go.
        write_files(self.tree, {"m.bin": SAMPLE})
        os.chmod(self.tree, 0o755)
        path = self.path("m.bin")
        pipe = os.path.join(self.root, "pipe")
        os.mkfifo(pipe)
        run = self.hooked(["before-direct-open"], "-threads", "1", "-report", "-err", self.tree)
        self.assertEqual(run.reached("before-direct-open"), path)
        os.remove(path)
        os.symlink(pipe, path)
        writer = subprocess.Popen(["sh", "-c", 'echo data > "$0"; echo written', pipe],
                                  stdout=subprocess.PIPE)
        self.addCleanup(writer.wait)
        self.addCleanup(writer.kill)
        self.addCleanup(writer.stdout.close)
        self.assertTrue(waits_in_open(writer.pid), "the writer never waited in its open")
        run.resume("before-direct-open")
        parsed = self.finish_scan(run)
        self.assertEqual(parsed.body, [path + " : READ-ERROR"])
        time.sleep(0.1)
        self.assertIsNone(writer.poll(), "the writer got a reader")

    def test_quarantine_on_a_full_file_system(self):
        # The small file fits, then the big one does not: its copy fails midway and stays as a
        # partial target; a move deletes only a source whose full copy is in place. One run for
        # each, in this order, since the order in which a directory lists them is the system's.
        write_files(self.tree, {"small/small.bin": SAMPLE, "big/big.bin": BIG})
        small, big = self.path("small/small.bin"), self.path("big/big.bin")
        for option, verb, counter in [("-copy", "copy", "copied"), ("-move", "move", "moved")]:
            with self.subTest(action=option):
                quarantine = os.path.join(self.root, "q" + option)
                self.mount_small_tmpfs(quarantine, 256 * 1024)
                parsed = self.scan("-threads", "1", "-err", option, quarantine,
                                   self.path("small"))
                self.assertScan(parsed, [small + " : " + MATCH],
                                stats_block(1, 700, 1, **{counter: 1}))
                parsed = self.scan("-threads", "1", "-err", option, quarantine, self.path("big"))
                partial = os.path.join(quarantine, "Demo.Big.big.bin")
                self.assertEqual(parsed.body, [big + " : Demo.Big.1048576",
                                               f"  [!] {verb} failed: {big} -> {partial}"])
                self.assertEqual(parsed.stats, stats_block(1, len(BIG), 1, errors=1))
                self.assertLess(os.path.getsize(partial), len(BIG))
                self.assertEqual(content(os.path.join(quarantine, "Demo.Exact.A.small.bin")),
                                 SAMPLE)
                self.assertEqual(content(big), BIG)
                self.assertEqual(os.path.exists(small), option == "-copy")

    def test_move_keeps_its_source_when_its_copy_may_not_be_on_disk(self):
        # Across file systems the copy must be flushed and closed without error before the
        # source is deleted: a failure of either may have lost data that the write accepted.
        write_files(self.tree, {"m.bin": SAMPLE})
        path = self.path("m.bin")
        quarantine = os.path.join(self.root, "q")
        self.mount_small_tmpfs(quarantine, 1024 * 1024)
        target = os.path.join(quarantine, "Demo.Exact.A.m.bin")
        for call in ("flush", "close"):
            with self.subTest(failing=call):
                parsed = self.scan("-threads", "1", "-err", "-move", quarantine, self.tree,
                                   env=self.failing(call, quarantine))
                self.assertEqual(parsed.body, [path + " : " + MATCH,
                                               f"  [!] move failed: {path} -> {target}"])
                self.assertEqual(parsed.stats, stats_block(1, 700, 1, errors=1))
                self.assertEqual(content(path), SAMPLE)
                os.remove(target)

    def test_digest_that_fails_after_the_fingerprint(self):
        # A bad stretch in the middle of the file: the fingerprint's reads of the first and last
        # bytes succeed, the whole-file read for the digest does not.
        write_files(self.tree, {"big.bin": BIG})
        env = self.failing(f"read:{len(BIG) // 2}-{len(BIG) // 2 + 1}", self.tree)
        for options, body in [(["-report"], [self.path("big.bin") + " : SHA1-ERROR"]), ([], [])]:
            with self.subTest(options=options):
                parsed = self.scan(*options, "-err", self.tree, env=env)
                self.assertEqual(parsed.body, body)
                self.assertEqual(parsed.stats, stats_block(1, len(BIG), errors=1))

    def test_head_read_that_fails_or_comes_back_short(self):
        # A bad stretch under the first bytes, and a file whose status says 700 bytes while it
        # holds 100, as a file of the kernel's may: no fingerprint, whether the ring's reads
        # meet the fault (batched path) or pread does (plain path).
        write_files(self.tree, {"bad/m.bin": SAMPLE, "m.bin": SAMPLE})
        for fault in ("read:0-1", "short:100"):
            with self.subTest(fault=fault):
                parsed = self.scan("-report", "-err", self.tree,
                                   env=self.failing(fault, self.path("bad")))
                self.assertScan(parsed, [self.path("bad/m.bin") + " : READ-ERROR",
                                         self.path("m.bin") + " : " + MATCH],
                                stats_block(2, 700, 1, errors=1))

    def test_ring_read_that_would_wait_for_the_disk_is_asked_again(self):
        # A file only root can have replaced is opened at once, O_NONBLOCK; a file system that
        # fails such a read rather than wait for the disk must not make it a read error.
        write_files(self.tree, {"m.bin": SAMPLE})
        path = self.path("m.bin")
        if not drops_pages_on_request(path):
            self.skipTest("this file system keeps its files in memory")
        parsed = self.scan("-report", "-err", self.tree, env=self.failing("nowait", self.tree))
        self.assertScan(parsed, [path + " : " + MATCH], stats_block(1, 700, 1))

    @unittest.skipIf(WINDOWS, "the page cache as Linux keeps it")
    def test_only_the_tail_out_of_the_page_cache(self):
        # The head's pages are cached and the tail's are not: the tail read alone would wait, and
        # is asked again. What the scan read from the disk leaves the cache; the head stays.
        write_files(self.tree, {"big.bin": BIG})
        path = self.path("big.bin")
        if not drops_pages_on_request(path):
            self.skipTest("this file system keeps its files in memory")
        with open(path, "rb") as file:
            os.pread(file.fileno(), 1, 0)
        parsed = self.scan("-report", "-err", self.tree)
        self.assertScan(parsed, [path + f" : Demo.Big.{len(BIG)}"], stats_block(1, len(BIG), 1))
        with open(path, "rb") as file:
            os.preadv(file.fileno(), [bytearray(1)], 0, os.RWF_NOWAIT)
            with self.assertRaises(BlockingIOError):
                os.preadv(file.fileno(), [bytearray(1)], len(BIG) - 1, os.RWF_NOWAIT)

    def test_listing_that_fails_midway_is_an_error(self):
        write_files(self.tree, {**{f"sub/f{i:02}.bin": SAMPLE for i in range(20)}, "m.bin": SAMPLE})
        env = self.failing("list", self.tree)
        parsed = self.scan("-err", self.tree, env=env)
        failure = "  [!] directory read failed: " + self.path("sub") + "/"
        self.assertIn(failure, parsed.body)
        found = len(parsed.body) - 1
        self.assertLess(found, 21, "the listing failed before its end")
        self.assertEqual(parsed.stats, stats_block(found, found * 700, found, errors=1))

    def test_directory_that_cannot_be_opened_is_an_error(self):
        write_files(self.tree, {"a/b/m.bin": SAMPLE, "a/m.bin": SAMPLE})
        env = self.failing("opendir", self.tree)
        for options, body in [([], [self.path("a/m.bin") + " : " + MATCH]),
                              (["-err"], [self.path("a/m.bin") + " : " + MATCH,
                                          "  [!] directory read failed: " + self.path("a/b/")])]:
            with self.subTest(options=options):
                parsed = self.scan(*options, self.tree, env=env)
                self.assertScan(parsed, body, stats_block(1, 700, 1, errors=1))

    @unittest.skipIf(WINDOWS, "a Linux link put in a directory's place")
    def test_subdirectory_swapped_for_a_link_between_listing_and_entering(self):
        # The link would lead out of the tree, to a file that matches; the walk does not follow
        # a link that was a directory when it was listed.
        write_files(self.tree, {"sub/clean.txt": b"clean\n"})
        write_files(self.root, {"outside/m.bin": SAMPLE})
        run = self.hooked(["before-enter"], "-threads", "1", "-report", "-err", self.tree)
        self.assertEqual(run.reached("before-enter"), self.path("sub") + "/")
        os.rename(self.path("sub"), self.path("sub.listed"))
        os.symlink(os.path.join(self.root, "outside"), self.path("sub"))
        run.resume("before-enter")
        self.assertScan(self.finish_scan(run), [], stats_block())

    def test_log_on_a_full_file_system_ends_the_run(self):
        self.mount_small_tmpfs(self.cwd, 64 * 1024)
        shutil.copy(self.db_file, self.cwd)
        files = {f"d{d}/clean-file-with-a-name-long-enough-to-fill-the-log-{f:04}.txt":
                 b"clean\n" for d in range(3) for f in range(500)}
        files.update({f"d{d}/m{d}.bin": SAMPLE for d in range(3)})
        write_files(self.tree, files)
        quarantine = os.path.join(self.root, "q")
        result = self.run_quolm("-log", "-report", "-move", quarantine, self.tree)
        self.assertEqual(result.code, 2, result)
        self.assertNotIn(STATS_HEADER, result.out)
        self.assertRegex(result.out.split("\n")[-2], r"^\[!\] Error: cannot write log file "
                         r"quolm_\d{8}_\d{6}\.log: " + DISK_FULL + "$")
        stored = os.listdir(quarantine)
        for relative, data in files.items():
            name = "Demo.Exact.A." + os.path.basename(relative)
            where = os.path.join(quarantine, name) if name in stored else self.path(relative)
            self.assertEqual(content(where), data, relative)


if __name__ == "__main__":
    unittest.main()
