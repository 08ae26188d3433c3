#!/usr/bin/env python3
"""The layer check passes on the tree as it is and fails on each kind of include it forbids."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def check_layers(tree):
    return subprocess.run([sys.executable, str(ROOT / "scripts" / "check-layers"), str(tree)],
                          capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.tree = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.tree)
        for folder in ("src", "tools"):
            shutil.copytree(ROOT / folder, self.tree / folder)

    def test_the_tree_as_it_is_passes(self):
        result = check_layers(self.tree)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_each_forbidden_include_fails_and_is_named(self):
        cases = [
            ("src/core/text.cpp", "mwdb/index.h"),  # up from the ground floor
            ("src/walk/walker.cpp", "scan/worker.h"),  # up from a stage to a later one
            ("src/walk/walker.cpp", "act/quarantine.h"),  # sideways between sibling stages
            ("src/archive/archive_members.cpp", "console/console.h"),  # a room it does not use
            ("src/scan/worker.cpp", "app/run.h"),  # up to the top
            ("tools/quolm_mwdb.cpp", "scan/worker.h"),  # the tool beyond core and mwdb
        ]
        for source, header in cases:
            with self.subTest(source=source, header=header):
                path = self.tree / source
                original = path.read_text()
                path.write_text(original + f'\n#include "{header}"\n')
                try:
                    result = check_layers(self.tree)
                finally:
                    path.write_text(original)
                self.assertEqual(result.returncode, 1)
                self.assertIn(str(path.relative_to(self.tree)), result.stderr)
                self.assertIn(header.split("/")[0] + "/", result.stderr)


if __name__ == "__main__":
    unittest.main()
