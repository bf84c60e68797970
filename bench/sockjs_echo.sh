#!/bin/bash
# 1 KiB echo round trips to a python3 echo worker (python-brisca content on
# the brisca stand-in of python/testdata) over SockJS through the server
# (websocket transport, with the multiplex and reconnect framing) against a
# websocket straight to the same worker program. The server's worker takes
# only requests that carry a secret the server never reveals, so the
# straight side is a twin: run_app.py on the same bundle, interpreter and
# input, started here with a secret of our own. One run; prints p50 and p99
# of both and the p99 SockJS adds (goal: under 2 ms; the exit status says
# whether it is met). The server and the twin run on BENCH_CPUS, the client
# on BENCH_LOAD_CPUS. BENCH_ROUNDS (default 2000) round trips per side; see
# lib.sh for HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"
rounds=${BENCH_ROUNDS:-2000}
python=/usr/bin/python3
$python -c 'import websockets' 2>/dev/null || { echo "missing python3-websockets (scripts/install-deps)" >&2; exit 1; }

bench_start_server $(free_port) "[Python]
Enabled = true
Executable = $python
[Server]
AllowConfirmedUsers = true
[Password]
SelfRegistration = false" "${pin[@]}"
bench_first_admin bench 'sockjs echo password 42'

mkdir -p "$work/app"
cp -r "$root/python/testdata/brisca" "$work/app/"
pyversion=$($python -c 'import platform; print(platform.python_version(), end="")')
printf '{"version":1,"metadata":{"appmode":"python-brisca","entrypoint":"app:app"},"python":{"version":"%s","package_manager":{"name":"pip","package_file":"requirements.txt"}}}' \
  "$pyversion" > "$work/app/manifest.json"
: > "$work/app/requirements.txt"
cat > "$work/app/app.py" <<'PY'
import brisca

app = brisca.App("page", lambda text: text)
PY
tar czf "$work/app.tar.gz" -C "$work/app" manifest.json app.py requirements.txt brisca/__init__.py
bench_deploy '{"name":"echo","access_type":"acl"}' "$work/app.tar.gz"
# The page starts the worker; the token stands for the administrator.
curl -sf -b "$work/jar" "$base/content/$guid/" >/dev/null
token=$(curl -sf -b "$work/jar" "$base/content/$guid/__token__")

twin_port=$(free_port)
secret=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '{"AppDir":"%s","EnvironmentManager":"none","Host":"127.0.0.1","Port":%d,"SharedSecret":"%s","WorkerId":"twin","InstalledPythonVersion":"%s","Entrypoint":"app:app","Prefix":"/content/%s/","AppMode":"python-brisca"}' \
  "$work/app" "$twin_port" "$secret" "$pyversion" "$guid" > "$work/twin.json"
"${pin[@]}" $python "$root/share/python/run_app.py" < "$work/twin.json" 2>"$work/twin.log" &
twin_up() { $python -c "import socket; socket.create_connection(('127.0.0.1', $twin_port), 0.2)" 2>/dev/null; }
for _ in $(seq 100); do twin_up && break; sleep 0.1; done
twin_up || { echo "the twin worker did not listen:" >&2; cat "$work/twin.log" >&2; exit 1; }

taskset -c $load_cpus /usr/bin/python3 - "$rounds" "ws${base#http}/content/$guid/__sockjs__/t=$token/w=any/s=0/n=BENCH/000/bench/websocket" \
  "ws://127.0.0.1:$twin_port/websocket/" "$secret" <<'PY'
import asyncio, json, sys, time, websockets

rounds, sockjs_url, plain_url, secret = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
payload = "x" * 1024

def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(len(xs) * p))] * 1000

async def sockjs():
    out = []
    async with websockets.connect(sockjs_url) as ws:
        assert await ws.recv() == "o"
        await ws.send(json.dumps(["0#0|o|"]))
        n = 1
        for i in range(rounds + 50):
            t0 = time.perf_counter()
            await ws.send(json.dumps(["%X#0|m|%s" % (n, payload)]))
            n += 1
            while True:
                f = await ws.recv()
                if payload in f:
                    break
            if i >= 50:
                out.append(time.perf_counter() - t0)
    return out

async def plain():
    out = []
    async with websockets.connect(plain_url, extra_headers=[("Brisca-Shared-Secret", secret)]) as ws:
        for i in range(rounds + 50):
            t0 = time.perf_counter()
            await ws.send(payload)
            assert await ws.recv() == payload
            if i >= 50:
                out.append(time.perf_counter() - t0)
    return out

direct = asyncio.run(plain())
through = asyncio.run(sockjs())
print("%d round trips of 1 KiB each" % rounds)
print("websocket to the worker: p50 %.3f ms, p99 %.3f ms" % (pct(direct, .5), pct(direct, .99)))
print("SockJS through Halyard:  p50 %.3f ms, p99 %.3f ms" % (pct(through, .5), pct(through, .99)))
added = pct(through, .99) - pct(direct, .99)
print("p99 added by SockJS: %.3f ms (goal under 2 ms: %s)" % (added, "pass" if added < 2 else "FAIL"))
sys.exit(0 if added < 2 else 1)
PY
