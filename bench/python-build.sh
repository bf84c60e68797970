#!/bin/bash
# The environment build script under the sandbox as the run-as account,
# pip offline against wheels made here: a first build of a requirements
# list into an empty cache, then a second bundle with the same list, which
# reuses the environment. Prints both times and their ratio (at most 0.25
# passes; the exit status says so). The builds run on BENCH_CPUS.
# HALYARD_RUN_AS the account (default nobody); ROUNDS the repeats; see
# lib.sh for the cores and KEEP.
source "$(dirname "$0")/lib.sh"
warden=${HALYARD_CELLWARDEN:-$root/build/ext/cellwarden}
[ -x "$warden" ] || { echo "missing $warden (build the cellwarden target)" >&2; exit 1; }
user=${HALYARD_RUN_AS:-nobody}
group=$(id -gn "$user")
rounds=${ROUNDS:-3}
chmod 755 $work
mkdir -p $work/root/python $work/root/ext $work/wheels
cp "$root"/share/python/build_environment.py $work/root/python/
cp "$warden" $work/root/ext/cellwarden
chmod -R a+rX $work/root
version=$(/usr/bin/python3 -c 'import platform; print(platform.python_version())')
python3 - "$work/wheels" <<'PY'
import sys, zipfile
for i in range(8):
    n, v = "benchpkg%d" % i, "1.0"
    with zipfile.ZipFile("%s/%s-%s-py3-none-any.whl" % (sys.argv[1], n, v), "w") as z:
        for m in range(20):
            z.writestr("%s/mod%d.py" % (n, m), "VALUE = %d\n" % m * 50)
        z.writestr("%s-%s.dist-info/METADATA" % (n, v), "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (n, v))
        z.writestr("%s-%s.dist-info/WHEEL" % (n, v),
                   "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr("%s-%s.dist-info/RECORD" % (n, v), "")
PY
chmod -R a+rX $work/wheels

# One bundle's build; prints its wall time in seconds.
build() {
  local bundle=$1 cache=$2
  mkdir -p $bundle/python
  for i in $(seq 0 7); do echo "benchpkg$i==1.0"; done > $bundle/requirements.txt
  chmod -R a+rX $bundle
  chown "$user:$group" $bundle/python
  python3 - "$version" "$cache" "$work/wheels" > $bundle/profile.json <<'PY'
import json, sys
v, cache, wheels = sys.argv[1:4]
inp = {"PyVersion": v, "PackageManagerConf": {"PackageCacheDir": cache + "/_packages_cache"},
       "EnvironmentCacheDir": cache, "EnvironmentCacheEnabled": True, "MaxEnvironmentBuildDuration": 600}
env = {"PATH": "/usr/bin:/bin", "HOME": cache, "PIP_NO_INDEX": "1", "PIP_FIND_LINKS": wheels,
       "PIP_DISABLE_PIP_VERSION_CHECK": "1"}
print(json.dumps({"config": {"environment": env, "stdInput": json.dumps(inp)}}))
PY
  local start end
  start=$(date +%s.%N)
  "${pin[@]}" "$work/root/ext/cellwarden" -U "$user" -G "$group" -W $bundle -- /usr/bin/python3 \
    "$work/root/python/build_environment.py" < $bundle/profile.json > $bundle/out.txt 2>&1 ||
    { cat $bundle/out.txt >&2; exit 1; }
  end=$(date +%s.%N)
  python3 -c "print('%.3f' % ($end - $start))"
}

firsts=() seconds=()
for r in $(seq 1 "$rounds"); do
  cache=$work/cache-$r
  mkdir -p $cache && chown "$user:$group" $cache
  firsts+=("$(build $work/a-$r $cache)")
  seconds+=("$(build $work/b-$r $cache)")
  grep -q "Reusing environment" $work/b-$r/out.txt || { echo "second build did not reuse" >&2; exit 1; }
  [ "$(readlink $work/a-$r/python/env)" = "$(readlink $work/b-$r/python/env)" ] || { echo "links differ" >&2; exit 1; }
done
python3 - "${firsts[*]}" "${seconds[*]}" <<'PY'
import statistics, sys
first = statistics.median(float(x) for x in sys.argv[1].split())
second = statistics.median(float(x) for x in sys.argv[2].split())
ratio = second / first
print("first build:  %.3f s (median of %d)" % (first, len(sys.argv[1].split())))
print("second build: %.3f s" % second)
print("ratio:        %.3f (limit 0.25) %s" % (ratio, "ok" if ratio <= 0.25 else "TOO SLOW"))
sys.exit(0 if ratio <= 0.25 else 1)
PY
