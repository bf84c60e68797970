#!/bin/bash
# One trivial literate document rendered two ways: through the render road
# of the real server (a deployment of its uploaded bundle, whose R packages
# are not managed so nothing is restored: the deploy task, the document
# runner's set-up, the sandboxed job under the in-session helper, the render
# script, publishing the rendering) and by R running the render script
# directly on the same input in the same kind of directory. BENCH_RUNS
# (default 5) of each after one warm-up; prints the median of each and their
# ratio, with the goal of at most 1.5. BENCH_SHOW=1 prints the warm-up
# deployment's task log. The server and the direct render run on
# BENCH_CPUS, curl on BENCH_LOAD_CPUS. See lib.sh for HALYARD_BIN, KEEP and
# the cores.
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-5}
for tool in /usr/bin/R /usr/bin/Rscript pandoc curl; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
version=$(/usr/bin/Rscript -e 'cat(as.character(getRversion()))')

mkdir -p $work/doc
cat > $work/doc/index.Xdm <<'DOC'
---
title: Trivial
---

The answer is `r 6 * 7`.
DOC
cat > $work/doc/manifest.json <<JSON
{"version":1,"metadata":{"appmode":"xdm-static","primary_xdm":"index.Xdm"},"platform":"$version"}
JSON
tar czf $work/doc.tar.gz -C $work/doc manifest.json index.Xdm

port=$(free_port)
bench_start_server $port "[R]
Enabled = true
Executable = /usr/bin/R" "${pin[@]}"
bench_first_admin bench 'a long and winding road 93'
# Unmanaged R packages: a deployment restores nothing and only renders.
bench_deploy '{"name":"trivial","access_type":"logged_in","default_r_environment_management":false}' $work/doc.tar.gz
bundle=$(curl -sf -H "$auth" "$base/__api__/v1/content/$guid/bundles" | python3 -c 'import json,sys; print(json.load(sys.stdin)[0]["id"])')

# One deployment of the uploaded bundle; prints its wall time in seconds.
road() {
  local json='Content-Type: application/json' task out start end _
  start=$(date +%s.%N)
  task=$(curl -sf -H "$auth" -X POST -H "$json" --data "{\"bundle_id\":\"$bundle\"}" \
    "$base/__api__/v1/content/$guid/deploy" | bench_json_field task_id)
  for _ in $(seq 600); do
    out=$(curl -sf -H "$auth" "$base/__api__/v1/tasks/$task?wait=1")
    grep -q '"finished":true' <<<"$out" && break
  done
  end=$(date +%s.%N)
  echo $task > $work/last_task
  grep -q '"finished":true,"code":0,' <<<"$out" || { echo "deployment failed: $out" >&2; exit 1; }
  python3 -c "print('%.3f' % ($end - $start))"
}

# The render script run by R itself on the same input; prints seconds.
direct() {
  local dir=$work/direct/$1
  mkdir -p $dir/out
  cp $work/doc/index.Xdm $work/doc/manifest.json $dir/
  printf 'HalyardDir: %s\nInstalledRVersion: %s\nRPackageManager: none\nXdmFile: index.Xdm\nOutputDir: %s\n' \
    "$root/share" "$version" "$dir/out" > $dir/input.dcf
  local start end
  start=$(date +%s.%N)
  (cd $dir && "${pin[@]}" /usr/bin/R --no-save -s -f "$root/share/R/build_report.R" < input.dcf > $dir/log.txt 2>&1) ||
    { cat $dir/log.txt >&2; exit 1; }
  end=$(date +%s.%N)
  grep -qx index.html $dir/out/.index || { echo "the direct render wrote no .index" >&2; exit 1; }
  python3 -c "print('%.3f' % ($end - $start))"
}

road > /dev/null
[ -n "${BENCH_SHOW:-}" ] && curl -sf -H "$auth" "$base/__api__/v1/tasks/$(cat $work/last_task)?wait=0" | python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)["output"]))' >&2
direct warm > /dev/null
road_times=() direct_times=()
for i in $(seq $runs); do
  road_times+=("$(road)")
  direct_times+=("$(direct $i)")
done
python3 - "${road_times[*]}" "${direct_times[*]}" <<'PY'
import statistics, sys
road = [float(x) for x in sys.argv[1].split()]
direct = [float(x) for x in sys.argv[2].split()]
r, d = statistics.median(road), statistics.median(direct)
ratio = r / d
print("render road (deploy of the bundle): median %.3f s of %s" % (r, " ".join("%.3f" % x for x in road)))
print("R -s -f build_report.R directly:    median %.3f s of %s" % (d, " ".join("%.3f" % x for x in direct)))
print("ratio: %.2f (goal at most 1.5) %s" % (ratio, "ok" if ratio <= 1.5 else "ABOVE GOAL"))
sys.exit(0 if ratio <= 1.5 else 1)
PY
