"""Writes summary.csv and findings.csv of one fleet run from the files fetched into its directory.

Standard input: a first line, then one JSON object a line for each host of the run in inventory
order, with
  host    the inventory name (its files are in <run dir>/<host>/)
  state   "ended" (the scan ended and its files were fetched), "failed" or "unreachable"
  exit    the scan's exit status as the host told it (ended only)
  log     the log's name as the host told it, checked by the playbook ("" for none)
  reason  why the host was not scanned (failed and unreachable only)
  limit   the most bytes of its log and console output that are read (quolm_log_limit)
Everything under the run directory came from a host and is read as hostile: at most `limit`
bytes of a file, a line at a time. Standard output: a JSON object of each host's status and
reason, for the play's last word. Then the link "latest" beside the run's directory names it.
"""

import csv
import json
import os
import re
import sys

STATISTICS = "-------==| Statistics |==-------"
TIMED_OUT = 124  # the exit status of timeout(1) when it stopped the scan
COUNTS = {  # statistics line: column; the last four are left out of the block when 0
    "Files scanned": "files_scanned", "Total found": "found", "Moved": "moved",
    "Copied": "copied", "Deleted": "deleted", "Errors": "errors"}
SUMMARY = ["host", "status", "reason", "files_scanned", "found", "moved", "copied", "deleted",
           "errors", "log"]
FINDINGS = ["host", "path", "signature", "size", "kind", "archive", "action"]
VERDICT = re.compile(r"^(Variant of )?(.+)\.([0-9]+)( \(maxheur\))?$")
FAILURE = re.compile(r"^  \[!\] (delete|copy|move|moved copy but source delete) failed: (.*?)"
                     r"(?: -> .*)?$")
ACTION = re.compile(r"^Action   : (delete|copy|move) (?:exact )?matches( \+ variants)?")
DONE = {"delete": "deleted", "copy": "copied", "move": "moved"}
# A hostile log cannot make the set of failed actions outgrow the controller's memory.
MAX_FAILURES = 100_000
# Names are bytes to the hosts: those that are not UTF-8 are written back as they came.
RAW = {"encoding": "utf-8", "errors": "surrogateescape"}


def bounded_lines(path, limit):
    """The lines of at most limit bytes of path, without their line ends; a last line cut by
    the limit is left out."""
    with open(path, "rb") as data:
        left = limit
        while left > 0:
            line = data.readline(left)
            if not line:
                return
            left -= len(line)
            if not line.endswith(b"\n"):
                return
            yield line.rstrip(b"\r\n").decode("utf-8", "surrogateescape")


def cut_to_limit(path, limit):
    """Cuts a fetched file to the limit (the host may have sent more than it was asked to);
    true when the file was longer, or the host cut it itself and said so in it."""
    size = os.path.getsize(path)
    if size > limit:
        os.truncate(path, limit)
        return True
    return False


class Log:
    """What one pass over a log tells: the action asked for, the statistics after the last
    header and, with a callback, each finding line."""

    def __init__(self, path, limit, on_finding=None):
        self.action, self.variants_too, self.statistics = "", False, {}
        self.failures, self.cut_here = {}, False
        part = "header"
        for line in bounded_lines(path, limit):
            if line == STATISTICS:
                part, self.statistics = "statistics", {}
            elif line.startswith("[log cut:"):
                self.cut_here = True
            elif part == "header":
                part = self.read_header(line)
            elif part == "body":
                self.read_body(line, on_finding)
            elif ":" in line:
                label, _, value = line.partition(":")
                self.statistics[label.strip()] = value.strip()

    def read_header(self, line):
        if match := ACTION.match(line):
            self.action, self.variants_too = DONE[match[1]], bool(match[2])
        return "body" if line == "" else "header"

    def read_body(self, line, on_finding):
        if failure := FAILURE.match(line):
            if len(self.failures) < MAX_FAILURES:
                self.failures[failure[2]] = failure[1] + " failed"
            return
        path, separator, verdict = line.rpartition(" : ")
        match = VERDICT.match(verdict)
        if not separator or not match or line.startswith(("  [!]", "***")) or \
                verdict.startswith("[FP] "):
            return
        kind = "variant" if match[1] else "maxheur" if match[4] else "exact"
        if on_finding:
            on_finding(path, match[2], match[3], kind)

    def count(self, label):
        """A count of the statistics block as a plain integer; "" when not there."""
        value = self.statistics.get(label, "").replace(".", "").replace(",", "")
        if value.isdigit():
            return str(int(value))
        return "0" if label in ("Moved", "Copied", "Deleted", "Errors") and \
            "Total found" in self.statistics else ""

    def action_on(self, path, kind):
        """What was done to the file of a finding: an archive's member is acted on through
        the outermost archive, the file on disk."""
        on_disk = path.split("//", 1)[0] if "//" in path else path
        if on_disk in self.failures:
            return self.failures[on_disk]
        if not self.action or (kind == "variant" and not self.variants_too):
            return ""
        return self.action


def error_line(console, limit):
    """The program's own reason for stopping: its error line, else its last line."""
    last = ""
    for line in bounded_lines(console, limit):
        if "Error:" in line:
            return line.strip()[:500]
        last = line.strip() or last
    return last[:500]


def report_host(host, run_dir, findings):
    """The summary row of one host; its findings go to the findings writer."""
    row = dict.fromkeys(SUMMARY, "")
    row.update(host=host["host"], status=host["state"], reason=host.get("reason", ""))
    if host["state"] != "ended":
        row["status"] = "unreachable" if host["state"] == "unreachable" else "failed"
        return row
    directory, limit = os.path.join(run_dir, host["host"]), host["limit"]
    console = os.path.join(directory, "console.txt")
    said = error_line(console, limit) if os.path.isfile(console) else ""
    if not host["log"]:
        missing = "no log: not exactly one regular file quolm_<date>_<time>.log was left"
        row.update(status="failed", reason=said if host["exit"] and said else missing)
        return row
    log_path = os.path.join(directory, host["log"])
    if not os.path.isfile(log_path):
        row.update(status="failed", reason="the log was not fetched")
        return row
    cut = cut_to_limit(log_path, limit)
    log = Log(log_path, limit)
    complete = log.count("Files scanned") and log.count("Total found") and \
        "Elapsed time" in log.statistics
    exit_code = host["exit"]
    if exit_code == TIMED_OUT:
        row.update(status="timeout", reason="stopped after quolm_timeout")
    elif exit_code == 0 and complete:
        row.update(status="ok")
    else:
        row.update(status="failed", reason=said or f"quolm exited with status {exit_code}")
    if cut or log.cut_here:
        row["reason"] = "; ".join(filter(None, [row["reason"], f"log cut to {limit} bytes"]))
    for label, column in COUNTS.items():
        row[column] = log.count(label)
    row["log"] = f"{host['host']}/{host['log']}"

    def on_finding(path, signature, size, kind):
        archive = path.rsplit("//", 1)[0] if "//" in path else ""
        findings.writerow([host["host"], path, signature, size, kind, archive,
                           log.action_on(path, kind)])
    Log(log_path, limit, on_finding)
    return row


def name_latest(run_dir):
    """Points the link latest beside the run's directory at it, replacing the old link in one
    step, so that latest always names a whole run."""
    parent, name = os.path.split(os.path.normpath(run_dir))
    new = os.path.join(parent, f".latest.{os.getpid()}")
    os.symlink(name, new)
    os.replace(new, os.path.join(parent, "latest"))


def main():
    run_dir = sys.argv[1]
    sys.stdin.readline()
    hosts = [json.loads(line) for line in sys.stdin if line.strip()]
    verdicts = {}
    with open(os.path.join(run_dir, "summary.csv"), "w", newline="", **RAW) as summary_file, \
            open(os.path.join(run_dir, "findings.csv"), "w", newline="", **RAW) as findings_file:
        summary = csv.DictWriter(summary_file, SUMMARY, lineterminator="\n")
        findings = csv.writer(findings_file, lineterminator="\n")
        summary.writeheader()
        findings.writerow(FINDINGS)
        for host in hosts:
            row = report_host(host, run_dir, findings)
            summary.writerow(row)
            verdicts[host["host"]] = {key: row[key] for key in ("status", "reason", "found",
                                                                 "log")}
    name_latest(run_dir)
    json.dump(verdicts, sys.stdout)


if __name__ == "__main__":
    main()
