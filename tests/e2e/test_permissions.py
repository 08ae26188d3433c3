"""Runs as the unprivileged user nobody: unreadable files and directories, actions that the
file system refuses, and a log that cannot be created. Runs as root where other users could
have put in place or could change what root relies on: the database and the quarantine."""

import os
import pwd
import shutil
import stat
import subprocess
import unittest

from harness import (DB_NAME, LOADING, QUOLM, STATS_HEADER, WINDOWS, ScanTestCase, as_nobody,
                     record, sample, stats_block, write_files)

SAMPLE = sample(700, 1)
NOBODY = pwd.getpwnam("nobody")
FIX = "make it root's and not writable by group or others (chown root, chmod go-w)"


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



@unittest.skipIf(WINDOWS, "Windows under Wine: file owners and modes are no Windows access "
                 "rights, and Wine runs everything as one user")
@unittest.skipUnless(os.geteuid() == 0, "needs root, whose runs the rules are for")
class RootTrustTest(ScanTestCase):
    records = [record("Demo.Exact.A", SAMPLE)]

    def setUp(self):
        super().setUp()
        os.chmod(self.root, 0o755)
        self.victim = self.path("victim.bin")
        write_files(self.tree, {"victim.bin": SAMPLE})

    def test_database_another_user_could_have_planted_or_changed(self):
        database = os.path.join(self.cwd, DB_NAME)
        cases = [
            (NOBODY.pw_uid, 0o644, f"owned by uid {NOBODY.pw_uid}, not root"),
            (0, 0o664, "writable by group or others (mode 0664)"),
            (0, 0o602, "writable by group or others (mode 0602)"),
            (0, 0o644, None),
        ]
        for owner, mode, reason in cases:
            with self.subTest(owner=owner, mode=oct(mode)):
                os.chown(database, owner, owner)
                os.chmod(database, mode)
                result = self.run_quolm("-del", self.tree)
                if reason:
                    self.assertEqual(result.code, 1, result)
                    self.assertEqual(result.out.split("\n")[2:], [
                        f"{LOADING}[!] Error: refusing database {DB_NAME}: {reason}; {FIX}", ""])
                    self.assertTrue(os.path.exists(self.victim))
                else:
                    self.assertEqual(result.code, 0, result)
                    self.assertFalse(os.path.exists(self.victim))

    def test_database_of_another_user_still_serves_that_user(self):
        os.chown(os.path.join(self.cwd, DB_NAME), NOBODY.pw_uid, NOBODY.pw_gid)
        os.chown(self.cwd, NOBODY.pw_uid, NOBODY.pw_gid)
        program = shutil.copy(QUOLM, os.path.join(self.root, "quolm"))
        parsed = self.scan(self.tree, program=program, preexec_fn=as_nobody())
        self.assertScan(parsed, [self.victim + " : Demo.Exact.A.700"], stats_block(1, 700, 1))

    def test_quarantine_directory_another_user_controls(self):
        quarantine = os.path.join(self.root, "q")
        os.mkdir(quarantine)
        cases = [
            (NOBODY.pw_uid, 0o700, f"owned by uid {NOBODY.pw_uid}, not root"),
            (0, 0o1777, "writable by group or others (mode 1777)"),
            (0, 0o770, "writable by group or others (mode 0770)"),
        ]
        for owner, mode, reason in cases:
            for option in ("-copy", "-move"):
                with self.subTest(owner=owner, mode=oct(mode), action=option):
                    os.chown(quarantine, owner, owner)
                    os.chmod(quarantine, mode)
                    result = self.run_quolm(option, quarantine, self.tree)
                    self.assertEqual(result.code, 1, result)
                    self.assertEqual(result.out.split("\n")[2:], [
                        f'[!] Error: refusing quarantine directory "{quarantine}": {reason}; '
                        f"{FIX}.", ""])
                    self.assertTrue(os.path.exists(self.victim))
                    self.assertEqual(os.listdir(quarantine), [])

    def users_tree(self, commands, *args):
        """home/, which the user nobody owns and fills as that user with the shell commands
        (given args as $1...), evil.sh holding a match first; the path of home."""
        home = os.path.join(self.root, "home")
        os.makedirs(home, exist_ok=True)
        os.chown(home, NOBODY.pw_uid, NOBODY.pw_gid)
        subprocess.run(["sh", "-c", 'cp "$0" evil.sh && chmod 755 evil.sh && ' + commands,
                        self.victim, *args], cwd=home, preexec_fn=as_nobody(), check=True)
        return home

    def test_quarantine_reached_through_what_another_user_controls(self):
        # A directory of root's that others may not write to, such as one whose files root's
        # login shell runs: the user plants links to it, or owns a directory on the way.
        system = os.path.join(self.root, "system")
        shared = os.path.join(self.root, "shared")
        grouped = os.path.join(self.root, "grouped")
        os.mkdir(system, 0o755)
        for directory, mode in [(shared, 0o1777), (grouped, 0o770)]:
            os.mkdir(directory)
            os.chmod(directory, mode)
        home = self.users_tree('ln -s "$1" q && ln -s "$1" "$2/q"', system, shared)
        owned = f"owned by uid {NOBODY.pw_uid}"
        cases = [
            (os.path.join(home, "q"), f"{home} is {owned}, not root"),
            (os.path.join(shared, "q"), f"{shared}/q is a symbolic link {owned}, not root"),
            (os.path.join(shared, "q", "sub"), f"{shared}/q is a symbolic link {owned}, not root"),
            (os.path.join(grouped, "q"), f"{grouped} is writable by group or others and not "
                                         "sticky"),
        ]
        for quarantine, reason in cases:
            for option in ("-copy", "-move"):
                with self.subTest(quarantine=quarantine, action=option):
                    result = self.run_quolm(option, quarantine, home)
                    self.assertEqual(result.code, 1, result)
                    self.assertEqual(result.out.split("\n")[2:], [
                        f'[!] Error: refusing quarantine directory "{quarantine}": {reason}.',
                        ""])
                    self.assertEqual(os.listdir(system), [])
                    self.assertEqual(sorted(os.listdir(shared)), ["q"])
                    self.assertEqual(os.listdir(grouped), [])
                    self.assertTrue(os.path.exists(os.path.join(home, "evil.sh")))

    def test_quarantine_reached_through_roots_own_link(self):
        # As /var/run leads to /run: root's links and directories are followed.
        os.makedirs(os.path.join(self.root, "run", "q"), 0o700)
        os.symlink(os.path.join(self.root, "run"), os.path.join(self.root, "var-run"))
        quarantine = os.path.join(self.root, "var-run", "q", "new")
        parsed = self.scan("-move", quarantine, self.tree)
        self.assertScan(parsed, [self.victim + " : Demo.Exact.A.700"],
                        stats_block(1, 700, 1, moved=1))
        self.assertEqual(os.listdir(os.path.join(self.root, "run", "q", "new")),
                         ["Demo.Exact.A.victim.bin"])

    def test_quarantined_files_belong_to_root(self):
        # Else the user, still the owner of a file moved in, could make it readable and change
        # it in the quarantine; a copy is root's from the start.
        quarantine = os.path.join(self.root, "q")
        for option, counter in [("-move", "moved"), ("-copy", "copied")]:
            with self.subTest(action=option):
                home = self.users_tree("true")
                parsed = self.scan(option, quarantine, home)
                self.assertEqual(parsed.stats, stats_block(1, 700, 1, **{counter: 1}))
                stored = os.lstat(os.path.join(quarantine, "Demo.Exact.A.evil.sh"))
                self.assertEqual((stored.st_uid, stored.st_gid), (0, 0))
                self.assertEqual(stat.S_IMODE(stored.st_mode), 0o600)
                shutil.rmtree(quarantine)
                shutil.rmtree(home)


if __name__ == "__main__":
    unittest.main()
