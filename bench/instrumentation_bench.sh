#!/bin/bash
# What recording usage costs a static page: one deployed static site open to
# anyone, served by two servers of the same build side by side, one with
# Metrics.Instrumentation on (every request a resource hit and a content
# visit, written in batches) and one with it off. Requests per second at 32
# connections and p99 at 1 connection for each, and per request the
# server's CPU, system calls and context switches. The two are measured in
# alternating turns, so that a machine whose speed drifts weighs on both
# alike. Goal: on/off requests per second at least 0.95.
# Both servers share two cores and wrk has two others. BENCH_SECONDS
# (default 10) per row in BENCH_TURNS turns (default 4); see lib.sh for
# HALYARD_BIN, KEEP and BENCH_PROFILE.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
turns=${BENCH_TURNS:-4}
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

echo "servers $mode, $seconds s per row in $turns turns; per request: the server's CPU (us), system calls and context switches"
# A warm-up first: the first seconds of a fresh server are slower.
for instr in on off; do taskset -c $load_cpus wrk -t2 -c32 -d2s "${pages[$instr]}" >/dev/null; done
for instr in on off; do
  declare -a "run_${instr}_many=(${pids[$instr]} -- -t2 -c32 ${pages[$instr]})"
  declare -a "run_${instr}_one=(${pids[$instr]} -- -t1 -c1 ${pages[$instr]})"
done
bench_alternate "$turns" "$seconds" on_many off_many on_one off_one
bench_header
for instr in on off; do
  bench_row "instrumentation $instr (32 conns)" "${bench_merged[${instr}_many]}"
  bench_row "instrumentation $instr (1 conn)" "${bench_merged[${instr}_one]}"
done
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

read -r on _ <<<"${bench_merged[on_many]}"
read -r off _ <<<"${bench_merged[off_many]}"
awk -v on="$on" -v off="$off" 'BEGIN {
  ratio = on / off
  printf "instrumentation on/off req/s %.3f (goal >= 0.95): on %.0f, off %.0f\n", ratio, on, off
  exit !(ratio >= 0.95)
}'
