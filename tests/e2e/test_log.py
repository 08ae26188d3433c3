"""The log file: its name, exactly the reported lines, and names taken by other files, planted
links or a run started in the same second."""

import fcntl
import os
import re
import struct
import subprocess
import termios
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import (DB_NAME, LOADING, LOG_NAME, QUOLM, STATS_HEADER, WINDOWS, ScanTestCase,
                     command, decode, mask_elapsed, record, run, run_env, sample, stats_block,
                     write_files)

SAMPLE = sample(700, 1)

# The log name carries the local time; the runs and the test agree on it through TZ.
UTC = run_env(TZ="UTC")
LOG_NAME_OF_RUN = re.compile(r"\nLog written to: (\S+)\n")


def log_names(start, seconds):
    """The log names of the seconds from start on."""
    return ["quolm_" + time.strftime("%Y%m%d_%H%M%S", time.gmtime(start + k)) + ".log"
            for k in range(seconds)]


def split_log(text):
    """A log's verdict and abort lines, and its statistics (elapsed time masked)."""
    lines = text.splitlines()
    header = lines.index(STATS_HEADER)
    return lines[lines.index("") + 1:header - 1], [mask_elapsed(line) for line in lines[header:]]


def bytes_in_pipe(reader):
    return struct.unpack("i", fcntl.ioctl(reader, termios.FIONREAD, b"\0" * 4))[0]


def writes_to_standard_output(pid):
    """Whether a thread of the process is in a write to its standard output (x86-64 numbers)."""
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/syscall") as syscall:
                if syscall.read().split()[:2] == ["1", "0x1"]:
                    return True
        except OSError:
            pass  # a thread that has ended
    return False


def directories_open(pid, under):
    found = []
    for descriptor in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if (target == under or target.startswith(under + "/")) and os.path.isdir(target):
            found.append(target)
    return found


def stalled_after_the_walk(pid, reader, tree, timeout=60):
    """Waits until the run is held in a write to the full pipe with its walk over (no directory
    of the tree open); returns the bytes the pipe holds."""
    deadline = time.monotonic() + timeout
    last = -1
    while True:
        held = bytes_in_pipe(reader)
        if held == last and writes_to_standard_output(pid) and not directories_open(pid, tree):
            return held
        if time.monotonic() > deadline:
            raise AssertionError(f"the run never stalled with its walk over ({held} bytes)")
        last = held
        time.sleep(0.1)


class LogTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def setUp(self):
        super().setUp()
        write_files(self.tree, {"exact.bin": SAMPLE, "a/clean.txt": b"clean\n", "empty": b""})

    def test_log_holds_exactly_the_reported_lines(self):
        cases = [
            (["-log"], 1),
            (["-log", "-report", "-err"], 3),
            (["-report", "-log"], 1),
        ]
        for options, verdicts in cases:
            with self.subTest(options=options):
                for name in os.listdir(self.cwd):
                    if LOG_NAME.fullmatch(name):
                        os.remove(os.path.join(self.cwd, name))
                before = int(time.time())
                parsed = self.scan(*options, self.tree, env=UTC)
                after = int(time.time())
                self.assertEqual(len(parsed.body), verdicts)
                self.assertEqual(parsed.tail[0], "")
                name = parsed.tail[1].removeprefix("Log written to: ")
                self.assertEqual(parsed.tail, ["", "Log written to: " + name])
                self.assertIn(name, log_names(before, after - before + 1))
                self.assertEqual(sorted(os.listdir(self.cwd)), sorted([DB_NAME, name]))
                result_lines = parsed.startup + [""] + parsed.body + [""]
                log = self.read_log(name).split("\n")
                self.assertEqual(log[-1], "")
                self.assertEqual(log[:len(result_lines)], result_lines)
                self.assertEqual(log[len(result_lines)], STATS_HEADER)
                self.assertRegex(log[-2], r"^Elapsed time       : \d\d:\d\d:\d\d$")

    def test_log_is_the_console_text_in_order(self):
        result = self.run_quolm("-log", "-report", "-threads", "4", self.tree)
        self.assertEqual(result.code, 0, result)
        out = result.out
        console = out[out.index(LOADING) + len(LOADING):out.rindex("\nLog written to: ")]
        name = out[out.rindex("Log written to: "):].split(": ", 1)[1].rstrip("\n")
        self.assertEqual(self.read_log(name), console)

    def test_log_has_no_terminal_sequences(self):
        result = self.run_quolm("-log", self.tree, env=run_env(TERM="xterm"))
        self.assertEqual(result.code, 0, result)
        self.assertIn("\x1b", result.raw)
        name = LOG_NAME.search(result.out).group(0)
        log = self.read_log(name)
        self.assertNotIn("\x1b", log)
        self.assertNotIn("\r", log)
        self.assertIn(self.path("exact.bin") + " : Demo.Exact.A.700\n", log)

    @unittest.skipIf(WINDOWS, "a closed pipe is a Linux case (SIGPIPE)")
    def test_closed_output_pipe_leaves_a_complete_log(self):
        # As `quolm -log dir | head -1`: the reader goes away once the pipe is full, and SIGPIPE
        # is left at its default. The scan ends as a stop signal ends it; only the log tells.
        clean = sample(700, 2)
        write_files(self.tree, {f"d{d}/f{f}.bin": SAMPLE if f % 10 == 0 else clean
                                for d in range(40) for f in range(100)})
        process = subprocess.Popen(command(QUOLM, ["-log", "-report", "-threads", "2", self.tree]),
                                   cwd=self.cwd, env=run_env(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        shown = decode(process.stdout.readline())
        process.stdout.close()
        err = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 2, "a run-time failure, not SIGPIPE")
        self.assertTrue(shown.startswith("QUOLM/"), shown)
        self.assertEqual(err, b"")
        [name] = [name for name in os.listdir(self.cwd) if LOG_NAME.fullmatch(name)]
        body, stats = split_log(self.read_log(name))
        verdicts = body[:-2]
        self.assertEqual(body[-2:], ["", "*** Scan aborted: cannot write to standard output ***"])
        self.assertLess(len(verdicts), 4000, "the queued files are dropped")
        matches = sum(line.endswith(" : Demo.Exact.A.700") for line in verdicts)
        self.assertEqual(len(verdicts) - matches, sum(line.endswith(" : OK") for line in verdicts))
        self.assertEqual(stats, stats_block(len(verdicts), 700 * len(verdicts), matches))

    @unittest.skipIf(WINDOWS, "a pipe's fill level and a process's threads as Linux shows them")
    def test_each_worker_judges_at_most_one_file_after_the_output_is_lost(self):
        # Every file is queued and the walk is over when the pipe's reader goes away, so only
        # the workers themselves can stop, each after the verdict it holds: the one whose write
        # failed, and the other's, waiting for the output. The console took what the pipe held,
        # in whole lines; the log holds every verdict.
        clean = sample(700, 2)
        write_files(self.tree, {f"d{d}/f{f:02}.bin": SAMPLE if f % 10 == 0 else clean
                                for d in range(30) for f in range(100)})
        os.mkdir(os.path.join(self.root, "empty"))
        before = self.run_quolm(os.path.join(self.root, "empty")).out
        before = before[:before.index(LOADING) + len(LOADING)].encode()
        reader, writer = os.pipe()
        process = subprocess.Popen(command(QUOLM, ["-log", "-report", "-threads", "2", self.tree]),
                                   cwd=self.cwd, env=run_env(), stdin=subprocess.DEVNULL,
                                   stdout=writer, stderr=subprocess.PIPE)
        os.close(writer)
        try:
            shown = stalled_after_the_walk(process.pid, reader, self.tree) - len(before)
        finally:
            os.close(reader)
        err = process.stderr.read()
        process.stderr.close()
        self.assertEqual(process.wait(timeout=60), 2, "a run-time failure")
        self.assertEqual(err, b"")
        [name] = [name for name in os.listdir(self.cwd) if LOG_NAME.fullmatch(name)]
        log = self.read_log(name)
        self.assertEqual(log[shown - 1], "\n", "the console took whole lines")
        body, _ = split_log(log)
        self.assertEqual(body[-2:], ["", "*** Scan aborted: cannot write to standard output ***"])
        verdicts = len(body) - 2
        shown_verdicts = len(split_log(log[:shown] + "\n" + STATS_HEADER)[0])
        self.assertGreater(shown_verdicts, 0)
        self.assertIn(verdicts - shown_verdicts, (1, 2), f"of {verdicts} verdicts in the log")

    def test_report_alone_writes_no_log(self):
        parsed = self.scan("-report", self.tree)
        self.assertEqual(parsed.tail, [])
        self.assertEqual(os.listdir(self.cwd), [DB_NAME])

    def test_taken_log_name_is_left_alone(self):
        stale = "stale line that must not be lost\n" * 100
        names = log_names(time.time(), 5)
        for name in names:
            with open(os.path.join(self.cwd, name), "w") as out:
                out.write(stale)
        parsed = self.scan("-log", self.tree, env=UTC)
        name = parsed.tail[1].removeprefix("Log written to: ")
        self.assertIn(name, [taken.replace(".log", "_2.log") for taken in names])
        self.assertTrue(self.read_log(name).startswith("Database : "))
        for taken in names:
            with open(os.path.join(self.cwd, taken)) as kept:
                self.assertEqual(kept.read(), stale)

    def test_runs_started_in_the_same_second_keep_a_log_each(self):
        # Started together just after a second begins, both open their logs within it (else the
        # pair is started again); one of them gets the name of that second, the other its _2.
        for attempt in range(5):
            for name in os.listdir(self.cwd):
                if name.startswith("quolm_"):
                    os.remove(os.path.join(self.cwd, name))
            time.sleep(1.02 - time.time() % 1)
            with ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda _: run(["-log", self.tree], self.cwd, env=UTC),
                                        range(2)))
            names = sorted(LOG_NAME_OF_RUN.search(r.out).group(1) for r in results)
            if names[0].removesuffix(".log") + "_2.log" == names[1]:
                break
        self.assertEqual(names[0].removesuffix(".log") + "_2.log", names[1],
                         "no two runs opened their logs in the same second")
        for result in results:
            self.assertEqual(result.code, 0, result)
            out = result.out
            console = out[out.index(LOADING) + len(LOADING):out.rindex("\nLog written to: ")]
            self.assertEqual(self.read_log(LOG_NAME_OF_RUN.search(out).group(1)), console)

    @unittest.skipIf(WINDOWS, "Wine shows a Unix symbolic link to a file as that file; Windows "
                     "links are reparse points, which the program refuses as the log")
    def test_planted_link_under_the_log_name_is_not_followed(self):
        victim = os.path.join(self.root, "victim.txt")
        with open(victim, "w") as out:
            out.write("precious\n")
        names = log_names(time.time() - 1, 8)
        for name in names:
            os.symlink(victim, os.path.join(self.cwd, name))
        result = self.run_quolm("-log", self.tree, env=UTC)
        self.assertEqual(result.code, 0, result)
        with open(victim) as kept:
            self.assertEqual(kept.read(), "precious\n")
        name = LOG_NAME_OF_RUN.search(result.out).group(1)
        self.assertIn(name, [taken.replace(".log", "_2.log") for taken in names])
        self.assertFalse(os.path.islink(os.path.join(self.cwd, name)), result)
        self.assertTrue(self.read_log(name).startswith("Database : "))

if __name__ == "__main__":
    unittest.main()
