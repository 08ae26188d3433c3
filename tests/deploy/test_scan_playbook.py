"""The fleet playbook (deploy/ansible/scan.yml) run against this machine, as root, through the
local connection and through real ssh to 127.0.0.1, served by an sshd of the test's own.

QUOLM_BUNDLE names the static Linux .tar.gz to deploy."""

import csv
import os
import pathlib
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
import zipfile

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

    def __init__(self, work, port=None):
        work.mkdir(exist_ok=True)
        self.client_key = work / "client_key"
        for key in (work / "host_key", self.client_key):
            if not key.exists():
                subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(key)],
                               check=True)
        shutil.copy(f"{self.client_key}.pub", work / "authorized_keys")
        self.port = port or free_port()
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

    def lose(self):
        """Stops the sshd and every process of the sessions it serves, as for a host lost from
        the network."""
        sessions = descendants(self.process.pid)
        self.stop()
        for pid in sessions:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def descendants(pid):
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            children.setdefault(parent_of(entry), []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def parent_of(proc_entry):
    try:
        status = (proc_entry / "status").read_text()
    except OSError:
        return None
    return int(next(line.split()[1] for line in status.splitlines() if line.startswith("PPid:")))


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


def make_bundle(path, programs, database=b"bundled"):
    """A bundle laid out as the static package is, holding the given programs (name: text)."""
    top = path.with_suffix("") / "quolm-0-linux-x86_64-static"
    write_tree(top, {**{name: text.encode() for name, text in programs.items()},
                     "virscan.mwdb": database})
    for name in programs:
        (top / name).chmod(0o755)
    with tarfile.open(path, "w:gz") as bundle:
        bundle.add(top, top.name)
    return path


# A stand-in whose statistics block follows a found name that imitates one, and which reports
# how it was started.
REPORTING = """#!/bin/sh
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
"""

# A hostile host: its log is the endless /dev/zero, and its output names it too.
ZERO = """#!/bin/sh
ln -s /dev/zero quolm_20260101_000000.log
echo "Log written to: ../../../../../../../../../../../dev/zero"
"""

# A log of 30,000 findings, far longer than the limit the test sets.
LONG = """#!/bin/sh
{
  printf 'QUOLM stand-in\nScanning : [/long] with 1 threads\n\n'
  seq 30000 | sed 's|.*|/long/dir/file&.com : EICAR-Test-File.68|'
  printf '\n-------==| Statistics |==-------\nFiles scanned      : 30.000\n'
  printf 'Total found        : 30.000\nElapsed time       : 00:00:09\n'
} >quolm_20260101_000000.log
"""

# A scan that needs longer than it is given: a finding, then on SIGTERM what quolm writes when
# stopped.
SLOW = """#!/bin/sh
log=quolm_20260101_000001.log
printf 'QUOLM stand-in\n\n/slow/found.com : EICAR-Test-File.68\n' >$log
sleep 120 &
trap 'kill $!; printf "\n*** Scan aborted by signal (SIGTERM) ***\n\n%s\n%s\n%s\n%s\n" \
  "-------==| Statistics |==-------" "Files scanned      : 7" "Total found        : 1" \
  "Elapsed time       : 00:00:02" >>$log; exit 143' TERM
wait $!
"""

# A scan that runs until stopped, and says that it runs.
LASTING = """#!/bin/sh
touch started
exec sleep 600
"""


class ScanPlaybookTest(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(dir=work))
        self.reports = self.dir / "reports"
        self.remote_tmp = self.dir / "remote-tmp"
        self.async_dir = self.dir / "async"
        self.control_dir = self.dir / "control"
        # Where the hosts make their private directories.
        self.host_tmp = self.dir / "host-tmp"
        self.host_tmp.mkdir()

    def write_inventory(self, hosts):
        """Hosts make their private directories where the test names, unless they say."""
        lines = [host if "quolm_tmpdir=" in host else f"{host} quolm_tmpdir='{self.host_tmp}'"
                 for host in hosts]
        (self.dir / "hosts").write_text("\n".join(lines) + "\n")

    def start_playbook(self, *arguments):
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
        with open(self.dir / "output.txt", "w") as output:
            return subprocess.Popen(
                ["ansible-playbook", "-i", "hosts", str(PLAYBOOK), "-e", "quolm_poll=1",
                 "-e", "quolm_reports=reports", *arguments],
                cwd=self.dir, env=environment, stdout=output, stderr=subprocess.STDOUT)

    def finish_playbook(self, run, exit_code):
        try:
            run.wait(timeout=600)
        finally:
            self.stop_ssh_masters()
        self.output = (self.dir / "output.txt").read_text()
        self.assertEqual(run.returncode, exit_code, self.output)

    def run_playbook(self, *hosts, arguments=(), exit_code=0):
        """Runs the playbook over an inventory of the given lines and returns the latest
        summary.csv, as one mapping a row, keyed by host."""
        self.write_inventory(hosts)
        self.finish_playbook(self.start_playbook(*arguments), exit_code)
        return self.summary()

    def summary(self, run="latest"):
        path = self.reports / run / "summary.csv"
        self.assertTrue(path.is_file(), self.output)
        with open(path, newline="") as summary:
            reader = csv.DictReader(summary)
            rows = {row["host"]: row for row in reader}
        self.assertEqual(reader.fieldnames, ["host", "status", "reason", "files_scanned", "found",
                                             "moved", "copied", "deleted", "errors", "log"])
        return rows

    def findings(self):
        with open(self.reports / "latest" / "findings.csv", newline="") as findings:
            reader = csv.reader(findings)
            self.assertEqual(next(reader), ["host", "path", "signature", "size", "kind",
                                            "archive", "action"])
            return sorted(tuple(row) for row in reader)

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
        self.assertEqual(list(self.host_tmp.iterdir()), [])

    def test_three_hosts_local_and_ssh(self):
        sample = standard_test_file()
        site_sample = os.urandom(3000)
        with zipfile.ZipFile(self.dir / "packed.zip", "w") as packed:
            packed.writestr("inner/sample.com", sample)
        one = write_tree(self.dir / "one", {"sample.com": sample, "a.txt": b"a", "b/c": b"c",
                                            "s.zip": (self.dir / "packed.zip").read_bytes()})
        # A name that a CSV file must quote, and whose line break the log shows escaped.
        two = write_tree(self.dir / "two", {"x/sample.com": sample, "y/z/copy.com": sample,
                                            'we,ird "name"\nline.com': sample,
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
        quarantine = self.dir / "quarantine"
        hosts = [local_line("local", quolm_target=one, quolm_options="-arc"),
                 sshd.host_line("ssh-one", quolm_target=two,
                                quolm_options=f"-err -copy {quarantine}"),
                 sshd.host_line("ssh-two", quolm_target=three,
                                quolm_database=self.dir / "site.mwdb")]

        rows = self.run_playbook(*hosts)

        print("\n" + (self.reports / "latest" / "summary.csv").read_text(), file=sys.stderr)
        expected = {  # host: files scanned, found, copied
            "local": ("4", "2", "0"), "ssh-one": ("4", "3", "3"), "ssh-two": ("1202", "1", "0")}
        self.assertEqual(list(rows), list(expected))
        for host, (files, found, copied) in expected.items():
            with self.subTest(host=host):
                row = rows[host]
                self.assertEqual(
                    (row["status"], row["reason"], row["files_scanned"], row["found"],
                     row["copied"], row["moved"], row["deleted"], row["errors"]),
                    ("ok", "", files, found, copied, "0", "0", "0"))
                logs = [path.name for path in (self.reports / "latest" / host).glob("quolm_*.log")]
                self.assertEqual([row["log"]], [f"{host}/{name}" for name in logs])
                self.assertTrue((self.reports / "latest" / host / "console.txt").is_file())
        weird = f'{two}/we,ird "name"\\nline.com'
        self.assertEqual(self.findings(), sorted([
            ("local", f"{one}/s.zip//inner/sample.com", "EICAR-Test-File", "68", "exact",
             f"{one}/s.zip", ""),
            ("local", f"{one}/sample.com", "EICAR-Test-File", "68", "exact", "", ""),
            ("ssh-one", weird, "EICAR-Test-File", "68", "exact", "", "copied"),
            ("ssh-one", f"{two}/x/sample.com", "EICAR-Test-File", "68", "exact", "", "copied"),
            ("ssh-one", f"{two}/y/z/copy.com", "EICAR-Test-File", "68", "exact", "", "copied"),
            ("ssh-two", f"{three}/site.bin", "Site.Sample.A", "3000", "exact", "", "")]))
        self.assertIn('"' + weird.replace('"', '""') + '"',
                      (self.reports / "latest" / "findings.csv").read_text())
        self.assertEqual(len(list(quarantine.iterdir())), 3)
        self.assertIn('"msg": "local ssh-one ssh-two"', self.output)
        self.assertRegex(self.output, r"ssh-two +: ok=\d+ +changed=\d+ +unreachable=0 +failed=0")
        self.assert_nothing_left()

    def test_relative_quarantine_refused_before_anything_runs(self):
        tree = write_tree(self.dir / "tree", {"sample.com": standard_test_file()})
        self.write_inventory([
            local_line("local", quolm_target=tree, quolm_options="-move quarantine"),
            sshd.host_line("ssh", quolm_target=tree, quolm_options="-heur -copy"),
            local_line("fine", quolm_target=tree)])
        self.finish_playbook(self.start_playbook(), 2)
        self.assertIn("need an absolute path on the host, not quarantine", self.output)
        self.assertIn("need an absolute path on the host, not ''", self.output)
        self.assertEqual(sorted(path.name for path in tree.iterdir()), ["sample.com"])
        self.assertFalse(self.reports.exists())
        self.assert_nothing_left()

    def test_what_runs_on_the_host_hosts_not_scanned_and_a_limited_run(self):
        (self.dir / "site.mwdb").write_text("site")
        hosts = [local_line("reporting", quolm_bundle=make_bundle(self.dir / "reporting.tar.gz",
                                                                  {"quolm": REPORTING}),
                            quolm_database="site.mwdb", quolm_target="/some where",
                            quolm_options="-heur  -err", quolm_tmpdir="/tmp"),
                 local_line("zero", quolm_bundle=make_bundle(self.dir / "zero.tar.gz",
                                                             {"quolm": ZERO})),
                 local_line("long", quolm_bundle=make_bundle(self.dir / "long.tar.gz",
                                                             {"quolm": LONG}),
                            quolm_log_limit=65536),
                 inventory_line("dead", ansible_host="127.0.0.1", ansible_port=free_port(),
                                ansible_user="root"),
                 local_line("broken", quolm_target=self.dir / "missing")]
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss

        rows = self.run_playbook(*hosts, exit_code=2)

        # Nothing of the controller grew past what Ansible itself takes.
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak, max(before, 200_000), "KiB")
        self.assertEqual(rows["reporting"], {
            "host": "reporting", "status": "ok", "reason": "", "files_scanned": "1234567",
            "found": "1003", "moved": "0", "copied": "0", "deleted": "0", "errors": "12",
            "log": "reporting/quolm_20260101_000000.log"})
        *lines, directory = (self.reports / "latest" / "reporting" / "console.txt").read_text(
            ).splitlines()
        self.assertEqual(lines, ["arguments: -log -heur -err /some where", "TERM: dumb",
                                 "nice: 19", "I/O: idle", "database: site"])
        # A directory of the user's alone in the system's temporary one, gone at the end.
        path, mode = directory.removeprefix("directory: ").split()
        self.assertRegex(path, r"^/tmp/quolm-scan\.[^/]+$")
        self.assertEqual(mode, "700")
        self.assertFalse(os.path.exists(path))

        self.assertEqual((rows["zero"]["status"], rows["zero"]["log"]), ("failed", ""))
        self.assertIn("no log", rows["zero"]["reason"])
        self.assertEqual(list((self.reports / "latest" / "zero").iterdir()),
                         [self.reports / "latest" / "zero" / "console.txt"])

        long = rows["long"]
        self.assertEqual((long["status"], long["reason"], long["files_scanned"], long["found"]),
                         ("ok", "log cut to 65536 bytes", "30000", "30000"))
        self.assertLessEqual((self.reports / "latest" / long["log"]).stat().st_size, 65536)
        listed = [row for row in self.findings() if row[0] == "long"]
        self.assertTrue(100 < len(listed) < 30000, len(listed))
        for row in listed:
            self.assertRegex(row[1], r"^/long/dir/file[0-9]+\.com$")

        self.assertEqual((rows["dead"]["status"], rows["dead"]["files_scanned"]),
                         ("unreachable", ""))
        # The program's own line says why.
        self.assertEqual((rows["broken"]["status"], rows["broken"]["found"]), ("failed", ""))
        self.assertIn(f"{self.dir}/missing", rows["broken"]["reason"])
        # Only the hosts not scanned fail in the recap.
        for host, failed in [("reporting", 0), ("long", 0), ("zero", 1), ("dead", 1),
                             ("broken", 1)]:
            self.assertRegex(self.output, fr"\n{host} +: .* unreachable=0 +failed={failed} ")
        self.assert_nothing_left()

        first = (self.reports / "latest").resolve()
        rows = self.run_playbook(*hosts, arguments=["--limit", "broken"], exit_code=2)
        self.assertEqual(list(rows), ["broken"])
        self.assertNotEqual((self.reports / "latest").resolve(), first)
        self.assertEqual(list(self.summary(first.name)),
                         ["reporting", "zero", "long", "dead", "broken"])

    def test_lost_host_timeout_and_cleanup(self):
        tree = write_tree(self.dir / "tree", {"sample.com": standard_test_file()})
        lost = Sshd(self.dir / "lost-sshd")
        try:
            hosts = [local_line("quick", quolm_target=tree),
                     lost.host_line("lost", quolm_bundle=make_bundle(
                         self.dir / "lasting.tar.gz", {"quolm": LASTING})),
                     local_line("slow", quolm_timeout=3, quolm_bundle=make_bundle(
                         self.dir / "slow.tar.gz", {"quolm": SLOW}))]
            self.write_inventory(hosts)
            run = self.start_playbook()
            # Lost while the play looks at its running scan.
            deadline = time.monotonic() + 300
            while not (started := list(self.host_tmp.glob("quolm-scan.*/started"))) or \
                    not any(b"waited=0" in command for command in commands_in(started[0].parent)):
                self.assertLess(time.monotonic(), deadline)
                self.assertIsNone(run.poll())
                time.sleep(0.1)
            lost.lose()
            self.finish_playbook(run, 2)
            # Given up after a few looks, long before the scan would have ended.
            left, = self.host_tmp.glob("quolm-scan.*")
            self.assertNotEqual(running_in(left), [])
            rows = self.summary()
            self.assertEqual(rows["quick"]["status"], "ok")
            self.assertEqual((rows["lost"]["status"], rows["lost"]["log"]), ("unreachable", ""))
            self.assertIn("no answer to 3 looks", rows["lost"]["reason"])
            self.assertEqual((rows["slow"]["status"], rows["slow"]["files_scanned"],
                              rows["slow"]["found"]), ("timeout", "7", "1"))
            log = (self.reports / "latest" / rows["slow"]["log"]).read_text()
            self.assertIn("*** Scan aborted by signal (SIGTERM) ***", log)
            self.assertIn(("slow", "/slow/found.com", "EICAR-Test-File", "68", "exact", "", ""),
                          self.findings())

            # Back on the network, the cleanup tag ends the lost host's scan and removes its
            # directory.
            lost = Sshd(self.dir / "lost-sshd", lost.port)
            self.write_inventory([lost.host_line("lost")])
            self.finish_playbook(self.start_playbook("--tags", "cleanup"), 0)
            self.assertFalse(left.exists())
            self.assertEqual(running_in(left), [])
        finally:
            lost.stop()
        self.assert_nothing_left()

    def test_check_mode_deploys_nothing(self):
        tree = write_tree(self.dir / "tree", {"a.txt": b"a"})
        self.write_inventory([
            local_line("local", quolm_target=tree, quolm_options="-heur"),
            inventory_line("dead", ansible_host="127.0.0.1", ansible_port=free_port(),
                           ansible_user="root")])
        self.finish_playbook(self.start_playbook("--check"), 2)
        self.assertIn(f"would unpack quolm-", self.output)
        self.assertIn(f"quolm -log -heur {tree} (the target is a directory)", self.output)
        self.assertRegex(self.output, r"local +: ok=\d+ +changed=0 +unreachable=0 +failed=0")
        self.assertFalse(self.reports.exists())
        self.assert_nothing_left()


def commands_in(directory):
    """The command lines of the processes working in directory."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "cwd") == str(directory):
                found.append((entry / "cmdline").read_bytes())
        except OSError:
            pass
    return found


def running_in(directory):
    """The processes whose working directory is directory."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and os.readlink(entry / "cwd") == str(directory):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


if __name__ == "__main__":
    unittest.main()
