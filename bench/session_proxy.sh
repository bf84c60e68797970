#!/bin/bash
# The session helper's TLS port proxy against the content hit directly:
# nginx (two workers, a small page) runs as the helper's child, and wrk
# (keep-alive, 16 connections) asks it once directly over plain HTTP and
# once through the helper's TLS proxy. The helper runs on BENCH_CPUS, wrk on
# BENCH_LOAD_CPUS and nginx on BENCH_CONTENT_CPUS (default lib.sh's app cores), each set of
# cores its own. Prints both rows and the rate ratio; the exit status says
# whether it is at least 0.8. BENCH_SECONDS (default 10) per side, the two
# taking turns in BENCH_SLICES (default 5) parts of it; BENCH_PROFILE=DIR
# adds a perf profile of the helper (see lib.sh).
source "$(dirname "$0")/lib.sh"
session=$root/build/ext/halyard-session
input=$root/build/cmd/halyard-session-input/halyard-session-input
for b in "$session" "$input"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
content_cpus=${BENCH_CONTENT_CPUS:-$app_cpus}
if [ ${#pin[@]} -gt 0 ]; then
  content_pin=(taskset -c "$content_cpus")
  echo "the content's nginx pinned to $content_cpus"
else
  content_pin=()
  echo "the content's nginx unpinned"
fi

# The installation's payload key, as the server keeps it and as the helper
# takes it on a descriptor.
python3 -c 'import os; open("'"$work"'/key.hex", "w").write(os.urandom(32).hex())'
chmod 600 "$work/key.hex"
python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(open("'"$work"'/key.hex").read()))' > "$work/key.raw"
# The session's certificate: a self-signed P-384 leaf for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/tls.key" -out "$work/tls.crt" 2>/dev/null

content=$(free_port)
proxy=$(free_port)
mkdir -p "$work/html"
head -c 1024 /dev/zero | tr '\0' x > "$work/html/index.html"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server { listen 127.0.0.1:$content; root $work/html; }
}
CONF
"$input" -key-file "$work/key.hex" "SESSION_TLS_CERT=$(cat "$work/tls.crt")" "SESSION_TLS_KEY=$(cat "$work/tls.key")" |
  "${pin[@]}" "$session" -d "$work" -a 127.0.0.1:0 -pa "127.0.0.1:$proxy" -ca "127.0.0.1:$content" \
    -key-fd 4 4<"$work/key.raw" -- "${content_pin[@]}" nginx -c "$work/nginx.conf" -p "$work" > "$work/session.log" 2>&1 &
session_pid=$!
for _ in $(seq 100); do
  grep -q "Content proxy started" "$work/session.log" 2>/dev/null && break
  sleep 0.1
done
grep -q "Content proxy started" "$work/session.log" || { cat "$work/session.log" >&2; exit 1; }
nginx_pids=$(bench_pids_of "$(cat "$work/nginx.pid")")

echo "$seconds s per side in $slices alternating turns, 16 connections"
bench_header
run_direct=("$nginx_pids" -- -t2 -c16 "http://127.0.0.1:$content/")
run_proxied=("$session_pid" "$nginx_pids" -- -t2 -c16 "https://127.0.0.1:$proxy/")
bench_alternate $slices $seconds direct proxied
bench_row "direct (plain HTTP)" "${bench_merged[direct]}"
bench_row "through the TLS proxy" "${bench_merged[proxied]}"
bench_profile session-proxy "$session_pid" -- -t2 -c16 -d"${seconds}s" "https://127.0.0.1:$proxy/"
read -r drps _ <<<"${bench_merged[direct]}"
read -r prps _ <<<"${bench_merged[proxied]}"
awk -v p="$prps" -v d="$drps" 'BEGIN {
  printf "rate ratio: %.2f (goal at least 0.8)\n", p / d
  exit !(p / d >= 0.8)
}'
