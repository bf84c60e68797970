#!/bin/bash
# The proxy's own cost per request. One small ASGI app, BENCH_APPS processes
# of it behind each proxy, so that neither proxy waits on one saturated app:
# hit directly (one of its own runners with its own secret), through the
# server at /content/<guid>/ (deployed with an API key, open to anyone, that
# many processes), through nginx to as many runners with the server's
# upstream settings (a new connection per request, HTTP/1.1, the header
# fields the server sends; one worker per core it may use, as the server
# runs one I/O thread per usable core), and, for reference only, through
# nginx keeping its upstream connections.
# Goals, the two proxies' rows taking turns, judged on the median of
# BENCH_ROUNDS rounds (default 3, each printed): the server's CPU per proxied
# request (the proxy process's user and system time over the requests it
# answered, at 32 connections) at most 1.1 times nginx's, and its p99 at
# one connection at most 1 ms over the app's own; both pinned and unpinned.
# Requests per second at 32 connections, with the apps' share of their
# cores ("app busy") beside them, and the system calls and context switches
# per request, are information.
# Knobs: BENCH_PINNED=1 or 0 runs that mode alone (unset: both, one after
# the other); BENCH_APPS (default 4) processes on BENCH_APP_CPUS (lib.sh);
# BENCH_SECONDS (default 10) per row and round, the compared rows in
# BENCH_SLICES (default 5) alternating turns; BENCH_PROFILE=DIR adds a perf
# profile of each proxy; lib.sh has BENCH_CPUS, BENCH_LOAD_CPUS,
# HALYARD_BIN and KEEP.
if [ -z "${BENCH_PINNED:-}" ]; then
  rc=0
  for m in 1 0; do BENCH_PINNED=$m "$0" || rc=1; done
  exit $rc
fi
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
apps=${BENCH_APPS:-4}
for tool in wrk nginx taskset perf /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }
echo "apps: $apps processes behind each proxy, on $app_cpus"

bench_hello_app

# The direct runners, and nginx in front of them.
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
direct_pids=""
servers=""
for ((i = 0; i < apps; i++)); do
  port=$(free_port)
  [ $i -gt 0 ] || direct_port=$port
  printf '{"AppMode":"python-fastapi","SharedSecret":"%s","Prefix":"/","Host":"127.0.0.1","Port":%d,"AppDir":"%s","Entrypoint":"app:app","EnvironmentManager":"none","InstalledPythonVersion":"%s"}' \
    "$secret" "$port" "$work/app" "$version" > $work/direct-$i.json
  taskset -c "$app_cpus" /usr/bin/python3 "$root/share/python/run_app.py" < $work/direct-$i.json > $work/direct-$i.log 2>&1 &
  direct_pids+=${direct_pids:+,}$!
  servers+="    server 127.0.0.1:$port;"$'\n'
done
direct_pid=${direct_pids%%,*}
nginx_port=$(free_port)
kept_port=$(free_port)
# nginx sends the runners what the server sends its workers: an HTTP/1.1
# request with the client's Host, the client's address, the content's base
# URL and a request id, besides the secret (and, as its default, "Connection:
# close"), so that the app parses the same head behind both and the rows
# compare the proxies.
base_url=/content/$(/usr/bin/python3 -c 'import uuid; print(uuid.uuid4())')
upstream_headers="      proxy_set_header Host \$http_host;
      proxy_set_header HALYARD-SHARED-SECRET $secret;
      proxy_set_header Kelbrook-Halyard-App-Base-Url $base_url;
      proxy_set_header X-Correlation-Id \$request_id;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;"
nginx_http="  upstream apps {
$servers  }
  upstream kept {
$servers    keepalive 32;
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
bench_start_nginx $nginx_port "      proxy_pass http://apps;
      proxy_http_version 1.1;
$upstream_headers" "${pin[@]}"

bench_start_server "$(free_port)" "[Python]
Enabled = true
Executable = /usr/bin/python3" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
# As many worker processes as nginx has runners, all started, each with
# room for every connection.
bench_deploy "{\"name\":\"bench\",\"access_type\":\"all\",\"idle_timeout\":3600,\"min_processes\":$apps,\"max_processes\":$apps,\"max_conns_per_process\":64,\"load_factor\":1.0}" \
  $work/app.tar.gz

direct=http://127.0.0.1:$direct_port/
proxied=$base/content/$guid/
nginx=http://127.0.0.1:$nginx_port/
kept=http://127.0.0.1:$kept_port/
# Each answers before measuring; the first request through the server also
# starts its workers.
direct_secret="HALYARD-SHARED-SECRET: $secret"
for url in $proxied $direct $nginx $kept; do
  for _ in $(seq 100); do
    [ "$(curl -s -H "$direct_secret" "$url")" = "hello from the app" ] && continue 2
    sleep 0.1
  done
  echo "no answer from $url" >&2
  exit 1
done
# The server's app processes: the interpreters running the server's copy
# of the runner (the helpers that start them carry its path too), moved to
# the apps' cores.
worker_pids=""
for _ in $(seq 100); do
  worker_pids=""
  for p in $(pgrep -f "$work/root/python/run_app.py" || true); do
    [[ "$(cat /proc/$p/comm 2>/dev/null)" == python* ]] && worker_pids+=${worker_pids:+,}$p
  done
  [ "$(tr ',' '\n' <<<"$worker_pids" | grep -c .)" -ge "$apps" ] && break
  sleep 0.1
done
for p in ${worker_pids//,/ }; do taskset -a -p -c "$app_cpus" "$p" >/dev/null; done

# The secret goes to every target (only the runner reads it, the proxies
# replace it).
echo "$mode, $seconds s per row; per request: the proxy's CPU (us), system calls and context switches, the apps' CPU"
echo "the rows with goals in $slices alternating turns of $(( seconds / slices > 0 ? seconds / slices : 1 )) s; their CPU is user and system time, no perf attached"
bench_header
# Information: one app alone, and nginx keeping its upstream connections.
bench_row "direct (32 conns)" "$(bench_run "$direct_pid" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$direct")"
bench_row "nginx-keepalive (32 conns)" "$(bench_run "$nginx_pids" "$direct_pids" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$kept")"
# The compared rows take turns, and so do the single connections whose p99
# the goal compares with the app's own; no perf slows them. Each round is
# printed; the goals read the medians.
bench_cpu=ticks
declare -A many one
for ((round = 1; round <= rounds; round++)); do
  run_halyard=("$server_pid" "$worker_pids" -- -t2 -c32 -H "$direct_secret" "$proxied")
  run_nginx=("$nginx_pids" "$direct_pids" -- -t2 -c32 -H "$direct_secret" "$nginx")
  bench_alternate $slices $seconds halyard nginx
  many[halyard]=${bench_merged[halyard]}
  many[nginx]=${bench_merged[nginx]}
  bench_row "halyard (32 conns) round $round" "${many[halyard]}"
  bench_row "nginx (32 conns) round $round" "${many[nginx]}"
  run_direct=("$direct_pid" -- -t1 -c1 -H "$direct_secret" "$direct")
  run_halyard=("$server_pid" -- -t1 -c1 -H "$direct_secret" "$proxied")
  run_nginx=("$nginx_pids" -- -t1 -c1 -H "$direct_secret" "$nginx")
  bench_alternate $slices $seconds direct halyard nginx
  for name in direct halyard nginx; do
    one[$name]=${bench_merged[$name]}
    bench_row "$name (1 conn) round $round" "${one[$name]}"
  done
  read -r hr _ hc _ _ hu _ <<<"${many[halyard]}"
  read -r nr _ nc _ _ nu _ <<<"${many[nginx]}"
  read -r _ dp _ <<<"${one[direct]}"
  read -r _ hp _ <<<"${one[halyard]}"
  read -r _ np _ <<<"${one[nginx]}"
  # Each round's line, and its figures for the medians in $work/rounds:
  # the CPU ratio, the p99 each proxy adds, the req/s ratio, the apps busy.
  awk -v hr="$hr" -v nr="$nr" -v hc="$hc" -v nc="$nc" -v hu="$hu" -v nu="$nu" -v dp="$dp" -v hp="$hp" \
      -v np="$np" -v cores="$(tr ',' '\n' <<<"$app_cpus" | grep -c .)" -v round="$round" -v mode="$mode" \
      -v out="$work/rounds" 'BEGIN {
    printf "%s, round %d: CPU per request halyard %.1f us, nginx %.1f us, ratio %.3f; p99 added at 1 conn: halyard %.3f ms, nginx %.3f ms\n",
      mode, round, hc, nc, hc / nc, hp - dp, np - dp
    printf "%.4f %.4f %.4f %.4f %.3f %.3f\n", hc / nc, hp - dp, np - dp, hr / nr, hr * hu / 1e6 / cores, nr * nu / 1e6 / cores >> out
  }'
done
unset bench_cpu
# Information: the system calls and switches per request, which the rows
# above leave out.
bench_row "halyard (32 conns, perf)" "$(bench_run "$server_pid" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$proxied")"
bench_row "nginx (32 conns, perf)" "$(bench_run "$nginx_pids" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$nginx")"
bench_profile proxy-halyard "$server_pid" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$proxied"
bench_profile proxy-nginx "$nginx_pids" -- -t2 -c32 -d${seconds}s -H "$direct_secret" "$nginx"
m() { bench_median_of "$work/rounds" "$1"; }
ratio=$(m 1) added=$(m 2)
awk -v ratio="$ratio" -v added="$added" -v nadded="$(m 3)" -v rps="$(m 4)" -v hb="$(m 5)" -v nb="$(m 6)" \
    -v mode="$mode" -v rounds="$rounds" 'BEGIN {
  printf "%s, median of %d rounds: CPU per request halyard/nginx %.3f (goal <= 1.1)\n", mode, rounds, ratio
  printf "%s, median of %d rounds: p99 added over direct at 1 conn: halyard %.3f ms (goal <= 1), nginx %.3f ms\n", mode, rounds, added, nadded
  printf "information, medians: req/s halyard/nginx %.3f; the apps busy %.2f of their cores behind halyard, %.2f behind nginx\n",
    rps, hb, nb
  exit !(ratio <= 1.1 && added <= 1)
}'
