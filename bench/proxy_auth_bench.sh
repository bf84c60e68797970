#!/bin/bash
# What proxy sign-in costs a request: GET /__api__/v1/tasks/x named by the
# trusted proxy's user-name header, with its secret, for a known user whose
# headers change nothing, against the same request anonymous, in one run each on one
# server (provider "proxy"). Requests per second at 32 connections; goal:
# the signed-in rate at least 0.7 of the anonymous one. The server has two
# cores and wrk two others; the exit status says whether the goal is met.
# BENCH_SECONDS (default 10) per run; see lib.sh for HALYARD_BIN, KEEP and
# the cores.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk taskset; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

bench_start_server "$(free_port)" "[Authentication]
Provider = proxy" "${pin[@]}"
path=/__api__/v1/tasks/x
# The proxy proves itself with the secret the server made in its data
# directory.
proof="X-Halyard-Proxy-Secret: $(cat "$work/data/proxy-auth.secret")"
# The user exists before the runs, so every measured request only reads.
curl -sf -o /dev/null -H "$proof" -H 'X-Auth-Username: alice' "$base/__api__/v1/user"

rate() {
  taskset -c $load_cpus wrk -t2 -c32 -d"${seconds}s" "$@" "$base$path" | awk '/Requests\/sec/ {print $2}'
}
anonymous=$(rate)
signed=$(rate -H "$proof" -H 'X-Auth-Username: alice')
status=$(curl -s -o /dev/null -w '%{http_code}' -H "$proof" -H 'X-Auth-Username: alice' "$base$path")
printf 'anonymous        %10.0f req/s\n' "$anonymous"
printf 'proxy signed-in  %10.0f req/s (answer %s)\n' "$signed" "$status"
python3 - "$anonymous" "$signed" <<'PY'
import sys
anonymous, signed = map(float, sys.argv[1:])
ratio = signed / anonymous
print(f"ratio {ratio:.2f} (goal >= 0.70): {'met' if ratio >= 0.7 else 'NOT met'}")
sys.exit(0 if ratio >= 0.7 else 1)
PY
