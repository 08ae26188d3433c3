"""Many workers over a few thousand files, with quarantine copies, a log and deletes, and a
database large enough to be parsed on several threads. scripts/test-tsan runs this module
against the ThreadSanitizer build too."""

import os
import subprocess
import unittest

from harness import (DB_NAME, LOADING, QUOLM, WINDOWS, ScanOutput, ScanTestCase, command, count,
                     record, run_env, run_tool, sample, start_again, stats_block, variant_of,
                     write_files)

if not WINDOWS:
    import resource

SAMPLE = sample(700, 1)
VARIANT = variant_of(SAMPLE, 2)
DIRECTORIES = 100
CLEAN_PER_DIRECTORY = 29


class ManyWorkersTest(ScanTestCase):
    records = [record("Demo.Sig", SAMPLE)]

    def setUp(self):
        super().setUp()
        files = {}
        for d in range(DIRECTORIES):
            files[f"d{d}/m.bin"] = SAMPLE
            files[f"d{d}/v.bin"] = VARIANT
            for f in range(CLEAN_PER_DIRECTORY):
                files[f"d{d}/c{f}.txt"] = f"clean {d} {f}\n".encode()
        write_files(self.tree, files)
        self.size = sum(map(len, files.values()))
        self.files = len(files)
        self.matches = [self.path(f"d{d}/m.bin") + " : Demo.Sig.700"
                        for d in range(DIRECTORIES)]
        self.matches += [self.path(f"d{d}/v.bin") + " : Variant of Demo.Sig.700"
                         for d in range(DIRECTORIES)]

    def test_copy_with_log(self):
        quarantine = os.path.join(self.root, "q")
        result = self.run_quolm("-threads", "64", "-heur", "-log", "-copy", quarantine, self.tree)
        self.assertEqual(result.code, 0, result)
        parsed = ScanOutput(result.out)
        self.assertScan(parsed, self.matches,
                        stats_block(self.files, self.size, DIRECTORIES, DIRECTORIES,
                                    copied=2 * DIRECTORIES))
        names = ["Demo.Sig.m.bin", "Demo.Sig.Variant.v.bin"]
        names += [f"Demo.Sig.m_{n}.bin" for n in range(1, DIRECTORIES)]
        names += [f"Demo.Sig.Variant.v_{n}.bin" for n in range(1, DIRECTORIES)]
        self.assertEqual(sorted(os.listdir(quarantine)), sorted(names))
        for name in names:
            with open(os.path.join(quarantine, name), "rb") as stored:
                self.assertEqual(stored.read(), VARIANT if ".Variant." in name else SAMPLE)
        out = result.out
        console = out[out.index(LOADING) + len(LOADING):out.rindex("\nLog written to: ")]
        log_name = parsed.tail[1].removeprefix("Log written to: ")
        self.assertEqual(self.read_log(log_name), console)

    def test_delete(self):
        parsed = self.scan("-threads", "64", "-heur", "-del", self.tree)
        self.assertScan(parsed, self.matches,
                        stats_block(self.files, self.size, DIRECTORIES, DIRECTORIES,
                                    deleted=2 * DIRECTORIES))
        left = [name for _, _, names in os.walk(self.tree) for name in names]
        self.assertEqual(len(left), DIRECTORIES * CLEAN_PER_DIRECTORY)
        self.assertFalse([name for name in left if name.endswith(".bin")])

    @unittest.skipIf(WINDOWS, "Windows has no small limit of open handles")
    def test_a_descriptor_limit_loses_no_file(self):
        # The rings, the walk's open listings and the workers' own files are shared out of what
        # the limit leaves; none of them may turn a full descriptor table into a lost file.
        def limited_to(count):
            return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
        everything = sorted(self.scan("-report", "-heur", self.tree).body)
        self.assertEqual(len(everything), self.files)
        for limit, threads in [(64, "2"), (256, "8"), (64, "64"), (24, "2")]:
            with self.subTest(limit=limit, threads=threads):
                parsed = self.scan("-report", "-heur", "-err", "-threads", threads, self.tree,
                                   preexec_fn=limited_to(limit))
                self.assertEqual(sorted(parsed.body), everything)
                self.assertEqual(parsed.stats,
                                 stats_block(self.files, self.size, DIRECTORIES, DIRECTORIES))

    def test_output_failure_during_the_walk(self):
        # Unread, the pipe fills with progress lines and holds the walker in a write; closing
        # it then makes that write fail while every worker runs. SIGPIPE stays ignored, as in
        # this process, so the failure is an error the program must handle.
        def launch():
            return subprocess.Popen(command(QUOLM, ["-threads", "64", "-heur", self.tree]),
                                    cwd=self.cwd, env=run_env(TERM="xterm"),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, restore_signals=False)
        process, starts, seen = launch(), 1, b""
        while b"Scanning : [" not in seen:
            chunk = os.read(process.stdout.fileno(), 4096)
            if not seen and not chunk and not process.stderr.read() and \
                    start_again(QUOLM, process.wait(), True, starts):
                process.stdout.close()
                process.stderr.close()
                process, starts = launch(), starts + 1
                continue
            self.assertTrue(chunk, seen)
            seen += chunk
        process.stdout.close()
        err = process.stderr.read()
        process.stderr.close()
        self.assertGreater(process.wait(timeout=60), 0, "ends with an error, not a signal")
        self.assertEqual(err, b"")


class LargeDatabaseTest(ScanTestCase):
    def test_every_record_of_a_database_parsed_in_many_jobs(self):
        # Some 20 MB of record text: several parse jobs in flight at once, their batches and
        # buffers handed between threads.
        records = 200000
        database = os.path.join(self.cwd, DB_NAME)
        run_tool("generate", str(records), database, "--seed", "7")
        parsed = self.scan(self.tree)
        self.assertTrue(parsed.startup[1].startswith(f"Entries  : {count(records)}, "), parsed.startup)
        self.assertEqual(parsed.stats, stats_block())


if __name__ == "__main__":
    unittest.main()
