#!/bin/bash
# One 20 KB script file under /__assets__/ served by the server and by nginx
# from the same directory, both on [::1] (the server compresses only for
# clients that are not IPv4 loopback), each asked plainly and with
# "Accept-Encoding: gzip" (nginx at the server's zlib level, 6). Requests per
# second at 32 connections. Goal: the server at least 0.8 times nginx's
# requests per second, plain and compressed. The servers share two cores and
# wrk runs on two others. BENCH_SECONDS (default 10) per run; BENCH_PROFILE=DIR
# adds a perf profile of the server (see lib.sh, also for HALYARD_BIN and KEEP).
BENCH_HOST="[::1]"
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk nginx taskset /usr/bin/python3; do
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

bench_start_server "$(free_port)" "" "${pin[@]}"
nginx_port=$(free_port)
nginx_http="  server {
    listen [::1]:$nginx_port;
    gzip on;
    gzip_comp_level 6;
    gzip_min_length 0;
    include /etc/nginx/mime.types;
    gzip_types application/javascript text/javascript text/plain;
    gzip_vary on;
    location /__assets__/ {
      alias $work/root/assets/;
    }
  }"
bench_start_nginx "$(free_port)" "      return 404;" "${pin[@]}"

halyard_url=$base/__assets__/bench.js
nginx_url="http://[::1]:$nginx_port/__assets__/bench.js"
for url in "$halyard_url" "$nginx_url"; do
  cmp -s <(curl -s -g "$url") "$work/root/assets/bench.js" || { echo "wrong answer from $url" >&2; exit 1; }
  [ "$(curl -s -g -H 'Accept-Encoding: gzip' -o /dev/null -w '%header{content-encoding}' "$url")" = gzip ] ||
    { echo "no gzip from $url" >&2; exit 1; }
done

echo "$mode, $seconds s per run, 32 connections; a 20 KB file over [::1]"
bench_header
declare -A rps
for name in halyard nginx; do
  case $name in
    halyard) url=$halyard_url pids=$server_pid ;;
    nginx) url=$nginx_url pids=$nginx_pids ;;
  esac
  plain=$(bench_run "$pids" -- -t2 -c32 -d${seconds}s "$url")
  gzip=$(bench_run "$pids" -- -t2 -c32 -d${seconds}s -H "Accept-Encoding: gzip" "$url")
  read -r rps[$name-plain] _ <<<"$plain"
  read -r rps[$name-gzip] _ <<<"$gzip"
  bench_row "$name (plain)" "$plain"
  bench_row "$name (gzip)" "$gzip"
done
bench_profile assets-halyard "$server_pid" -- -t2 -c32 -d${seconds}s "$halyard_url"
bench_profile assets-halyard-gzip "$server_pid" -- -t2 -c32 -d${seconds}s -H "Accept-Encoding: gzip" "$halyard_url"
awk -v hp="${rps[halyard-plain]}" -v np="${rps[nginx-plain]}" -v hg="${rps[halyard-gzip]}" -v ng="${rps[nginx-gzip]}" \
    'BEGIN {
  plain = hp / np; gz = hg / ng
  printf "halyard/nginx req/s: plain %.3f, gzip %.3f (goal >= 0.8 each)\n", plain, gz
  exit !(plain >= 0.8 && gz >= 0.8)
}'
