#!/bin/bash
# A sandboxed start on a busy host: cellwarden running /bin/true with the
# kind of arguments the server gives it, against a bare fork/exec of
# /bin/true, side by side (bench/cellwarden_overhead.cpp), while BENCH_IDLE
# (default 1,000) idle processes sit on the host, so that a helper whose
# work grows with the host's processes shows it. Prints both medians and
# their ratio against the goal of at most 3.5; BENCH_ROUNDS (default 300)
# runs of each. Needs the build configured with -DHALYARD_BENCH=ON (for
# build/bench/cellwarden_overhead), root and the nobody account.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$root/build/bench/cellwarden_overhead
[ -x "$bench" ] || { echo "missing $bench (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "needs root (the helper changes its user)" >&2; exit 1; }

idle=()
stop_idle() { [ ${#idle[@]} -eq 0 ] || kill "${idle[@]}" 2>/dev/null || true; }
trap stop_idle EXIT
for _ in $(seq "${BENCH_IDLE:-1000}"); do
  sleep 600 &
  idle+=($!)
done
echo "processes on the host: $(ls /proc | grep -c '^[0-9]')"
"$bench" "${BENCH_ROUNDS:-300}"
