#!/usr/bin/env python3
"""Wall time of a three-host fleet run against the sum of the same three scans run directly.

  sudo bench/fleet_bench.py [--playbook PATH] [--label NAME] BUNDLE

Three trees of small files (one holding the standard test file) are scanned by the static build
of BUNDLE: once directly, one after the other, and once through the playbook with its default
poll interval, one host over the local connection and two over ssh to an sshd of this machine,
as tests/deploy does. Prints one row: label, the playbook's wall time, the sum of the direct
scans and their ratio. --playbook names another playbook (an older one, say) taking the same
variables.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "deploy"))
import test_scan_playbook as fleet  # noqa: E402  the test's sshd and trees


def make_trees(work):
    trees = []
    for index in range(3):
        files = {f"d{i % 20}/f{i}.txt": b"clean %d" % i for i in range(2000)}
        files["sample.com"] = fleet.standard_test_file()
        trees.append(fleet.write_tree(work / f"tree{index}", files))
    return trees


def direct_scans(program, trees):
    start = time.monotonic()
    for tree in trees:
        subprocess.run([program, tree], check=True, capture_output=True,
                       env={**os.environ, "TERM": "dumb"})
    return time.monotonic() - start


def playbook_run(playbook, bundle, trees, sshd, work):
    hosts = [fleet.local_line("local", quolm_target=trees[0]),
             sshd.host_line("ssh-one", quolm_target=trees[1]),
             sshd.host_line("ssh-two", quolm_target=trees[2])]
    (work / "hosts").write_text("\n".join(hosts) + "\n")
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith("ANSIBLE_")}
    environment.update(ANSIBLE_HOST_KEY_CHECKING="False", ANSIBLE_PIPELINING="True",
                       ANSIBLE_PYTHON_INTERPRETER=sys.executable,
                       ANSIBLE_CONTROL_PATH_DIR=str(work / "control"))
    start = time.monotonic()
    subprocess.run(["ansible-playbook", "-i", "hosts", str(playbook), "-e",
                    f"quolm_bundle={bundle}", "-e", "quolm_reports=reports"],
                   cwd=work, env=environment, check=False, capture_output=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bundle", type=pathlib.Path)
    parser.add_argument("--playbook", type=pathlib.Path, default=fleet.PLAYBOOK)
    parser.add_argument("--label", default="this playbook")
    options = parser.parse_args()
    work = pathlib.Path(tempfile.mkdtemp(prefix="fleet-bench."))
    try:
        with tarfile.open(options.bundle) as bundle:
            bundle.extractall(work / "bundle")
        program = next((work / "bundle").glob("*/quolm"))
        trees = make_trees(work)
        sshd = fleet.Sshd(work / "sshd")
        try:
            direct = direct_scans(program, trees)
            wall = playbook_run(options.playbook.resolve(), options.bundle.resolve(), trees,
                                sshd, work)
        finally:
            sshd.stop()
        print(f"{options.label}: three-host run {wall:.1f} s, direct scans {direct:.1f} s, "
              f"ratio {wall / direct:.1f}")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
