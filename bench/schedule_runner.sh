#!/bin/bash
# The schedule runner draining 1,000 due day schedules on PostgreSQL (claim,
# next run, enqueue, one pass each) against the same statements through
# libpq directly, one run each on a throwaway cluster
# (bench/schedule_runner_bench.cpp). Prints both rates and their ratio
# against the goal of at most 2. Needs the build configured with
# -DHALYARD_BENCH=ON (for build/bench/schedule_runner_bench) and root (the
# cluster runs as postgres).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/build/bench/schedule_runner_bench
[ -x "$bench" ] || { echo "missing $bench (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
exec "$bench"
