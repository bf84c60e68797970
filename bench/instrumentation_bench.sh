#!/bin/bash
# What recording usage costs a static page: one deployed static site open to
# anyone, served by the same build twice, once with Metrics.Instrumentation
# on (every request a resource hit and a content visit, written in batches)
# and once with it off. Requests per second at 32 connections and p99 at 1
# connection for each, and per request the server's CPU, system calls and
# context switches. Goal: on/off requests per second at least 0.95.
# The server has two cores and wrk two others. BENCH_SECONDS (default 10)
# per run (see lib.sh for HALYARD_BIN and KEEP).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk taskset; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

mkdir -p $work/site
echo '{"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}}' > $work/site/manifest.json
head -c 2048 /dev/zero | tr '\0' 'x' | sed 's/^/<p>/' > $work/site/index.html
tar czf $work/site.tar.gz -C $work/site manifest.json index.html

# Starts the server with Metrics.Instrumentation=$1 and deploys the site;
# sets page to its URL.
serve_site() {
  rm -rf "$work/data" "$work/root"
  bench_start_server "$(free_port)" "[Metrics]
Instrumentation = $1" "${pin[@]}"
  bench_first_admin boss "a long and winding road 93"
  bench_deploy '{"name":"bench-site","access_type":"all"}' $work/site.tar.gz
  page=$base/content/$guid/
  curl -sf -o /dev/null "$page" || { echo "no answer from $page" >&2; exit 1; }
}

stop_server() {
  kill -TERM $server_pid
  wait $server_pid 2>/dev/null || true
}

echo "server $mode, $seconds s per run; per request: the server's CPU (us), system calls and context switches"
bench_header
declare -A rps
for instr in true false; do
  serve_site $instr
  name=$([ $instr = true ] && echo "instrumentation on" || echo "instrumentation off")
  # A warm-up first: the first seconds of a fresh server are slower.
  taskset -c $load_cpus wrk -t2 -c32 -d2s "$page" >/dev/null
  many=$(bench_run "$server_pid" -- -t2 -c32 -d${seconds}s "$page")
  one=$(bench_run "$server_pid" -- -t1 -c1 -d${seconds}s "$page")
  read -r rps[$instr] _ <<<"$many"
  bench_row "$name (32 conns)" "$many"
  bench_row "$name (1 conn)" "$one"
  stop_server
  if [ $instr = true ]; then
    hits=$(sqlite3 "$work/data/db/halyard-instrumentation.db" "SELECT count(*) FROM xdm_and_static_hits")
    echo "resource hits stored by the instrumented run: $hits"
  fi
done
awk -v on="${rps[true]}" -v off="${rps[false]}" 'BEGIN {
  ratio = on / off
  printf "instrumentation on/off req/s %.3f (goal >= 0.95): on %.0f, off %.0f\n", ratio, on, off
  exit !(ratio >= 0.95)
}'
