#!/bin/bash
# Model predictions (":predict", a small JSON body) with a new connection to
# the model server per request, as the server's proxy reaches it: the
# model-server stand-in hit directly that way (the anchor), through nginx
# proxying it the same way, and through the server at /content/<guid>/ (a
# model bundle deployed with an API key, open to anyone, one model process).
# For reference, the stand-in hit directly on kept connections. Requests per
# second at 32 connections and p99 at 1 connection for each; the anchor's,
# the server's and nginx's rows take turns. Goals: through the server at
# least 0.9 times the anchor's rate, and the server's CPU per request (the
# process's user and system time over the requests it answered, no perf
# attached) at most 1.2 times nginx's. The servers share BENCH_CPUS, wrk
# runs on BENCH_LOAD_CPUS, and both model processes (the stand-in and the
# server's) on BENCH_APP_CPUS (lib.sh), so that the rates compare what
# the model is asked to do, not who it shares its core with; BENCH_PINNED=0
# leaves the servers free to use every core. BENCH_SECONDS (default 10) per
# row, the compared ones in BENCH_SLICES (default 5) turns; BENCH_PROFILE=DIR
# adds a perf profile of the server (see lib.sh, also for HALYARD_BIN and
# KEEP).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
for tool in wrk nginx taskset ss curl /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }
echo "model processes on $app_cpus"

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
taskset -c "$app_cpus" $work/model_server --model_base_path=$work/model --port=0 --grpc_socket_path=$work/grpc \
  --rest_api_port=$direct_port > $work/direct.log 2>&1 &
direct_pid=$!
nginx_port=$(free_port)
# nginx sends the stand-in the request the server sends it: HTTP/1.1 with
# the client's Host and the server's fields (the stand-in echoes them in its
# answer), so that both answers are the same size.
base_url=/content/$(/usr/bin/python3 -c 'import uuid; print(uuid.uuid4())')
bench_start_nginx $nginx_port "      proxy_pass http://127.0.0.1:$direct_port;
      proxy_http_version 1.1;
      proxy_set_header Host \$http_host;
      proxy_set_header HALYARD-SHARED-SECRET 0123456789abcdef0123456789abcdef;
      proxy_set_header Kelbrook-Halyard-App-Base-Url $base_url;
      proxy_set_header X-Correlation-Id \$request_id;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;" "${pin[@]}"

bench_start_server "$(free_port)" "[TensorFlow]
Enabled = true
Executable = $work/model_server" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
bench_deploy '{"name":"model","access_type":"all","idle_timeout":3600,"max_processes":1,"max_conns_per_process":64}' \
  $work/model.tar.gz

direct=http://127.0.0.1:$direct_port/v1/models/default:predict
proxied=$base/content/$guid/v1/models/default:predict
nginx=http://127.0.0.1:$nginx_port/v1/models/default:predict
# Each answers before measuring; the first request through the server also
# starts its model process.
for url in $proxied $direct $nginx; do
  for _ in $(seq 100); do
    curl -s -d '{"instances":[[1.0]]}' "$url" | grep -q '"predictions"' && continue 2
    sleep 0.1
  done
  echo "no answer from $url" >&2
  exit 1
done
# The server's model process (the script under its own name, or its
# interpreter), moved to the model cores.
model_pid=""
for p in $(pgrep -f "$work/model_server" || true); do
  [ "$p" != "$direct_pid" ] || continue
  case "$(cat /proc/$p/comm 2>/dev/null)" in python* | model_server) model_pid=$p ;; esac
done
[ -n "$model_pid" ] || { echo "no model process under the server" >&2; exit 1; }
taskset -a -p -c "$app_cpus" "$model_pid" >/dev/null
# The stand-in reads each request into a fresh 256 KiB buffer, which the
# allocator maps, shrinks and unmaps per request (three system calls and a
# page fault) until one read finds a connection's end: freeing that buffer
# whole raises the allocator's mapping threshold above it for good. The
# direct stand-in gets there on its probe above, whose client closes first;
# behind either proxy the stand-in closes first and never gets there. The
# server's model process gets the same probe, on its own port, so that both
# stand-ins answer the rows alike (unprobed, it spent about a third more CPU
# per request than the direct one on the same requests).
model_port=$(ss -Htlnp | awk -v p="pid=$model_pid," 'index($0, p) {n = split($4, a, ":"); print a[n]; exit}')
[ -n "$model_port" ] || { echo "no port of the server's model process" >&2; exit 1; }
curl -s -d '{"instances":[[1.0]]}' "http://127.0.0.1:$model_port/v1/models/default:predict" | grep -q '"predictions"' ||
  { echo "no answer from the server's model process on $model_port" >&2; exit 1; }

echo "$mode, $seconds s per row; per request: the proxy's CPU (us), system calls and context switches, the model's CPU"
echo "the compared rows in $slices alternating turns of $(( seconds / slices > 0 ? seconds / slices : 1 )) s; their CPU is user and system time"
bench_header
wrk_args=(-s $work/predict.lua)
bench_row "direct-kept (32 conns)" "$(bench_run "$direct_pid" -- -t2 -c32 -d${seconds}s "${wrk_args[@]}" "$direct")"
bench_cpu=ticks
close=(-H "Connection: close")
run_anchor=("$direct_pid" -- -t2 -c32 "${wrk_args[@]}" "${close[@]}" "$direct")
run_halyard=("$server_pid" "$model_pid" -- -t2 -c32 "${wrk_args[@]}" "$proxied")
run_nginx=("$nginx_pids" "$direct_pid" -- -t2 -c32 "${wrk_args[@]}" "$nginx")
bench_alternate $slices $seconds anchor halyard nginx
declare -A many
for name in anchor halyard nginx; do
  many[$name]=${bench_merged[$name]}
  label=$name
  [ $name != anchor ] || label=direct-new-connections
  bench_row "$label (32 conns)" "${many[$name]}"
done
run_anchor=("$direct_pid" -- -t1 -c1 "${wrk_args[@]}" "${close[@]}" "$direct")
run_halyard=("$server_pid" -- -t1 -c1 "${wrk_args[@]}" "$proxied")
run_nginx=("$nginx_pids" -- -t1 -c1 "${wrk_args[@]}" "$nginx")
bench_alternate $slices $seconds anchor halyard nginx
for name in anchor halyard nginx; do
  label=$name
  [ $name != anchor ] || label=direct-new-connections
  bench_row "$label (1 conn)" "${bench_merged[$name]}"
done
unset bench_cpu
bench_profile predict-halyard "$server_pid" -- -t2 -c32 -d${seconds}s "${wrk_args[@]}" "$proxied"
read -r ar _ <<<"${many[anchor]}"
read -r hr _ hc _ <<<"${many[halyard]}"
read -r _ _ nc _ <<<"${many[nginx]}"
awk -v ar="$ar" -v hr="$hr" -v hc="$hc" -v nc="$nc" -v mode="$mode" 'BEGIN {
  rate = hr / ar; cpu = hc / nc
  printf "%s: halyard/direct-new-connections req/s %.3f (goal >= 0.9)\n", mode, rate
  printf "%s: CPU per request halyard %.1f us, nginx %.1f us, ratio %.3f (goal <= 1.2)\n", mode, hc, nc, cpu
  exit !(rate >= 0.9 && cpu <= 1.2)
}'
