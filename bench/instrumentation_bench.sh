#!/bin/bash
# What recording usage costs a static page: one deployed static site open to
# anyone, served by two servers of the same build side by side, one with
# Metrics.Instrumentation on (every request a resource hit and a content
# visit, written in batches) and one with it off. Requests per second at 32
# connections and p99 at 1 connection for each, and per request the
# server's CPU, system calls and context switches. The two are measured in
# alternating turns, so that a machine whose speed drifts weighs on both
# alike. Goal: the CPU recording adds to a request (on minus off, the
# server's user and system time per request at 32 connections) at most the
# store's own floor measured in the same round: bench/hit_writer_bench
# inserting the same rows into the same schema with the same statements and
# store settings, its CPU per request (one row in each table). Judged on
# the medians of BENCH_ROUNDS rounds (lib.sh), each printed; the on/off
# rate is information.
# Both servers share two cores and wrk has two others. BENCH_SECONDS
# (default 10) per row and round in BENCH_TURNS turns (default 4);
# FLOOR_BIN the floor program (default the main build's, configured with
# -DHALYARD_BENCH=ON); see lib.sh for HALYARD_BIN, KEEP and BENCH_PROFILE.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
turns=${BENCH_TURNS:-4}
floor=${FLOOR_BIN:-$root/build/bench/hit_writer_bench}
[ -x "$floor" ] || { echo "missing $floor (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
for tool in wrk taskset sqlite3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

mkdir -p $work/site
echo '{"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}}' > $work/site/manifest.json
head -c 2048 /dev/zero | tr '\0' 'x' | sed 's/^/<p>/' > $work/site/index.html
tar czf $work/site.tar.gz -C $work/site manifest.json index.html

# Each server in a folder of its own (its configuration, data and logs).
top=$work
chmod 755 "$top"
declare -A pids pages
for instr in on off; do
  work=$top/$instr
  mkdir -p "$work"
  bench_start_server "$(free_port)" "[Metrics]
Instrumentation = $([ $instr = on ] && echo true || echo false)" "${pin[@]}"
  bench_first_admin boss "a long and winding road 93"
  bench_deploy '{"name":"bench-site","access_type":"all"}' $top/site.tar.gz
  pages[$instr]=$base/content/$guid/
  pids[$instr]=$server_pid
  curl -sf -o /dev/null "${pages[$instr]}" || { echo "no answer from ${pages[$instr]}" >&2; exit 1; }
done
work=$top

echo "servers $mode, $seconds s per row and round in $turns turns; per request: the server's CPU (us), system calls and context switches"
# A warm-up first: the first seconds of a fresh server are slower.
for instr in on off; do taskset -c $load_cpus wrk -t2 -c32 -d2s "${pages[$instr]}" >/dev/null; done
for instr in on off; do
  declare -a "run_${instr}_many=(${pids[$instr]} -- -t2 -c32 ${pages[$instr]})"
  declare -a "run_${instr}_one=(${pids[$instr]} -- -t1 -c1 ${pages[$instr]})"
done
# The servers' user and system time, every thread (the writers and the
# checkpointer too), as the floor program counts its own.
bench_cpu=ticks
bench_header
for ((round = 1; round <= rounds; round++)); do
  bench_alternate "$turns" "$seconds" on_many off_many on_one off_one
  for instr in on off; do
    bench_row "instrumentation $instr (32 conns) $round" "${bench_merged[${instr}_many]}"
    bench_row "instrumentation $instr (1 conn) $round" "${bench_merged[${instr}_one]}"
  done
  floor_us=$("${pin[@]}" "$floor" | awk '$1 == "cpu-us-per-request" {print $2}')
  [ -n "$floor_us" ] || { echo "the floor program printed no CPU per request" >&2; exit 1; }
  read -r on_rps _ on_cpu _ <<<"${bench_merged[on_many]}"
  read -r off_rps _ off_cpu _ <<<"${bench_merged[off_many]}"
  awk -v round="$round" -v on="$on_cpu" -v off="$off_cpu" -v floor="$floor_us" -v onr="$on_rps" -v offr="$off_rps" \
      -v out="$work/rounds" 'BEGIN {
    printf "round %d: CPU per request on %.1f us, off %.1f us, added %.1f us, the store floor %.1f us; on/off req/s %.3f\n",
      round, on, off, on - off, floor, onr / offr
    printf "%.3f %.3f %.4f\n", on - off, floor, onr / offr >> out
  }'
done
unset bench_cpu
for instr in on off; do
  bench_profile "instrumentation-$instr" "${pids[$instr]}" -- -t2 -c32 -d${seconds}s "${pages[$instr]}"
done

# The blocking pool grows under load and shrinks only after a minute idle;
# a server whose pool has grown costs more a request, recording or not.
for instr in on off; do
  n=$(cat /proc/${pids[$instr]}/task/*/comm 2>/dev/null | grep -c '^halyard-pool' || true)
  echo "blocking pool threads at the end: instrumentation $instr $n"
done

# A clean stop writes every recorded hit.
kill -TERM "${pids[on]}"
wait "${pids[on]}" 2>/dev/null || true
hits=$(sqlite3 "$work/on/data/db/halyard-instrumentation.db" "SELECT count(*) FROM xdm_and_static_hits")
echo "resource hits stored by the instrumented server: $hits"

m() { bench_median_of "$work/rounds" "$1"; }
awk -v added="$(m 1)" -v floor="$(m 2)" -v rate="$(m 3)" -v rounds="$rounds" 'BEGIN {
  printf "median of %d rounds: recording adds %.1f us of CPU per request, the store floor is %.1f us (goal: added <= floor)\n",
    rounds, added, floor
  printf "information, median: instrumentation on/off req/s %.3f\n", rate
  exit !(added <= floor)
}'
