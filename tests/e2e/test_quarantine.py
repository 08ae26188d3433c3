"""-del, -copy and -move: quarantine names, collisions, names taken by links or directories,
and what happens to the sources."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

from harness import (LAUNCHER, WINDOWS, ScanTestCase, native, record, run_env, run_launched,
                     sample, stats_block, variant_of, write_files)

AGENT = sample(700, 1)
README = sample(800, 11)
ODD = sample(900, 12)

MATCHES = {
    "a/setup.exe": AGENT,
    "b/setup.exe": AGENT,
    "c/setup.exe": AGENT,
    "a/other.bin": AGENT,
    "a/README": README,
    "b/README": README,
    "x.bin": ODD,
    "dangle.bin": AGENT,
    "dir.bin": AGENT,
}
VARIANT = ("v/x.bin", variant_of(ODD, 13))
CLEAN = {"clean.txt": b"clean\n", "v/other.txt": b"also clean\n"}

# Wine shows a Unix symbolic link as what it leads to, hides a dangling one and deletes a link's
# target: the cases of a matched link and of a dangling link in the quarantine are Linux's.
LINKS = not WINDOWS

# Quarantine names of the matches after the run; setup.exe and README collide among
# themselves, other.bin, dangle.bin and dir.bin with what the quarantine already holds.
STORED = {
    "Demo.Agent_X.setup.exe": AGENT,
    "Demo.Agent_X.setup_1.exe": AGENT,
    "Demo.Agent_X.setup_2.exe": AGENT,
    "Demo.Agent_X.other_1.bin": AGENT,
    "Demo.README": README,
    "Demo_1.README": README,
    "A_B_C_D.x.bin": ODD,
    "A_B_C_D.Variant.x.bin": VARIANT[1],
    "Demo.Agent_X.dangle_1.bin" if LINKS else "Demo.Agent_X.dangle.bin": AGENT,
    "Demo.Agent_X.dir_1.bin": AGENT,
    **({"Demo.Agent_X.link.bin": AGENT} if LINKS else {}),
}
PRESENT = ["Demo.Agent_X.other.bin", "Demo.Agent_X.dir.bin"] + \
    (["Demo.Agent_X.dangle.bin"] if LINKS else [])
# Exact matches: with link.bin, a link to a copy of AGENT outside the tree.
MATCHED = len(MATCHES) + LINKS
# Files and bytes of the tree.
SCANNED = (MATCHED + 1 + len(CLEAN),
           sum(map(len, [*MATCHES.values(), VARIANT[1], *CLEAN.values(), *[AGENT] * LINKS])))
ACTED_ON = [*MATCHES, VARIANT[0]] + (["link.bin"] if LINKS else [])


class QuarantineTest(ScanTestCase):
    records = [record("Demo.Agent/X", AGENT), record("Demo", README), record("A/B:C\\D", ODD)]

    def setUp(self):
        super().setUp()
        write_files(self.tree, {**MATCHES, VARIANT[0]: VARIANT[1], **CLEAN})
        self.outside = os.path.join(self.root, "outside.bin")
        write_files(self.root, {"outside.bin": AGENT})
        self.quarantine = os.path.join(self.root, "q")
        self.link_target = os.path.join(self.root, "never-created")
        write_files(self.quarantine, {"Demo.Agent_X.other.bin": b"from an earlier run\n"})
        if LINKS:
            os.symlink(self.outside, self.path("link.bin"))
            os.symlink(self.link_target,
                       os.path.join(self.quarantine, "Demo.Agent_X.dangle.bin"))
        os.mkdir(os.path.join(self.quarantine, "Demo.Agent_X.dir.bin"))
        self.inodes = {os.stat(self.path(name)).st_ino for name in MATCHES}

    def verdicts(self):
        names = {AGENT: "Demo.Agent/X.700", README: "Demo.800", ODD: "A/B:C\\D.900"}
        lines = [self.path(path) + " : " + names[content] for path, content in MATCHES.items()]
        if LINKS:
            lines.append(self.path("link.bin") + " : Demo.Agent/X.700")
        return lines + [self.path(VARIANT[0]) + " : Variant of A/B:C\\D.900"]

    def stored(self):
        names = sorted(os.listdir(self.quarantine))
        self.assertEqual(names, sorted(list(STORED) + PRESENT))
        self.assertFalse(os.path.lexists(self.link_target), "a dangling link was followed")
        self.assertTrue(os.path.isdir(os.path.join(self.quarantine, PRESENT[1])))
        if LINKS:
            self.assertTrue(os.path.islink(os.path.join(self.quarantine, PRESENT[2])))
        with open(os.path.join(self.quarantine, PRESENT[0]), "rb") as kept:
            self.assertEqual(kept.read(), b"from an earlier run\n")
        for name, content in STORED.items():
            with open(os.path.join(self.quarantine, name), "rb") as stored:
                self.assertEqual(stored.read(), content, name)

    def test_copy(self):
        parsed = self.scan("-heur", "-copy", self.quarantine, self.tree)
        self.assertScan(parsed, self.verdicts(),
                        stats_block(*SCANNED, MATCHED, 1, copied=MATCHED + 1))
        self.stored()
        self.assertFalse(os.path.islink(os.path.join(self.quarantine, "Demo.Agent_X.link.bin")))
        for name in ACTED_ON:
            self.assertTrue(os.path.exists(self.path(name)), name)

    def test_move_keeps_the_inode(self):
        parsed = self.scan("-heur", "-move", self.quarantine, self.tree)
        self.assertScan(parsed, self.verdicts(),
                        stats_block(*SCANNED, MATCHED, 1, moved=MATCHED + 1))
        self.stored()
        moved = {os.stat(os.path.join(self.quarantine, name)).st_ino
                 for name in STORED if name != "A_B_C_D.Variant.x.bin"}
        self.assertTrue(self.inodes <= moved, "a move within one file system is a rename")
        if LINKS:
            stored_link = os.path.join(self.quarantine, "Demo.Agent_X.link.bin")
            self.assertEqual(os.readlink(stored_link), self.outside, "the link itself is moved")
        for name in ACTED_ON:
            self.assertFalse(os.path.lexists(self.path(name)), name)
        for name in CLEAN:
            self.assertTrue(os.path.exists(self.path(name)), name)

    def test_delete(self):
        parsed = self.scan("-heur", "-del", self.tree)
        self.assertScan(parsed, self.verdicts(),
                        stats_block(*SCANNED, MATCHED, 1, deleted=MATCHED + 1))
        for name in ACTED_ON:
            self.assertFalse(os.path.lexists(self.path(name)), name)
        for name in CLEAN:
            self.assertTrue(os.path.exists(self.path(name)), name)
        self.assertTrue(os.path.exists(self.outside), "deleting a link leaves its target")

    def test_delete_without_heuristics_keeps_variants(self):
        parsed = self.scan("-del", self.tree)
        self.assertEqual(len(parsed.body), MATCHED)
        self.assertTrue(os.path.exists(self.path(VARIANT[0])))
        self.assertEqual(parsed.stats[-2], f"Deleted            : {MATCHED}")

    def test_loose_matches_are_stored_as_exact_matches(self):
        parsed = self.scan("-maxheur", "-copy", self.quarantine, self.tree)
        self.assertEqual(parsed.stats, stats_block(*SCANNED, MATCHED + 1, copied=MATCHED + 1))
        stored = dict(STORED)
        stored["A_B_C_D.x_1.bin"] = stored.pop("A_B_C_D.Variant.x.bin")
        self.assertEqual(sorted(os.listdir(self.quarantine)), sorted(list(stored) + PRESENT))
        self.assertEqual({os.path.getsize(os.path.join(self.quarantine, name))
                          for name in stored}, {700, 800, 900})

    def test_move_across_file_systems(self):
        if not os.path.isdir("/dev/shm") or \
                os.stat("/dev/shm").st_dev == os.stat(self.quarantine).st_dev:
            self.skipTest("needs /dev/shm on another file system")
        source_root = tempfile.mkdtemp(prefix="quolm-e2e-", dir="/dev/shm")
        self.addCleanup(shutil.rmtree, source_root)
        write_files(source_root, {"x.bin": ODD})
        parsed = self.scan("-move", self.quarantine, source_root)
        self.assertScan(parsed, [os.path.join(source_root, "x.bin") + " : A/B:C\\D.900"],
                        stats_block(1, 900, 1, moved=1))
        self.assertFalse(os.path.exists(os.path.join(source_root, "x.bin")))
        with open(os.path.join(self.quarantine, "A_B_C_D.x.bin"), "rb") as stored:
            self.assertEqual(stored.read(), ODD)



REFUSED_BY_WINDOWS = 'Bad*?"<>|Name'
NAMED = {"a.bin": AGENT, "x.": AGENT, "b.bin": README, "c.bin": ODD}
# Where each lands: Windows refuses the characters, drops a final dot when an ordinary tool
# opens the file, and takes CON and aux, whatever follows their first dot, for devices.
NAMED_STORED = {
    "a.bin": ("Bad______Name.a.bin", REFUSED_BY_WINDOWS + ".a.bin"),
    "x.": ("Bad______Name.x_", REFUSED_BY_WINDOWS + ".x."),
    "b.bin": ("CON_b.bin", "CON.b.bin"),
    "c.bin": ("aux_Trojan.c.bin", "aux.Trojan.c.bin"),
}


def quoted(name):
    """A record's name field that may hold "|" and '"'."""
    return '"' + name.replace('"', '""') + '"'


class SystemNamesTest(ScanTestCase):
    """Quarantine names that Windows accepts and its ordinary tools open; Linux keeps them."""

    records = [record(quoted(REFUSED_BY_WINDOWS), AGENT), record("CON", README),
               record("aux.Trojan", ODD)]

    def opened_by_windows_tool(self, path):
        """The content of path as cmd's copy reads it by its plain name."""
        copy = os.path.join(self.root, "copied-by-cmd")
        done = run_launched([*LAUNCHER, "cmd", "/c", "copy", "/b", native(path), native(copy)],
                            prints=False, cwd=self.cwd, env=run_env(), stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done)
        with open(copy, "rb") as copied:
            content = copied.read()
        os.remove(copy)
        return content

    def test_copy_and_move_under_names_the_system_accepts(self):
        names = {"a.bin": REFUSED_BY_WINDOWS, "x.": REFUSED_BY_WINDOWS, "b.bin": "CON",
                 "c.bin": "aux.Trojan"}
        sizes = {AGENT: 700, README: 800, ODD: 900}
        stored = {source: pair[0 if WINDOWS else 1] for source, pair in NAMED_STORED.items()}
        for option, counter in [("-copy", "copied"), ("-move", "moved")]:
            with self.subTest(action=option):
                write_files(self.tree, NAMED)
                quarantine = os.path.join(self.root, "q" + option)
                parsed = self.scan("-err", option, quarantine, self.tree)
                self.assertScan(parsed, [f"{self.path(source)} : {names[source]}.{sizes[data]}"
                                         for source, data in NAMED.items()],
                                stats_block(4, 3100, 4, **{counter: 4}))
                self.assertEqual(sorted(os.listdir(quarantine)), sorted(stored.values()))
                for source, name in stored.items():
                    path = os.path.join(quarantine, name)
                    with open(path, "rb") as kept:
                        self.assertEqual(kept.read(), NAMED[source], name)
                    if WINDOWS:
                        self.assertEqual(self.opened_by_windows_tool(path), NAMED[source], name)
                    self.assertEqual(os.path.exists(self.path(source)), option == "-copy")


SAMPLE = sample(700, 2)
NUL_NAMED = sample(900, 3)


class QuarantineSafetyTest(ScanTestCase):
    """What reaches the quarantine is private, and every name fits and ends its search."""

    records = [record("Demo.Exact.A", SAMPLE), record("Demo\0Nul", NUL_NAMED)]

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    def mount_private_tmpfs(self, path):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a tmpfs as another file system")
        os.makedirs(path)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs", path],
                              capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["umount", path], check=True)

    @unittest.skipIf(WINDOWS, "file modes are Linux's; Windows takes an access list")
    def test_quarantine_files_and_a_created_quarantine_are_private(self):
        cases = [("-copy", "q-copy/inner", "copied"), ("-move", "q-move/inner", "moved"),
                 ("-move", "other-fs", "moved")]
        for option, quarantine, counter in cases:
            with self.subTest(action=option, quarantine=quarantine):
                write_files(self.tree, {"m.bin": SAMPLE})
                os.chmod(self.path("m.bin"), 0o775)
                quarantine = os.path.join(self.root, quarantine)
                if quarantine.endswith("other-fs"):
                    self.mount_private_tmpfs(quarantine)
                parsed = self.scan(option, quarantine, self.tree)
                self.assertEqual(parsed.stats, stats_block(1, 700, 1, **{counter: 1}))
                self.assertEqual(self.mode(os.path.join(quarantine, "Demo.Exact.A.m.bin")),
                                 0o600)
                self.assertEqual(self.mode(quarantine), 0o700)
                self.assertEqual(os.path.exists(self.path("m.bin")), option == "-copy")

    @unittest.skipIf(WINDOWS, "Windows: a path longer than 259 bytes cannot be opened there")
    def test_a_long_name_is_shortened_to_fit(self):
        # 255 bytes less the room of a number: the 246-byte stem loses what does not fit.
        source = "x" * 246 + ".bin"
        stored = "Demo.Exact.A." + "x" * (255 - 5 - len("Demo.Exact.A.") - 4) + ".bin"
        for option, counter in [("-copy", "copied"), ("-move", "moved")]:
            with self.subTest(action=option):
                quarantine = os.path.join(self.root, "q" + option)
                write_files(self.tree, {source: SAMPLE, "again/" + source: SAMPLE})
                parsed = self.scan(option, quarantine, self.tree)
                self.assertEqual(parsed.stats, stats_block(2, 1400, 2, **{counter: 2}))
                numbered = stored[:-4] + "_1.bin"
                self.assertEqual(sorted(os.listdir(quarantine)), sorted([stored, numbered]))
                for name in (stored, numbered):
                    with open(os.path.join(quarantine, name), "rb") as kept:
                        self.assertEqual(kept.read(), SAMPLE)

    @unittest.skipIf(WINDOWS, "ten thousand names tried under Wine outlast the run's time limit")
    def test_the_search_for_a_free_name_ends(self):
        # Every name up to _9999 taken: the action fails, and the source and the quarantine stay.
        quarantine = os.path.join(self.root, "q")
        taken = ["Demo.Exact.A.m.bin"] + [f"Demo.Exact.A.m_{n}.bin" for n in range(1, 10000)]
        write_files(quarantine, dict.fromkeys(taken, b""))
        write_files(self.tree, {"m.bin": SAMPLE})
        path = self.path("m.bin")
        last = os.path.join(quarantine, "Demo.Exact.A.m_9999.bin")
        for option in ("-copy", "-move"):
            with self.subTest(action=option):
                parsed = self.scan("-err", option, quarantine, self.tree)
                failure = f"  [!] {option[1:]} failed: {path} -> {last}"
                self.assertScan(parsed, [path + " : Demo.Exact.A.700", failure],
                                stats_block(1, 700, 1, errors=1))
                self.assertEqual(len(os.listdir(quarantine)), len(taken))
                self.assertTrue(os.path.exists(path))

    def test_a_nul_in_the_signature_name_is_replaced(self):
        write_files(self.tree, {"a/x.bin": NUL_NAMED, "b/x.bin": NUL_NAMED})
        quarantine = os.path.join(self.root, "q")
        parsed = self.scan("-copy", quarantine, self.tree)
        # Printed escaped, as every control character of a name is.
        self.assertScan(parsed, [self.path("a/x.bin") + " : Demo\\x00Nul.900",
                                 self.path("b/x.bin") + " : Demo\\x00Nul.900"],
                        stats_block(2, 1800, 2, copied=2))
        self.assertEqual(sorted(os.listdir(quarantine)), ["Demo_Nul.x.bin", "Demo_Nul.x_1.bin"])


class UndoneActionTest(ScanTestCase):
    """A matched file that stays where it was is never counted as deleted or moved. Linux refuses
    to remove an immutable file at once; Wine accepts the delete on the handle and then, at its
    close, leaves the file in place without a word."""

    records = [record("Demo.Agent/X", AGENT)]

    def make_immutable(self, path):
        done = subprocess.run(["chattr", "+i", path], capture_output=True, text=True)
        if done.returncode != 0:
            self.skipTest("cannot make a file immutable here: " + done.stderr.strip())
        self.addCleanup(subprocess.run, ["chattr", "-i", path], check=True)

    def test_a_file_left_in_place_is_an_error(self):
        write_files(self.tree, {"setup.exe": AGENT})
        path = self.path("setup.exe")
        self.make_immutable(path)
        quarantine = os.path.join(self.root, "q")
        cases = [(["-del"], "delete failed: "),
                 (["-move", quarantine], "moved copy but source delete failed: ")]
        for options, failure in cases:
            with self.subTest(options=options):
                parsed = self.scan("-err", *options, self.tree)
                self.assertScan(parsed, [path + " : Demo.Agent/X.700", "  [!] " + failure + path],
                                stats_block(1, 700, 1, errors=1))
                self.assertTrue(os.path.exists(path))


if __name__ == "__main__":
    unittest.main()
