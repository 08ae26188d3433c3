"""Start-up: the lines before the scan, worker counts, absolute paths, locating and loading
the database."""

import os
import shutil
import unittest

from harness import (BANNER, DB_NAME, DB_DATE, DEFAULT_THREADS, LOADING, LOG_NAME, MAGIC, QUOLM,
                     WINDOWS, ScanOutput, ScanTestCase, count, pack_db, record, run_env,
                     run_measured, run_tool, sample, search_path, stats_block, write_db_streaming,
                     write_files)


def cpuinfo_processors():
    with open("/proc/cpuinfo", "rb") as cpuinfo:
        found = sum(1 for line in cpuinfo if line.startswith(b"processor"))
    return min(found, 64) if found else 4


class StartupTest(ScanTestCase):
    records = [record("Demo.Exact.A", sample(700, 1))]

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.cwd, "tree", "sub"))
        os.mkdir(os.path.join(self.cwd, "-dash"))
        os.symlink("tree", os.path.join(self.cwd, "link"))

    def expect_startup(self, args, directory, threads, action=None, env=None):
        parsed = self.scan(*args, env=env)
        path, entries, created = self.database
        expected = [f"Database : {path}", f"Entries  : {entries}, Created: {created}",
                    f"Scanning : [{directory}] with {threads} threads"]
        self.assertEqual(parsed.startup, expected + ([action] if action else []))
        self.assertEqual(parsed.body, [])
        self.assertEqual(parsed.stats, stats_block())
        self.assertEqual(parsed.tail, [])

    def test_start_lines(self):
        cwd = self.cwd
        tree = os.path.join(cwd, "tree")
        cases = [
            (["tree"], {}, tree, DEFAULT_THREADS, None),
            (["-threads", "0", "tree"], {}, tree, 1, None),
            (["-threads", "-3", "tree"], {}, tree, 1, None),
            (["-threads", "abc", "tree"], {}, tree, 1, None),
            (["-threads", "200", "tree"], {}, tree, 64, None),
            (["-threads", "7", "tree"], {}, tree, 7, None),
            (["-threads", "9", "-threads", "+5", "tree"], {}, tree, 5, None),
            (["-del", "tree"], {}, tree, DEFAULT_THREADS, "Action   : delete exact matches"),
            (["-del", "-del", "-heur", "tree"], {}, tree, DEFAULT_THREADS,
             "Action   : delete exact matches + variants"),
            (["-maxheur", "-del", "tree"], {}, tree, DEFAULT_THREADS,
             "Action   : delete exact matches + variants"),
            (["-copy", "q", "tree"], {}, tree, DEFAULT_THREADS,
             f"Action   : copy matches to {cwd}/q"),
            (["-heur", "-copy", "q/deep/er", "tree"], {}, tree, DEFAULT_THREADS,
             f"Action   : copy matches + variants to {cwd}/q/deep/er"),
            (["-copy", "a", "-copy", "b", "tree"], {}, tree, DEFAULT_THREADS,
             f"Action   : copy matches to {cwd}/b"),
            (["-copy", "-del", "tree"], {}, tree, DEFAULT_THREADS,
             f"Action   : copy matches to {cwd}/-del"),
            (["-maxheur", "-move", "../m/./n", "tree"], {}, tree, DEFAULT_THREADS,
             f"Action   : move matches + variants to {self.root}/m/n"),
            (["tree/../tree/./sub"], {}, os.path.join(tree, "sub"), DEFAULT_THREADS, None),
            (["./-dash"], {}, os.path.join(cwd, "-dash"), DEFAULT_THREADS, None),
            (["link"], {}, os.path.join(cwd, "link"), DEFAULT_THREADS, None),
            ([tree], {}, tree, DEFAULT_THREADS, None),
        ]
        # Wine sets NUMBER_OF_PROCESSORS for every program itself (the unit tests cover it there).
        if not WINDOWS:
            cases += [
                (["tree"], {"NUMBER_OF_PROCESSORS": "3"}, tree, 3, None),
                (["tree"], {"NUMBER_OF_PROCESSORS": "500"}, tree, 64, None),
                (["tree"], {"NUMBER_OF_PROCESSORS": "0"}, tree, cpuinfo_processors(), None),
                (["tree"], {"NUMBER_OF_PROCESSORS": "abc"}, tree, cpuinfo_processors(), None),
            ]
        for args, env, directory, threads, action in cases:
            with self.subTest(args=args, env=env):
                self.expect_startup(args, directory, threads, action, run_env(**env))
        for made in ("q/deep/er", "b", "-del", "../m/n"):
            self.assertTrue(os.path.isdir(os.path.join(cwd, made)), made)
        self.assertFalse(os.path.exists(os.path.join(cwd, "a")))

    def test_creation_date_and_entry_count(self):
        records = [f"Sig{i}|{1000 + i}|00000000|0|0|{i:040x}" for i in range(1234)]
        cases = [("", "(unknown)"), (" \t2026-02-03  ", "2026-02-03")]
        for date_line, shown in cases:
            with self.subTest(date_line=date_line):
                pack_db(os.path.join(self.cwd, DB_NAME),
                        "\n".join([MAGIC, date_line] + records) + "\n")
                parsed = self.scan("tree")
                self.assertEqual(parsed.startup[1], f"Entries  : 1.234, Created: {shown}")

    def test_database_that_cannot_be_loaded(self):
        with open(os.path.join(self.cwd, DB_NAME), "wb") as out:
            out.write(b"not a database")
        for args in (["tree"], ["-log", "tree"]):
            with self.subTest(args=args):
                result = self.run_quolm(*args)
                self.assertEqual(result.code, 1, result)
                lines = result.out.split("\n")
                self.assertEqual(lines[0], BANNER)
                self.assertEqual(lines[2:], [LOADING + "[!] Error: cannot load virscan.mwdb", ""])
        logs = [name for name in os.listdir(self.cwd) if LOG_NAME.fullmatch(name)]
        self.assertEqual(len(logs), 1, "-log opens its log before loading")
        self.assertEqual(os.path.getsize(os.path.join(self.cwd, logs[0])), 0)

    def program_copy(self):
        """The scanner alone in a directory of its own, without a database beside it."""
        bin_dir = os.path.join(self.root, "bin")
        os.mkdir(bin_dir)
        return shutil.copy(QUOLM, bin_dir)

    def test_no_database_anywhere(self):
        program = self.program_copy()
        os.remove(os.path.join(self.cwd, DB_NAME))
        result = self.run_quolm("tree", program=program, env=run_env(PATH=""))
        self.assertEqual(result.code, 1, result)
        self.assertEqual(result.out.split("\n")[2:],
                         [LOADING + "[!] Error: cannot load virscan.mwdb", ""])

    def test_database_along_path(self):
        program = self.program_copy()
        db_dir = os.path.join(self.root, "db")
        os.mkdir(db_dir)
        shutil.move(os.path.join(self.cwd, DB_NAME), db_dir)
        envs = [{"PATH": search_path("/nonexistent", "", db_dir + "/")},
                {"PATH": search_path("/nonexistent", f'"{db_dir}"')}]
        # Names of environment variables are the same in any case on Windows.
        if not WINDOWS:
            envs.append({"PATH": "", "Path": db_dir})
        for env in envs:
            with self.subTest(env=env):
                result = self.run_quolm("tree", program=program, env=run_env(**env))
                self.assertEqual(result.code, 0, result)
                self.assertIn(f"\nDatabase : {db_dir}/{DB_NAME}\n", result.out.replace("\r", "\n"))

    def test_database_beside_the_program(self):
        db_dir = os.path.join(self.root, "db")
        os.mkdir(db_dir)
        shutil.move(os.path.join(self.cwd, DB_NAME), db_dir)
        parsed = self.scan("tree", env=run_env(PATH=db_dir))
        program_dir = os.path.dirname(os.path.realpath(QUOLM))
        self.assertEqual(parsed.startup[0], f"Database : {program_dir}/{DB_NAME}")


class HugeLineTest(ScanTestCase):
    """A database that inflates to a line of a gibibyte: the line is dropped without being held,
    the records around it load, and the run stays small."""

    BEFORE = sample(700, 21)
    AFTER = sample(800, 22)

    def test_records_around_a_gibibyte_line_load_in_little_memory(self):
        chunk = b"x" * (1 << 20)

        def text():
            yield f"{MAGIC}\n{DB_DATE}\n{record('Demo.Before', self.BEFORE)}\n".encode()
            yield b"Demo.Huge|1|2|3|4|5|"
            for _ in range(1024):
                yield chunk
            yield f"\n{record('Demo.After', self.AFTER)}\n".encode()

        write_db_streaming(os.path.join(self.cwd, DB_NAME), text())
        write_files(self.tree, {"before.bin": self.BEFORE, "after.bin": self.AFTER})
        result, peak = run_measured([self.tree], self.cwd)
        self.assertEqual((result.code, result.err), (0, ""), result)
        parsed = ScanOutput(result.out)
        self.assertEqual(parsed.startup[1], f"Entries  : 2, Created: {DB_DATE}")
        self.assertScan(parsed, [self.path("before.bin") + " : Demo.Before.700",
                                 self.path("after.bin") + " : Demo.After.800"],
                        stats_block(2, 1500, 2))
        self.assertLess(peak, 100 << 20)



@unittest.skipIf(WINDOWS, "the compiled index is kept only where a file's key can be trusted")
class CompiledIndexTest(ScanTestCase):
    def test_kept_beside_a_large_database_and_taken_while_it_fits(self):
        records = 1000000
        run_tool("generate", str(records), os.path.join(self.cwd, DB_NAME), "--seed", "3")
        index = os.path.join(self.cwd, DB_NAME + ".index")
        write_files(self.tree, {"a.bin": sample(700, 1), "b.txt": b"clean\n"})

        first = self.scan("-report", self.tree)
        self.assertEqual(first.startup[1], f"Entries  : {count(records)}, Created: 2026-01-15")
        written = os.stat(index)
        self.assertEqual(written.st_mode & 0o7777 & ~0o644, 0)
        self.assertEqual(written.st_uid, os.geteuid())

        taken = self.scan("-report", self.tree)
        self.assertEqual((taken.startup, taken.body, taken.stats),
                         (first.startup, first.body, first.stats))
        self.assertEqual((os.stat(index).st_ino, os.stat(index).st_mtime_ns),
                         (written.st_ino, written.st_mtime_ns), "taken, not written again")

        if os.geteuid() == 0:
            # One a root run must not rely on is passed over and replaced.
            os.chmod(index, 0o664)
            replaced = self.scan("-report", self.tree)
            self.assertEqual((replaced.startup, replaced.body, replaced.stats),
                             (first.startup, first.body, first.stats))
            self.assertNotEqual(os.stat(index).st_ino, written.st_ino)
            self.assertEqual(os.stat(index).st_mode & 0o022, 0)


if __name__ == "__main__":
    unittest.main()
