"""Runs as the unprivileged user nobody: unreadable files and directories, actions that the
file system refuses, and a log that cannot be created."""

import os
import pwd
import shutil
import unittest

from harness import (DB_NAME, QUOLM, STATS_HEADER, WINDOWS, ScanTestCase, as_nobody, record,
                     sample, stats_block, write_files)

SAMPLE = sample(700, 1)


@unittest.skipIf(WINDOWS, "Windows under Wine: file modes and the user nobody are no Windows "
                 "access rights, and Wine's prefix belongs to root")
@unittest.skipUnless(os.geteuid() == 0, "needs root to run the program as another user")
class PermissionTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        os.chmod(cls.class_dir, 0o755)
        cls.program = shutil.copy(QUOLM, os.path.join(cls.class_dir, "quolm"))

    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)
        os.chmod(os.path.join(self.cwd, DB_NAME), 0o644)
        self.drop = as_nobody()
        user = pwd.getpwnam("nobody")
        os.chown(self.cwd, user.pw_uid, user.pw_gid)

    def run_as_nobody(self, *args):
        return self.run_quolm(*args, program=self.program, preexec_fn=self.drop)

    def scan_as_nobody(self, *args):
        return self.scan(*args, preexec_fn=self.drop, program=self.program)

    def test_unreadable_files_and_directories(self):
        write_files(self.tree, {"ok.bin": SAMPLE, "secret.bin": SAMPLE,
                                "locked/inner.bin": SAMPLE, "listonly/inner.bin": SAMPLE})
        os.chmod(self.path("secret.bin"), 0)
        os.chmod(self.path("locked"), 0)
        os.chmod(self.path("listonly"), 0o444)
        found = [self.path("ok.bin") + " : Demo.Exact.A.700"]
        for options, body in [([], found),
                              (["-report", "-err"], found + [self.path("secret.bin") +
                                                             " : READ-ERROR"])]:
            with self.subTest(options=options):
                parsed = self.scan_as_nobody(*options, self.tree)
                self.assertScan(parsed, body, stats_block(2, 1400, 1, errors=1))

    def test_actions_the_file_system_refuses(self):
        write_files(self.tree, {"ro/m.bin": SAMPLE})
        source = self.path("ro/m.bin")
        refused = os.path.join(self.root, "refused")
        os.mkdir(refused)
        target = os.path.join(refused, "Demo.Exact.A.m.bin")
        cases = [
            (["-del"], [], None),
            (["-del", "-err"], ["  [!] delete failed: " + source], None),
            (["-move", "q1", "-err"], ["  [!] moved copy but source delete failed: " + source],
             "q1"),
            (["-move", "q2"], [], "q2"),
            (["-copy", refused, "-err"], [f"  [!] copy failed: {source} -> {target}"], None),
            (["-move", refused, "-err"], [f"  [!] move failed: {source} -> {target}"], None),
        ]
        for options, failure, copy_in in cases:
            with self.subTest(options=options):
                parsed = self.scan_as_nobody("-threads", "1", *options, self.tree)
                self.assertEqual(parsed.body, [source + " : Demo.Exact.A.700"] + failure)
                self.assertEqual(parsed.stats, stats_block(1, 700, 1, errors=1))
                self.assertTrue(os.path.exists(source))
                self.assertEqual(os.listdir(refused), [])
                if copy_in:
                    with open(os.path.join(self.cwd, copy_in, "Demo.Exact.A.m.bin"), "rb") as copy:
                        self.assertEqual(copy.read(), SAMPLE)

    def test_log_that_cannot_be_created(self):
        os.chown(self.cwd, 0, 0)
        result = self.run_as_nobody("-log", self.tree)
        self.assertNotEqual(result.code, 0, result)
        self.assertNotIn(STATS_HEADER, result.out)
        self.assertNotEqual(result.out.split("\n")[-2].strip(), "", "the failure is explained")
        self.assertEqual(os.listdir(self.cwd), [DB_NAME])


if __name__ == "__main__":
    unittest.main()
