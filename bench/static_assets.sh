#!/bin/bash
# One 20 KB script file under /__assets__/ served by the server and by nginx
# from the same directory, both on [::1] (the server compresses only for
# clients that are not IPv4 loopback), each asked plainly and with
# "Accept-Encoding: gzip". nginx's compressed answer is the file's gzip
# form that the script writes beside it (level 6, the server's zlib level)
# and serves as it stands, so that the row compares serving, not
# compressing; the server compresses a kept file once and serves that.
# Requests per second at 32 connections. Goal: the server at least 0.8
# times nginx's requests per second, plain and compressed. The servers share
# BENCH_CPUS and wrk runs on BENCH_LOAD_CPUS (lib.sh). BENCH_SECONDS
# (default 10) per row, the four rows taking turns in BENCH_SLICES (default
# 5) parts of it; BENCH_PROFILE=DIR adds a perf profile of the server (see
# lib.sh, also for HALYARD_BIN and KEEP).
BENCH_HOST="[::1]"
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
for tool in wrk nginx taskset gzip /usr/bin/python3; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

# The installation's assets with the benchmark's file among them; the
# server's root links the rest of share/ beside this directory.
mkdir -p "$work/root/assets"
cp "$root"/share/assets/* "$work/root/assets/"
/usr/bin/python3 - "$work/root/assets/bench.js" <<'PY'
import random, sys
random.seed(7)
words = ["function", "return", "const", "value", "render", "widget", "state", "props", "update", "event"]
out = []
while sum(len(w) + 1 for w in out) < 20 * 1024:
    out.append(random.choice(words) + str(random.randint(0, 99)))
open(sys.argv[1], "w").write(" ".join(out)[: 20 * 1024])
PY
gzip -6 -n -c "$work/root/assets/bench.js" > "$work/root/assets/bench.js.gz"

bench_start_server "$(free_port)" "" "${pin[@]}"
nginx_port=$(free_port)
nginx_http="  server {
    listen [::1]:$nginx_port;
    gzip_static on;
    include /etc/nginx/mime.types;
    gzip_vary on;
    location /__assets__/ {
      alias $work/root/assets/;
    }
  }"
bench_start_nginx "$(free_port)" "      return 404;" "${pin[@]}"

halyard_url=$base/__assets__/bench.js
nginx_url="http://[::1]:$nginx_port/__assets__/bench.js"
gunzipped() { curl -s -g -H 'Accept-Encoding: gzip' "$1" | gzip -dc; }
for url in "$halyard_url" "$nginx_url"; do
  cmp -s <(curl -s -g "$url") "$work/root/assets/bench.js" || { echo "wrong answer from $url" >&2; exit 1; }
  [ "$(curl -s -g -H 'Accept-Encoding: gzip' -o /dev/null -w '%header{content-encoding}' "$url")" = gzip ] ||
    { echo "no gzip from $url" >&2; exit 1; }
  cmp -s <(gunzipped "$url") "$work/root/assets/bench.js" || { echo "wrong gzip answer from $url" >&2; exit 1; }
done
# nginx sends the file written above, not a compression of its own.
cmp -s <(curl -s -g -H 'Accept-Encoding: gzip' "$nginx_url") "$work/root/assets/bench.js.gz" ||
  { echo "nginx did not send bench.js.gz" >&2; exit 1; }

echo "$mode, $seconds s per row in $slices alternating turns, 32 connections; a 20 KB file over [::1]"
bench_header
run_halyard_plain=("$server_pid" -- -t2 -c32 "$halyard_url")
run_nginx_plain=("$nginx_pids" -- -t2 -c32 "$nginx_url")
run_halyard_gzip=("$server_pid" -- -t2 -c32 -H "Accept-Encoding: gzip" "$halyard_url")
run_nginx_gzip=("$nginx_pids" -- -t2 -c32 -H "Accept-Encoding: gzip" "$nginx_url")
bench_alternate $slices $seconds halyard_plain nginx_plain halyard_gzip nginx_gzip
declare -A rps
for name in halyard_plain nginx_plain halyard_gzip nginx_gzip; do
  read -r rps[$name] _ <<<"${bench_merged[$name]}"
  bench_row "${name%_*} (${name#*_})" "${bench_merged[$name]}"
done
bench_profile assets-halyard "$server_pid" -- -t2 -c32 -d${seconds}s "$halyard_url"
bench_profile assets-halyard-gzip "$server_pid" -- -t2 -c32 -d${seconds}s -H "Accept-Encoding: gzip" "$halyard_url"
awk -v hp="${rps[halyard_plain]}" -v np="${rps[nginx_plain]}" -v hg="${rps[halyard_gzip]}" -v ng="${rps[nginx_gzip]}" \
    'BEGIN {
  plain = hp / np; gz = hg / ng
  printf "halyard/nginx req/s: plain %.3f, gzip %.3f (goal >= 0.8 each)\n", plain, gz
  exit !(plain >= 0.8 && gz >= 0.8)
}'
