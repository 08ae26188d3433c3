"""The progress line and the erase sequence, as TERM and COLUMNS ask."""

import os
import subprocess
import unittest

from harness import (ERASE, LOADING, QUOLM, STATS_HEADER, ScanOutput, ScanTestCase, decode,
                     record, run_env, sample, stats_block, write_files)

SAMPLE = sample(700, 1)


def shown(path, columns):
    """What the progress line shows of path on a terminal of the given width: cut by bytes,
    so the tail may begin inside a character."""
    width = columns - 1
    raw = path.encode()
    return path if len(raw) < width else "..." + decode(raw[-(width - 4):])


class ProgressTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def setUp(self):
        super().setUp()
        base = len(self.tree) + 1
        deep = "p" * 200
        files = {
            "exact.bin": SAMPLE,
            "d/c.txt": b"clean\n",
            "n" * (78 - base): b"78-byte path",
            "m" * (79 - base): b"79-byte path",
            deep + "/" + "s" * (298 - base - len(deep) - 1): b"298-byte path",
            deep + "/" + "t" * (299 - base - len(deep) - 1): b"299-byte path",
            "\u00e9" * 11 + ".txt": b"two-byte characters",
        }
        write_files(self.tree, files)
        self.scanned = (len(files), sum(map(len, files.values())))
        os.mkdir(self.path("empty"))
        self.walked = [self.path(name) for name in files] + \
            [self.path(name) + "/" for name in ("d", "empty", deep)]

    def run_to_file(self, env, *options):
        with open(os.path.join(self.root, "out"), "w+b") as out:
            done = subprocess.run([QUOLM, "-threads", "2", *options, self.tree], cwd=self.cwd,
                                  env=env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=subprocess.PIPE, timeout=60)
            self.assertEqual(done.stderr, b"")
            code = done.returncode
            out.seek(0)
            return code, decode(out.read())

    def test_progress_line_for_every_walked_entry(self):
        for columns, width in [(None, 80), ("abc", 80), ("0", 80), ("-5", 80), ("19", 80),
                               ("20", 20), ("+30", 30), ("300", 300)]:
            with self.subTest(COLUMNS=columns):
                code, out = self.run_to_file(run_env(TERM="xterm", COLUMNS=columns))
                self.assertEqual(code, 0, out)
                prefix, *segments = out.split(ERASE)
                self.assertTrue(prefix.endswith("\n" + LOADING), prefix)
                progress = [s for s in segments if s.endswith(" ") and "\n" not in s]
                lines = [s for s in segments if s.endswith("\n")]
                self.assertEqual(len(progress) + len(lines) + 1, len(segments),
                                 "each segment is a progress text, a line, or the final clear")
                self.assertEqual(sorted(text[:-1] for text in progress),
                                 sorted(shown(path, width) for path in self.walked))
                self.assertTrue(all(len(text[:-1].encode(errors="surrogateescape")) < width - 1
                                    for text in progress))
                # The last progress line is cleared once, before the statistics.
                clear = segments.index("")
                self.assertEqual(segments[clear + 1:clear + 3], ["\n", STATS_HEADER + "\n"])
                self.assertTrue(all(line.count("\n") == 1 for line in lines[:-1]))
                parsed = ScanOutput(prefix + "".join(lines))
                self.assertScan(parsed, [self.path("exact.bin") + " : Demo.Exact.A.700"],
                                stats_block(*self.scanned, 1))
                texts = [text[:-1] for text in progress]
                self.assertLess(texts.index(shown(self.path("d") + "/", width)),
                                texts.index(shown(self.path("d/c.txt"), width)),
                                "a directory is shown before what it holds")

    def test_one_worker_scans_in_walk_order(self):
        code, out = self.run_to_file(run_env(TERM="xterm", COLUMNS="1000"), "-threads", "1",
                                     "-report")
        self.assertEqual(code, 0, out)
        segments = out.split(ERASE)
        walked = [s[:-1] for s in segments if s.endswith(" ") and not s.endswith("/ ")]
        scanned = [s.rsplit(" : ", 1)[0] for s in segments if s.endswith(" : OK\n") or
                   s.endswith(".700\n")]
        self.assertEqual(scanned, walked)

    def test_terminal_type(self):
        for term, escapes in [(None, False), ("", False), ("dumb", False), ("DUMB", True),
                              ("dumbterm", True), ("xterm", True)]:
            with self.subTest(TERM=term):
                code, out = self.run_to_file(run_env(TERM=term))
                self.assertEqual(code, 0, out)
                self.assertEqual("\x1b" in out, escapes, out)
                if not escapes:
                    parsed = ScanOutput(out)
                    self.assertEqual(parsed.body, [self.path("exact.bin") + " : Demo.Exact.A.700"])


if __name__ == "__main__":
    unittest.main()
