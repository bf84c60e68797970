#!/bin/bash
# 1 KiB echo round trips to an R application's worker over SockJS through
# the server (websocket transport, with the multiplex and reconnect
# framing) against a websocket to the same worker through the server's
# plain websocket tunnel (the worker's own port takes only requests that
# carry its secret, so the tunnel is the closest way to reach it). One run;
# prints p50 and p99 of both and the p99 SockJS adds (goal: under 2 ms).
# BENCH_ROUNDS (default 2000) round trips per side; see lib.sh for
# HALYARD_BIN and KEEP.
source "$(dirname "$0")/lib.sh"
rounds=${BENCH_ROUNDS:-2000}
[ -x /usr/bin/R ] || { echo "missing R (scripts/install-deps)" >&2; exit 1; }
/usr/bin/python3 -c 'import websockets' 2>/dev/null || { echo "missing python3-websockets (scripts/install-deps)" >&2; exit 1; }

bench_start_server $(free_port) "[R]
Enabled = true
Executable = /usr/bin/R
[Server]
AllowConfirmedUsers = true
[Password]
SelfRegistration = false"
bench_first_admin bench 'sockjs echo password 42'

mkdir -p "$work/app"
rversion=$(/usr/bin/Rscript -e 'cat(as.character(getRversion()))')
printf '{"version":1,"platform":"%s","metadata":{"appmode":"brisca","entrypoint":"app.R"},"packages":{}}' \
  "$rversion" > "$work/app/manifest.json"
cat > "$work/app/app.R" <<'R'
app <- list(
  http = function(req) list(status = 200L, headers = list("Content-Type" = "text/plain"), body = "page"),
  websocket = function(text) text)
R
tar czf "$work/app.tar.gz" -C "$work/app" manifest.json app.R
bench_deploy '{"name":"echo","access_type":"acl"}' "$work/app.tar.gz"
# The page starts the worker; the token stands for the administrator.
curl -sf -b "$work/jar" "$base/content/$guid/" >/dev/null
token=$(curl -sf -b "$work/jar" "$base/content/$guid/__token__")
cookie=$(awk '$1 ~ /^#/ && $1 !~ /^#HttpOnly_/ {next} NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$work/jar")
ws=ws${base#http}

/usr/bin/python3 - "$rounds" "$ws/content/$guid/__sockjs__/t=$token/w=any/s=0/n=BENCH/000/bench/websocket" \
  "$ws/content/$guid/websocket/" "$cookie" <<'PY'
import asyncio, json, sys, time, websockets

rounds, sockjs_url, plain_url, cookie = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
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
    async with websockets.connect(plain_url, extra_headers=[("Cookie", cookie)]) as ws:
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
print("websocket tunnel: p50 %.3f ms, p99 %.3f ms" % (pct(direct, .5), pct(direct, .99)))
print("SockJS:           p50 %.3f ms, p99 %.3f ms" % (pct(through, .5), pct(through, .99)))
added = pct(through, .99) - pct(direct, .99)
print("p99 added by SockJS: %.3f ms (goal under 2 ms: %s)" % (added, "pass" if added < 2 else "FAIL"))
PY
