#!/bin/bash
# Logins through the real server (every filter, SQLite, bcrypt cost 10) with
# bench/login_http_bench's keep-alive clients, singly and four at once,
# against bcrypt alone. The server runs on BENCH_CPUS, the clients on
# BENCH_LOAD_CPUS; see lib.sh for HALYARD_BIN, KEEP and the cores. The
# benchmark comes from a build configured with -DHALYARD_BENCH=ON.
source "$(dirname "$0")/lib.sh"
bench=$root/build/bench/login_http_bench
[ -x "$bench" ] || { echo "missing $bench (-DHALYARD_BENCH=ON)" >&2; exit 1; }
port=$(free_port)
bench_start_server $port "[Database]
SeedUsers = true
SeedPassword = bench-password
[Password]
BcryptCost = 10" "${pin[@]}"
LOGIN_BENCH_PORT=$port LOGIN_BENCH_USER=admin taskset -c $load_cpus "$bench" "$@"
