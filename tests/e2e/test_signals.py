"""A run stopped by SIGTERM or SIGHUP: the scan stops as with ESC, what was found so far is shown
and logged with the abort line and the statistics, the terminal is left as it was, and the
process ends by the signal. The worker of the test build quolm_hooked is held while the signal
is sent, and the tree holds more files than the path queue, so the signal always comes mid-walk."""

import os
import signal
import termios
import time
import unittest

from harness import (LOADING, LOG_NAME, WINDOWS, ScanOutput, ScanTestCase, Terminal, is_pending,
                     record, sample, stats_block, write_files)
from test_log import split_log
from test_faults import QUOLM_HOOKED, PipeHookedRun

SAMPLE = sample(700, 1)
MATCH = "Demo.Exact.A.700"
DIRECTORIES = 50
FILES_PER_DIRECTORY = 100
# Files scanned before the one in hand when the signal comes.
LET_THROUGH = 20
# The number of the system call a thread waits in on a lock or condition (x86-64).
FUTEX = "202"


class TerminalHookedRun(PipeHookedRun):
    """A held run whose standard streams and controlling terminal are a pseudo-terminal."""

    def __init__(self, test, terminal, points, args):
        self.terminal = terminal
        super().__init__(test, points, args)

    def start(self, args, cwd, env):
        self.terminal.start(args, cwd, env, program=QUOLM_HOOKED)
        return self.terminal.process


@unittest.skipIf(WINDOWS, "the stop signals are Linux's; on Windows Ctrl+C ends the run, and the "
                 "log, written through, holds every line printed until then")
@unittest.skipUnless(QUOLM_HOOKED, "needs the test build quolm_hooked, with the stopping points")
class StopSignalTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big_tree = os.path.join(cls.class_dir, "tree")
        files = {}
        for d in range(DIRECTORIES):
            for f in range(FILES_PER_DIRECTORY):
                files[f"d{d}/f{f}.bin"] = SAMPLE if f % 2 == 0 else f"clean {d} {f}\n".encode()
        write_files(cls.big_tree, files)
        cls.content = {os.path.join(cls.big_tree, relative): data
                       for relative, data in files.items()}

    def terminal(self):
        terminal = Terminal()
        self.addCleanup(terminal.close)
        return terminal

    def hold_mid_walk(self, run):
        """Lets LET_THROUGH files be scanned and holds the worker at the next; returns the files
        scanned and in hand, in order."""
        scanned = []
        for _ in range(LET_THROUGH):
            scanned.append(run.reached("before-scan"))
            run.resume("before-scan")
        scanned.append(run.reached("before-scan"))
        return scanned

    def send(self, run, number):
        """Sends the signal and waits until the process has taken it."""
        os.kill(run.process.pid, number)
        deadline = time.monotonic() + 10
        while is_pending(run.process.pid, number) and time.monotonic() < deadline:
            time.sleep(0.001)

    def release_until_the_end(self, run, scanned):
        """Resumes the held worker and any later stop until the process ends; a thread other
        than the worker may take the signal, just too late for the worker's next look at it.
        Adds the files of the later stops to scanned."""
        run.resume("before-scan")
        while run.process.poll() is None:
            try:
                scanned.append(run.reached("before-scan", timeout=0.1))
            except AssertionError:
                continue
            run.resume("before-scan")

    def verdict(self, path):
        return path + " : " + (MATCH if self.content[path] == SAMPLE else "OK")

    def expected_stats(self, scanned):
        matches = sum(self.content[path] == SAMPLE for path in scanned)
        return stats_block(len(scanned), sum(len(self.content[p]) for p in scanned), matches)

    def assertLogIsTheConsoleText(self, out, name):
        end = out.rindex("\nLog written to: ") if "\nLog written to: " in out else len(out)
        self.assertEqual(self.read_log(name), out[out.index(LOADING) + len(LOADING):end])

    def test_stop_signal_mid_walk_keeps_the_results(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                run = PipeHookedRun(self, ["before-scan"],
                                    ["-log", "-report", "-threads", "1", self.big_tree])
                scanned = self.hold_mid_walk(run)
                self.send(run, number)
                self.release_until_the_end(run, scanned)
                self.assertLessEqual(len(scanned), LET_THROUGH + 2, "the queued files are dropped")
                result = run.finish()
                self.assertEqual(result.code, -number, result)
                self.assertEqual(result.err, "")
                parsed = ScanOutput(result.out)
                self.assertEqual(parsed.body, [self.verdict(path) for path in scanned] +
                                 ["", f"*** Scan aborted by signal ({number.name}) ***"])
                self.assertEqual(parsed.stats, self.expected_stats(scanned))
                name = parsed.tail[1].removeprefix("Log written to: ")
                self.assertEqual(parsed.tail, ["", "Log written to: " + name])
                self.assertLogIsTheConsoleText(result.out, name)
                os.remove(os.path.join(self.cwd, name))

    def test_signal_ignored_by_the_caller_stays_ignored(self):
        # As nohup starts a program: SIGHUP ignored from the start, and so all along the scan.
        write_files(self.tree, {f"f{i}.bin": SAMPLE for i in range(3)})
        previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
        try:
            run = PipeHookedRun(self, ["before-scan"], ["-threads", "1", self.tree])
        finally:
            signal.signal(signal.SIGHUP, previous)
        scanned = [run.reached("before-scan")]
        os.kill(run.process.pid, signal.SIGHUP)
        self.release_until_the_end(run, scanned)
        result = run.finish()
        self.assertEqual(result.code, 0, result)
        parsed = ScanOutput(result.out)
        self.assertEqual(sorted(parsed.body), sorted(path + " : " + MATCH for path in scanned))
        self.assertEqual(parsed.stats, stats_block(3, 3 * len(SAMPLE), 3))

    def test_terminal_gone_mid_scan_leaves_a_complete_log(self):
        # The terminal's other side is closed, as when an ssh session drops: every later write
        # fails, and SIGHUP comes unless the caller ignores it (then the failed write ends the
        # scan alone). Either way the log ends with the abort line and the statistics.
        for hangup_ignored, abort, code in [
                (False, "*** Scan aborted by signal (SIGHUP) ***", -signal.SIGHUP),
                (True, "*** Scan aborted: cannot write to standard output ***", 2)]:
            with self.subTest(hangup_ignored=hangup_ignored):
                terminal = Terminal()
                self.addCleanup(os.close, terminal.slave)
                previous = signal.signal(signal.SIGHUP,
                                         signal.SIG_IGN if hangup_ignored else signal.SIG_DFL)
                try:
                    run = TerminalHookedRun(self, terminal, ["before-scan"],
                                            ["-log", "-report", "-threads", "1", self.big_tree])
                finally:
                    signal.signal(signal.SIGHUP, previous)
                scanned = self.hold_mid_walk(run)
                os.close(terminal.master)
                self.release_until_the_end(run, scanned)
                self.assertEqual(run.process.wait(timeout=60), code)
                [name] = [name for name in os.listdir(self.cwd) if LOG_NAME.fullmatch(name)]
                body, stats = split_log(self.read_log(name))
                self.assertEqual(body, [self.verdict(path) for path in scanned] + ["", abort])
                self.assertEqual(stats, self.expected_stats(scanned))
                os.remove(os.path.join(self.cwd, name))

    def change_terminal_when_the_walker_waits(self, run, terminal):
        """Once the walker waits for room in the full queue, and so no longer probes the abort
        key, takes echo and line editing away from the terminal, as each probe does for its
        length: what a signal in the middle of a probe leaves."""
        deadline = time.monotonic() + 30
        waits = 0
        while waits < 5:
            with open(f"/proc/{run.process.pid}/syscall") as syscall:
                waits = waits + 1 if syscall.read().split()[0] == FUTEX else 0
            self.assertLess(time.monotonic(), deadline, "the walker never waited for room")
            time.sleep(0.01)
        probing = terminal.attributes()
        probing[3] &= ~(termios.ICANON | termios.ECHO)
        probing[6][termios.VMIN] = 0
        probing[6][termios.VTIME] = 0
        termios.tcsetattr(terminal.slave, termios.TCSANOW, probing)

    def test_terminal_is_restored_at_the_end(self):
        terminal = self.terminal()
        before = terminal.attributes()
        run = TerminalHookedRun(self, terminal, ["before-scan"], ["-threads", "1", self.big_tree])
        scanned = self.hold_mid_walk(run)
        self.change_terminal_when_the_walker_waits(run, terminal)
        self.send(run, signal.SIGTERM)
        self.release_until_the_end(run, scanned)
        code, out = terminal.finish()
        self.assertEqual(code, -signal.SIGTERM, out)
        parsed = ScanOutput(out)
        self.assertEqual(parsed.body[-2:], ["", "*** Scan aborted by signal (SIGTERM) ***"])
        self.assertEqual(parsed.stats, self.expected_stats(scanned))
        self.assertEqual(terminal.attributes(), before)

    def test_second_signal_ends_the_run_at_once(self):
        # The worker is still held, so only the second signal can have ended the run; what it
        # showed until then is in the log.
        terminal = self.terminal()
        before = terminal.attributes()
        run = TerminalHookedRun(self, terminal, ["before-scan"],
                                ["-log", "-report", "-threads", "1", self.big_tree])
        scanned = self.hold_mid_walk(run)
        self.change_terminal_when_the_walker_waits(run, terminal)
        # Sent one after the other: two pending signals would be taken in the order of their
        # numbers.
        self.send(run, signal.SIGTERM)
        os.kill(run.process.pid, signal.SIGHUP)
        code, out = terminal.finish()
        self.assertEqual(code, -signal.SIGHUP, out)
        self.assertEqual(terminal.attributes(), before)
        self.assertTrue(out.endswith("".join(self.verdict(path) + "\n"
                                             for path in scanned[:-1])), out)
        [name] = [name for name in os.listdir(self.cwd) if name.startswith("quolm_")]
        self.assertLogIsTheConsoleText(out, name)


if __name__ == "__main__":
    unittest.main()
