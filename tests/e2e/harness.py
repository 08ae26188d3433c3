"""Whole-program test helpers: fixtures on disk, controlled runs of quolm, output parsing.

The programs under test come from the environment: QUOLM (the scanner) and QUOLM_MWDB (the
database tool). Every run gets a fixed environment and a fresh working directory that holds
the test database, so the database bundled beside the scanner is never the one loaded; of the
caller's environment only TSAN_OPTIONS, QUOLM_NO_IO_URING (the plain I/O path forced) and
QUOLM_REQUIRE_IO_URING (a refused batched path ends the run) reach it.

With QUOLM_PLATFORM=windows they are the Windows programs, run under Wine. A run's output is
then checked for CR LF line ends and handed to the tests in its Linux form: LF line ends, Linux
paths for the Z:\\ paths, and no progress lines or erase sequences (which the Windows program
always writes); Result.raw keeps the bytes as written.
"""

import fcntl
import hashlib
import os
import pwd
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
import zlib

QUOLM = os.environ["QUOLM"]
QUOLM_MWDB = os.environ["QUOLM_MWDB"]
WINDOWS = os.environ.get("QUOLM_PLATFORM") == "windows"
LAUNCHER = [shutil.which("wine")] if WINDOWS else []

BANNER = ("QUOLM/Win-x86_64 - Multithreaded Malware Scanner - v1.3.2-258 - 2026-10-23" if WINDOWS
          else "QUOLM/Linux-x86_64 - Multithreaded Malware Scanner - v1.3.2-255 - 2026-10-23")
SEPARATOR = "\\" if WINDOWS else "/"
# Wine sets NUMBER_OF_PROCESSORS itself, from the processors it finds.
DEFAULT_THREADS = min(os.cpu_count(), 64) if WINDOWS else 2
LOADING = "Loading DB... \r"
STATS_HEADER = "-------==| Statistics |==-------"
ABORT_LINE = "*** Scan aborted by user (ESC) ***"
DB_NAME = "virscan.mwdb"
DB_DATE = "2026-01-15"
MAGIC = "DB-Format: (c) by Pelmarix, v1.0.1"
ERASE = "\x1b[2K\r"
ELAPSED_PREFIX = "Elapsed time       : "
ELAPSED_MASK = ELAPSED_PREFIX + "<elapsed>"
ELAPSED_VALUE = re.compile(r"\d{2,}:\d{2}:\d{2}")
LOG_NAME = re.compile(r"quolm_(\d{8}_\d{6})\.log")

USAGE = [
    "",
    "Usage: quolm [options] <directory>",
    "",
    "Options:",
    "  -log              Print found files only; also writes a log file",
    "  -report           Print every file; no log file",
    "  -heur             Show and act on variants -> more false positives",
    "  -maxheur          Maximum heuristics, means a lot of false positives",
    "  -arc              Also scan the files inside zip and tar archives",
    "  -err              Show file/dir read/access errors",
    "  -threads <N>      Number of worker threads (default: auto)",
    "  -cache <file>     Judge unchanged files by fingerprints kept in <file>",
    "  -del              Delete exact matches",
    "  -copy <path>      Copy matches into quarantine <path>",
    "  -move <path>      Move matches into quarantine <path>",
    "  -?, /?, --help    Show this help" if WINDOWS else "  -?, --help        Show this help",
    "  --version         Show the version line only",
    "",
    "-del, -copy and -move are mutually exclusive.",
    "Press ESC to abort the scan; results found so far are printed.",
    "",
    "Quarantine names:",
    "  exact   : <DB-name>.<original>",
    "  variant : <DB-name>.Variant.<original>   (only with -heur)",
    "",
]
if WINDOWS:
    # The fingerprint cache is Linux's only.
    USAGE = [line for line in USAGE if not line.startswith("  -cache ")]


# --- file contents and signature records -------------------------------------------------

def sample(size, seed):
    """Deterministic pseudo-random bytes."""
    return random.Random(seed).randbytes(size)


def standard_test_file():
    """The 68 bytes of the standard anti-malware test file, assembled from reversed pieces so
    that no file of the repository holds them."""
    pieces = ["$}7)CC7)^P(45XZP\\4[PA@%P!O5X", "-DRADNATS-RACIE", "*H+H$!ELIF-TSET-SURIVITNA"]
    return "".join(piece[::-1] for piece in pieces).encode()


def variant_of(data, seed):
    """Same size, first 256 and last 256 bytes as data, another middle: same fingerprint,
    another digest."""
    assert len(data) > 512
    middle = sample(len(data) - 512, seed)
    assert middle != data[256:-256]
    return data[:256] + middle + data[-256:]


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def sha1_hex(data):
    return hashlib.sha1(data).hexdigest()


def record(name, data, sha1=None):
    """The database record line of a file with content data (digest overridable)."""
    prefix = int.from_bytes(data[:4], "little") if len(data) >= 4 else 0
    return "|".join([name, str(len(data)), f"{prefix:08X}", f"{fnv1a64(data[:256]):016X}",
                     f"{fnv1a64(data[-256:]):016X}", sha1 or sha1_hex(data)])


def start_again(program, code, silent, starts):
    """Under load, Wine now and then fails to start a program: it ends at once, with exit code 0
    or 1, having printed nothing. True, after saying so, when a start that ended silent should be
    made again: under Wine, twice at most."""
    if not (WINDOWS and silent and starts < 3):
        return False
    print(f"{os.path.basename(program)} ended with exit code {code}, printing nothing; "
          "started again", file=sys.stderr)
    return True


def until_started(program, launch):
    """Calls launch, which runs program and gives (exit code, silent, result), again as long as
    start_again says; returns the last result."""
    starts = 1
    while True:
        code, silent, result = launch()
        if not start_again(program, code, silent, starts):
            return result
        starts += 1


def run_launched(argv, prints=True, **options):
    """subprocess.run of one of our programs, output captured. A program that always prints
    (prints), or one that failed, never ends silent, so such an end is a failed start."""
    def launch():
        done = subprocess.run(argv, capture_output=True, **options)
        silent = not done.stdout and not done.stderr and (prints or done.returncode != 0)
        return done.returncode, silent, done
    return until_started(argv[len(LAUNCHER)], launch)


def run_tool(*args, text=""):
    done = run_launched([*LAUNCHER, QUOLM_MWDB, *args], prints=False, input=text.encode())
    if done.returncode != 0:
        raise AssertionError(f"quolm-mwdb {args} failed: {decode(done.stdout + done.stderr)}")


def create_db(path, records, date=DB_DATE):
    if not records:
        # The tool writes no database without a record.
        pack_db(path, f"{MAGIC}\n{date}\n")
        return
    run_tool("create", str(path), "--date", date, "-",
             text="".join(line + "\n" for line in records))


def pack_db(path, text):
    """A database file holding exactly text, valid or not."""
    source = str(path) + ".txt"
    with open(source, "wb") as out:
        out.write(text.encode())
    run_tool("pack", source, str(path))
    os.remove(source)


def write_db_streaming(path, pieces):
    """A database file of the text that pieces (bytes) make, compressed at zlib's fastest level
    and scrambled as it is made, so that a text of any size takes little memory. The key and its
    separator come from QUOLM_DB_KEY_HEX, as the build set them."""
    key = bytes.fromhex(os.environ["QUOLM_DB_KEY_HEX"])
    compressor = zlib.compressobj(1)
    position = 0
    with open(path, "wb") as out:
        def scrambled(data):
            nonlocal position
            first, last = position // 20, (position + len(data) + 19) // 20
            stream = b"".join(hashlib.sha1(key + str(block).encode()).digest()
                              for block in range(first, last))
            stream = stream[position % 20:position % 20 + len(data)]
            position += len(data)
            return (int.from_bytes(data, "big") ^ int.from_bytes(stream, "big")).to_bytes(
                len(data), "big")
        for piece in pieces:
            out.write(scrambled(compressor.compress(piece)))
        out.write(scrambled(compressor.flush()))


def write_files(root, files):
    """Creates root/relative for each (relative, content) of files, with parents."""
    for relative, content in files.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


# --- number formats of the statistics ----------------------------------------------------

def count(value):
    return f"{value:,}".replace(",", ".")


def megabytes(byte_count):
    as_float32 = struct.unpack("f", struct.pack("f", float(byte_count)))[0]
    product = struct.unpack("f", struct.pack("f", as_float32 * 2.0 ** -20))[0]
    return f"{product:.2f}"


def stats_block(files=0, size=0, exact=0, variants=0, deleted=0, copied=0, moved=0, errors=0):
    """The statistics lines from the header to the (masked) elapsed time."""
    lines = [STATS_HEADER,
             "Files scanned      : " + count(files),
             "Bytes scanned      : " + megabytes(size) + " MB",
             "Exact matches      : " + count(exact),
             "Variants           : " + count(variants),
             "Total found        : " + count(exact + variants)]
    for label, value in (("Deleted", deleted), ("Copied", copied), ("Moved", moved),
                         ("Errors", errors)):
        if value > 0:
            lines.append(f"{label:<19}: " + count(value))
    return lines + [ELAPSED_MASK]


def mask_elapsed(line):
    """Masks a well-formed elapsed time; a malformed one (negative, say) stays visible."""
    if line.startswith(ELAPSED_PREFIX) and ELAPSED_VALUE.fullmatch(line[len(ELAPSED_PREFIX):]):
        return ELAPSED_MASK
    return line


# --- the Windows program's forms --------------------------------------------------------

def native(path):
    """path as the program under test names it: on Windows the Z: drive form of a Linux path."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def search_path(*elements):
    """A PATH value of the program's system: the elements (Linux directories; empty, or in
    double quotes, or with a trailing "/", as the test wants them) in its form, joined."""
    def element(directory):
        if directory.startswith('"'):
            return '"' + native(directory[1:-1]) + '"'
        trailing = SEPARATOR if directory.endswith("/") else ""
        return native(directory.rstrip("/")) + trailing if directory else ""
    return (";" if WINDOWS else ":").join(map(element, elements))


def linux_paths(text):
    """text with every Z:\\ path written as the Linux path it stands for. A path ends at the
    "//" after which an archive's member is named as the archive holds it (there a "\\" is
    the start of an escape)."""
    return re.sub(r"Z:(\\[^\s\"]*?)(?=//|[\s\"]|$)",
                  lambda found: found.group(1).replace("\\", "/"), text)


def from_windows_lines(raw):
    """LF line ends for the CR LF ones that every line of the Windows program must have."""
    assert "\n" not in raw.replace("\r\n", ""), f"a line end without CR: {raw!r}"
    return raw.replace("\r\n", "\n")


def from_windows(raw):
    """The Linux form of the Windows program's standard output, as the module docstring says."""
    first, *rest = from_windows_lines(raw).split(ERASE)
    # Each erase sequence begins a line; the progress lines that follow it begin with CR.
    return linux_paths(first + "".join(segment.split("\r", 1)[0] for segment in rest))


# --- running the program -----------------------------------------------------------------

def run_env(**overrides):
    """The fixed environment of a run; a value of None removes the variable. On Windows a
    PATH given here becomes the program's search path (Wine's own PATH stays)."""
    env = {"PATH": "/usr/bin:/bin", "TERM": "dumb", "NUMBER_OF_PROCESSORS": "2"}
    for name in ["TSAN_OPTIONS", "QUOLM_NO_IO_URING", "QUOLM_REQUIRE_IO_URING"] + (["WINEPREFIX", "LANG"] if WINDOWS else []):
        if name in os.environ:
            env[name] = os.environ[name]
    if WINDOWS:
        env["WINEDEBUG"] = "-all"
        if "PATH" in overrides:
            overrides["WINEPATH"] = overrides.pop("PATH")
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def command(program, args):
    return [*LAUNCHER, program, *args]


def as_nobody():
    """preexec_fn that drops root to the unprivileged user nobody."""
    user = pwd.getpwnam("nobody")

    def drop():
        os.setgroups([])
        os.setgid(user.pw_gid)
        os.setuid(user.pw_uid)
    return drop


class Result:
    def __init__(self, code, out, err):
        self.code = code
        self.raw = out
        self.out = from_windows(out) if WINDOWS else out
        self.err = err

    def __repr__(self):
        return f"exit {self.code}\n--- stdout ---\n{self.out!r}\n--- stderr ---\n{self.err!r}"


def decode(data):
    return data.decode("utf-8", "surrogateescape")


def run(args, cwd, env=None, program=QUOLM, preexec_fn=None, timeout=60):
    done = run_launched(command(program, args), cwd=cwd, env=env or run_env(),
                        stdin=subprocess.DEVNULL, timeout=timeout, preexec_fn=preexec_fn)
    return Result(done.returncode, decode(done.stdout), decode(done.stderr))


def run_measured(args, cwd):
    """A run of the scanner, started once, and its peak resident memory in bytes."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command(QUOLM, args), cwd=cwd, env=run_env(),
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        result = Result(process.returncode, decode(out.read()), decode(err.read()))
    return result, usage.ru_maxrss * 1024


class ScanOutput:
    """A scan's standard output cut into its parts (plain lines, no erase sequences)."""

    def __init__(self, out):
        assert out.endswith("\n"), f"output does not end with a line end: {out!r}"
        lines = out[:-1].split("\n")
        self.head = lines[:2]
        assert lines[2].startswith(LOADING), f"no {LOADING!r} after the banner: {out!r}"
        lines[2] = lines[2][len(LOADING):]
        end_of_startup = lines.index("", 2)
        self.startup = lines[2:end_of_startup]
        header = len(lines) - 1 - lines[::-1].index(STATS_HEADER)
        assert lines[header - 1] == "", f"no empty line before the statistics: {out!r}"
        self.body = lines[end_of_startup + 1:header - 1]
        elapsed = next(i for i in range(header, len(lines))
                       if lines[i].startswith(ELAPSED_PREFIX))
        self.stats = [mask_elapsed(line) for line in lines[header:elapsed + 1]]
        self.tail = lines[elapsed + 1:]


def real_temp_dir(prefix):
    # A short, fixed place: path lengths matter to the progress tests, and the user nobody
    # must be able to reach it.
    return tempfile.mkdtemp(prefix=prefix, dir=os.path.realpath("/tmp"))


class ScanTestCase(unittest.TestCase):
    """Each test gets root/ with cwd/ (holding the class's database) and tree/."""

    records = []
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.class_dir = real_temp_dir("quolm-e2e-db-")
        cls.db_file = os.path.join(cls.class_dir, DB_NAME)
        create_db(cls.db_file, cls.records)
        cls.database = (DB_NAME, len(cls.records), DB_DATE)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.class_dir)

    def setUp(self):
        self.root = real_temp_dir("quolm-e2e-")
        self.addCleanup(shutil.rmtree, self.root)
        self.cwd = os.path.join(self.root, "cwd")
        self.tree = os.path.join(self.root, "tree")
        os.mkdir(self.cwd)
        os.mkdir(self.tree)
        shutil.copy(self.db_file, self.cwd)

    def run_quolm(self, *args, env=None, program=QUOLM, preexec_fn=None):
        result = run(args, self.cwd, env=env, program=program, preexec_fn=preexec_fn)
        self.assertEqual(result.err, "", "nothing may go to the error stream")
        return result

    def scan(self, *args, env=None, program=QUOLM, preexec_fn=None):
        """Runs a scan that must reach its end; returns the parsed output."""
        result = self.run_quolm(*args, env=env, program=program, preexec_fn=preexec_fn)
        self.assertEqual(result.code, 0, result)
        parsed = ScanOutput(result.out)
        self.assertEqual(parsed.head[0], BANNER)
        return parsed

    def path(self, relative):
        return os.path.join(self.tree, relative)

    def read_log(self, name):
        """The log file name in the working directory, in its Linux form on Windows."""
        with open(os.path.join(self.cwd, name), "rb") as log:
            text = decode(log.read())
        return linux_paths(from_windows_lines(text)) if WINDOWS else text

    def assertScan(self, parsed, body, stats, startup=None):
        """Compares the verdict lines as a multiset (workers print in any order)."""
        if startup is not None:
            self.assertEqual(parsed.startup, startup)
        self.assertEqual(sorted(parsed.body), sorted(body))
        self.assertEqual(parsed.stats, stats)


# --- pseudo-terminal runs ----------------------------------------------------------------

class Terminal:
    """A pseudo-terminal whose slave side is the program's stdin, stdout and stderr and its
    controlling terminal, so that the interrupt key reaches it as on a real console."""

    def __init__(self, columns=80, echo=False):
        self.master, self.slave = os.openpty()
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        if not echo:
            attributes = termios.tcgetattr(self.slave)
            attributes[3] &= ~termios.ECHO
            termios.tcsetattr(self.slave, termios.TCSANOW, attributes)
        self.output = b""
        self.process = None

    def close(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def attributes(self):
        return termios.tcgetattr(self.slave)

    def type(self, data):
        os.write(self.master, data)

    def start(self, args, cwd, env, program=QUOLM):
        def take_terminal():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.launch = lambda: subprocess.Popen(
            command(program, args), cwd=cwd, env=env, stdin=self.slave, stdout=self.slave,
            stderr=self.slave, start_new_session=True, preexec_fn=take_terminal)
        self.process = self.launch()
        self.starts = 1

    def read_until(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while text.encode() not in self.output:
            if time.monotonic() > deadline or not self._read(0.05) and \
                    self.process.poll() is not None:
                raise AssertionError(f"{text!r} never came: {self.output!r}")

    def finish(self, timeout=60):
        """Waits for the end of the program; returns its exit code and output (LF line ends)."""
        deadline = time.monotonic() + timeout
        while True:
            while self.process.poll() is None:
                if time.monotonic() > deadline:
                    raise AssertionError(f"the program did not end: {self.output!r}")
                self._read(0.05)
            self.drain()
            if not start_again(QUOLM, self.process.returncode, not self.output, self.starts):
                return self.process.returncode, decode(self.output.replace(b"\r\n", b"\n"))
            self.process = self.launch()
            self.starts += 1

    def drain(self):
        while self._read(0.05):
            pass

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        self.output += os.read(self.master, 65536)
        return True


def process_state(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def stop(pid):
    """Stops a running process; fails when it has already ended."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 10
    while (state := process_state(pid)) != "T":
        if state == "Z" or time.monotonic() > deadline:
            raise AssertionError(f"the run ended before it could be stopped (state {state})")
        time.sleep(0.001)


def is_pending(pid, number):
    """Whether signal number is pending for the process: sent and not yet handled."""
    with open(f"/proc/{pid}/status") as status:
        fields = dict(line.split(":\t", 1) for line in status.read().splitlines()
                      if ":\t" in line)
    return bool((int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)) & (1 << (number - 1)))


def wait_for_pending(pid, number, timeout=10):
    """Whether signal number became pending for a stopped process (the terminal delivers a
    typed key's signal a little later)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if is_pending(pid, number):
            return True
        time.sleep(0.001)
    return False
