#!/bin/bash
# The cold first request of a small ASGI API: from the request to its answer
# while no process of the app runs, split at the moment the app's own start
# is complete (its lifespan start-up answered, written by the app itself to
# a file just before the runner listens). Each run prints the app's start
# (request to that moment), the wait (that moment to the answer: the
# server finding the process ready and proxying the request) and the total.
# BENCH_RUNS (default 5) runs; goal, on the median: the wait at most 50 ms.
# The server runs on BENCH_CPUS, the client on BENCH_LOAD_CPUS; see lib.sh
# for HALYARD_BIN, HALYARD_RUN_AS, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-5}

# The app stamps its start where the client reads it; the run-as account
# writes there.
stamps=$work/stamps
mkdir -p "$stamps"
chmod 777 "$stamps"
bench_hello_app
python3 - "$work/app/app.py" "$stamps/started" <<'PY'
import sys
path, stamp = sys.argv[1:3]
src = open(path).read()
hook = 'await send({"type": "lifespan.startup.complete"})'
assert hook in src
src = src.replace(hook, 'open(%r, "w").write("%%.6f" %% __import__("time").time())\n                ' % stamp + hook)
open(path, "w").write(src)
PY
tar czf $work/app.tar.gz -C $work/app manifest.json app.py requirements.txt

bench_start_server "$(free_port)" "[Python]
Enabled = true
Executable = /usr/bin/python3" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
bench_deploy '{"name":"cold","access_type":"all","idle_timeout":1}' $work/app.tar.gz

# idle: waits until no process of the app runs.
idle() {
  local jobs
  for _ in $(seq 300); do
    jobs=$(curl -sf -H "$auth" "$base/__api__/v1/content/$guid/jobs")
    python3 -c 'import json,sys
j = json.loads(sys.argv[1]); j = j.get("results", j) if isinstance(j, dict) else j
sys.exit(any(x.get("end_time") is None for x in j))' "$jobs" && return 0
    sleep 0.2
  done
  echo "the app did not stop" >&2
  exit 1
}

echo "server $mode; per run: the app's start, the wait after it, the total (ms)"
for i in $(seq "$runs"); do
  idle
  rm -f "$stamps/started"
  taskset -c "$load_cpus" python3 - "$base/content/$guid/" "$stamps/started" "$i" "$work/rounds" <<'PY'
import sys, time, urllib.request
url, stamp, run, out = sys.argv[1:5]
start = time.time()
body = urllib.request.urlopen(url, timeout=60).read()
end = time.time()
assert body == b"hello from the app\n", body
started = float(open(stamp).read())
app, wait, total = (started - start) * 1e3, (end - started) * 1e3, (end - start) * 1e3
print("run %s: app start %.1f ms, wait %.1f ms, total %.1f ms" % (run, app, wait, total))
open(out, "a").write("%.3f %.3f %.3f\n" % (app, wait, total))
PY
done
m() { bench_median_of "$work/rounds" "$1"; }
awk -v app="$(m 1)" -v wait="$(m 2)" -v total="$(m 3)" -v runs="$runs" 'BEGIN {
  printf "cold first request, median of %d: app start %.1f ms, wait after it %.1f ms (goal <= 50), total %.1f ms\n",
    runs, app, wait, total
  exit !(wait <= 50)
}'
