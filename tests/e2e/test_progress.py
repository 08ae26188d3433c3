"""The progress line and the erase sequence, as TERM and COLUMNS ask (on Windows the progress
line is always in use, begins with CR and is cleared by the next line's erase sequence)."""

import os
import subprocess
import unittest

from harness import (ERASE, LOADING, QUOLM, SEPARATOR, STATS_HEADER, WINDOWS, ScanOutput,
                     ScanTestCase, command, decode, from_windows_lines, linux_paths, native,
                     record, run_env, sample, stats_block, until_started, write_files)

SAMPLE = sample(700, 1)
# The Windows program shows paths in its ANSI code page, 1252 under Wine.
NAME_ENCODING = "cp1252" if WINDOWS else "utf-8"


def shown(path, columns):
    """What the progress line shows of path (as the program names it) on a terminal of the
    given width: cut by bytes, and where the cut falls inside a UTF-8 character, after it."""
    width = columns - 1
    raw = native(path).encode(NAME_ENCODING)
    if len(raw) < width:
        return decode(raw)
    tail = raw[-(width - 4):]
    if NAME_ENCODING == "utf-8":
        tail = tail.lstrip(bytes(range(0x80, 0xC0)))
    return "..." + decode(tail)


def split_output(out):
    """The output before the first erase sequence, the progress texts (without their blank)
    and the reported lines, in order, and the segments between erase sequences. Each segment is
    a progress text or a line (on Windows a line followed by progress texts, each after a CR),
    or the clear before the statistics."""
    if WINDOWS:
        prefix, *segments = from_windows_lines(out).split(ERASE)
        heads = [segment.split("\r")[0] for segment in segments]
        texts = [text for segment in segments for text in segment.split("\r")[1:]]
    else:
        prefix, *segments = out.split(ERASE)
        heads = [s for s in segments if not (s.endswith(" ") and "\n" not in s)]
        texts = [s for s in segments if s.endswith(" ") and "\n" not in s]
    lines = [head for head in heads if head.endswith("\n")]
    assert len(heads) == len(lines) + 1, f"one clear and otherwise lines: {heads!r}"
    assert all(text.endswith(" ") and "\n" not in text for text in texts), texts
    return prefix, [text[:-1] for text in texts], lines, segments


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
        def launch():
            with open(os.path.join(self.root, "out"), "w+b") as out:
                done = subprocess.run(command(QUOLM, ["-threads", "2", *options, self.tree]),
                                      cwd=self.cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                      stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(done.stderr, b"")
                out.seek(0)
                written = out.read()
            return done.returncode, not written, (done.returncode, decode(written))
        return until_started(QUOLM, launch)

    def test_progress_line_for_every_walked_entry(self):
        for columns, width in [(None, 80), ("abc", 80), ("0", 80), ("-5", 80), ("19", 80),
                               ("20", 20), ("+30", 30), ("300", 300)]:
            with self.subTest(COLUMNS=columns):
                code, out = self.run_to_file(run_env(TERM="xterm", COLUMNS=columns))
                self.assertEqual(code, 0, out)
                prefix, texts, lines, segments = split_output(out)
                self.assertTrue(prefix.endswith("\n" + LOADING), prefix)
                self.assertEqual(sorted(texts), sorted(shown(path, width) for path in self.walked))
                self.assertTrue(all(len(text.encode(errors="surrogateescape")) < width - 1
                                    for text in texts))
                # The last progress line is cleared once, before the statistics.
                clear = segments.index("")
                self.assertEqual(segments[clear + 1:clear + 3], ["\n", STATS_HEADER + "\n"])
                self.assertTrue(all(line.count("\n") == 1 for line in lines[:-1]))
                parsed = ScanOutput(linux_paths(prefix + "".join(lines)))
                self.assertScan(parsed, [self.path("exact.bin") + " : Demo.Exact.A.700"],
                                stats_block(*self.scanned, 1))
                self.assertLess(texts.index(shown(self.path("d") + "/", width)),
                                texts.index(shown(self.path("d/c.txt"), width)),
                                "a directory is shown before what it holds")

    def test_one_worker_scans_in_walk_order(self):
        code, out = self.run_to_file(run_env(TERM="xterm", COLUMNS="1000"), "-threads", "1",
                                     "-report")
        self.assertEqual(code, 0, out)
        _, texts, lines, _ = split_output(out)
        walked = [text for text in texts if not text.endswith(SEPARATOR)]
        scanned = [line.rsplit(" : ", 1)[0] for line in lines
                   if line.endswith((" : OK\n", ".700\n", " : READ-ERROR\n"))]
        self.assertEqual(scanned, walked)

    def test_terminal_type(self):
        for term, escapes in [(None, False), ("", False), ("dumb", False), ("DUMB", True),
                              ("dumbterm", True), ("xterm", True)]:
            with self.subTest(TERM=term):
                code, out = self.run_to_file(run_env(TERM=term))
                self.assertEqual(code, 0, out)
                # The Windows console always takes the progress line; TERM is not looked at.
                self.assertEqual("\x1b" in out, escapes or WINDOWS, out)
                if not escapes and not WINDOWS:
                    parsed = ScanOutput(out)
                    self.assertEqual(parsed.body, [self.path("exact.bin") + " : Demo.Exact.A.700"])


if __name__ == "__main__":
    unittest.main()
