#!/usr/bin/env python3
"""Scan benchmark: every speed and memory figure of quolm against the floor and the peers.

Usage: bench/scan_bench.py [--build DIR] [--corpus DIR] [--runs N] [--peer-runs N]
                           [--cold-runs N]
                           [--sections small,usr,cold,big,load,memory,deep,esc,log,arc,cache]
       (bench/db_load.sh runs the load section alone)

Builds quolm (Release) and the floor program, builds the deterministic corpus once (or
reuses one given with --corpus), installs hashdeep and clamav from the distribution when they
are missing, then measures with a warm page cache, alternating quolm and its yardstick run by
run, and prints medians as one table:

  small   100,000 small files: quolm (TERM=dumb and TERM=xterm, batched I/O and the plain path)
          against `floor fnv` and `floor_batched`, hashdeep in matching mode, clamscan with the
          hash signatures only, find | xargs sha1sum
  usr     /usr of this machine: quolm (batched I/O and the plain path) against `floor fnv` and
          `floor_batched`
  cold    /usr with the page cache dropped before every run (needs root; skipped otherwise):
          quolm (batched I/O and the plain path) against `find /usr -type f`, `floor fnv`,
          `floor_batched` and `edge_reader` (heads and tails of a list of the files, no walk)
  big     48 x 32 MiB, every file hashed: quolm against `floor scan` and OpenSSL's two-core rate
  load    1,000,000 signatures: quolm on an empty tree, quolm-mwdb check, clamscan, `floor load`
  memory  peak RSS scanning 1,000,000 empty files against 10,000 (tmpfs, needs root)
  deep    peak RSS scanning 5,000 nested directories of 255-byte names with 4,500 small files
          at the bottom (batched I/O and the plain path; one run each, two minutes a run), and
          the files a chain of 1,000 nested directories with a link to each level scans
  esc     the small-file walk and a scan of /usr with standard input a terminal against
          /dev/null
  log     the small files with -log -report (every line written through to the log) against
          -report alone
  cache   /usr rescanned with -cache: cold (page cache dropped, needs root) against
          `find /usr -type f -printf '%s\n'`, which takes every file's status as a rescan must;
          warm against the scan without the cache; the first run, which writes the cache,
          against the scan without it; the cache's bytes per file
  arc     /usr with -arc against without, signatures of 400 files of /usr/lib (the archives and
          members opened and read, from QUOLM_ARCHIVE_COUNTS), the peak RSS of -arc over
          a 4 GiB-member tar.gz and zip bombs, the peak RSS of -arc at -threads 2 and 16 over a
          directory of hostile archives (the extractor test's, and copies of the xz stream that
          asks for a 768 MiB dictionary), and with --baseline another build's quolm -arc on
          /usr against this one's (the cost of a change to the archive walk)

Takes about 20 minutes with the defaults (the cold section about 5 of them); it is not part of
the tests.
"""
import argparse
import os
import pty
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH = os.path.join(ROOT, "bench")
SECTIONS = ("small", "usr", "cold", "big", "load", "memory", "deep", "esc", "log", "arc",
            "cache")

rows = []  # (figure, quolm, yardstick, ratio, goal)


def row(figure, quolm, yardstick="", ratio="", goal=""):
    rows.append((figure, quolm, yardstick, ratio, goal))
    print("  %s: %s %s %s" % (figure, quolm, yardstick, ratio), flush=True)


# A child's peak RSS starts at its parent's when it is started (the kernel carries the peak over
# the exec): run through GNU time, a small process, the command's own peak is what is measured,
# not this script's (which holds the archives it made).
GNU_TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None


def run_timed(cmd, cwd=None, env=None, shell=False, stdin=None, ok_codes=(0,)):
    """Wall seconds and peak RSS (MiB) of one run; output discarded."""
    peak_file = None
    if GNU_TIME and not shell:
        peak_file = tempfile.NamedTemporaryFile(mode="r", prefix="quolm-peak-")
        cmd = [GNU_TIME, "-q", "-f", "%M", "-o", peak_file.name, *cmd]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, shell=shell,
                            stdin=stdin if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code not in ok_codes:
        sys.exit("command failed (%d): %s" % (code, cmd))
    if peak_file is None:
        return elapsed, usage.ru_maxrss / 1024.0
    with peak_file:
        return elapsed, int(peak_file.read().split()[-1]) / 1024.0


def alternate(commands, runs):
    """commands: {label: (cmd, kwargs)}, run in turn; returns {label: (median s, median MiB)}."""
    times = {label: [] for label in commands}
    rss = {label: [] for label in commands}
    for label, (cmd, kwargs) in commands.items():
        run_timed(cmd, **kwargs)  # warms the page cache
    for _ in range(runs):
        for label, (cmd, kwargs) in commands.items():
            seconds, mib = run_timed(cmd, **kwargs)
            times[label].append(seconds)
            rss[label].append(mib)
    return {label: (statistics.median(times[label]), statistics.median(rss[label]))
            for label in commands}


def ensure_build(build):
    if not os.path.exists(os.path.join(build, "build.ninja")):
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                               "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"])
    subprocess.check_call(["cmake", "--build", build, "-j2", "--target", "quolm", "quolm-mwdb"])
    floor = os.path.join(build, "floor")
    source = os.path.join(BENCH, "floor.c")
    if not os.path.exists(floor) or os.path.getmtime(floor) < os.path.getmtime(source):
        subprocess.check_call(["cc", "-O2", "-pthread", "-o", floor, source, "-lcrypto"])
    for name, libraries in (("floor_batched", ["-luring"]), ("edge_reader", [])):
        program = os.path.join(build, name)
        source = os.path.join(BENCH, name + ".c")
        if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
            subprocess.check_call(["cc", "-O2", "-pthread", "-o", program, source] + libraries)
    return floor


def ensure_corpus(corpus):
    if os.path.exists(os.path.join(corpus, "full")):
        return
    shutil.rmtree(corpus, ignore_errors=True)
    subprocess.check_call([sys.executable, os.path.join(BENCH, "make_corpus.py"), corpus])
    open(os.path.join(corpus, "full"), "w").close()


def ensure_peers():
    """The peers' programs, installed from the distribution when missing; None when not had."""
    if not (shutil.which("hashdeep") and shutil.which("clamscan")) and os.geteuid() == 0:
        subprocess.call(["apt-get", "update", "-qq"], stdout=subprocess.DEVNULL)
        subprocess.call(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                         "hashdeep", "clamav"], stdout=subprocess.DEVNULL,
                        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
    return shutil.which("hashdeep"), shutil.which("clamscan")


def pack(tool, text, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    db = os.path.join(out_dir, "virscan.mwdb")
    if not os.path.exists(db) or os.path.getmtime(db) < os.path.getmtime(text):
        subprocess.check_call([tool, "pack", text, db])
    return out_dir


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def quolm_cmd(quolm, tree, term="dumb", threads="2", plain=False):
    env = dict(os.environ, TERM=term)
    if plain:
        env["QUOLM_NO_IO_URING"] = "1"
    return [quolm, "-threads", threads, tree], dict(env=env)


def io_paths(args, quolm, floor, db_dir, tree, label, rate, goals):
    """Batched quolm, the plain path and the batched floor against `floor fnv` on tree."""
    results = alternate({
        "batched": with_cwd(quolm_cmd(quolm, tree), db_dir),
        "plain": with_cwd(quolm_cmd(quolm, tree, plain=True), db_dir),
        "floor": ([floor, "fnv", "-t", "2", tree], {}),
        "floor_batched": ([floor + "_batched", "-t", "2", tree], {}),
    }, args.runs)
    floor_s = results["floor"][0]
    for name, figure, goal in (("batched", "quolm", goals[0]),
                               ("plain", "quolm, QUOLM_NO_IO_URING=1", goals[1]),
                               ("floor_batched", "`floor_batched`", "")):
        seconds = results[name][0]
        row("%s, %s vs `floor fnv`" % (label, figure), rate(seconds), rate(floor_s),
            "%.2f x" % (seconds / floor_s), goal)


def with_cwd(command, cwd):
    cmd, kwargs = command
    return cmd, dict(kwargs, cwd=cwd)


def check_matches(quolm, tree, db_dir, expected):
    out = subprocess.run([quolm, "-threads", "2", tree], cwd=db_dir, capture_output=True,
                         stdin=subprocess.DEVNULL, env=dict(os.environ, TERM="dumb")).stdout
    found = re.search(rb"Exact matches\s*: (\S+)", out)
    print("  check: exact matches %s (expected %d)" % (found.group(1).decode() if found else "?",
                                                      expected))


def small_files(args, quolm, floor, db_dir, peers):
    tree = os.path.join(args.corpus, "small")
    db = os.path.join(args.corpus, "db")
    files = count_files(tree)
    print("\nsmall files: %d in %s" % (files, tree), flush=True)
    check_matches(quolm, tree, db_dir, 200)
    dumb = with_cwd(quolm_cmd(quolm, tree), db_dir)
    rate = lambda seconds: "%.3f s (%.0fk files/s)" % (seconds, files / seconds / 1000)
    io_paths(args, quolm, floor, db_dir, tree, "1 small files", rate, ("<= 0.5 x", "<= 1.10 x"))
    results = alternate({
        "dumb": dumb,
        "xterm": with_cwd(quolm_cmd(quolm, tree, "xterm"), db_dir),
    }, args.runs)
    q, xterm = results["dumb"][0], results["xterm"][0]
    row("5 progress line, TERM=xterm vs TERM=dumb", "%.3f s" % xterm, "%.3f s" % q,
        "%.2f x" % (xterm / q), "<= 1.5 x")

    if args.peer_runs == 0:
        return
    hashdeep, clamscan = peers
    peer_commands = {"quolm": dumb}
    if hashdeep:
        peer_commands["hashdeep"] = ([hashdeep, "-r", "-m", "-k",
                                      os.path.join(db, "known.hashdeep"), tree],
                                     dict(ok_codes=(0, 1, 2)))
    if clamscan:
        peer_commands["clamscan"] = ([clamscan, "--no-summary", "-r", "-d",
                                      os.path.join(db, "sigs.hsb"), tree], dict(ok_codes=(0, 1)))
    peer_commands["sha1sum"] = ("find %s -type f -print0 | xargs -0 -P2 sha1sum" % tree,
                                dict(shell=True))
    results = alternate(peer_commands, args.peer_runs)
    q = results["quolm"][0]
    for label, goal in (("hashdeep", ">= 5 x"), ("clamscan", ">= 35 x"), ("sha1sum", "")):
        if label in results:
            seconds = results[label][0]
            name = {"sha1sum": "find + xargs -P2 sha1sum"}.get(label, label + " (matching mode)"
                                                              if label == "hashdeep"
                                                              else label + " (-d sigs.hsb only)")
            row("1 small files, quolm vs %s" % name, rate(q), rate(seconds),
                "%.1f x faster" % (seconds / q), goal)
        else:
            row("1 small files, %s" % label, "not installed")


def usr_tree(args, quolm, floor, db_dir):
    print("\n/usr: %d files" % count_files("/usr"), flush=True)
    rate = lambda seconds: "%.3f s" % seconds
    io_paths(args, quolm, floor, db_dir, "/usr", "1 /usr", rate, ("<= 0.6 x", ""))


def drop_page_cache():
    subprocess.check_call(["sync"])
    with open("/proc/sys/vm/drop_caches", "w") as drop:
        drop.write("3\n")


def usr_cold(args, quolm, floor, db_dir):
    """/usr from the disk: every run, in turn, after the page cache was dropped. Beside the walks,
    `edge_reader` reads the head and tail of every file of a list made beforehand: what reading
    the files costs with no walk at all."""
    if os.geteuid() != 0:
        row("2 cold /usr", "skipped: dropping the page cache needs root")
        return
    files = tempfile.NamedTemporaryFile(prefix="usr-files-", suffix=".txt")
    subprocess.check_call(["find", "/usr", "-type", "f"], stdout=files)
    commands = {
        "batched": with_cwd(quolm_cmd(quolm, "/usr"), db_dir),
        "plain": with_cwd(quolm_cmd(quolm, "/usr", plain=True), db_dir),
        "find": (["find", "/usr", "-type", "f"], {}),
        "floor": ([floor, "fnv", "-t", "2", "/usr"], {}),
        "floor_batched": ([floor + "_batched", "-t", "2", "/usr"], {}),
        "edge_reader": ([os.path.join(os.path.dirname(floor), "edge_reader"), "-t", "64",
                         files.name], {}),
    }
    times = {label: [] for label in commands}
    for _ in range(args.cold_runs):
        for label, (cmd, kwargs) in commands.items():
            drop_page_cache()
            times[label].append(run_timed(cmd, **kwargs)[0])
    median = {label: statistics.median(values) for label, values in times.items()}
    for name, figure, goal in (("batched", "quolm", "<= 1.2 x"),
                               ("plain", "quolm, QUOLM_NO_IO_URING=1", ""),
                               ("floor", "`floor fnv`", ""),
                               ("floor_batched", "`floor_batched`", ""),
                               ("edge_reader", "`edge_reader -t 64` (no walk)", "")):
        row("2 cold /usr, %s vs `find -type f`" % figure, "%.2f s" % median[name],
            "%.2f s" % median["find"], "%.2f x" % (median[name] / median["find"]), goal)


def openssl_rate():
    """OpenSSL's SHA-1 rate on both cores with 64 KiB blocks, in GB/s."""
    out = subprocess.run(["openssl", "speed", "-multi", "2", "-evp", "sha1", "-bytes", "65536",
                          "-seconds", "3"], capture_output=True, text=True).stdout
    found = re.search(r"^sha1\s+([\d.]+)k", out, re.M)
    return float(found.group(1)) * 1000 / 1e9 if found else None


def big_files(args, quolm, floor, db_dir, peers):
    tree = os.path.join(args.corpus, "big")
    total = sum(os.path.getsize(os.path.join(tree, f)) for f in os.listdir(tree))
    print("\nbig files: %.2f GB in %s" % (total / 1e9, tree), flush=True)
    commands = {
        "quolm": with_cwd(quolm_cmd(quolm, tree), db_dir),
        "floor": ([floor, "scan", "-t", "2", "-b", "65536", "-d",
                   os.path.join(args.corpus, "db", "sigs.txt"), tree], {}),
    }
    if peers[0]:
        commands["hashdeep"] = ([peers[0], "-r", "-m", "-k",
                                 os.path.join(args.corpus, "db", "known.hashdeep"), tree],
                                dict(ok_codes=(0, 1, 2)))
    results = alternate(commands, args.runs)
    gbps = {label: total / seconds / 1e9 for label, (seconds, _) in results.items()}
    openssl = openssl_rate()
    q = "%.3f s (%.2f GB/s)" % (results["quolm"][0], gbps["quolm"])
    if openssl:
        row("2 hashing, quolm vs OpenSSL SHA-1 on 2 cores", q, "%.2f GB/s" % openssl,
            "%.2f x" % (gbps["quolm"] / openssl), ">= 0.9 x")
    row("2 hashing, quolm vs `floor scan -b 65536`", q,
        "%.3f s (%.2f GB/s)" % (results["floor"][0], gbps["floor"]),
        "%.2f x" % (gbps["quolm"] / gbps["floor"]))
    if "hashdeep" in gbps:
        row("2 hashing, quolm vs hashdeep (matching mode)", q, "%.2f GB/s" % gbps["hashdeep"],
            "%.1f x faster" % (gbps["quolm"] / gbps["hashdeep"]))


def db_load(args, quolm, tool, floor, peers):
    sigs = os.path.join(args.corpus, "db", "sigs_1m.txt")
    db_dir = pack(tool, sigs, os.path.join(args.corpus, "db1m"))
    empty = os.path.join(args.corpus, "empty")
    os.makedirs(empty, exist_ok=True)
    print("\ndatabase load: 1,000,000 records", flush=True)
    commands = {
        "quolm": with_cwd(quolm_cmd(quolm, empty, threads="1"), db_dir),
        "check": ([tool, "check", os.path.join(db_dir, "virscan.mwdb")], {}),
        "floor": ([floor, "load", "-d", sigs, "-"], {}),
    }
    if peers[1]:
        commands["clamscan"] = ([peers[1], "--no-summary", "-d",
                                 os.path.join(args.corpus, "db", "sigs_1m.hsb"), empty],
                                dict(ok_codes=(0, 1)))
    results = alternate(commands, args.runs)
    seconds, mib = results["quolm"]
    shown = "%.3f s, %.1f MiB" % (seconds, mib)
    row("3 load, quolm on an empty tree (whole process)", shown, "", "", "<= 0.6 s, <= 112 MB")
    row("3 load, quolm vs quolm-mwdb check (load + line report)", shown,
        "%.3f s, %.1f MiB" % results["check"])
    row("3 load, quolm vs `floor load` (plain text, mapped)", shown,
        "%.3f s, %.1f MiB" % results["floor"])
    if "clamscan" in results:
        row("3 load, quolm vs clamscan -d sigs_1m.hsb", shown,
            "%.3f s, %.1f MiB" % results["clamscan"])


def make_flat_tree(root, files, per_dir=1000):
    for d in range(0, files, per_dir):
        directory = os.path.join(root, "d%04d" % (d // per_dir))
        os.mkdir(directory)
        for i in range(min(per_dir, files - d)):
            os.close(os.open(os.path.join(directory, "f%d" % i), os.O_CREAT | os.O_WRONLY))


def memory(args, quolm, db_dir):
    print("\nmemory: 10,000 and 1,000,000 empty files on a tmpfs", flush=True)
    if os.geteuid() != 0:
        row("4 memory, 1,000,000 files vs 10,000", "skipped: mounting a tmpfs needs root")
        return
    mount = tempfile.mkdtemp(prefix="quolm-bench-")
    subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=4g,nr_inodes=2000000", "tmpfs",
                           mount])
    try:
        peaks = {}
        for files in (10000, 1000000):
            tree = os.path.join(mount, "t%d" % files)
            os.mkdir(tree)
            make_flat_tree(tree, files)
            peaks[files] = alternate({"q": with_cwd(quolm_cmd(quolm, tree), db_dir)},
                                     max(3, args.runs // 3))["q"]
        small, large = peaks[10000], peaks[1000000]
        row("4 memory, peak RSS 1,000,000 files vs 10,000", "%.1f MiB (%.1f s)" % (large[1], large[0]),
            "%.1f MiB" % small[1], "+%.1f MiB" % (large[1] - small[1]), "<= +10 MB")
    finally:
        subprocess.call(["umount", mount])
        os.rmdir(mount)


def make_chain(root, levels, name, files_at, file_count):
    """levels nested directories called name below root, each level opened relative to the one
    above (no path to the bottom fits one system call); file_count small files at each level
    for which files_at(level) is true. Returns the relative paths of the levels."""
    os.makedirs(root)
    directory = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(1, levels + 1):
        os.mkdir(name(level), dir_fd=directory)
        deeper = os.open(name(level), os.O_RDONLY | os.O_DIRECTORY, dir_fd=directory)
        os.close(directory)
        directory = deeper
        if files_at(level):
            for i in range(file_count):
                file = os.open("f%d" % i, os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=directory)
                os.write(file, b"small file %d\n" % i)
                os.close(file)
    os.close(directory)


def scanned_files(quolm, tree, db_dir, plain=False):
    cmd, kwargs = with_cwd(quolm_cmd(quolm, tree, plain=plain), db_dir)
    out = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, **kwargs).stdout
    found = re.search(rb"Files scanned\s*: (\S+)", out)
    return found.group(1).decode() if found else "?"


def deep_trees(args, quolm, db_dir):
    """Memory flat in depth and path length, and a walk linear whatever the links."""
    deep = os.path.join(args.corpus, "deep")
    if not os.path.exists(os.path.join(args.corpus, "deep.full")):
        subprocess.call(["rm", "-rf", deep])
        make_chain(deep, 5000, lambda level: "%05d" % level + "d" * 250,
                   lambda level: level == 5000, 4500)
        open(os.path.join(args.corpus, "deep.full"), "w").close()
    print("\ndeep tree: 5,000 levels of 255-byte names, 4,500 files at the bottom", flush=True)
    results = alternate({
        "batched": with_cwd(quolm_cmd(quolm, deep), db_dir),
        "plain": with_cwd(quolm_cmd(quolm, deep, plain=True), db_dir),
    }, 1)
    for name, label in (("batched", "batched I/O"), ("plain", "QUOLM_NO_IO_URING=1")):
        seconds, mib = results[name]
        row("4 memory, peak RSS 5,000 levels of 255-byte names, %s" % label,
            "%.1f MiB (%.0f s)" % (mib, seconds), "", "", "<= 64 MiB")

    chain = os.path.join(args.corpus, "chain")
    if not os.path.exists(os.path.join(args.corpus, "chain.full")):
        subprocess.call(["rm", "-rf", chain])
        make_chain(chain, 1000, lambda level: "c", lambda level: True, 1)
        for level in range(1, 1001):
            os.symlink("/".join(["c"] * level), os.path.join(chain, "l%04d" % level))
        open(os.path.join(args.corpus, "chain.full"), "w").close()
    print("\nchain: 1,000 nested directories, a file each, a link to each level", flush=True)
    seconds = alternate({"q": with_cwd(quolm_cmd(quolm, chain), db_dir)}, args.runs)["q"][0]
    row("walk, 1,000 links into a 1,000-level chain: files scanned",
        "%s (%.3f s)" % (scanned_files(quolm, chain, db_dir), seconds), "", "", "<= 2.000")


def esc_probe(args, quolm, db_dir):
    print("\nESC probe: standard input a terminal against /dev/null", flush=True)
    for name, tree in (("small files", os.path.join(args.corpus, "small")), ("/usr", "/usr")):
        master, slave = pty.openpty()
        try:
            devnull = with_cwd(quolm_cmd(quolm, tree), db_dir)
            terminal = (devnull[0], dict(devnull[1], stdin=slave))
            results = alternate({"tty": terminal, "null": devnull}, args.runs)
        finally:
            os.close(slave)
            os.close(master)
        tty, null = results["tty"][0], results["null"][0]
        row("6 ESC probe, %s, stdin a terminal vs /dev/null" % name, "%.3f s" % tty,
            "%.3f s" % null, "%.2f x" % (tty / null), "<= 1.15 x")


def log_cost(args, quolm, db_dir):
    tree = os.path.join(args.corpus, "small")
    print("\nlog: -log -report against -report", flush=True)
    # The logs of all runs pile up in a directory of their own, removed at the end.
    logs = tempfile.mkdtemp(prefix="quolm-log-bench-")
    shutil.copy(os.path.join(db_dir, "virscan.mwdb"), logs)
    env = dict(os.environ, TERM="dumb")
    try:
        results = alternate({
            "log": ([quolm, "-threads", "2", "-log", "-report", tree], dict(cwd=logs, env=env)),
            "report": ([quolm, "-threads", "2", "-report", tree], dict(cwd=db_dir, env=env)),
        }, args.runs)
    finally:
        shutil.rmtree(logs)
    logged, report = results["log"][0], results["report"][0]
    row("7 log written through, -log -report vs -report", "%.3f s" % logged, "%.3f s" % report,
        "%.2f x" % (logged / report))


def fingerprint_cache(args, quolm, db_dir):
    """/usr rescanned with -cache, each figure against its yardstick in alternating runs."""
    print("\ncache: /usr rescanned with -cache", flush=True)
    state = tempfile.mkdtemp(prefix="quolm-cache-bench-")
    cache = os.path.join(state, "fingerprints")
    env = dict(os.environ, TERM="dumb")
    scan = [quolm, "-threads", "2", "/usr"]
    cached = ([quolm, "-threads", "2", "-cache", cache, "/usr"], dict(cwd=db_dir, env=env))
    try:
        subprocess.run(cached[0], check=True, stdout=subprocess.DEVNULL, **cached[1])
        files = int(re.search(rb"Files scanned\s*: (\S+)", subprocess.run(
            scan, cwd=db_dir, env=env, capture_output=True).stdout).group(1).replace(b".", b""))
        size = os.path.getsize(cache)
        row("8 cache size, /usr", "%d bytes, %.1f a file" % (size, size / files), "%d files" % files)
        if os.geteuid() == 0:
            find = (["find", "/usr", "-type", "f", "-printf", "%s\n"], {})
            times = {"cached": [], "find": []}
            for _ in range(args.cold_runs):
                for label, (cmd, kwargs) in (("cached", cached), ("find", find)):
                    drop_page_cache()
                    times[label].append(run_timed(cmd, **kwargs)[0])
            cold, walk = (statistics.median(times[label]) for label in ("cached", "find"))
            row("8 cold /usr rescan, -cache vs `find -type f -printf`", "%.2f s" % cold,
                "%.2f s" % walk, "%.2f x" % (cold / walk), "<= 1.0 x")
        else:
            row("8 cold /usr rescan", "skipped: dropping the page cache needs root")
        first = (["sh", "-c", 'rm -f "$1" && exec "$0" -threads 2 -cache "$1" /usr', quolm,
                  cache], dict(cwd=db_dir, env=env))
        results = alternate({"cached": cached, "plain": (scan, dict(cwd=db_dir, env=env)),
                             "first": first}, args.runs)
        warm, plain, writing = (results[label][0] for label in ("cached", "plain", "first"))
        row("8 warm /usr rescan, -cache vs without", "%.3f s" % warm, "%.3f s" % plain,
            "%.2f x" % (warm / plain))
        row("8 first run, writing the cache vs without", "%.3f s" % writing, "%.3f s" % plain,
            "%.3f x" % (writing / plain), "<= 1.05 x")
    finally:
        shutil.rmtree(state)


def usr_lib_signatures(tool, out_dir, count=400):
    """A database of count random files of /usr/lib (the same ones each time)."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    os.environ.setdefault("QUOLM", "")
    os.environ["QUOLM_MWDB"] = tool
    import harness
    files = sorted(os.path.join(d, f) for d, _, names in os.walk("/usr/lib") for f in names)
    files = [f for f in files if os.path.isfile(f) and not os.path.islink(f)
             and 0 < os.path.getsize(f) < 64 << 20]
    records = []
    for number, path in enumerate(random.Random(21).sample(files, count)):
        with open(path, "rb") as sample:
            records.append(harness.record("UsrLib.%d" % number, sample.read()))
    os.makedirs(out_dir, exist_ok=True)
    harness.create_db(os.path.join(out_dir, "virscan.mwdb"), records)
    return out_dir


def archive_counts(quolm, tree, db_dir, *options):
    done = subprocess.run([quolm, "-threads", "2", *options, tree], cwd=db_dir, capture_output=True,
                          stdin=subprocess.DEVNULL,
                          env=dict(os.environ, TERM="dumb", QUOLM_ARCHIVE_COUNTS="1"))
    found = re.search(rb"Exact matches\s*: (\S+)", done.stdout)
    errors = re.search(rb"Errors\s*: (\S+)", done.stdout)
    return (found.group(1).decode() if found else "?", errors.group(1).decode() if errors else "0",
            done.stderr.decode().strip())


def hostile_peaks(args, quolm, db_dir):
    """Peak RSS of -arc over hostile archives at 2 and 16 workers."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import hostile_archives
    import test_extractors
    hostile = tempfile.mkdtemp(prefix="quolm-hostile-")
    try:
        made = dict(test_extractors.archives())
        for number in range(32):
            made["dictionary-%d.tar.xz" % number] = hostile_archives.tar_xz_large_dictionary(
                bytes(range(256)) * (number + 1))
        made["flood.tar.xz"] = hostile_archives.header_flood(5, 65536)
        for name, data in made.items():
            with open(os.path.join(hostile, name), "wb") as out:
                out.write(data)
        runs = {"t%d" % threads: ([quolm, "-threads", str(threads), "-arc", hostile],
                                  dict(cwd=db_dir)) for threads in (2, 16)}
        results = alternate(runs, max(3, args.runs // 3))
        row("8 hostile archives (%d), -arc: peak RSS at -threads 2, 16" % len(made),
            "%.1f MiB" % results["t2"][1], "%.1f MiB" % results["t16"][1])
    finally:
        shutil.rmtree(hostile)


def archives(args, quolm, tool):
    print("\n-arc: /usr with and without, signatures of 400 files of /usr/lib", flush=True)
    db_dir = usr_lib_signatures(tool, os.path.join(args.build, "db-usr-lib"))
    cmd, kwargs = with_cwd(quolm_cmd(quolm, "/usr"), db_dir)
    results = alternate({"arc": ([cmd[0], "-arc", *cmd[1:]], kwargs), "plain": (cmd, kwargs)},
                        args.runs)
    arc, plain = results["arc"][0], results["plain"][0]
    row("8 /usr, -arc vs without", "%.3f s" % arc, "%.3f s" % plain, "%.2f x" % (arc / plain),
        "<= 1.5 x")
    if args.baseline:
        other = os.path.join(os.path.abspath(args.baseline), "quolm")
        results = alternate({"this": ([cmd[0], "-arc", *cmd[1:]], kwargs),
                             "baseline": ([other, "-arc", *cmd[1:]], kwargs)}, args.runs)
        this, baseline = results["this"][0], results["baseline"][0]
        row("8 /usr -arc, this build vs --baseline", "%.3f s" % this, "%.3f s" % baseline,
            "%.2f x" % (this / baseline))
    hostile_peaks(args, quolm, db_dir)
    found, errors, counts = archive_counts(quolm, "/usr", db_dir, "-arc")
    plain_found, plain_errors, _ = archive_counts(quolm, "/usr", db_dir)
    row("8 /usr -arc: exact matches, errors (without -arc)",
        "%s, %s (%s, %s)" % (found, errors, plain_found, plain_errors))
    row("8 /usr -arc: walked", counts)

    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import test_archives
    bombs = tempfile.mkdtemp(prefix="quolm-bombs-")
    try:
        for name, data in (("big.tar.gz", test_archives.tar_gz_bomb((4 << 30) + (1 << 20))),
                           ("lying.zip", test_archives.zip_bomb("a.bin", 4 << 30, 1 << 20))):
            with open(os.path.join(bombs, name), "wb") as out:
                out.write(data)
        results = alternate({"arc": ([quolm, "-threads", "2", "-arc", bombs], dict(cwd=db_dir)),
                             "plain": ([quolm, "-threads", "2", bombs], dict(cwd=db_dir))},
                            max(3, args.runs // 3))
        row("8 4 GiB-member bombs (tar.gz, zip), -arc: peak RSS, time",
            "%.1f MiB, %.2f s" % (results["arc"][1], results["arc"][0]),
            "%.1f MiB" % results["plain"][1])
    finally:
        shutil.rmtree(bombs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build-bench", "bench-corpus"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--peer-runs", type=int, default=3,
                    help="runs for the slow peers (clamscan takes half a minute a run); 0: no peers")
    ap.add_argument("--cold-runs", type=int, default=5,
                    help="runs of the cold section (a minute a run)")
    ap.add_argument("--sections", default=",".join(SECTIONS))
    ap.add_argument("--baseline", help="another build directory, for its quolm -arc on /usr")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.corpus = os.path.abspath(args.corpus)
    sections = args.sections.split(",")

    floor = ensure_build(args.build)
    quolm = os.path.join(args.build, "quolm")
    tool = os.path.join(args.build, "quolm-mwdb")
    if set(sections) - {"arc"}:  # the archive section makes its own database, of /usr/lib
        ensure_corpus(args.corpus)
        wants_peers = args.peer_runs > 0 and {"small", "big", "load"} & set(sections)
        peers = ensure_peers() if wants_peers else (None, None)
        db_dir = pack(tool, os.path.join(args.corpus, "db", "sigs.txt"),
                      os.path.join(args.corpus, "db10k"))

    if "small" in sections:
        small_files(args, quolm, floor, db_dir, peers)
    if "usr" in sections:
        usr_tree(args, quolm, floor, db_dir)
    if "cold" in sections:
        usr_cold(args, quolm, floor, db_dir)
    if "big" in sections:
        big_files(args, quolm, floor, db_dir, peers)
    if "load" in sections:
        db_load(args, quolm, tool, floor, peers)
    if "memory" in sections:
        memory(args, quolm, db_dir)
    if "deep" in sections:
        deep_trees(args, quolm, db_dir)
    if "esc" in sections:
        esc_probe(args, quolm, db_dir)
    if "log" in sections:
        log_cost(args, quolm, db_dir)
    if "arc" in sections:
        archives(args, quolm, tool)
    if "cache" in sections:
        fingerprint_cache(args, quolm, db_dir)

    print("\nmedians of %d runs (peers: %d; cold: %d), warm page cache but for the cold rows, "
          "-threads 2, output to /dev/null" % (args.runs, args.peer_runs, args.cold_runs))
    print("| goal: figure | quolm | yardstick | ratio | target |")
    print("|---|---|---|---|---|")
    for figure in rows:
        print("| %s |" % " | ".join(figure))


if __name__ == "__main__":
    main()
