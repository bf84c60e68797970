#!/bin/bash
# Logins through the real server (every filter, SQLite, bcrypt cost 10) with
# bench/login_http_bench's keep-alive clients, singly and four at once,
# against bcrypt alone. HALYARD_BIN the server (default: the build's);
# the benchmark comes from a build configured with -DHALYARD_BENCH=ON.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${HALYARD_BIN:-$root/build/cmd/halyard/halyard}
bench=$root/build/bench/login_http_bench
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
[ -x "$bench" ] || { echo "missing $bench (-DHALYARD_BENCH=ON)" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf $work' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# The run-as account must reach the helpers, so the scratch root is open.
chmod 755 $work
mkdir -p $work/root/ext $work/tmp
for f in "$root"/share/*; do ln -s "$f" $work/root/; done
cp "$root"/build/ext/cellwarden "$root"/build/ext/halyard-session $work/root/ext/
cat > $work/halyard.gcfg <<CONF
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
[Database]
SeedUsers = true
SeedPassword = bench-password
[Password]
BcryptCost = 10
CONF
HALYARD=$work/root "$bin" --config $work/halyard.gcfg >$work/server.log 2>&1 &
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/__api__/v1/tasks/x")" = 401 ] && break
  sleep 0.1
done
LOGIN_BENCH_PORT=$port LOGIN_BENCH_USER=admin "$bench" "$@"
