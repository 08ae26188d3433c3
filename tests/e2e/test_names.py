"""Names that Windows's path rules would change (a trailing dot or blank dropped, a reserved
device name taken for the device), names outside the ANSI code page, and paths longer than 259
characters: every such file is found, printed and acted on under its own name (its quarantine
name on Windows loses a final dot or blank). The Windows program prints paths in its ANSI code
page (1252 under Wine), one "?" for each character it lacks, even one of two UTF-16 units."""

import os
import re
import subprocess
import unittest

from harness import (ERASE, LOADING, QUOLM, WINDOWS, ScanTestCase, command, decode, record,
                     run_env, sample, stats_block, write_files)

SAMPLE = sample(700, 1)
MATCH = "Demo.Exact.A.700"
DEEP = "/".join(["deep" + "d" * 45] * 6) + "/far.bin"
# Wine shows each of these Unix names to the program as it is.
NAMES = ["x.", "x..", "trail ", "aux.txt", "CON", "nul", "com1.bin", "\u00fc.bin", "\u03a9.bin",
         "\u65e5\u672c.bin", "emoji\U0001F600.bin", "dot./d.bin", "\u65e5\u672c/j.bin", DEEP]


def printed(path):
    """path as the program prints it."""
    return decode(path.encode("cp1252", "replace")) if WINDOWS else path


def stored(name):
    """The quarantine name of name's match: on Windows without a final dot or blank, which an
    ordinary tool there would drop."""
    kept = "Demo.Exact.A." + os.path.basename(name)
    return kept[:-1] + "_" if WINDOWS and kept[-1] in ". " else kept


class NamesTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def setUp(self):
        super().setUp()
        write_files(self.tree, {name: SAMPLE for name in NAMES})
        self.assertGreater(len(self.path(DEEP)), 300)

    def test_every_name_is_found(self):
        parsed = self.scan(self.tree)
        self.assertScan(parsed, [printed(self.path(name)) + " : " + MATCH for name in NAMES],
                        stats_block(len(NAMES), 700 * len(NAMES), len(NAMES)))

    def test_every_name_is_acted_on(self):
        quarantine = os.path.join(self.root, "q \u03a9")
        in_quarantine = sorted(map(stored, NAMES))
        cases = [("-del", [], False, {"deleted": len(NAMES)}),
                 ("-copy", in_quarantine, True, {"copied": len(NAMES)}),
                 ("-move", in_quarantine, False, {"moved": len(NAMES)})]
        for option, in_quarantine, sources_kept, counted in cases:
            with self.subTest(option=option):
                write_files(self.tree, {name: SAMPLE for name in NAMES})
                os.makedirs(quarantine, exist_ok=True)
                for name in os.listdir(quarantine):
                    os.remove(os.path.join(quarantine, name))
                args = [option] + ([quarantine] if option != "-del" else []) + ["-err", self.tree]
                parsed = self.scan(*args)
                self.assertScan(parsed, [printed(self.path(name)) + " : " + MATCH
                                         for name in NAMES],
                                stats_block(len(NAMES), 700 * len(NAMES), len(NAMES), **counted))
                self.assertEqual(sorted(os.listdir(quarantine)), in_quarantine)
                self.assertEqual([name for name in NAMES if os.path.exists(self.path(name))],
                                 NAMES if sources_kept else [])
                if option != "-del":
                    self.assertEqual(parsed.startup[3], f"Action   : {option[1:]} matches to " +
                                     printed(quarantine))

    def test_targets_outside_the_code_page_and_past_259_characters(self):
        for directory, name in [("\u65e5\u672c", "j.bin"), (os.path.dirname(DEEP), "far.bin")]:
            with self.subTest(directory=directory):
                target = self.path(directory)
                parsed = self.scan("-threads", "2", target)
                self.assertEqual(parsed.startup[2],
                                 f"Scanning : [{printed(target)}] with 2 threads")
                self.assertScan(parsed, [printed(os.path.join(target, name)) + " : " + MATCH],
                                stats_block(1, 700, 1))
        missing = self.path("\u03a9")
        result = self.run_quolm(missing)
        self.assertEqual(result.code, 1, result)
        self.assertIn(f'[!] Error: Directory "{printed(missing)}" does not exist.\n', result.out)

# Names that would end a line or steer a terminal, as they are and as the program prints them:
# a forged finding line, erasing the line above and hiding what follows, a window title, the
# C1 control CSI as a character and as a lone byte. A backslash prints as it is.
HOSTILE = [
    ("zz : Demo.Exact.A.700\n\u2215etc\u2215passwd",
     "zz : Demo.Exact.A.700\\n\u2215etc\u2215passwd"),
    ("\x1b[1A\x1b[2K\x1b[8m", "\\e[1A\\e[2K\\e[8m"),
    ("\x1b]0;pwned\x07", "\\e]0;pwned\\x07"),
    ("cr\rtab\tend", "cr\\rtab\\tend"),
    ("del\x7f\x01", "del\\x7f\\x01"),
    ("c1\u009b2J\u0085", "c1\\u009b2J\\u0085"),
    ("byte\udc9b2J", "byte\\x9b2J"),
    ("back\\slash\\n", "back\\slash\\n"),
]
# What no printed line may hold: C0 controls but the line end, DEL, C1 controls and lone bytes
# 0x80 to 0x9F (as the harness decodes them).
CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\udc80-\udc9f]")


@unittest.skipIf(WINDOWS, "Windows takes no control character in a file name")
class HostileNamesTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def plant(self):
        for name, _ in HOSTILE:
            with open(os.path.join(os.fsencode(self.tree), os.fsencode(name)), "wb") as file:
                file.write(SAMPLE)

    def test_one_visible_line_a_file_on_the_console_and_in_the_log(self):
        self.plant()
        parsed = self.scan("-log", self.tree)
        body = [self.path(shown) + " : " + MATCH for _, shown in HOSTILE]
        self.assertScan(parsed, body, stats_block(len(HOSTILE), 700 * len(HOSTILE), len(HOSTILE)))
        self.assertIsNone(CONTROL.search("\n".join(parsed.body)))
        log = self.read_log(parsed.tail[1].removeprefix("Log written to: "))
        self.assertIsNone(CONTROL.search(log))
        self.assertEqual(sorted(line for line in log.split("\n") if line.endswith(MATCH)),
                         sorted(body))

    def test_the_progress_line_holds_no_control_of_a_name(self):
        # Each progress text begins with the program's own erase sequence; a name's ESC, CR or
        # line end would begin another one, or end the line.
        self.plant()
        done = subprocess.run(command(QUOLM, [self.tree]), cwd=self.cwd, capture_output=True,
                              stdin=subprocess.DEVNULL, env=run_env(TERM="xterm"))
        self.assertEqual(done.returncode, 0, done)
        out = decode(done.stdout)
        texts = [text for text in out.split(ERASE) if text.endswith(" ") and "\n" not in text]
        self.assertEqual(sorted(text[:-1] for text in texts),
                         sorted(self.path(shown) for _, shown in HOSTILE))
        self.assertIsNone(CONTROL.search(out.replace(ERASE, "").replace(LOADING, "")))

    def test_actions_take_the_real_names(self):
        quarantine = os.path.join(self.root, "q")
        # The quarantine name keeps what follows the last "/" or "\\" of the path.
        stored = sorted("Demo.Exact.A." + name.rsplit("\\", 1)[-1] for name, _ in HOSTILE)
        for option, counted in [("-move", {"moved": len(HOSTILE)}),
                                ("-del", {"deleted": len(HOSTILE)})]:
            with self.subTest(action=option):
                self.plant()
                args = [option] + ([quarantine] if option == "-move" else []) + ["-err"]
                parsed = self.scan(*args, self.tree)
                self.assertEqual(parsed.stats, stats_block(len(HOSTILE), 700 * len(HOSTILE),
                                                           len(HOSTILE), **counted))
                self.assertEqual(len(parsed.body), len(HOSTILE))
                self.assertEqual(os.listdir(self.tree), [])
        self.assertEqual(sorted(os.listdir(quarantine)), stored)


if __name__ == "__main__":
    unittest.main()
