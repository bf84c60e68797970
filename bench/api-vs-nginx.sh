#!/bin/bash
# GET /__api__/v1/tasks/x through the server (every filter, the router, the
# route kind, the user check, the error reply; SQLite) against nginx
# returning a fixed body: both on the same two cores, both writing an
# access log file, the load generator on two others, keep-alive
# connections. Three rows: anonymous (answered 401) at 64 connections, goal
# at least 1.0 of nginx; with a session cookie and its XSRF token, as the
# dashboard sends them, goal at least 0.8 of nginx;
# with an API key at 64 connections, where each request takes one bcrypt
# time (the key check's pause) plus at most 2 ms at p99, and the rate must
# reach 0.9 of 64 requests per that time. Beside them, without a goal, GET
# /__api__/v1/user with the session cookie and token (the caller's own
# record). Per request: the server's CPU,
# system calls and context switches beside each figure. BENCH_PINNED=0
# leaves the servers free to use every core (wrk stays on its two).
# BENCH_SECONDS (default 10) per row; nginx's, the anonymous and the cookie
# rows take turns in BENCH_SLICES (default 5) parts of it; BENCH_PROFILE=DIR
# adds a perf profile
# of each of the server's rows (see lib.sh, also for HALYARD_BIN and KEEP).
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
slices=${BENCH_SLICES:-5}
for tool in wrk nginx taskset perf; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }
nginx_port=$(free_port)
api_port=$(free_port)
# The answers are 401 and 404 by design.
export BENCH_ANY_STATUS=1

bench_start_nginx $nginx_port "      default_type application/json;
      return 401 '{\"code\":24,\"error\":\"The requested operation requires authentication.\",\"payload\":null}';" \
  "${pin[@]}"
bench_start_server $api_port "" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
# The jar's cookies (those marked #HttpOnly_ are cookies too).
cookie="Cookie: $(awk '$1 ~ /^#/ && $1 !~ /^#HttpOnly_/ {next} NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$work/jar")"
# Without its token a cookie's request is refused (403) before the route.
token="X-Hlx-Xsrf: $xsrf"
bcrypt_ms=$(sed -n 's/.*API key check took \([0-9]*\) ms.*/\1/p' "$work/service.log" | tail -1)
[ -n "$bcrypt_ms" ] || { echo "no bcrypt time in $work/service.log" >&2; exit 1; }

route=/__api__/v1/tasks/x
echo "$mode, $seconds s per row, bcrypt time $bcrypt_ms ms; per request: the server's CPU (us), system calls and context switches"
echo "the rows compared with nginx in $slices alternating turns of $(( seconds / slices > 0 ? seconds / slices : 1 )) s"
bench_header
run_nginx=("$nginx_pids" -- -t2 -c64 "http://127.0.0.1:$nginx_port$route")
run_anonymous=("$server_pid" -- -t2 -c64 "$base$route")
run_cookie=("$server_pid" -- -t2 -c64 -H "$cookie" -H "$token" "$base$route")
bench_alternate $slices $seconds nginx anonymous cookie
nginx=${bench_merged[nginx]} anon=${bench_merged[anonymous]} cookied=${bench_merged[cookie]}
bench_row "nginx fixed (64)" "$nginx"
bench_row "anonymous (64)" "$anon"
bench_row "session cookie (64)" "$cookied"
# No goal: the caller's own record.
me=$(bench_run "$server_pid" -- -t2 -c64 -d${seconds}s -H "$cookie" -H "$token" "$base/__api__/v1/user")
bench_row "cookie, /v1/user (64)" "$me"
# A key's first use is a real check, and its activity mark then empties the
# key cache once: both before the timed run, as the cookie's session is made
# before its row. The row times what it claims, the pause after a cached proof.
for _ in 1 2 3; do curl -s -o /dev/null -H "$auth" "$base$route"; done
keyed=$(bench_run "$server_pid" -- -t2 -c64 -d${seconds}s -s "$(bench_least_script)" -H "$auth" "$base$route")
bench_row "API key (64)" "$keyed"

bench_profile api-anonymous "$server_pid" -- -t2 -c64 -d${seconds}s "$base$route"
bench_profile api-cookie "$server_pid" -- -t2 -c64 -d${seconds}s -H "$cookie" -H "$token" "$base$route"
bench_profile api-cookie-user "$server_pid" -- -t2 -c64 -d${seconds}s -H "$cookie" -H "$token" "$base/__api__/v1/user"
bench_profile api-key "$server_pid" -- -t2 -c64 -d${seconds}s -H "$auth" "$base$route"
awk -v n="${nginx%% *}" -v a="${anon%% *}" -v c="${cookied%% *}" -v k="${keyed%% *}" \
    -v kp="$(cut -d' ' -f2 <<<"$keyed")" -v np="$(cut -d' ' -f2 <<<"$nginx")" -v ap="$(cut -d' ' -f2 <<<"$anon")" \
    -v b="$bcrypt_ms" -v least="$(cut -d' ' -f7 <<<"$keyed")" 'BEGIN {
  ok = 1
  printf "anonymous/nginx %.3f (goal >= 1.0), p99 added %.3f ms\n", a / n, ap - np; ok = ok && a / n >= 1.0
  printf "cookie/nginx %.3f (goal >= 0.8)\n", c / n; ok = ok && c / n >= 0.8
  # The log gives the pause in whole milliseconds, cut down: it lies below
  # the next one, and no request took less than it.
  pause = b + 1
  if (least != "" && least + 0 < pause) pause = least + 0
  want = 0.9 * 64 / ((pause + 2) / 1000)
  printf "API key: %.0f req/s (goal >= %.0f), p99 %.3f ms (goal <= %.3f + 2: the pause, %d ms logged, least latency %s ms)\n", k, want, kp, pause, b, least
  ok = ok && k >= want && kp <= pause + 2
  exit !ok
}'
