"""Command line: banner, usage text, and every way the start-up checks end the program."""

import os
import unittest

from harness import BANNER, USAGE, WINDOWS, ScanTestCase, record, sample

MUTUAL = ["[!] Error: -del, -copy and -move are mutually exclusive."]


def unknown(argument):
    return ["Unknown option: " + argument] + USAGE


class CommandLineTest(ScanTestCase):
    records = [record("Demo.Exact.A", sample(700, 1))]

    def setUp(self):
        super().setUp()
        for directory in ("dir", "-dash"):
            os.mkdir(os.path.join(self.cwd, directory))
        with open(os.path.join(self.cwd, "file.txt"), "w") as out:
            out.write("not a directory\n")
        self.entries = sorted(os.listdir(self.cwd))

    def test_ends_before_the_scan(self):
        cases = [
            ([], USAGE, 1),
            (["-?"], USAGE, 0),
            # As every console program of Windows takes it; on Linux a path like any other.
            (["/?"], USAGE if WINDOWS else ['[!] Error: Directory "/?" does not exist.'],
             0 if WINDOWS else 1),
            (["dir", "-?"], USAGE, 0),
            (["-?", "-LOG"], USAGE, 0),
            (["--help"], USAGE, 0),
            (["dir", "--help", "-LOG"], USAGE, 0),
            (["--version"], [], 0),
            (["dir", "--version", "-LOG"], [], 0),
            (["-LOG", "--version"], unknown("-LOG"), 1),
            (["-help"], unknown("-help"), 1),
            (["-version"], unknown("-version"), 1),
            (["-LOG", "-?"], unknown("-LOG"), 1),
            (["-LOG", "dir"], unknown("-LOG"), 1),
            (["--", "dir"], unknown("--"), 1),
            (["", "dir"], unknown(""), 1),
            (["dir", "dir"], unknown("dir"), 1),
            (["-dash"], unknown("-dash"), 1),
            (["-threads", "-copy"], USAGE, 1),
            (["dir", "-threads"], ["Error: -threads requires a number."], 1),
            (["-threads"], ["Error: -threads requires a number."], 1),
            (["dir", "-copy"], ["Error: -copy requires a path."], 1),
            (["dir", "-move"], ["Error: -move requires a path."], 1),
            (["-copy", "q", "dir", "-unknown"], unknown("-unknown"), 1),
            (["-del", "-copy", "q", "dir"], MUTUAL, 1),
            (["-copy", "q", "-move", "q2", "dir"], MUTUAL, 1),
            (["-del", "-move", "q", "missing"], MUTUAL, 1),
            (["missing"], ['[!] Error: Directory "missing" does not exist.'], 1),
            (["file.txt"], ['[!] Error: Directory "file.txt" does not exist.'], 1),
            (["missing", "-copy", "q"], ['[!] Error: Directory "missing" does not exist.'], 1),
            (["-copy", "", "dir"], ["[!] Error: quarantine path is empty."], 1),
            (["-copy", "file.txt", "dir"],
             ['[!] Error: cannot create quarantine directory "file.txt".'], 1),
            (["-move", "file.txt/q", "dir"],
             ['[!] Error: cannot create quarantine directory "file.txt/q".'], 1),
            (["-copy", "dir", "dir"],
             ['[!] Error: refusing quarantine directory "dir": it is the directory to scan.'], 1),
            (["-move", "dir/..", "dir"],
             ['[!] Error: refusing quarantine directory "dir/..": it holds the directory to '
              'scan.'], 1),
        ]
        copyright_lines = set()
        for args, expected, code in cases:
            with self.subTest(args=args):
                result = self.run_quolm(*args)
                self.assertEqual(result.code, code, result)
                lines = result.out.split("\n")
                self.assertEqual(lines[0], BANNER)
                copyright_lines.add(lines[1])
                self.assertEqual(lines[2:], expected + [""], result)
                self.assertEqual(sorted(os.listdir(self.cwd)), self.entries,
                                 "nothing is created by a run that ends in its checks")
        self.assertEqual(len(copyright_lines), 1)
        self.assertNotEqual(copyright_lines.pop().strip(), "")


if __name__ == "__main__":
    unittest.main()
