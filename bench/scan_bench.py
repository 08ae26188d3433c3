#!/usr/bin/env python3
"""Scan benchmark: quolm against the floor program and the usual command-line alternative.

Usage: bench/scan_bench.py [--build DIR] [--corpus DIR] [--runs N] [--full]

Builds (once) a deterministic corpus with the shared generator: 100,000 small files with 200
planted matches and a 10,000-record signature set; with --full also 48 files of 32 MiB that all
force a whole-file digest and a 1,000,000-record set. Runs every command --runs times, alternating
them, warm page cache, and prints medians: wall time, files/s (or GB/s), and peak RSS.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED_BENCH = os.path.join(os.path.dirname(ROOT), "shared", "bench")


def run_timed(cmd, cwd=None, env=None, shell=False):
    """Wall seconds and peak RSS (MB) of one run; output discarded."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, shell=shell, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit("command failed (%d): %s" % (proc.returncode, cmd))
    return elapsed, usage.ru_maxrss / 1024.0


def alternate(commands, runs):
    """commands: {label: (cmd, kwargs)}; returns {label: (median seconds, median MB)}."""
    times = {label: [] for label in commands}
    rss = {label: [] for label in commands}
    for _ in range(runs):
        for label, (cmd, kwargs) in commands.items():
            seconds, mb = run_timed(cmd, **kwargs)
            times[label].append(seconds)
            rss[label].append(mb)
    return {label: (statistics.median(times[label]), statistics.median(rss[label]))
            for label in commands}


def ensure_build(build):
    if not os.path.exists(os.path.join(build, "quolm")):
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja",
                               "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"])
    subprocess.check_call(["cmake", "--build", build, "-j2", "--target", "quolm", "quolm-mwdb"])
    floor = os.path.join(build, "floor")
    if not os.path.exists(floor):
        subprocess.check_call(["cc", "-O2", "-pthread", "-o", floor,
                               os.path.join(SHARED_BENCH, "floor.c"), "-lcrypto"])
    return floor


def ensure_corpus(corpus, full):
    marker = os.path.join(corpus, "full" if full else "small-only")
    if os.path.exists(marker) or os.path.exists(os.path.join(corpus, "full")):
        return
    shutil.rmtree(corpus, ignore_errors=True)
    args = [sys.executable, os.path.join(SHARED_BENCH, "make_corpus.py"), corpus]
    if not full:
        args += ["--big-files", "0", "--planted-big", "0", "--million", "10000"]
    subprocess.check_call(args)
    open(marker, "w").close()


def pack(tool, text, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    db = os.path.join(out_dir, "virscan.mwdb")
    if not os.path.exists(db):
        subprocess.check_call([tool, "pack", text, db])
    return out_dir


def count_files(tree):
    return sum(len(files) for _, _, files in os.walk(tree))


def check_matches(quolm, tree, db_dir, expected):
    out = subprocess.run([quolm, "-threads", "2", tree], cwd=db_dir, capture_output=True,
                         env=dict(os.environ, TERM="dumb")).stdout.decode()
    found = [l for l in out.splitlines() if l.startswith("Exact matches")]
    print("  check: %s (expected %d)" % (found[0] if found else "no statistics", expected))


def small_files(args, quolm, floor, db_dir):
    tree = os.path.join(args.corpus, "small")
    files = count_files(tree)
    check_matches(quolm, tree, db_dir, 200)
    dumb = dict(os.environ, TERM="dumb")
    xterm = dict(os.environ, TERM="xterm")
    commands = {
        "quolm -threads 2, TERM=dumb": ([quolm, "-threads", "2", tree], dict(cwd=db_dir, env=dumb)),
        "quolm -threads 2, TERM=xterm": ([quolm, "-threads", "2", tree], dict(cwd=db_dir, env=xterm)),
        "floor fnv": ([floor, "fnv", "-t", "2", tree], {}),
        "find | xargs -P2 sha1sum": ("find %s -type f -print0 | xargs -0 -P2 sha1sum" % tree,
                                     dict(shell=True)),
    }
    results = alternate(commands, args.runs)
    print("\n%d entries that are not directories in %s" % (files, tree))
    print("| command | median wall s | files/s | peak RSS MB |")
    print("|---|---|---|---|")
    for label, (seconds, mb) in results.items():
        print("| %s | %.3f | %.0f | %.1f |" % (label, seconds, files / seconds, mb))


def big_files(args, quolm, floor, db_dir):
    tree = os.path.join(args.corpus, "big")
    total = sum(os.path.getsize(os.path.join(tree, f)) for f in os.listdir(tree))
    dumb = dict(os.environ, TERM="dumb")
    commands = {
        "quolm -threads 2": ([quolm, "-threads", "2", tree], dict(cwd=db_dir, env=dumb)),
        "floor scan -b 65536": ([floor, "scan", "-t", "2", "-b", "65536", "-d",
                                 os.path.join(args.corpus, "db", "sigs.txt"), tree], {}),
    }
    results = alternate(commands, args.runs)
    print("\n%.1f GB in %s" % (total / 1e9, tree))
    print("| command | median wall s | GB/s |")
    print("|---|---|---|")
    for label, (seconds, _) in results.items():
        print("| %s | %.3f | %.2f |" % (label, seconds, total / seconds / 1e9))


def db_load(args, quolm, tool):
    db_dir = pack(tool, os.path.join(args.corpus, "db", "sigs_1m.txt"),
                  os.path.join(args.corpus, "db1m"))
    empty = os.path.join(args.corpus, "empty")
    results = alternate({"quolm, 1,000,000 records, empty tree":
                         ([quolm, "-threads", "1", empty],
                          dict(cwd=db_dir, env=dict(os.environ, TERM="dumb")))}, args.runs)
    print("\n| database load | median wall s | peak RSS MB |")
    print("|---|---|---|")
    for label, (seconds, mb) in results.items():
        print("| %s | %.3f | %.1f |" % (label, seconds, mb))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "build", "bench-corpus"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--full", action="store_true", help="also big files and the 1M-record load")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.corpus = os.path.abspath(args.corpus)

    floor = ensure_build(args.build)
    quolm = os.path.join(args.build, "quolm")
    tool = os.path.join(args.build, "quolm-mwdb")
    ensure_corpus(args.corpus, args.full)
    db_dir = pack(tool, os.path.join(args.corpus, "db", "sigs.txt"), os.path.join(args.corpus, "db10k"))

    small_files(args, quolm, floor, db_dir)
    if args.full:
        big_files(args, quolm, floor, db_dir)
        db_load(args, quolm, tool)


if __name__ == "__main__":
    main()
