#!/bin/bash
# One small ASGI app served three ways: hit directly (its own runner with its
# own secret), through the server at /content/<guid>/ (deployed with an API
# key, open to anyone) and through nginx with its default upstream settings
# (a new connection per request, as the server does). Requests per second
# at 32 connections and p99 at 1 connection for each. Goals: the server at
# least 0.9 times nginx's requests per second, and under 1 ms of p99 added
# over direct. The servers share two cores, wrk runs on two others.
# BENCH_SECONDS (default 10) per run; see lib.sh for HALYARD_BIN and KEEP.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk nginx taskset /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }
server_cpus=0,1
load_cpus=2,3
bench_cleanup() {
  [ -n "${direct_pid:-}" ] && kill $direct_pid 2>/dev/null
  return 0
}

mkdir -p $work/app
cat > $work/app/app.py <<'PY'
async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            m = await receive()
            if m["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif m["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": b"hello from the app\n"})
PY
version=$(/usr/bin/python3 -c 'import platform; print(platform.python_version())')
cat > $work/app/manifest.json <<JSON
{"version":1,"metadata":{"appmode":"python-fastapi","entrypoint":"app:app"},
 "python":{"version":"$version","package_manager":{"name":"pip","package_file":"requirements.txt"}}}
JSON
: > $work/app/requirements.txt
tar czf $work/app.tar.gz -C $work/app manifest.json app.py requirements.txt

# The direct runner, and nginx in front of it sending the runner's secret.
direct_port=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"AppMode":"python-fastapi","SharedSecret":"%s","Prefix":"/","Host":"127.0.0.1","Port":%d,"AppDir":"%s","Entrypoint":"app:app","EnvironmentManager":"none","InstalledPythonVersion":"%s"}' \
  "$secret" "$direct_port" "$work/app" "$version" > $work/direct.json
taskset -c $server_cpus /usr/bin/python3 "$root/share/python/run_app.py" < $work/direct.json > $work/direct.log 2>&1 &
direct_pid=$!
nginx_port=$(free_port)
bench_start_nginx $nginx_port "      proxy_pass http://127.0.0.1:$direct_port;
      proxy_set_header HALYARD-SHARED-SECRET $secret;" taskset -c $server_cpus

bench_start_server "$(free_port)" "[Python]
Enabled = true
Executable = /usr/bin/python3" taskset -c $server_cpus
bench_first_admin boss "a long and winding road 93"
json='Content-Type: application/json'
# One worker process with room for every connection, as nginx has one
# runner behind it: the figures compare the proxies, not process counts.
created=$(curl -s -H "$auth" -X POST -H "$json" \
  --data '{"name":"bench","access_type":"all","idle_timeout":3600,"max_processes":1,"max_conns_per_process":64}' \
  "$base/__api__/v1/content")
guid=$(bench_json_field guid <<<"$created") || { echo "cannot create the item: $created" >&2; exit 1; }
bundle=$(curl -sf -H "$auth" -X POST -H 'Content-Type: application/gzip' --data-binary @$work/app.tar.gz \
  "$base/__api__/v1/content/$guid/bundles" | bench_json_field id)
task=$(curl -sf -H "$auth" -X POST -H "$json" --data "{\"bundle_id\":\"$bundle\"}" \
  "$base/__api__/v1/content/$guid/deploy" | bench_json_field task_id)
for _ in $(seq 120); do
  out=$(curl -sf -H "$auth" "$base/__api__/v1/tasks/$task?wait=1")
  grep -q '"finished":true' <<<"$out" && break
done
grep -q '"finished":true,"code":0,' <<<"$out" || { echo "deployment failed: $out" >&2; exit 1; }

direct=http://127.0.0.1:$direct_port/
proxied=$base/content/$guid/
nginx=http://127.0.0.1:$nginx_port/
# Each answers before measuring; the first request through the server also
# starts its worker.
direct_secret="HALYARD-SHARED-SECRET: $secret"
for url in $proxied $direct $nginx; do
  for _ in $(seq 100); do
    [ "$(curl -s -H "$direct_secret" "$url")" = "hello from the app" ] && continue 2
    sleep 0.1
  done
  echo "no answer from $url" >&2
  exit 1
done

# wrk's requests per second at $1 connections and its p99 in ms; the
# secret goes to every target (only the runner reads it, the proxies
# replace it).
measure() {
  local out
  out=$(taskset -c $load_cpus wrk -t$(($1 < 2 ? 1 : 2)) -c$1 -d${seconds}s --latency -H "$direct_secret" "$2")
  awk '/^Requests\/sec:/ {rps=$2}
       $1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
                  else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; p99=v}
       / Non-2xx or 3xx responses:/ {bad=$NF}
       END {if (bad > 0) {print "non-2xx answers: " bad > "/dev/stderr"; exit 1}; print rps, p99}' <<<"$out"
}
declare -A rps p99
for name in direct halyard nginx; do
  case $name in direct) url=$direct ;; halyard) url=$proxied ;; nginx) url=$nginx ;; esac
  many=$(measure 32 "$url")
  one=$(measure 1 "$url")
  rps[$name]=${many% *}
  p99[$name]=${one#* }
  printf '%-8s %8.0f req/s (32 connections)  p99 %.3f ms (1 connection)\n' $name "${rps[$name]}" "${p99[$name]}"
done
awk -v h="${rps[halyard]}" -v n="${rps[nginx]}" -v hp="${p99[halyard]}" -v dp="${p99[direct]}" -v np="${p99[nginx]}" 'BEGIN {
  ratio = h / n; added = hp - dp
  printf "halyard/nginx req/s %.3f (goal >= 0.9)  p99 added over direct: halyard %.3f ms (goal < 1), nginx %.3f ms\n",
    ratio, added, np - dp
  exit !(ratio >= 0.9 && added < 1)
}'
