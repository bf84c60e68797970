#!/bin/bash
# One small ASGI app served four ways: hit directly (its own runner with its
# own secret), through the server at /content/<guid>/ (deployed with an API
# key, open to anyone), through nginx with its default upstream settings (a
# new connection per request, as the server does) sending the headers the
# server sends, and, for reference only, through nginx keeping its upstream
# connections (what a new connection per request costs the app). Requests
# per second at 32 connections and p99 at 1 connection for each, and per
# request the proxy's CPU, system calls and context switches and the app's
# CPU. Goals: the server at least 1.0 times nginx's requests per second,
# and at most 1 ms of p99 added over direct.
# The servers share two cores and wrk runs on two others; BENCH_PINNED=0
# leaves the servers free to use every core (wrk stays on its two).
# BENCH_SECONDS (default 10) per row; the server's and nginx's rows (and
# the app's own at one connection, the base of p99 added) take turns in
# BENCH_SLICES (default 5) parts of it; BENCH_PROFILE=DIR adds a perf profile
# of each proxy (see lib.sh, also for HALYARD_BIN and KEEP).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
for tool in wrk nginx taskset perf /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

bench_hello_app

# The direct runner, and nginx in front of it.
direct_port=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"AppMode":"python-fastapi","SharedSecret":"%s","Prefix":"/","Host":"127.0.0.1","Port":%d,"AppDir":"%s","Entrypoint":"app:app","EnvironmentManager":"none","InstalledPythonVersion":"%s"}' \
  "$secret" "$direct_port" "$work/app" "$version" > $work/direct.json
"${pin[@]}" /usr/bin/python3 "$root/share/python/run_app.py" < $work/direct.json > $work/direct.log 2>&1 &
direct_pid=$!
nginx_port=$(free_port)
kept_port=$(free_port)
# nginx sends the runner what the server sends its worker: the client's
# address, the content's base URL and a request id, besides the secret, so
# that the app parses the same head behind both and the rows compare the
# proxies.
base_url=/content/$(/usr/bin/python3 -c 'import uuid; print(uuid.uuid4())')
upstream_headers="      proxy_set_header HALYARD-SHARED-SECRET $secret;
      proxy_set_header Kelbrook-Halyard-App-Base-Url $base_url;
      proxy_set_header X-Correlation-Id \$request_id;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;"
nginx_http="  upstream kept {
    server 127.0.0.1:$direct_port;
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$kept_port;
    location / {
      proxy_pass http://kept;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
$upstream_headers
    }
  }"
bench_start_nginx $nginx_port "      proxy_pass http://127.0.0.1:$direct_port;
$upstream_headers" "${pin[@]}"

bench_start_server "$(free_port)" "[Python]
Enabled = true
Executable = /usr/bin/python3" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
# One worker process with room for every connection, as nginx has one
# runner behind it: the figures compare the proxies, not process counts.
bench_deploy '{"name":"bench","access_type":"all","idle_timeout":3600,"max_processes":1,"max_conns_per_process":64}' \
  $work/app.tar.gz

direct=http://127.0.0.1:$direct_port/
proxied=$base/content/$guid/
nginx=http://127.0.0.1:$nginx_port/
kept=http://127.0.0.1:$kept_port/
# Each answers before measuring; the first request through the server also
# starts its worker.
direct_secret="HALYARD-SHARED-SECRET: $secret"
for url in $proxied $direct $nginx $kept; do
  for _ in $(seq 100); do
    [ "$(curl -s -H "$direct_secret" "$url")" = "hello from the app" ] && continue 2
    sleep 0.1
  done
  echo "no answer from $url" >&2
  exit 1
done
# The server's app process: the interpreter running the server's copy of
# the runner (the helpers that start it carry its path too).
worker_pid=""
for p in $(pgrep -f "$work/root/python/run_app.py" || true); do
  if [[ "$(cat /proc/$p/comm 2>/dev/null)" == python* ]]; then worker_pid=$p; break; fi
done

# The secret goes to every target (only the runner reads it, the proxies
# replace it).
echo "$mode, $seconds s per row; per request: the proxy's CPU (us), system calls and context switches, the app's CPU"
echo "the rows with goals in $slices alternating turns of $(( seconds / slices > 0 ? seconds / slices : 1 )) s"
bench_header
declare -A rps p99 app
# Without a goal: the app alone, and nginx keeping its upstream connections.
for name in direct nginx-keepalive; do
  case $name in
    direct) url=$direct pids=$direct_pid up="" ;;
    nginx-keepalive) url=$kept pids=$nginx_pids up=$direct_pid ;;
  esac
  bench_row "$name (32 conns)" "$(bench_run "$pids" $up -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$url")"
  # The app's own at one connection is below, beside the proxies'.
  [ $name = direct ] || bench_row "$name (1 conn)" "$(bench_run "$pids" -- -t1 -c1 -d${seconds}s -H "$direct_secret" "$url")"
done
# The compared rows take turns, and so do the single connections whose p99
# the goal compares with the app's own.
run_halyard=("$server_pid" ${worker_pid:-} -- -t2 -c32 -H "$direct_secret" "$proxied")
run_nginx=("$nginx_pids" $direct_pid -- -t2 -c32 -H "$direct_secret" "$nginx")
bench_alternate $slices $seconds halyard nginx
rps[halyard]=${bench_merged[halyard]%% *}
rps[nginx]=${bench_merged[nginx]%% *}
app[halyard]=$(cut -d' ' -f6 <<<"${bench_merged[halyard]}")
app[nginx]=$(cut -d' ' -f6 <<<"${bench_merged[nginx]}")
bench_row "halyard (32 conns)" "${bench_merged[halyard]}"
bench_row "nginx (32 conns)" "${bench_merged[nginx]}"
run_direct=("$direct_pid" -- -t1 -c1 -H "$direct_secret" "$direct")
run_halyard=("$server_pid" -- -t1 -c1 -H "$direct_secret" "$proxied")
run_nginx=("$nginx_pids" -- -t1 -c1 -H "$direct_secret" "$nginx")
bench_alternate $slices $seconds direct halyard nginx
for name in direct halyard nginx; do
  read -r _ p99[$name] _ <<<"${bench_merged[$name]}"
  bench_row "$name (1 conn)" "${bench_merged[$name]}"
done
bench_profile proxy-halyard "$server_pid" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$proxied"
bench_profile proxy-nginx "$nginx_pids" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$nginx"
# The app's share of its core behind each proxy: near 1 behind both, the
# rate is the app's and the ratio compares its speed between turns.
awk -v h="${rps[halyard]}" -v n="${rps[nginx]}" -v hp="${p99[halyard]}" -v dp="${p99[direct]}" -v np="${p99[nginx]}" \
    -v hu="${app[halyard]}" -v nu="${app[nginx]}" \
    -v mode="$mode" 'BEGIN {
  ratio = h / n; added = hp - dp
  printf "%s: halyard/nginx req/s %.3f (goal >= 1.0)  p99 added over direct: halyard %.3f ms (goal <= 1), nginx %.3f ms\n",
    mode, ratio, added, np - dp
  if (hu != "-" && nu != "-") printf "the app busy %.2f of the time behind halyard, %.2f behind nginx\n", h * hu / 1e6, n * nu / 1e6
  exit !(ratio >= 1.0 && added <= 1)
}'
