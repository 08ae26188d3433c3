"""Runs on a pseudo-terminal: ESC aborts, the interrupt key does not, a very wide terminal is
warned about, and the terminal attributes are left as they were. On Windows the keys go into
the console input of a pseudo-terminal that Wine takes for its console (the helper type-keys
writes them there, then starts the scanner), and the interrupt key keeps its usual effect."""

import os
import re
import shlex
import signal
import subprocess
import termios
import time
import unittest

from harness import (ABORT_LINE, BANNER, ERASE, LOG_NAME, QUOLM, STATS_HEADER, USAGE, WINDOWS,
                     ScanOutput, ScanTestCase, Terminal, command, decode, from_windows, native,
                     record, run_env, run_launched, sample, stats_block, stop, until_started,
                     wait_for_pending, write_files)

NO_INTERRUPT_HANDLER = "Windows installs no interrupt handler: the key keeps its usual effect"
# Wine's console shows and hides the cursor around what it writes to a terminal.
CURSOR_SWITCH = re.compile("\x1b\\[\\?25[hl]")

SAMPLE = sample(700, 1)
DIRECTORIES = 30
# On Linux the keyboard is probed once in 10 ms, so a key behind others is seen only after a
# walk of some length; the Windows program reads one input record per walked entry.
FILES_PER_DIRECTORY = 100 if WINDOWS else 1000
# Keys typed before ESC in the test of an abort midway.
KEYS_BEFORE_ESCAPE = 300 if WINDOWS else 3


class TerminalTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.big_tree = os.path.join(cls.class_dir, "tree")
        files = {}
        for d in range(DIRECTORIES):
            files[f"d{d}/match.bin"] = SAMPLE
            for f in range(FILES_PER_DIRECTORY - 1):
                files[f"d{d}/f{f}.txt"] = f"clean {d} {f}\n".encode()
        write_files(cls.big_tree, files)
        cls.big_tree_bytes = sum(map(len, files.values()))

    def terminal(self, columns=80):
        terminal = Terminal(columns)
        self.addCleanup(terminal.close)
        return terminal

    def full_stats(self):
        return stats_block(DIRECTORIES * FILES_PER_DIRECTORY, self.big_tree_bytes, DIRECTORIES)

    def run_with_keys(self, keys, args):
        """Runs the scanner with keys typed before its start, so that the walker's first looks
        at the keyboard find them; returns its exit code and output (LF line ends). On Windows
        keys is some x keys and then ESC, each pressed and released."""
        if WINDOWS:
            out = os.path.join(self.root, "out")
            others = keys.count(b"x")
            self.assertEqual(keys, b"x" * others + b"\x1b")
            typed = command(os.environ["QUOLM_TYPE_KEYS"], [str(others), native(QUOLM), *args])

            def launch():
                done = subprocess.run(["script", "-qec", shlex.join(typed) + " > " +
                                       shlex.quote(out), "/dev/null"], cwd=self.cwd,
                                      env=run_env(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=120)
                with open(out, "rb") as written:
                    text = written.read()
                return done.returncode, not text, (done.returncode, from_windows(decode(text)))
            return until_started(QUOLM, launch)
        terminal = self.terminal()
        before = terminal.attributes()
        terminal.type(keys)
        terminal.start(args, self.cwd, run_env())
        code, out = terminal.finish()
        self.assertEqual(terminal.attributes(), before)
        return code, out

    def test_escape_aborts_the_scan(self):
        # A key that sends an escape sequence begins with ESC on Linux; on Windows it is a key of
        # its own.
        for key in (b"\x1b",) if WINDOWS else (b"\x1b", b"\x1b[A"):
            with self.subTest(key=key):
                code, out = self.run_with_keys(key, ["-log", "-threads", "4", self.big_tree])
                self.assertEqual(code, 0, out)
                parsed = ScanOutput(out)
                self.assertEqual(parsed.body, ["", ABORT_LINE])
                self.assertEqual(parsed.stats, stats_block())
                name = LOG_NAME.search(out).group(0)
                self.assertIn(" threads\n\n\n" + ABORT_LINE + "\n\n" + STATS_HEADER + "\n",
                              self.read_log(name))
                os.remove(os.path.join(self.cwd, name))

    def test_escape_after_other_keys_aborts_midway(self):
        # One key is read per probe of the keyboard, so ESC behind other keys is seen after
        # them: on Linux 30 ms into the walk; on Windows at entry 601, one record being read per
        # entry and a key press being two (down and up).
        code, out = self.run_with_keys(b"x" * KEYS_BEFORE_ESCAPE + b"\x1b",
                                       ["-threads", "2", self.big_tree])
        self.assertEqual(code, 0, out)
        parsed = ScanOutput(out)
        self.assertEqual(parsed.body[-2:], ["", ABORT_LINE])
        scanned = int(parsed.stats[1].removeprefix("Files scanned      : ").replace(".", ""))
        self.assertLess(scanned, DIRECTORIES * FILES_PER_DIRECTORY)
        if WINDOWS:
            self.assertLessEqual(scanned, 600)
        matches = len(parsed.body) - 2
        self.assertEqual(parsed.stats[3:6], [f"Exact matches      : {matches}",
                                             "Variants           : 0",
                                             f"Total found        : {matches}"])

    @unittest.skipIf(WINDOWS, "reads what is left in the terminal through termios; on Windows "
                     "the test of ESC behind other keys shows them taken one per entry")
    def test_other_keys_are_swallowed(self):
        # Three probes, 10 ms apart, take them all during the walk.
        terminal = self.terminal()
        before = terminal.attributes()
        terminal.type(b"xyz")
        terminal.start(["-threads", "4", self.big_tree], self.cwd, run_env(TERM="xterm"))
        code, out = terminal.finish()
        self.assertEqual(code, 0, out)
        self.assertNotIn(ABORT_LINE, out)
        self.assertEqual(terminal.attributes(), before)
        raw = terminal.attributes()
        raw[3] &= ~termios.ICANON
        raw[6][termios.VMIN] = 0
        raw[6][termios.VTIME] = 0
        termios.tcsetattr(terminal.slave, termios.TCSANOW, raw)
        self.assertEqual(os.read(terminal.slave, 16), b"", "one key is read per probe")

    def test_escape_from_a_file_is_not_read(self):
        with open(os.path.join(self.root, "keys"), "wb") as keys:
            keys.write(b"\x1b\x1b\x1b")
        with open(os.path.join(self.root, "keys"), "rb") as keys:
            done = run_launched(command(QUOLM, [self.big_tree]), cwd=self.cwd, env=run_env(),
                                stdin=keys, timeout=60)
            self.assertEqual(keys.tell(), 0)
        self.assertEqual(done.returncode, 0, done)
        out = decode(done.stdout)
        self.assertEqual(ScanOutput(from_windows(out) if WINDOWS else out).stats,
                         self.full_stats())

    @unittest.skipIf(WINDOWS, NO_INTERRUPT_HANDLER)
    def test_interrupt_does_not_end_the_run(self):
        for how in ("signal", "key"):
            with self.subTest(how=how):
                terminal = self.terminal()
                before = terminal.attributes()
                terminal.start(["-threads", "1", self.big_tree], self.cwd, run_env())
                terminal.read_until("Scanning : [")
                pid = terminal.process.pid
                stop(pid)
                terminal.drain()
                if how == "signal":
                    os.kill(pid, signal.SIGINT)
                else:
                    terminal.type(b"\x03")
                self.assertTrue(wait_for_pending(pid, signal.SIGINT))
                os.kill(pid, signal.SIGCONT)
                code, out = terminal.finish()
                self.assertEqual(code, 0, out)
                parsed = ScanOutput(out)
                self.assertEqual(len(parsed.body), DIRECTORIES)
                self.assertEqual(parsed.stats, self.full_stats())
                self.assertEqual(terminal.attributes(), before)

    @unittest.skipIf(WINDOWS, NO_INTERRUPT_HANDLER)
    def test_interrupt_while_the_terminal_holds_the_output(self):
        # Unread, the terminal soon stops taking the progress lines: the signals then land
        # in a write that waits, which must be resumed, not failed, however often it is hit.
        terminal = self.terminal()
        terminal.start(["-threads", "1", self.big_tree], self.cwd, run_env(TERM="xterm"))
        terminal.read_until("Scanning : [")
        for _ in range(50):
            time.sleep(0.02)
            os.kill(terminal.process.pid, signal.SIGINT)
        self.assertIsNone(terminal.process.poll(), "the output was held all along")
        code, out = terminal.finish()
        self.assertEqual(code, 0, out)
        prefix, *segments = out.split(ERASE)
        parsed = ScanOutput(prefix + "".join(s for s in segments if s.endswith("\n")))
        self.assertEqual(len(parsed.body), DIRECTORIES)
        self.assertEqual(parsed.stats, self.full_stats())

    def test_wide_terminal_warning(self):
        def warning(columns):
            return ["", f"[!] WARNING:  Your terminal resolution (width={columns}) is not "
                    "supported by this program",
                    "and may produce strange program outputs or malfunction! "
                    "Please reduce to 254 chars!", ""]
        for columns, expected in [(254, []), (255, warning(255)), (300, warning(300))]:
            with self.subTest(columns=columns):
                terminal = self.terminal(columns)
                terminal.start(["-?"], self.cwd, run_env(COLUMNS="80"))
                code, out = terminal.finish()
                self.assertEqual(code, 0, out)
                if WINDOWS:
                    # The terminal's own line end follows the program's CR.
                    out = CURSOR_SWITCH.sub("", out).replace("\r\n", "\n")
                lines = out.split("\n")
                self.assertEqual(lines[:len(expected)], expected)
                self.assertEqual(lines[len(expected)], BANNER)
                self.assertEqual(lines[len(expected) + 2:], USAGE + [""])

    def test_names_shown_with_their_own_characters(self):
        # Windows: a console reads bytes in its OEM code page, where the ANSI "é" shows as "Θ";
        # the program hands it UTF-16, which Wine's console writes to the terminal as UTF-8.
        name = "café-Datei ü.bin"
        write_files(self.tree, {name: SAMPLE})
        terminal = self.terminal()
        terminal.start(["-threads", "1", self.tree], self.cwd, run_env())
        code, out = terminal.finish()
        self.assertEqual(code, 0, out)
        self.assertIn(native(self.path(name)) + " : Demo.Exact.A.700", out)


if __name__ == "__main__":
    unittest.main()
