#!/usr/bin/env python3
"""quolm-mwdb against an independent reading and writing of the database format.

Run: test_tool.py --tool PATH --database PATH --version "VERSION DATE"
                   [--key-hex HEX --separator-hex HEX]
"""
import argparse
import hashlib
import os
import pwd
import random
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

MAGIC = b"DB-Format: (c) by Pelmarix, v1.0.1"
OPTIONS = argparse.Namespace()


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def expected_record(name, data):
    prefix = struct.unpack("<I", data[:4])[0] if len(data) >= 4 else 0
    head = fnv1a64(data[:256])
    tail = head if len(data) <= 256 else fnv1a64(data[-256:])
    return "%s|%d|%08X|%016X|%016X|%s" % (name, len(data), prefix, head, tail,
                                          hashlib.sha1(data).hexdigest())


def scramble(data):
    key = OPTIONS.key + OPTIONS.separator
    stream = bytearray()
    block = 0
    while len(stream) < len(data):
        stream += hashlib.sha1(("%s%d" % (key, block)).encode()).digest()
        block += 1
    return bytes(a ^ b for a, b in zip(data, stream))


def standard_test_file():
    # Assembled here from reversed pieces, so that this file does not hold it either.
    pieces = ["$}7)CC7)^P(45XZP\\4[PA@%P!O5X", "-DRADNATS-RACIE", "*H+H$!ELIF-TSET-SURIVITNA"]
    return "".join(piece[::-1] for piece in pieces).encode()


class ToolTest(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory()
        self.dir = self._dir.name

    def tearDown(self):
        self._dir.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, content):
        with open(self.path(name), "wb") as f:
            f.write(content)
        return self.path(name)

    def tool(self, *args, stdin=b""):
        return subprocess.run([OPTIONS.tool, *args], input=stdin, capture_output=True, timeout=60)

    def check(self, db_path):
        """Runs check; returns (exit code, {field: value}, {line number: report})."""
        result = self.tool("check", db_path)
        fields, problems = {}, {}
        for line in result.stdout.decode().splitlines():
            key, _, value = line.partition(": ")
            if key.startswith("line "):
                problems[int(key[5:])] = value
            else:
                fields[key] = value
        return result.returncode, fields, problems

    def test_record_agrees_with_independent_computation(self):
        rng = random.Random(7)
        contents = [rng.randbytes(size) for size in (1, 3, 4, 256, 257, 600)]
        paths = [self.write("f%d" % len(content), content) for content in contents]
        result = self.tool("record", "Demo.Name", *paths)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = "".join(expected_record("Demo.Name", content) + "\n" for content in contents)
        self.assertEqual(result.stdout.decode(), expected)

    def test_record_quotes_a_name_that_holds_the_separator(self):
        path = self.write("sample", b"ABCDEFG")
        result = self.tool("record", 'A|"B"', path)
        self.assertEqual(result.stdout.decode(), expected_record('"A|""B"""', b"ABCDEFG") + "\n")

    def test_record_names_unreadable_files_and_prints_the_others(self):
        good = self.write("good", b"content")
        empty = self.write("empty", b"")
        missing = self.path("missing")
        result = self.tool("record", "N", empty, good, missing)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout.decode(), expected_record("N", b"content") + "\n")
        errors = result.stderr.decode()
        self.assertIn(empty, errors)
        self.assertIn(missing, errors)
        self.assertNotIn(good, errors)

    def test_unpack_reads_an_independently_written_database(self):
        text = MAGIC + b"\r\n2026-01-15\nA|1|00|0|0|" + b"\x00\xff" * 5000 + b"\n"
        db = self.write("db", scramble(zlib.compress(text)) + b"bytes after the stream")
        result = self.tool("unpack", db)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, text)

    def test_pack_writes_what_an_independent_reader_reads(self):
        content = bytes(range(256)) * 40 + b"no line end"
        source = self.write("text", content)
        db = self.path("packed.mwdb")
        self.assertEqual(self.tool("pack", source, db).returncode, 0)
        with open(db, "rb") as f:
            self.assertEqual(zlib.decompress(scramble(f.read())), content)
        self.assertEqual(self.tool("unpack", db).stdout, content)
        self.assertEqual(sorted(os.listdir(self.dir)), ["packed.mwdb", "text"])

    def test_unpack_rejects_what_is_not_a_database(self):
        cases = {
            "plain text": self.write("plain", MAGIC + b"\n2026-01-15\n"),
            "unscrambled zlib": self.write("zlib", zlib.compress(MAGIC + b"\n2026-01-15\n")),
            "cut short": self.write("cut", scramble(zlib.compress(MAGIC * 50))[:-8]),
            "empty": self.write("empty", b""),
            "missing": self.path("missing"),
        }
        for case, path in cases.items():
            with self.subTest(case):
                result = self.tool("unpack", path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"")
                self.assertIn(path, result.stderr.decode())

    def test_created_database_loads_back(self):
        rng = random.Random(3)
        samples = [self.write("s%d" % i, rng.randbytes(50 + 100 * i)) for i in range(3)]
        records = self.write("records", self.tool("record", "Demo.A", *samples).stdout)
        extra = self.write("extra", b"[Clean]Demo.B|9|0|0|0|" + b"0" * 40)  # no final line end
        db = self.path("out.mwdb")
        result = self.tool("create", db, records, "--date", "2026-10-23", extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        code, fields, problems = self.check(db)
        self.assertEqual((code, fields["entries"], fields["created"], problems),
                         (0, "4", "2026-10-23", {}))
        lines = self.tool("unpack", db).stdout.decode().split("\n")
        self.assertEqual(lines[:2], [MAGIC.decode(), "2026-10-23"])
        self.assertEqual(lines[-2:], ["[Clean]Demo.B|9|0|0|0|" + "0" * 40, ""])

    def test_create_reads_standard_input_and_defaults_to_today(self):
        db = self.path("stdin.mwdb")
        lines = b"A|1|41|0|0|" + b"a" * 40 + b"\r\nB|2|42|0|0|" + b"b" * 40 + b"\n"
        today = time.strftime("%Y-%m-%d")
        result = self.tool("create", db, "-", stdin=lines)
        self.assertEqual(result.returncode, 0, result.stderr)
        _, fields, _ = self.check(db)
        self.assertEqual((fields["entries"], fields["created"]), ("2", today))

    def test_check_reports_dropped_and_zero_read_lines(self):
        good = b"Good|10|0A|0|0|" + b"c" * 40
        text = b"\n".join([
            MAGIC, b"2026-01-15",
            good,
            b"Five|10|0A|0|0",
            b"   ",
            b"Size|10x|0A|0|0|" + b"c" * 40,
            good + b"|" + b"n" * (64 * 1024 - len(good)),
            good + b"|" + b"n" * (64 * 1024 - len(good) - 1),
        ])
        source = self.write("text", text)
        db = self.path("db")
        self.assertEqual(self.tool("pack", source, db).returncode, 0)
        code, fields, problems = self.check(db)
        self.assertEqual((code, fields["entries"], fields["problem lines"]), (1, "3", "3"))
        self.assertEqual(sorted(problems), [4, 6, 7])
        self.assertIn("dropped", problems[4])
        self.assertIn("size", problems[6].lower())
        self.assertEqual(problems[7], "dropped: longer than 65536 bytes")

    def test_check_fails_on_a_digest_that_never_matches(self):
        good = b"Good|10|0A|0|0|" + b"c" * 40
        cases = {b"nothex": 1, b"C" * 40: 1, b"c" * 39: 1, b"c" * 40: 0}
        for digest, code in cases.items():
            with self.subTest(digest=digest):
                text = b"\n".join([MAGIC, b"2026-01-15", good, b"D|10|0A|0|0|" + digest])
                db = self.path("db")
                self.assertEqual(self.tool("pack", self.write("text", text), db).returncode, 0)
                result_code, fields, problems = self.check(db)
                self.assertEqual((result_code, fields["entries"]), (code, "2"))
                self.assertEqual(list(problems), [4] if code else [])

    def test_create_fails_on_each_bad_line_and_writes_nothing(self):
        good = b"Good|10|0A|0|0|" + b"c" * 40
        bad_lines = {
            b"Five|10|0A|0|0": "dropped: 5 field(s)",
            b"Size|10x|0A|0|0|" + b"c" * 40: "read as 0: Size",
            b"Hex|10|0A|zz|0|" + b"c" * 40: "read as 0: HeadHash",
            b"Digest|10|0A|0|0|nothex": "never matches",
            good + b"|" + b"n" * (64 * 1024): "dropped: longer than 65536 bytes",
        }
        for bad, reason in bad_lines.items():
            with self.subTest(reason):
                records = self.write("records", b"\n".join([good, b"", bad, good]) + b"\n")
                db = self.path("out.mwdb")
                result = self.tool("create", db, "--date", "2026-10-23", records)
                errors = result.stderr.decode()
                self.assertEqual(result.returncode, 1, errors)
                self.assertIn("'%s' line 3: %s" % (records, reason), errors)
                self.assertNotIn("line 1:", errors)
                self.assertFalse(os.path.exists(db))

                result = self.tool("create", db, "--drop-bad-lines", records)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("line 3: %s" % reason, result.stderr.decode())
                code, fields, problems = self.check(db)
                self.assertEqual((code, fields["entries"], problems), (0, "2", {}))
                os.remove(db)

    def test_create_fails_without_a_record(self):
        sample = self.write("sample.exe", b"MZ\x90\x00" + random.Random(5).randbytes(3000))
        cases = {"a sample file": [sample], "an empty input": [self.write("empty", b"")],
                 "blank lines only": [self.write("blank", b"\n \r\n\t\n")]}
        for case, args in cases.items():
            for options in ([], ["--drop-bad-lines"]):
                with self.subTest(case, options=options):
                    db = self.path("out.mwdb")
                    result = self.tool("create", db, *options, *args)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertFalse(os.path.exists(db))
        # Every line of the sample that is not blank is named.
        errors = self.tool("create", self.path("out.mwdb"), sample).stderr.decode()
        self.assertIn("'%s' line 1: dropped" % sample, errors)

    def test_create_takes_only_a_calendar_date(self):
        records = self.write("records", b"Good|10|0A|0|0|" + b"c" * 40 + b"\n")
        cases = {"2024-02-29": 0, "2026-12-31": 0, "not a date": 1, "2026-02-29": 1,
                 "2026-13-01": 1, "2026-1-05": 1, " 2026-01-05": 1, "2026-01-05 ": 1,
                 "+026-01-05": 1, "": 1, "2026-01-05\n": 1}
        for date, code in cases.items():
            with self.subTest(date=date):
                db = self.path("out.mwdb")
                result = self.tool("create", db, "--date", date, records)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(os.path.exists(db), code == 0)
                if code == 0:
                    self.assertEqual(self.check(db)[1]["created"], date)
                    os.remove(db)

    @unittest.skipUnless(os.geteuid() == 0, "needs root, for whom the loader refuses them")
    def test_check_refuses_as_root_a_database_another_user_could_change(self):
        db = self.path("db")
        self.assertEqual(self.tool("pack", self.write("text", MAGIC + b"\n2026\n"), db).returncode,
                         0)
        nobody = pwd.getpwnam("nobody")
        cases = [(nobody.pw_uid, 0o644, "owned by uid %d, not root" % nobody.pw_uid),
                 (0, 0o666, "writable by group or others (mode 0666)")]
        for owner, mode, reason in cases:
            with self.subTest(reason):
                os.chown(db, owner, owner)
                os.chmod(db, mode)
                result = self.tool("check", db)
                self.assertEqual((result.returncode, result.stdout), (1, b""))
                self.assertIn(reason, result.stderr.decode())
                self.assertIn("chown root, chmod go-w", result.stderr.decode())

        os.chmod(self.dir, 0o755)
        os.chown(db, nobody.pw_uid, nobody.pw_gid)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
        result = subprocess.run([OPTIONS.tool, "check", db], capture_output=True, timeout=60,
                                preexec_fn=as_nobody)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_check_fails_with_a_reason_when_the_file_does_not_load(self):
        cases = {
            "not found": self.path("missing"),
            "not a valid database stream": self.write("garbage", b"garbage"),
            "no magic line": self.write("magic", scramble(zlib.compress(b"DB-Format\n2026\n"))),
            "no date line": self.write("date", scramble(zlib.compress(MAGIC + b"\n"))),
        }
        for reason, path in cases.items():
            with self.subTest(reason):
                result = self.tool("check", path)
                self.assertEqual(result.returncode, 1)
                self.assertIn(reason, result.stderr.decode())

    def test_check_holds_no_overlong_first_line(self):
        # 256 MiB of blanks before the first line end: no magic line, told without holding it.
        blanks = b" " * (1 << 20)
        compressor = zlib.compressobj(9)
        compressed = b"".join(compressor.compress(blanks) for _ in range(256))
        db = self.write("long", scramble(compressed + compressor.flush()))
        with tempfile.TemporaryFile() as err:
            process = subprocess.Popen([OPTIONS.tool, "check", db], stdout=subprocess.DEVNULL,
                                       stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            err.seek(0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 1)
            self.assertIn("no magic line", err.read().decode())
        self.assertLess(usage.ru_maxrss * 1024, 64 << 20, "peak memory")

    def test_usage(self):
        for args, code, stream in (((), 1, "stderr"), (("-h",), 0, "stdout"),
                                   (("--help",), 0, "stdout"), (("bogus",), 1, "stderr")):
            with self.subTest(args=args):
                result = self.tool(*args)
                self.assertEqual(result.returncode, code)
                self.assertIn(b"record NAME FILE...", getattr(result, stream))

    def test_version(self):
        result = self.tool("--version")
        self.assertEqual((result.returncode, result.stdout.decode()),
                         (0, "quolm-mwdb %s\n" % OPTIONS.version))
        self.assertRegex(OPTIONS.version, r" \d{4}-\d{2}-\d{2}$", "the build date too")
        self.assertIn(b"--version", self.tool("--help").stdout)

    def test_bundled_database_holds_the_test_file_record(self):
        code, fields, problems = self.check(OPTIONS.database)
        self.assertEqual((code, fields["created"], problems), (0, "2026-10-23", {}))
        content = standard_test_file()
        self.assertEqual(hashlib.sha1(content).hexdigest(),
                         "3395856ce81f2b7382dee72602f798b642f14140")
        text = self.tool("unpack", OPTIONS.database).stdout.decode()
        self.assertIn(expected_record("EICAR-Test-File", content), text.splitlines())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--database", required=True)
    parser.add_argument("--key-hex", default=b"quolm-signature-db-2026".hex())
    parser.add_argument("--separator-hex", default=b"#".hex())
    parser.add_argument("--version", required=True)
    args, rest = parser.parse_known_args()
    OPTIONS.tool = os.path.abspath(args.tool)
    OPTIONS.database = os.path.abspath(args.database)
    OPTIONS.key = bytes.fromhex(args.key_hex).decode()
    OPTIONS.separator = bytes.fromhex(args.separator_hex).decode()
    OPTIONS.version = args.version
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
