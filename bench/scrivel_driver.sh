#!/bin/bash
# One small publishing-system project (BENCH_DOCS documents, default 4,
# one Python cell each) rendered two ways in fresh copies of the same directory: through the
# driver halyard-scrivel (breadcrumbs, Python configuration, the project
# rewrite and its second inspect, the render, .index and the copy into a
# target) and by our scrivel render directly. BENCH_RUNS (default 3) of
# each after one warm-up; prints the median of each and their ratio, with
# the goal of at most 1.3. The driver's own cost is nearly fixed (about
# 50 ms, most of it the two Python probes), so fewer documents raise the
# ratio; the exit status says whether the goal is met. Both run on
# BENCH_CPUS, as nobody when started as root, since the driver refuses
# root. See lib.sh for the cores and KEEP.
source "$(dirname "$0")/lib.sh"
driver=${HALYARD_SCRIVEL:-$root/build/ext/halyard-scrivel}
scrivel=${SCRIVEL:-$root/build/ext/scrivel}
runs=${BENCH_RUNS:-3}
for f in "$driver" "$scrivel" /usr/bin/python3 /usr/bin/pandoc; do
  [ -x "$f" ] || { echo "missing $f (build halyard-scrivel and scrivel; scripts/install-deps)" >&2; exit 1; }
done
chmod 755 "$work"
as=()
if [ "$(id -u)" = 0 ]; then as=(runuser -u nobody --); fi

mkdir -p "$work/project"
printf 'project:\n  title: Bench\n' > "$work/project/_scrivel.yml"
docs=${BENCH_DOCS:-4}
for doc in index $(seq -f 'page%g' 2 "$docs"); do
  cat > "$work/project/$doc.kvd" <<DOC
---
title: $doc
---

# The $doc page

\`\`\`{python}
print(sum(range(1000)))
\`\`\`
DOC
done

# A fresh copy of the project; prints its path.
fresh() {
  local dir=$work/run.$1
  cp -r "$work/project" "$dir"
  mkdir -p "$dir.target"
  [ ${#as[@]} -eq 0 ] || chown -R nobody "$dir" "$dir.target"
  echo "$dir"
}

# Seconds of one render, run in directory $1 by the rest of the arguments.
timed() {
  local dir=$1 start end
  shift
  start=$(date +%s.%N)
  (cd "$dir" && "${pin[@]}" "${as[@]}" env HALYARD="$root/share" "$@" >"$dir.log" 2>&1) || {
    echo "render failed:" >&2
    cat "$dir.log" >&2
    exit 1
  }
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}

through_driver() {
  local dir
  dir=$(fresh "d$1")
  timed "$dir" "$driver" -q "$scrivel" -p /usr/bin/python3 --py-env-manager none -o "$dir.target" -cv bench
}
direct() {
  local dir
  dir=$(fresh "s$1")
  printf 'project:\n  title: Bench\n  output-dir: _output\n' > "$dir/_scrivel.yml"
  timed "$dir" env SCRIVEL_PYTHON=/usr/bin/python3 "$scrivel" render
}

median() { python3 -c 'import statistics,sys; print("%.3f" % statistics.median(map(float, sys.argv[1:])))' "$@"; }

through_driver warm >/dev/null
direct warm >/dev/null
d=() s=()
for i in $(seq "$runs"); do
  d+=("$(through_driver "$i")")
  s+=("$(direct "$i")")
done
dm=$(median "${d[@]}")
sm=$(median "${s[@]}")
printf '%-28s %8s s  (runs: %s)\n' "halyard-scrivel render" "$dm" "${d[*]}"
printf '%-28s %8s s  (runs: %s)\n' "scrivel render directly" "$sm" "${s[*]}"
python3 -c "import sys; r = $dm / $sm; print('ratio %.2f (goal: at most 1.3) %s' % (r, 'ok' if r <= 1.3 else 'OVER')); sys.exit(r > 1.3)"
