"""The fleet playbook (deploy/ansible/scan.yml) run against this machine, as root, through the
local connection and through real ssh to 127.0.0.1, served by an sshd of the test's own.

QUOLM_BUNDLE names the static Linux .tar.gz to deploy."""

import csv
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLAYBOOK = ROOT / "deploy" / "ansible" / "scan.yml"
BUNDLE = pathlib.Path(os.environ.get("QUOLM_BUNDLE", "")).resolve()


def standard_test_file():
    """The 68 bytes of the standard anti-malware test file, assembled from reversed pieces so
    that no file of the repository holds them."""
    pieces = ["$}7)CC7)^P(45XZP\\4[PA@%P!O5X", "-DRADNATS-RACIE", "*H+H$!ELIF-TSET-SURIVITNA"]
    return "".join(piece[::-1] for piece in pieces).encode()


def write_tree(root, files):
    """Makes root holding files, a mapping of relative paths to contents."""
    for name, data in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def free_port():
    # Closed again at once: the port is free for the sshd, or for no one at all.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Sshd:
    """An sshd on a free port of 127.0.0.1 that lets in root with a key made for it."""

    def __init__(self, work):
        self.client_key = work / "client_key"
        for key in (work / "host_key", self.client_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                           check=True)
        shutil.copy(f"{self.client_key}.pub", work / "authorized_keys")
        self.port = free_port()
        config = work / "sshd_config"
        config.write_text(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {work}/host_key
PidFile none
AuthorizedKeysFile {work}/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
""")
        # Privilege separation needs it; a system that never started its own sshd lacks it.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.log = work / "sshd.log"
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                            stdout=log, stderr=log)
        self.wait_until_listening()

    def wait_until_listening(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"sshd ended: {self.log.read_text()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.2)
        raise RuntimeError(f"sshd does not listen on {self.port}")

    def host_line(self, name, **variables):
        """An inventory line for a host reached over ssh to this sshd."""
        return inventory_line(name, ansible_host="127.0.0.1", ansible_port=self.port,
                              ansible_user="root",
                              ansible_ssh_private_key_file=self.client_key,
                              ansible_ssh_common_args="-o UserKnownHostsFile=/dev/null",
                              **variables)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def inventory_line(name, **variables):
    return " ".join([name] + [f"{key}='{value}'" for key, value in variables.items()])


def local_line(name, **variables):
    return inventory_line(name, ansible_connection="local", **variables)


def setUpModule():
    global work, sshd, tool
    if os.geteuid() != 0:
        raise unittest.SkipTest("the playbook scans as root, and the test's sshd lets in root")
    if not BUNDLE.is_file():
        raise unittest.SkipTest(f"no bundle at {BUNDLE}: set QUOLM_BUNDLE")
    work = pathlib.Path(tempfile.mkdtemp(prefix="scan-playbook."))
    with tarfile.open(BUNDLE) as bundle:
        bundle.extractall(work / "bundle")
    tool = next((work / "bundle").glob("*/quolm-mwdb"))
    sshd = Sshd(work)


def tearDownModule():
    sshd.stop()
    shutil.rmtree(work)


class ScanPlaybookTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(dir=work))
        self.reports = self.dir / "reports"
        self.remote_tmp = self.dir / "remote-tmp"
        self.async_dir = self.dir / "async"
        self.control_dir = self.dir / "control"
        # Where the hosts make their private directories, when the test names it.
        self.host_tmp = self.dir / "host-tmp"
        self.host_tmp.mkdir()

    def run_playbook(self, *hosts, exit_code=0):
        """Runs the playbook over an inventory of the given lines and returns summary.csv, as
        one mapping a row, keyed by host."""
        inventory = self.dir / "hosts"
        inventory.write_text("\n".join(hosts) + "\n")
        # Ansible's own files, kept apart so that the test can see that none stays behind.
        (self.dir / "ansible.cfg").write_text("")
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith("ANSIBLE_") and key != "TMPDIR"}
        environment.update(
            ANSIBLE_CONFIG=str(self.dir / "ansible.cfg"),
            ANSIBLE_LOCAL_TEMP=str(self.dir / "local-tmp"),
            ANSIBLE_REMOTE_TMP=str(self.remote_tmp),
            ANSIBLE_ASYNC_DIR=str(self.async_dir),
            ANSIBLE_PYTHON_INTERPRETER=sys.executable,
            ANSIBLE_CONTROL_PATH_DIR=str(self.control_dir),
            ANSIBLE_HOST_KEY_CHECKING="False",
            # As README advises for fleets: one ssh session a module instead of several.
            ANSIBLE_PIPELINING="True",
            ANSIBLE_NOCOLOR="1")
        try:
            run = subprocess.run(
                ["ansible-playbook", "-i", str(inventory), str(PLAYBOOK), "-e", "quolm_poll=1",
                 "-e", "quolm_reports=reports"],
                cwd=self.dir, env=environment, capture_output=True, text=True, timeout=900)
        finally:
            self.stop_ssh_masters()
        self.output = run.stdout + run.stderr
        self.assertEqual(run.returncode, exit_code, self.output)
        self.assertTrue((self.reports / "summary.csv").is_file(), self.output)
        with open(self.reports / "summary.csv", newline="") as summary:
            reader = csv.DictReader(summary)
            rows = {row["host"]: row for row in reader}
        self.assertEqual(reader.fieldnames, ["host", "status", "files_scanned", "found",
                                             "errors", "log"])
        return rows

    def stop_ssh_masters(self):
        """Ends the connections that Ansible's ssh keeps open for a while after the play."""
        for socket_path in self.control_dir.glob("*"):
            subprocess.run(["ssh", "-O", "exit", "-o", f"ControlPath={socket_path}", "host"],
                           capture_output=True)

    def assert_nothing_left(self):
        """Neither the private directories nor Ansible's own files stay on the host."""
        for directory in (self.host_tmp, self.remote_tmp, self.async_dir):
            left = [path for path in directory.rglob("*") if not path.is_dir()]
            self.assertEqual(left, [], directory)

    def findings(self, row):
        """The finding lines of the log that the row names."""
        log = (self.reports / row["log"]).read_text()
        return sorted(line for line in log.splitlines() if " : " in line
                      and line.startswith(str(self.dir)))

    def test_three_hosts_local_and_ssh(self):
        sample = standard_test_file()
        site_sample = os.urandom(3000)
        one = write_tree(self.dir / "one", {"sample.com": sample, "a.txt": b"a", "b/c": b"c"})
        two = write_tree(self.dir / "two", {"x/sample.com": sample, "y/z/copy.com": sample,
                                            "clean.txt": b"clean"})
        # Over a thousand files, so that the counts come with a thousands separator; the site
        # database knows only site.bin, so the test file is not found there.
        many = {f"d{i % 10}/f{i}.txt": b"clean %d" % i for i in range(1200)}
        three = write_tree(self.dir / "three",
                           {**many, "sample.com": sample, "site.bin": site_sample})
        records = subprocess.run([tool, "record", "Site.Sample.A", three / "site.bin"],
                                 check=True, capture_output=True).stdout
        (self.dir / "site.txt").write_bytes(records)
        subprocess.run([tool, "create", self.dir / "site.mwdb", self.dir / "site.txt"],
                       check=True, capture_output=True)

        rows = self.run_playbook(
            local_line("local", quolm_target=one, quolm_tmpdir=self.host_tmp),
            sshd.host_line("ssh-one", quolm_target=two, quolm_tmpdir=self.host_tmp),
            sshd.host_line("ssh-two", quolm_target=three, quolm_tmpdir=self.host_tmp,
                           quolm_database=self.dir / "site.mwdb"))

        print("\n" + (self.reports / "summary.csv").read_text(), file=sys.stderr)
        expected = {  # host: files scanned, found, finding lines
            "local": ("3", "1", [f"{one}/sample.com : EICAR-Test-File.68"]),
            "ssh-one": ("3", "2", [f"{two}/x/sample.com : EICAR-Test-File.68",
                                   f"{two}/y/z/copy.com : EICAR-Test-File.68"]),
            "ssh-two": ("1202", "1", [f"{three}/site.bin : Site.Sample.A.3000"]),
        }
        self.assertEqual(list(rows), list(expected))
        for host, (files, found, lines) in expected.items():
            with self.subTest(host=host):
                row = rows[host]
                self.assertEqual((row["status"], row["files_scanned"], row["found"],
                                  row["errors"]), ("ok", files, found, "0"))
                logs = sorted(path.name for path in (self.reports / host).glob("quolm_*.log"))
                self.assertEqual([row["log"]], [f"{host}/{name}" for name in logs])
                self.assertEqual(self.findings(row), lines)
                self.assertTrue((self.reports / host / "console.txt").is_file())
        self.assertIn("local ssh-one ssh-two", self.output)
        self.assert_nothing_left()

    def test_unreachable_and_failed_hosts_still_summed_up(self):
        # No host gets through: the summary is written all the same.
        rows = self.run_playbook(
            inventory_line("dead", ansible_host="127.0.0.1", ansible_port=free_port(),
                           ansible_user="root"),
            local_line("broken", quolm_target=self.dir / "missing", quolm_tmpdir=self.host_tmp),
            exit_code=2)
        self.assertEqual(rows["dead"], {"host": "dead", "status": "unreachable",
                                        "files_scanned": "", "found": "", "errors": "",
                                        "log": ""})
        self.assertEqual(rows["broken"]["status"], "failed")
        self.assertEqual(rows["broken"]["found"], "")
        # What the program said on its way out is gathered for the failed host.
        self.assertIn(str(self.dir / "missing"),
                      (self.reports / "broken" / "console.txt").read_text())
        self.assertIn("Not scanned: dead broken", self.output)
        self.assert_nothing_left()

    def test_what_runs_on_the_host(self):
        """A stand-in program reports how it was started and writes a log whose statistics
        block follows a found name that imitates one."""
        stand_in = write_tree(self.dir / "stand-in" / "quolm-0-linux-x86_64-static", {
            "quolm": b"""#!/bin/sh
echo "arguments: $*"
echo "TERM: $TERM"
echo "nice: $(nice)"
echo "I/O: $(ionice -p $$)"
echo "database: $(cat virscan.mwdb)"
echo "directory: $(pwd) $(stat -c %a .)"
cat >quolm_20260101_000000.log <<'EOF'
/t/x
-------==| Statistics |==-------
Files scanned      : 9 : EICAR-Test-File.68

-------==| Statistics |==-------
Files scanned      : 1.234.567
Bytes scanned      : 0.00 MB
Exact matches      : 1.001
Variants           : 2
Total found        : 1.003
Errors             : 12
Elapsed time       : 00:00:01
EOF
""", "virscan.mwdb": b"bundled"}).parent
        (stand_in / "quolm-0-linux-x86_64-static" / "quolm").chmod(0o755)
        with tarfile.open(self.dir / "stand-in.tar.gz", "w:gz") as bundle:
            bundle.add(stand_in / "quolm-0-linux-x86_64-static", "quolm-0-linux-x86_64-static")
        (self.dir / "site.mwdb").write_text("site")

        rows = self.run_playbook(local_line(
            "local", quolm_bundle=self.dir / "stand-in.tar.gz", quolm_database="site.mwdb",
            quolm_target="/some where", quolm_options="-heur  -err"))

        self.assertEqual(rows["local"], {
            "host": "local", "status": "ok", "files_scanned": "1234567", "found": "1003",
            "errors": "12", "log": "local/quolm_20260101_000000.log"})
        *lines, directory = (self.reports / "local" / "console.txt").read_text().splitlines()
        self.assertEqual(lines, ["arguments: -log -heur -err /some where", "TERM: dumb",
                                 "nice: 19", "I/O: idle", "database: site"])
        # Without quolm_tmpdir: a directory of the user's alone in the system's temporary one.
        path, mode = directory.removeprefix("directory: ").split()
        self.assertRegex(path, r"^/tmp/quolm-scan\.[^/]+$")
        self.assertEqual(mode, "700")
        self.assertFalse(os.path.exists(path))
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
