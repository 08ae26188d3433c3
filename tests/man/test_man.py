#!/usr/bin/env python3
"""The manual pages render without a warning and describe every option the programs list.

Run: test_man.py --pages DIR --quolm PATH --tool PATH
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

OPTIONS = argparse.Namespace()
ENVIRONMENT = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="200")


def page(name):
    return os.path.join(OPTIONS.pages, name)


def rendered_text(name):
    return subprocess.run(["man", "-E", "UTF-8", "-l", page(name)], env=ENVIRONMENT,
                          capture_output=True, text=True, check=True).stdout


def listed_options(command):
    """The options and commands that a program's help text lists: "  -opt", "  -o, --opt" or
    "  command ARGUMENT" at the start of a line."""
    usage = subprocess.run(command, capture_output=True, text=True).stdout
    listed = []
    for line in usage.splitlines():
        match = re.match(r"  (-[^\s,]+(?:, -\S+)?|[a-z]+(?= [A-Z]))", line)
        if match:
            listed += match.group(1).split(", ")
    return listed


class ManPageTest(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        for name in ("quolm.1", "quolm-mwdb.1"):
            with self.subTest(name):
                result = subprocess.run(
                    ["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", page(name)],
                    env=ENVIRONMENT, capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stderr), (0, ""))

    def test_every_listed_option_has_its_paragraph(self):
        cases = (("quolm.1", [OPTIONS.quolm, "-?"]), ("quolm-mwdb.1", [OPTIONS.tool, "--help"]))
        for name, help_command in cases:
            text = rendered_text(name)
            listed = listed_options(help_command)
            self.assertGreater(len(listed), 3, "help text not understood: %s" % help_command)
            for option in listed:
                with self.subTest(name, option=option):
                    # A tagged paragraph: the option at the start of an indented line.
                    paragraph = r"(?m)^ {7}(\S+, )?%s(\s|,|$)" % re.escape(option)
                    self.assertIsNotNone(re.search(paragraph, text), "no paragraph for it")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pages", required=True)
    parser.add_argument("--quolm", required=True)
    parser.add_argument("--tool", required=True)
    args, rest = parser.parse_known_args()
    OPTIONS.pages = os.path.abspath(args.pages)
    OPTIONS.quolm = os.path.abspath(args.quolm)
    OPTIONS.tool = os.path.abspath(args.tool)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
