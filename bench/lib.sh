# Start-up shared by the benchmark scripts that run the real server: a
# scratch installation root of share/ and the build's helpers, the server on
# a free loopback port, and on request the first administrator with a
# signed-in session and an API key. Source it; it sets root, bin and work.
#   HALYARD_BIN     the server (default: the build's cmd/halyard/halyard)
#   HALYARD_RUN_AS  the run-as account (default nobody)
#   KEEP            set: the scratch directory stays after the run
# A script that starts more processes of its own may define bench_cleanup;
# it runs on exit before the scratch directory goes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${HALYARD_BIN:-$root/build/cmd/halyard/halyard}
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
work=$(mktemp -d)

bench_exit() {
  kill $(jobs -p) 2>/dev/null || true
  if declare -F bench_cleanup >/dev/null; then bench_cleanup || true; fi
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap bench_exit EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# bench_start_server PORT [CONFIG] [LAUNCHER...]: the server on
# 127.0.0.1:PORT, CONFIG appended to the base configuration (sections may
# repeat), started through LAUNCHER (e.g. taskset -c 0,1). Waits until the
# API answers; sets base. Logs: $work/server.log, service.log, access.log.
bench_start_server() {
  local port=$1 extra=${2:-}
  shift $(($# < 2 ? $# : 2))
  # The run-as account must reach the helpers, so the scratch root is open.
  chmod 755 "$work"
  mkdir -p "$work/root/ext" "$work/tmp"
  local f
  for f in "$root"/share/*; do ln -sf "$f" "$work/root/"; done
  cp "$root"/build/ext/cellwarden "$root"/build/ext/halyard-session "$work/root/ext/"
  cat > "$work/halyard.gcfg" <<CONF
[Server]
DataDir = $work/data
TempDir = $work/tmp
[Applications]
RunAs = ${HALYARD_RUN_AS:-nobody}
[Mount]
BaseDir = $work/mnt
[R]
Enabled = false
[Logging]
ServiceLog = $work/service.log
AccessLog = $work/access.log
[HTTP]
Listen = 127.0.0.1:$port
$extra
CONF
  HALYARD=$work/root "$@" "$bin" --config "$work/halyard.gcfg" >"$work/server.log" 2>&1 &
  base=http://127.0.0.1:$port
  local _
  for _ in $(seq 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/__api__/v1/tasks/x")" = 401 ] && return 0
    sleep 0.1
  done
  echo "the server did not answer on $base:" >&2
  tail -20 "$work/server.log" >&2
  exit 1
}

# bench_start_nginx PORT LOCATION [LAUNCHER...]: nginx with two workers on
# 127.0.0.1:PORT, LOCATION the body of its "location /" block, its files in
# $work, started through LAUNCHER; stopped on exit.
bench_start_nginx() {
  local port=$1 location=$2
  shift 2
  cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port;
    location / {
$location
    }
  }
}
CONF
  "$@" nginx -c "$work/nginx.conf" -p "$work"
}

# bench_json_field NAME: member NAME of the JSON object on standard input.
bench_json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

# bench_first_admin NAME PASSWORD: on a fresh server, the first user (an
# administrator), signed in, with an API key. Sets admin_guid, xsrf, key and
# auth ("Authorization: Key ..."); the session cookies are in $work/jar.
bench_first_admin() {
  local name=$1 password=$2 json='Content-Type: application/json'
  admin_guid=$(curl -sf -X POST -H "$json" \
    --data "{\"username\":\"$name\",\"email\":\"$name@example.com\",\"password\":\"$password\"}" \
    "$base/__api__/v1/users" | bench_json_field guid)
  curl -sf -c "$work/jar" -X POST -H "$json" --data "{\"username\":\"$name\",\"password\":\"$password\"}" \
    "$base/__login__" >/dev/null
  xsrf=$(awk '$6 == "HLX-XSRF" {print $7}' "$work/jar")
  key=$(curl -sf -b "$work/jar" -H "X-Hlx-Xsrf: $xsrf" -X POST -H "$json" --data "{\"name\":\"$name\"}" \
    "$base/__api__/v1/users/$admin_guid/keys" | bench_json_field key)
  auth="Authorization: Key $key"
}
