"""Names that Windows's path rules would change (a trailing dot or blank dropped, a reserved
device name taken for the device), names outside the ANSI code page, and paths longer than 259
characters: every such file is found, printed and acted on under its own name (its quarantine
name on Windows loses a final dot or blank). The Windows program prints paths in its ANSI code
page (1252 under Wine), one "?" for each character it lacks, even one of two UTF-16 units."""

import os
import unittest

from harness import WINDOWS, ScanTestCase, decode, record, sample, stats_block, write_files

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

if __name__ == "__main__":
    unittest.main()
