#!/bin/bash
# Upload and unpack of a 100 MB bundle through the real server (API key,
# raw body, SQLite) against `tar xzf` of the same file, side by side; prints
# both times and their ratio. The server and tar run on BENCH_CPUS, curl on
# BENCH_LOAD_CPUS; see lib.sh for HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
bench_start_server $(free_port) "[Server]
AllowConfirmedUsers = true
[Password]
SelfRegistration = false" "${pin[@]}"
bench_first_admin bench 'bundle bench password 42'
json='Content-Type: application/json'
content=$(curl -sf -H "$auth" -X POST -H "$json" --data '{"name":"bench"}' $base/__api__/v1/content | bench_json_field guid)

# About 100 MB of gzip: mostly incompressible files, as data-heavy bundles are.
python3 - "$work/bundle.tar.gz" <<'PY'
import io, os, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", compresslevel=6) as t:
    for i in range(50):
        d = os.urandom(2 << 20)
        info = tarfile.TarInfo("site/data/part%02d.bin" % i); info.size = len(d)
        t.addfile(info, io.BytesIO(d))
    page = b"<p>hello</p>\n" * 1000
    info = tarfile.TarInfo("site/index.html"); info.size = len(page)
    t.addfile(info, io.BytesIO(page))
PY
size=$(stat -c %s $work/bundle.tar.gz)
sum=$(openssl dgst -md5 -binary $work/bundle.tar.gz | base64)
mkdir $work/untar
sync
t0=$(date +%s.%N); "${pin[@]}" tar xzf $work/bundle.tar.gz -C $work/untar; t1=$(date +%s.%N)
status=$(taskset -c $load_cpus curl -s -o $work/upload.json -w '%{http_code}' -H "$auth" -H "X-Content-Checksum: $sum" \
  -H 'Content-Type: application/gzip' --data-binary @$work/bundle.tar.gz $base/__api__/v1/content/$content/bundles)
t2=$(date +%s.%N)
[ "$status" = 200 ] || { echo "upload answered $status: $(cat $work/upload.json)" >&2; exit 1; }
python3 - "$size" "$t0" "$t1" "$t2" <<'PY'
import sys
size, t0, t1, t2 = int(sys.argv[1]), *map(float, sys.argv[2:])
tar, up = t1 - t0, t2 - t1
print(f"bundle {size/1e6:.1f} MB: tar xzf {tar:.3f} s, upload+unpack {up:.3f} s, ratio {up/tar:.2f}")
PY
