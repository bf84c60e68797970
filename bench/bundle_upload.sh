#!/bin/bash
# Upload and unpack of a 100 MB bundle through the real server (API key,
# raw body, SQLite) against `tar xzf` of the same file, side by side; prints
# both times and their ratio. HALYARD_BIN the server (default: the build's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${HALYARD_BIN:-$root/build/cmd/halyard/halyard}
[ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf $work' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
chmod 755 $work
mkdir -p $work/root/ext $work/tmp
for f in "$root"/share/*; do ln -s "$f" $work/root/; done
cp "$root"/build/ext/cellwarden "$root"/build/ext/halyard-session $work/root/ext/
cat > $work/halyard.gcfg <<CONF
[Server]
DataDir = $work/data
TempDir = $work/tmp
AllowConfirmedUsers = true
[Applications]
RunAs = ${HALYARD_RUN_AS:-nobody}
[Mount]
BaseDir = $work/mnt
[R]
Enabled = false
[Logging]
ServiceLog = $work/service.log
AccessLog = $work/access.log
[HTTP]
Listen = 127.0.0.1:$port
[Password]
SelfRegistration = false
CONF
HALYARD=$work/root "$bin" --config $work/halyard.gcfg >$work/server.log 2>&1 &
base=http://127.0.0.1:$port
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/__api__/v1/tasks/x")" = 401 ] && break
  sleep 0.1
done
json='Content-Type: application/json'
password='bundle bench password 42'
field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }
guid=$(curl -sf -X POST -H "$json" --data "{\"username\":\"bench\",\"email\":\"b@example.com\",\"password\":\"$password\"}" \
  $base/__api__/v1/users | field guid)
curl -sf -c $work/jar -X POST -H "$json" --data "{\"username\":\"bench\",\"password\":\"$password\"}" $base/__login__ >/dev/null
xsrf=$(awk '$6 == "HLX-XSRF" {print $7}' $work/jar)
key=$(curl -sf -b $work/jar -H "X-Hlx-Xsrf: $xsrf" -X POST -H "$json" --data '{"name":"bench"}' \
  $base/__api__/v1/users/$guid/keys | field key)
auth="Authorization: Key $key"
content=$(curl -sf -H "$auth" -X POST -H "$json" --data '{"name":"bench"}' $base/__api__/v1/content | field guid)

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
t0=$(date +%s.%N); tar xzf $work/bundle.tar.gz -C $work/untar; t1=$(date +%s.%N)
status=$(curl -s -o $work/upload.json -w '%{http_code}' -H "$auth" -H "X-Content-Checksum: $sum" \
  -H 'Content-Type: application/gzip' --data-binary @$work/bundle.tar.gz $base/__api__/v1/content/$content/bundles)
t2=$(date +%s.%N)
[ "$status" = 200 ] || { echo "upload answered $status: $(cat $work/upload.json)" >&2; exit 1; }
python3 - "$size" "$t0" "$t1" "$t2" <<'PY'
import sys
size, t0, t1, t2 = int(sys.argv[1]), *map(float, sys.argv[2:])
tar, up = t1 - t0, t2 - t1
print(f"bundle {size/1e6:.1f} MB: tar xzf {tar:.3f} s, upload+unpack {up:.3f} s, ratio {up/tar:.2f}")
PY
