#!/bin/bash
# The cold start of one small ASGI app, from the first request to the first
# answer while no process of it runs, on two servers side by side: one
# running its jobs itself (native) and one running them through its managed
# launcher with the local plug-in. BENCH_RUNS (default 5) alternating runs;
# the goal: the launcher's median at most the native median plus 0.5 s; the
# exit status says whether it is met. Both servers run on BENCH_CPUS, curl
# on BENCH_LOAD_CPUS. See lib.sh for HALYARD_BIN, HALYARD_RUN_AS, KEEP and
# the cores.
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-5}
run_as=${HALYARD_RUN_AS:-nobody}
[ "$(id -u)" = 0 ] || { echo "needs root (the launcher gives its files to $run_as)" >&2; exit 1; }

bench_hello_app

# deploy: the app on the server at $base, open to anyone, stopped after one
# idle second; sets guid.
deploy() {
  local json='Content-Type: application/json' created bundle task out
  created=$(curl -s -H "$auth" -X POST -H "$json" --data '{"name":"cold","access_type":"all","idle_timeout":1}' \
    "$base/__api__/v1/content")
  guid=$(bench_json_field guid <<<"$created") || { echo "cannot create the item: $created" >&2; exit 1; }
  bundle=$(curl -sf -H "$auth" -X POST -H 'Content-Type: application/gzip' --data-binary @$work_top/app.tar.gz \
    "$base/__api__/v1/content/$guid/bundles" | bench_json_field id)
  task=$(curl -sf -H "$auth" -X POST -H "$json" --data "{\"bundle_id\":\"$bundle\"}" \
    "$base/__api__/v1/content/$guid/deploy" | bench_json_field task_id)
  for _ in $(seq 240); do
    out=$(curl -sf -H "$auth" "$base/__api__/v1/tasks/$task?wait=1")
    grep -q '"finished":true' <<<"$out" && break
  done
  grep -q '"finished":true,"code":0,' <<<"$out" || { echo "deployment failed: $out" >&2; exit 1; }
}

# The two servers, each in a scratch directory of its own.
work_top=$work
chmod 755 $work_top
declare -A bases keys guids
for mode in native launcher; do
  work=$work_top/$mode
  mkdir -p $work/root/ext
  extra="[Python]
Enabled = true
Executable = /usr/bin/python3"
  if [ $mode = launcher ]; then
    cp "$root"/build/ext/kelbrook-launcher "$root"/build/ext/kelbrook-local-launcher $work/root/ext/
    extra="$extra
[Launcher]
Enabled = true
Local = true
ConfigDir = $work/launcher
ScratchPath = $work/scratch
Port = $(free_port)
User = $run_as
Group = $(id -gn "$run_as")"
  fi
  bench_start_server "$(free_port)" "$extra" "${pin[@]}"
  bench_first_admin boss "a long and winding road 93"
  deploy
  bases[$mode]=$base keys[$mode]=$auth guids[$mode]=$guid
done
work=$work_top

# idle MODE: waits until no process of the app runs on that server.
idle() {
  local mode=$1 jobs
  for _ in $(seq 300); do
    jobs=$(curl -sf -H "${keys[$mode]}" "${bases[$mode]}/__api__/v1/content/${guids[$mode]}/jobs")
    python3 -c 'import json,sys
j = json.loads(sys.argv[1]); j = j.get("results", j) if isinstance(j, dict) else j
sys.exit(any(x.get("tag") == "run_fastapi_app" and x.get("end_time") is None for x in j))' "$jobs" && return 0
    sleep 0.2
  done
  echo "the app on the $mode server did not stop" >&2
  exit 1
}

declare -A times
for i in $(seq $runs); do
  for mode in native launcher; do
    idle $mode
    t=$(taskset -c $load_cpus curl -s -o $work/answer -w '%{time_total}' "${bases[$mode]}/content/${guids[$mode]}/")
    [ "$(cat $work/answer)" = "hello from the app" ] || { echo "$mode: $(cat $work/answer)" >&2; exit 1; }
    times[$mode]="${times[$mode]:-} $t"
    printf 'run %d %-8s %6.3f s\n' "$i" "$mode" "$t"
  done
done
# Which back end ran the app: the job rows' remote ids.
for mode in native launcher; do
  curl -sf -H "${keys[$mode]}" "${bases[$mode]}/__api__/v1/content/${guids[$mode]}/jobs" | python3 -c 'import json,sys
j = json.load(sys.stdin); j = j.get("results", j) if isinstance(j, dict) else j
print(sys.argv[1], "jobs ran with remote ids", sorted({x.get("remote_id") for x in j if x.get("tag") == "run_fastapi_app"}))' $mode
done
median() { tr ' ' '\n' <<<"$1" | grep . | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
awk -v n="$(median "${times[native]}")" -v l="$(median "${times[launcher]}")" -v runs=$runs 'BEGIN {
  printf "cold start, median of %d: native %.3f s, launcher %.3f s, added %.3f s (goal <= 0.5)\n", runs, n, l, l - n
  exit !(l - n <= 0.5)
}'
