# Runs on the host in the private directory, in a session of its own, as
#   sh -c "$(cat scan.sh)" quolm-scan TIMEOUT KILL_AFTER LIMIT [option...] TARGET
# and leaves for the controller: fetch.console and fetch.log, the console output and the log cut
# to LIMIT bytes and readable by the directory's owner (the connecting user, who fetches them
# without privilege escalation: that way the file is streamed to disk, never held in memory),
# then the file status, "done <exit status> <log name or ->", as the last thing it does.
timeout=$1 kill_after=$2 limit=$3
shift 3
set -- nice -n 19 ./quolm -log "$@"
# The idle I/O class lets the scan read the disk only when nothing else wants it; -t carries on
# where the kernel refuses the class.
if command -v ionice >/dev/null 2>&1; then set -- ionice -c3 -t "$@"; fi
# TERM=dumb keeps the progress line out of the redirected output. SIGTERM, not Ansible's or
# anyone's SIGKILL, ends a scan that runs too long, so that it writes its statistics.
TERM=dumb timeout --foreground -s TERM -k "$kill_after" "$timeout" "$@" >console.txt 2>&1
code=$?

# The log is the one file named quolm_<digits and _>.log, and a regular file; a name that
# the program printed is never taken.
log=- logs=0
for name in quolm_*.log; do
  middle=${name#quolm_}
  middle=${middle%.log}
  case $middle in '' | *[!0-9_]*) continue ;; esac
  logs=$((logs + 1))
  if [ -f "$name" ] && [ ! -L "$name" ]; then log=$name; fi
done
[ "$logs" -eq 1 ] || log=-

# keep FILE COPY: the whole file, or its head and tail with a line between that says so; the
# partial lines at the cut are dropped.
keep() {
  size=$(stat -c %s -- "$1") || return
  if [ "$size" -le "$limit" ]; then
    cat -- "$1"
  else
    tail=$((limit / 4))
    head=$((limit - tail - 64))
    head -c "$head" -- "$1" | sed '$d'
    printf '[log cut: %s bytes left out]\n' "$((size - head - tail))"
    tail -c "$tail" -- "$1" | sed 1d
  fi >"$2"
}
keep console.txt fetch.console
[ "$log" = - ] || keep "$log" fetch.log
chown "$(stat -c %u .)" fetch.* 2>/dev/null
printf 'done %s %s\n' "$code" "$log" >status.new && mv -f status.new status
