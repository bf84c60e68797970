#!/bin/bash
# Memory per open proxied websocket: lib.sh's small ASGI app, which echoes
# websocket messages, behind the server at /content/<guid>/ and its twin
# (the same runner and app with a secret of our own) behind nginx (HTTP/1.1
# upstream, Upgrade and Connection passed on). For each N, clients open N websockets through each proxy and echo one
# message on each. Two measures of the proxy's memory per connection, each
# summed over nginx's master and workers:
#   pss  proportional set size (smaps_rollup's Pss: the private resident
#        pages, and each shared page divided among the processes mapping
#        it) with all N open, less the same at rest (as for rss), divided
#        by N: what the tunnels hold, shared pages counted by share;
#   rss  resident set size (every resident page mapped, shared or not:
#        status's VmRSS) with all N open, less the same at rest right after
#        the proxy was ready (the server deployed and answering, nginx
#        started), divided by N: what an outside count sees, memory the
#        allocators kept from earlier rounds included.
# Goal: at most 1.2 times nginx's per connection at the largest N by both
# measures, on the median of BENCH_ROUNDS rounds (lib.sh), each printed.
# The proxies (and the server's app, which inherits its cores) run on
# BENCH_CPUS, the twin and the clients on BENCH_LOAD_CPUS.
#   BENCH_CONNECTIONS  the Ns (default "1000 10000"); an N the server cannot
#                      hold under its open-file limit (a client and a worker
#                      descriptor per websocket) is lowered to the largest
#                      hundred that fits, and said so
# See lib.sh for HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
counts=${BENCH_CONNECTIONS:-1000 10000}
python=/usr/bin/python3
for tool in nginx taskset $python; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
limit=$(ulimit -Hn)
ulimit -n "$limit"

bench_hello_app

bench_start_server $(free_port) "[Python]
Enabled = true
Executable = $python" "${pin[@]}"
bench_first_admin bench 'websocket memory password 42'
bench_deploy '{"name":"echo","access_type":"all","idle_timeout":3600,"max_processes":1,"max_conns_per_process":20000}' \
  "$work/app.tar.gz"
curl -sf "$base/content/$guid/" >/dev/null

twin_port=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"AppMode":"python-fastapi","SharedSecret":"%s","Prefix":"/","Host":"127.0.0.1","Port":%d,"AppDir":"%s","Entrypoint":"app:app","EnvironmentManager":"none","InstalledPythonVersion":"%s"}' \
  "$secret" "$twin_port" "$work/app" "$version" > "$work/twin.json"
taskset -c "$load_cpus" $python "$root/share/python/run_app.py" < "$work/twin.json" > "$work/twin.log" 2>&1 &
nginx_port=$(free_port)
# Each worker may end up with every connection: two descriptors each.
nginx_main="worker_rlimit_nofile $limit;"
nginx_connections=$((limit - 100))
bench_start_nginx "$nginx_port" "      proxy_pass http://127.0.0.1:$twin_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \"upgrade\";
      proxy_set_header HALYARD-SHARED-SECRET $secret;
      proxy_read_timeout 3600s;" "${pin[@]}"
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/" && break; sleep 0.1; done

cat > "$work/client.py" <<'PY'
# Holds N websockets open to PORT/PATH from the source address SRC, each
# having echoed one message; writes READY, closes them all once RELEASE
# exists.
import asyncio, base64, os, sys

port, path, n, src, ready, release = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]

async def one(gate):
    async with gate:
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0))
        key = base64.b64encode(os.urandom(16)).decode()
        w.write(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        head = await r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("no switch: %r" % head[:200])
        msg, mask = b"hello", os.urandom(4)
        w.write(bytes([0x81, 0x80 | len(msg)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(msg)))
        await w.drain()
        echo = await r.readexactly(2 + len(msg))
        if echo[2:] != msg:
            raise SystemExit("bad echo: %r" % echo)
        return w

async def main():
    gate = asyncio.Semaphore(64)
    writers = await asyncio.gather(*(one(gate) for _ in range(n)))
    open(ready, "w").close()
    while not os.path.exists(release):
        await asyncio.sleep(0.2)
    for w in writers:
        w.close()

asyncio.run(main())
PY

pss() {
  local total=0 p
  for p in ${1//,/ }; do total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup"))); done
  echo "$total"
}
rss() {
  local total=0 p
  for p in ${1//,/ }; do total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status"))); done
  echo "$total"
}
fds() { local p n=0; for p in ${1//,/ }; do n=$((n + $(ls "/proc/$p/fd" | wc -l))); done; echo "$n"; }

# hold NAME PORT PATH PIDS N RESTING: prints the KB per connection PIDS
# took for N websockets through PORT/PATH, by Pss from RESTING_PSS and by
# Rss from RESTING (KB). Both count from rest: counted from just before a
# round, the pages the allocator kept from the round before (and which the
# round then reuses) would count for nothing.
hold() {
  local name=$1 port=$2 path=$3 pids=$4 n=$5 resting=$6 before=$7 per=2000 procs i after after_rss _
  local idle
  idle=$(fds "$pids")
  procs=$(( (n + per - 1) / per ))
  rm -f "$work"/ready.* "$work/release"
  sleep 1
  local clients=()
  for ((i = 0; i < procs; i++)); do
    local k=$(( i < procs - 1 ? per : n - per * (procs - 1) ))
    taskset -c "$load_cpus" $python "$work/client.py" "$port" "$path" $k "127.0.0.$((10 + i))" \
      "$work/ready.$i" "$work/release" 2>>"$work/client-$name.log" &
    clients+=($!)
  done
  # Until every client is ready, or one has failed.
  for _ in $(seq 1200); do
    [ "$(ls "$work"/ready.* 2>/dev/null | wc -l)" = "$procs" ] && break
    for i in "${clients[@]}"; do bench_alive "$i" || break 2; done
    sleep 0.25
  done
  [ "$(ls "$work"/ready.* 2>/dev/null | wc -l)" = "$procs" ] ||
    { echo "$name: not all $n websockets opened:" >&2; tail -5 "$work/client-$name.log" >&2; exit 1; }
  sleep 1
  after=$(pss "$pids")
  after_rss=$(rss "$pids")
  touch "$work/release"
  # The tunnels are gone before the next count.
  for _ in $(seq 300); do [ "$(fds "$pids")" -le $((idle + 10)) ] && break; sleep 0.1; done
  awk -v n="$n" -v b="$before" -v a="$after" -v r="$resting" -v ar="$after_rss" 'BEGIN {printf "%.1f %.1f\n", (a - b) / n, (ar - r) / n}'
}

server_fds=$(fds "$server_pid")
fit=$(( (limit - server_fds - 100) / 2 / 100 * 100 ))
echo "open-file limit $limit; the server holds $server_fds at rest, so at most $fit websockets"
# The resting sizes every round's rss is counted from, once the server has
# let go of its start-up pages (3 s after start-up).
sleep 4
declare -A resting=([halyard]=$(rss "$server_pid") [nginx]=$(rss "$nginx_pids"))
declare -A resting_pss=([halyard]=$(pss "$server_pid") [nginx]=$(pss "$nginx_pids"))
echo "at rest: halyard rss ${resting[halyard]} KB, pss ${resting_pss[halyard]} KB; nginx rss ${resting[nginx]} KB, pss ${resting_pss[nginx]} KB"
echo "KB per websocket. pss: smaps_rollup's Pss (private resident pages, each shared one divided among the processes mapping it), from its size at rest; rss: status's VmRSS (every resident page mapped, shared or not, the allocators' kept pages included), from the resting size above"
printf '%-18s %12s %12s %7s %12s %12s %7s\n' websockets halyard-pss nginx-pss ratio halyard-rss nginx-rss ratio
: >"$work/rounds"
for ((round = 1; round <= rounds; round++)); do
  for n in $counts; do
    if [ "$n" -gt "$fit" ]; then
      [ "$round" -gt 1 ] || echo "$n websockets need $((2 * n)) descriptors in the server: $fit instead"
      n=$fit
    fi
    # The proxies take turns at going first.
    if (( round % 2 )); then
      ours=$(hold halyard "${base##*:}" "/content/$guid/" "$server_pid" "$n" "${resting[halyard]}" "${resting_pss[halyard]}")
      theirs=$(hold nginx "$nginx_port" / "$nginx_pids" "$n" "${resting[nginx]}" "${resting_pss[nginx]}")
    else
      theirs=$(hold nginx "$nginx_port" / "$nginx_pids" "$n" "${resting[nginx]}" "${resting_pss[nginx]}")
      ours=$(hold halyard "${base##*:}" "/content/$guid/" "$server_pid" "$n" "${resting[halyard]}" "${resting_pss[halyard]}")
    fi
    read -r op or <<<"$ours"
    read -r tp tr <<<"$theirs"
    awk -v n="$n" -v round="$round" -v op="$op" -v tp="$tp" -v or="$or" -v tr="$tr" -v out="$work/rounds" 'BEGIN {
      pr = tp > 0 ? op / tp : 99; rr = tr > 0 ? or / tr : 99
      printf "%-18s %12.1f %12.1f %7.2f %12.1f %12.1f %7.2f\n", n " round " round, op, tp, pr, or, tr, rr
      printf "%d %.4f %.4f\n", n, pr, rr >> out
    }'
  done
done
# The goal reads the largest N's rounds.
largest=$(sort -n "$work/rounds" | tail -n 1 | cut -d' ' -f1)
awk -v n="$largest" '$1 == n' "$work/rounds" >"$work/largest"
pss_ratio=$(bench_median_of "$work/largest" 2)
rss_ratio=$(bench_median_of "$work/largest" 3)
awk -v p="$pss_ratio" -v r="$rss_ratio" -v rounds="$rounds" 'BEGIN {
  printf "memory per websocket at the largest N, median of %d rounds: by pss %.2f times nginx'"'"'s, by rss %.2f (goal at most 1.2 by both: %s)\n",
    rounds, p, r, (p <= 1.2 && r <= 1.2) ? "pass" : "FAIL"
  exit !(p <= 1.2 && r <= 1.2)
}'
