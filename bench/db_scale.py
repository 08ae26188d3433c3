#!/usr/bin/env python3
"""Start-up on large databases: quolm on an empty tree with 1,000,000 and 10,000,000 records,
against a baseline build in the same run; the first run of this build, which parses and keeps
the compiled index, apart from those after it, which read it.

Usage: bench/db_scale.py [--build DIR] [--scratch DIR] [--runs N] [--sizes 1000000,10000000]
                         (--baseline QUOLM | --baseline-ref GIT_REF)

Builds quolm and quolm-mwdb (Release) in --build, makes each database once with
`quolm-mwdb generate COUNT` into --scratch (about 580 MB for ten million records; reused by
later runs), and builds the baseline from --baseline-ref (a commit of this repository, exported
into --scratch) unless --baseline names a program. Then it runs this build (A) and the baseline
(B) in turn, A B A B ..., each as a whole process from the database's directory on an empty
tree, and prints the medians of wall time, processor time (user + system) and peak resident
memory, and the medians of the ratios A/B taken run by run.
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GOALS = {10000000: "<= 3 s wall, <= 700 MB", 1000000: "no worse than the baseline"}


def build(source, build_dir, testing="OFF"):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.check_call(["cmake", "-S", source, "-B", build_dir, "-G", "Ninja",
                               "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=" + testing])
    subprocess.check_call(["cmake", "--build", build_dir, "-j2", "--target", "quolm",
                           "quolm-mwdb"])


def baseline_from_ref(ref, scratch):
    commit = subprocess.check_output(["git", "-C", ROOT, "rev-parse", ref], text=True).strip()
    source = os.path.join(scratch, "baseline-" + commit[:12])
    if not os.path.exists(source):
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit], stdout=subprocess.PIPE)
        subprocess.check_call(["tar", "-x", "-C", source], stdin=archive.stdout)
        if archive.wait() != 0:
            sys.exit("git archive %s failed" % ref)
    build(source, os.path.join(source, "build"))
    return os.path.join(source, "build", "quolm")


def database(tool, scratch, count):
    directory = os.path.join(scratch, "db%d" % count)
    path = os.path.join(directory, "virscan.mwdb")
    if not os.path.exists(path):
        os.makedirs(directory, exist_ok=True)
        start = time.monotonic()
        subprocess.check_call([tool, "generate", str(count), path])
        print("generated %s in %.1f s" % (path, time.monotonic() - start), flush=True)
    return directory


def run(quolm, db_dir, empty):
    """Wall s, CPU s and peak MiB of one whole run."""
    start = time.monotonic()
    proc = subprocess.Popen([quolm, empty], cwd=db_dir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed in %s" % (quolm, db_dir))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--scratch", default=os.path.join(ROOT, "build-bench", "db-scale"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--sizes", default="1000000,10000000")
    baseline = ap.add_mutually_exclusive_group(required=True)
    baseline.add_argument("--baseline", help="the baseline's quolm program")
    baseline.add_argument("--baseline-ref", help="a commit to build the baseline from")
    args = ap.parse_args()
    scratch = os.path.abspath(args.scratch)
    os.makedirs(scratch, exist_ok=True)
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty, exist_ok=True)

    build(ROOT, os.path.abspath(args.build))
    quolm = os.path.join(os.path.abspath(args.build), "quolm")
    tool = os.path.join(os.path.abspath(args.build), "quolm-mwdb")
    base = args.baseline or baseline_from_ref(args.baseline_ref, scratch)

    rows = []
    for count in (int(size) for size in args.sizes.split(",")):
        db_dir = database(tool, scratch, count)
        # The first run of this build parses and writes the compiled index beside the database;
        # the runs after it read that.
        index = os.path.join(db_dir, "virscan.mwdb.index")
        if os.path.exists(index):
            os.remove(index)
        run(base, db_dir, empty)  # warms the page cache
        first = run(quolm, db_dir, empty)
        rows.append("| %s records, first run (parses, writes the compiled index: %s) | "
                    "%.2f s, %.2f s CPU, %.0f MiB | | | |"
                    % ("{:,}".format(count),
                       "%.0f MB" % (os.path.getsize(index) / 1e6) if os.path.exists(index)
                       else "none", *first))
        a, b = [], []
        for _ in range(args.runs):
            a.append(run(quolm, db_dir, empty))
            b.append(run(base, db_dir, empty))
            print("  %d records: A %.2f s %.2f s cpu %.0f MiB | B %.2f s %.2f s cpu %.0f MiB"
                  % ((count,) + a[-1] + b[-1]), flush=True)
        med = lambda runs, i: statistics.median(r[i] for r in runs)
        ratio = lambda i: statistics.median(x[i] / y[i] for x, y in zip(a, b))
        rows.append("| %s records, quolm on an empty tree | %.2f s, %.2f s CPU, %.0f MiB | "
                    "%.2f s, %.2f s CPU, %.0f MiB | %.2f x wall, %.2f x CPU, %.2f x memory | %s |"
                    % ("{:,}".format(count), med(a, 0), med(a, 1), med(a, 2), med(b, 0),
                       med(b, 1), med(b, 2), ratio(0), ratio(1), ratio(2), GOALS.get(count, "")))

    print("\nmedians of %d runs, warm page cache, A = this build, B = %s" % (args.runs, base))
    print("| figure | A | B | A/B | goal |")
    print("|---|---|---|---|---|")
    for line in rows:
        print(line)


if __name__ == "__main__":
    main()
