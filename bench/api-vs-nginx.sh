#!/bin/bash
# Anonymous GET /__api__/v1/tasks/x through the server (every filter, the
# router, the route kind, the user check, the error reply; SQLite, no query)
# against nginx returning a fixed body: both pinned to the same two cores,
# both writing an access log file, the load generator on two others, 64
# keep-alive connections. BENCH_SECONDS (default 10) per run; HALYARD_BIN the
# server (default: the build's cmd/halyard/halyard, run from a scratch
# installation root of share/ and the build's helpers).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
for tool in wrk nginx taskset; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
ncpu=$(nproc)
[ "$ncpu" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }
server_cpus=0,1
load_cpus=2,3
nginx_port=$(free_port)
api_port=$(free_port)

bench_start_nginx $nginx_port "      default_type application/json;
      return 401 '{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}';" \
  taskset -c $server_cpus
bench_start_server $api_port "" taskset -c $server_cpus

# wrk's latency report in ms; its p99 line is "99%  <value><unit>".
measure() {
  local out
  out=$(taskset -c $load_cpus wrk -t2 -c64 -d${seconds}s --latency "$1")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}
read -r n_rps n_p99 < <(measure "http://127.0.0.1:$nginx_port/__api__/v1/tasks/x")
read -r h_rps h_p99 < <(measure "http://127.0.0.1:$api_port/__api__/v1/tasks/x")
printf 'nginx %.0f req/s p99 %.3f ms\n' "$n_rps" "$n_p99"
printf 'halyard %.0f req/s p99 %.3f ms\n' "$h_rps" "$h_p99"
awk -v h="$h_rps" -v n="$n_rps" -v hp="$h_p99" -v np="$n_p99" 'BEGIN {printf "ratio %.3f p99-added %.3f ms\n", h/n, hp-np}'
