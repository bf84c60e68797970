#!/bin/bash
# Model predictions (":predict", a small JSON body) against the model-server
# stand-in hit directly and through the server at /content/<guid>/ (a model
# bundle deployed with an API key, open to anyone, one model process).
# Requests per second at 32 connections and p99 at 1 connection for each,
# and for reference the stand-in hit directly with a new connection per
# request, as the server's proxy reaches it. Goal: through the server at
# least 0.8 times the direct rate. The servers
# share two cores and wrk runs on two others; BENCH_PINNED=0 leaves the
# servers free to use every core. BENCH_SECONDS (default 10) per run;
# BENCH_PROFILE=DIR adds a perf profile of the server (see lib.sh, also for
# HALYARD_BIN and KEEP).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk taskset /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

# The stand-in where the run-as account can run it, and a model bundle.
mkdir -p $work/model/1
cp "$root/worker/testdata/model_server.py" $work/model_server
chmod 755 $work/model_server
echo '{"version":1,"metadata":{"appmode":"tensorflow-saved-model"}}' > $work/model/manifest.json
echo stand-in > $work/model/1/saved_model.pb
tar czf $work/model.tar.gz -C $work/model manifest.json 1
cat > $work/predict.lua <<'LUA'
wrk.method = "POST"
wrk.body = '{"instances":[[1.0,2.0,3.0,4.0]]}'
wrk.headers["Content-Type"] = "application/json"
LUA

direct_port=$(free_port)
"${pin[@]}" $work/model_server --model_base_path=$work/model --port=0 --grpc_socket_path=$work/grpc \
  --rest_api_port=$direct_port > $work/direct.log 2>&1 &
direct_pid=$!

bench_start_server "$(free_port)" "[TensorFlow]
Enabled = true
Executable = $work/model_server" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
bench_deploy '{"name":"model","access_type":"all","idle_timeout":3600,"max_processes":1,"max_conns_per_process":64}' \
  $work/model.tar.gz

direct=http://127.0.0.1:$direct_port/v1/models/default:predict
proxied=$base/content/$guid/v1/models/default:predict
# Each answers before measuring; the first request through the server also
# starts its model process.
for url in $proxied $direct; do
  for _ in $(seq 100); do
    curl -s -d '{"instances":[[1.0]]}' "$url" | grep -q '"predictions"' && continue 2
    sleep 0.1
  done
  echo "no answer from $url" >&2
  exit 1
done

echo "$mode, $seconds s per run"
bench_header
declare -A rps
for name in direct direct-new-connections halyard; do
  extra=()
  case $name in
    direct) url=$direct pids=$direct_pid ;;
    direct-new-connections) url=$direct pids=$direct_pid extra=(-H "Connection: close") ;;
    halyard) url=$proxied pids=$server_pid ;;
  esac
  many=$(bench_run "$pids" -- -t2 -c32 -d${seconds}s -s $work/predict.lua "${extra[@]}" "$url")
  one=$(bench_run "$pids" -- -t1 -c1 -d${seconds}s -s $work/predict.lua "${extra[@]}" "$url")
  read -r rps[$name] _ <<<"$many"
  bench_row "$name (32 conns)" "$many"
  bench_row "$name (1 conn)" "$one"
done
bench_profile predict-halyard "$server_pid" -- -t2 -c32 -d${seconds}s -s $work/predict.lua "$proxied"
awk -v h="${rps[halyard]}" -v d="${rps[direct]}" -v mode="$mode" 'BEGIN {
  ratio = h / d
  printf "%s: halyard/direct req/s %.3f (goal >= 0.8)\n", mode, ratio
  exit !(ratio >= 0.8)
}'
