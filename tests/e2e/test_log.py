"""The log file: its name, exactly the reported lines, and a name taken by a planted link."""

import os
import time
import unittest

from harness import (DB_NAME, LOADING, LOG_NAME, STATS_HEADER, WINDOWS, ScanTestCase, record,
                     run_env, sample, write_files)

SAMPLE = sample(700, 1)

# The log name carries the local time; the runs and the test agree on it through TZ.
UTC = run_env(TZ="UTC")


def log_names(start, seconds):
    """The log names of the seconds from start on."""
    return ["quolm_" + time.strftime("%Y%m%d_%H%M%S", time.gmtime(start + k)) + ".log"
            for k in range(seconds)]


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

    def test_report_alone_writes_no_log(self):
        parsed = self.scan("-report", self.tree)
        self.assertEqual(parsed.tail, [])
        self.assertEqual(os.listdir(self.cwd), [DB_NAME])

    def test_existing_log_file_is_truncated(self):
        stale = "stale line that must not survive\n" * 100
        for name in log_names(time.time(), 5):
            with open(os.path.join(self.cwd, name), "w") as out:
                out.write(stale)
        parsed = self.scan("-log", self.tree, env=UTC)
        log = self.read_log(parsed.tail[1].removeprefix("Log written to: "))
        self.assertNotIn("stale", log)
        self.assertTrue(log.startswith("Database : "))

    @unittest.skipIf(WINDOWS, "Wine shows a Unix symbolic link to a file as that file; Windows "
                     "links are reparse points, which the program refuses as the log")
    def test_planted_link_under_the_log_name_is_not_followed(self):
        victim = os.path.join(self.root, "victim.txt")
        with open(victim, "w") as out:
            out.write("precious\n")
        for name in log_names(time.time() - 1, 8):
            os.symlink(victim, os.path.join(self.cwd, name))
        result = self.run_quolm("-log", self.tree, env=UTC)
        with open(victim) as kept:
            self.assertEqual(kept.read(), "precious\n")
        if result.code == 0:
            name = LOG_NAME.search(result.out).group(0)
            self.assertFalse(os.path.islink(os.path.join(self.cwd, name)), result)
            self.assertTrue(self.read_log(name).startswith("Database : "))
        else:
            self.assertNotIn(STATS_HEADER, result.out, "a refused log stops the run first")
            self.assertNotEqual(result.out.split("\n")[-2].strip(), "", "refusal explained")


if __name__ == "__main__":
    unittest.main()
