#!/bin/bash
# The schedule runner draining 1,000 due day schedules on PostgreSQL (claim,
# next run, enqueue, one pass each) against the same statements through
# libpq directly, one run each on a throwaway cluster
# (bench/schedule_runner_bench.cpp). Prints both rates and their ratio
# against the goal of at most 2. Needs the build configured with
# -DHALYARD_BENCH=ON (for build/bench/schedule_runner_bench) and root (the
# cluster runs as postgres). The exit status says whether the goal is met.
# Both sides and the cluster run on BENCH_CPUS; the cluster lives in the
# scratch directory, apart from the one the tests share. See lib.sh for the
# cores and KEEP.
source "$(dirname "$0")/lib.sh"
bench=$root/build/bench/schedule_runner_bench
[ -x "$bench" ] || { echo "missing $bench (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
chmod 755 "$work"
TMPDIR=$work "${pin[@]}" "$bench"
