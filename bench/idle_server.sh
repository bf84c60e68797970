#!/bin/bash
# The server at rest: started with the development configuration (what
# `make run` starts: Python on, R off, no content running), left alone until
# it has settled, then its resident memory (VmRSS and Pss) and its threads,
# each name with a count. Goal: at most 30 MB resident and 40 threads.
# BENCH_SETTLE (default 10) is the wait in seconds after the server first
# answers (the server lets go of its start-up pages 3 s after start-up); BENCH_PINNED=0 (the default here) leaves it every core, as the
# thread count follows the cores it may use (see lib.sh, also for
# HALYARD_BIN and KEEP).
BENCH_PINNED=${BENCH_PINNED:-0}
source "$(dirname "$0")/lib.sh"
settle=${BENCH_SETTLE:-10}
max_rss_kb=$((30 * 1024))
max_threads=40

port=$(free_port)
bench_start_server "$port" "[Python]
Enabled = true
Executable = /usr/bin/python3" "${pin[@]}"
sleep "$settle"
bench_alive "$server_pid" || { echo "the server ended:" >&2; tail -20 "$work/server.log" >&2; exit 1; }

rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$server_pid/status")
pss=$(awk '$1 == "Pss:" {print $2}' "/proc/$server_pid/smaps_rollup")
threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$server_pid/status")
echo "cpus usable: $(nproc)"
printf 'resident: VmRSS %d kB (%.1f MB), Pss %d kB; goal at most %d MB\n' "$rss" "$(echo "$rss/1024" | bc -l)" \
  "$pss" $((max_rss_kb / 1024))
echo "threads: $threads; goal at most $max_threads"
for t in /proc/$server_pid/task/*; do cat "$t/comm"; done | sort | uniq -c | sort -rn |
  awk '{printf "  %4d %s\n", $1, $2}'

status=0
if [ "$rss" -gt "$max_rss_kb" ]; then echo "goal missed: resident memory above $((max_rss_kb / 1024)) MB"; status=1; fi
if [ "$threads" -gt "$max_threads" ]; then echo "goal missed: more than $max_threads threads"; status=1; fi
exit $status
