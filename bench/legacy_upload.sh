#!/bin/bash
# One 100 MB bundle uploaded through the legacy route
# (POST /__api__/applications/:id/upload) and through the versioned one
# (POST /__api__/v1/content/:guid/bundles) of the same server, side by side:
# the wall time of each upload with its unpacking, and the growth of the
# server's peak resident set during it (the peak is reset before each
# upload). Three uploads per route, alternating, after one small warm-up
# each; the medians are compared. Goals: the legacy route's time and peak
# growth at most 1.1 times the versioned route's (growth below 4 MB counts
# as 4 MB, the allocator's own noise). Needs root for the peak reset. The
# server runs on BENCH_CPUS, curl on BENCH_LOAD_CPUS; see lib.sh for
# HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" = 0 ] || { echo "needs root (resets the server's peak RSS)" >&2; exit 1; }
bench_start_server $(free_port) "[Server]
AllowConfirmedUsers = true
[Password]
SelfRegistration = false" "${pin[@]}"
bench_first_admin bench 'bundle bench password 42'
json='Content-Type: application/json'
made=$(curl -sf -H "$auth" -X POST -H "$json" --data '{"name":"legacy-bench"}' $base/__api__/applications)
item=$(bench_json_field id <<<"$made")
guid=$(bench_json_field guid <<<"$made")

# About 100 MB of gzip: mostly incompressible files, as data-heavy bundles are.
python3 - "$work/bundle.tar.gz" "$work/small.tar.gz" <<'PY'
import io, os, sys, tarfile
def write(path, parts):
    with tarfile.open(path, "w:gz", compresslevel=6) as t:
        for i in range(parts):
            d = os.urandom(2 << 20)
            info = tarfile.TarInfo("site/data/part%02d.bin" % i); info.size = len(d)
            t.addfile(info, io.BytesIO(d))
        page = b"<p>hello</p>\n" * 1000
        info = tarfile.TarInfo("site/index.html"); info.size = len(page)
        t.addfile(info, io.BytesIO(page))
write(sys.argv[1], 50)
write(sys.argv[2], 1)
PY
size=$(stat -c %s $work/bundle.tar.gz)
sum=$(openssl dgst -md5 -binary $work/bundle.tar.gz | base64)
md5=$(md5sum $work/bundle.tar.gz | cut -c1-32)

kib() { awk -v k="$1" '$1 == k":" {print $2}' /proc/$server_pid/status; }
# upload ROUTE FILE: prints "seconds peak-growth-KiB".
upload() {
  local route=$1 file=$2 url status t0 t1 before peak
  case $route in
    legacy) url=$base/__api__/applications/$item/upload ;;
    v1) url=$base/__api__/v1/content/$guid/bundles ;;
  esac
  sync
  echo 5 > /proc/$server_pid/clear_refs
  before=$(kib VmRSS)
  t0=$(date +%s.%N)
  status=$(taskset -c $load_cpus curl -s -o $work/$route.json -w '%{http_code}' -H "$auth" -H "X-Content-Checksum: $sum" \
    -H 'Content-Type: application/gzip' --data-binary @$file "$url")
  t1=$(date +%s.%N)
  peak=$(kib VmHWM)
  [ "$status" = 200 ] || { echo "$route upload answered $status: $(cat $work/$route.json)" >&2; exit 1; }
  echo "$t0 $t1 $before $peak" | awk '{printf "%.3f %d\n", $2 - $1, $4 - $3}'
}

sum=$(openssl dgst -md5 -binary $work/small.tar.gz | base64)
upload legacy $work/small.tar.gz >/dev/null
upload v1 $work/small.tar.gz >/dev/null
sum=$(openssl dgst -md5 -binary $work/bundle.tar.gz | base64)
declare -a legacy_t legacy_m v1_t v1_m
for run in 1 2 3; do
  read -r t m < <(upload legacy $work/bundle.tar.gz) && [ -n "$t" ] || exit 1
  [ "$(python3 -c "import json,sys; print(json.load(sys.stdin)['metadata']['BundleArchiveMD5'])" < $work/legacy.json)" = "$md5" ] ||
    { echo "legacy answer without the archive's MD5: $(head -c 300 $work/legacy.json)" >&2; exit 1; }
  legacy_t+=("$t"); legacy_m+=("$m")
  read -r t m < <(upload v1 $work/bundle.tar.gz) && [ -n "$t" ] || exit 1
  v1_t+=("$t"); v1_m+=("$m")
  printf 'run %d: legacy %s s, peak +%d KiB; v1 %s s, peak +%d KiB\n' $run "${legacy_t[-1]}" "${legacy_m[-1]}" \
    "${v1_t[-1]}" "${v1_m[-1]}"
done
median() { printf '%s\n' "$@" | sort -g | sed -n 2p; }
awk -v size="$size" -v lt="$(median "${legacy_t[@]}")" -v vt="$(median "${v1_t[@]}")" \
    -v lm="$(median "${legacy_m[@]}")" -v vm="$(median "${v1_m[@]}")" 'BEGIN {
  floor = 4096
  tr = lt / vt; mr = (lm < floor ? floor : lm) / (vm < floor ? floor : vm)
  printf "bundle %.1f MB, medians of 3: legacy %.3f s, peak +%.1f MB; v1 %.3f s, peak +%.1f MB\n",
    size / 1e6, lt, lm / 1024, vt, vm / 1024
  printf "legacy/v1: time %.3f (goal <= 1.1), peak growth %.3f (goal <= 1.1)\n", tr, mr
  exit !(tr <= 1.1 && mr <= 1.1)
}'
