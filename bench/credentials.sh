#!/bin/bash
# What a workload-identity exchange costs against the cheapest keyed API
# request: POST /__api__/v1/oauth/integrations/credentials with the
# content-session token the server gave a running content process (for its
# job row), against GET /__api__/v1/tasks/x, both with the same API key, in
# one run each on one server. Requests per second at 8 connections; goal:
# the exchange at least 0.5 of the anchor's rate. The server has two cores
# and wrk two others. BENCH_SECONDS (default 10) per run; see lib.sh for
# HALYARD_BIN and KEEP.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk taskset /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

# The content answers with the session token its process was given.
bench_hello_app 'os.environ.get("HALYARD_CONTENT_SESSION_TOKEN", "").encode()'

port=$(free_port)
# Tokens name Server.Address as their issuer; the exchange compares it.
bench_start_server "$port" "[Server]
Address = http://127.0.0.1:$port/
[Python]
Enabled = true
Executable = /usr/bin/python3" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
bench_deploy '{"name":"bench","access_type":"all","idle_timeout":3600,"max_processes":1}' $work/app.tar.gz

json='Content-Type: application/json'
integration=$(curl -sf -H "$auth" -X POST -H "$json" \
  --data '{"name":"outside","template":"custom","config":{"auth_type":"Workload Identity","audience":"https://outside.test"}}' \
  "$base/__api__/v1/oauth/integrations" | bench_json_field guid)
curl -sf -H "$auth" -X PUT -H "$json" --data "[{\"oauth_integration_guid\":\"$integration\"}]" \
  "$base/__api__/v1/content/$guid/oauth/integrations/associations" >/dev/null
token=""
for _ in $(seq 100); do
  token=$(curl -s "$base/content/$guid/")
  [ -n "$token" ] && [ "${token:0:2}" = "ey" ] && break
  sleep 0.1
done
[ "${token:0:2}" = "ey" ] || { echo "no session token from the content: $token" >&2; exit 1; }

form="grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Atoken-exchange&subject_token_type=urn%3Aorvane%3Ahalyard%3Acontent-session-token&requested_token_type=urn%3Aietf%3Aparams%3Aoauth%3Atoken-type%3Aid_token&audience=$integration&subject_token=$token"
check=$(curl -s -H "$auth" -H 'Content-Type: application/x-www-form-urlencoded' --data "$form" "$base/__api__/v1/oauth/integrations/credentials")
grep -q '"expires_in":3600' <<<"$check" || { echo "the exchange does not answer: $check" >&2; exit 1; }
cat > $work/exchange.lua <<LUA
wrk.method = "POST"
wrk.body = "$form"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA

# Requests per second, and the count of answers outside 2xx/3xx.
rate() {
  taskset -c $load_cpus wrk -t2 -c8 -d"${seconds}s" -H "$auth" "$@" | awk '
    /Requests\/sec/ {rps=$2} / Non-2xx or 3xx responses:/ {bad=$NF} END {print rps, bad+0}'
}
read -r anchor _ <<<"$(rate "$base/__api__/v1/tasks/x")"
read -r exchange bad <<<"$(rate -s $work/exchange.lua "$base/__api__/v1/oauth/integrations/credentials")"
printf 'GET /__api__/v1/tasks/x      %10.0f req/s\n' "$anchor"
printf 'workload-identity exchange  %10.0f req/s (%s answers outside 2xx)\n' "$exchange" "$bad"
python3 - "$anchor" "$exchange" "$bad" <<'PY'
import sys
anchor, exchange, bad = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
ratio = exchange / anchor
met = ratio >= 0.5 and bad == 0
print(f"ratio {ratio:.2f} (goal >= 0.50): {'met' if met else 'NOT met'}")
sys.exit(0 if met else 1)
PY
