#!/bin/bash
# GET /__api__/v1/search/content through the real server (the filters, the
# session check, the router, the search engine, the content records and
# their JSON) on SQLite with 100,000 items of 1,000 owners and 200 tags, a
# tenth with vanity paths, for five queries: a keyword, owner:, tag:,
# is:published with a keyword, and a sort by name. Beside each, the anchor:
# the same count and page statements built for the same caller, prepared
# once through the raw sqlite3 API, with every page row written as JSON by
# the API's own quoting (bench/content_search_anchor.cpp). The endpoint runs
# one connection with keep-alive (wrk), so its time per search is the
# inverse of its rate. Each query is judged on the endpoint's time less the
# fixed cost of HTTP: the round trip of a cached API answer (the caller's
# own record, /__api__/v1/user) on the same kind of connection, measured in
# the same turns. Goal: at most 1.3 times the anchor for each query, on the
# median of BENCH_ROUNDS rounds (lib.sh), each printed; the exit status
# says whether every query met it. More columns: the raw endpoint time and
# the HTTP cost taken off it, and two that split the endpoint's time: the
# engine alone, and the engine with the records and the page's text (the
# endpoint without HTTP). BENCH_SECONDS (default 10) of the endpoint per
# query and round, in BENCH_TURNS turns (default 2) that each follow a run
# of the anchor; see lib.sh for HALYARD_BIN and KEEP.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
turns=${BENCH_TURNS:-2}
slice=$(( seconds / turns > 0 ? seconds / turns : 1 ))
anchor=${ANCHOR_BIN:-$root/build/bench/content_search_anchor}
[ -x "$anchor" ] || { echo "missing $anchor (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
for tool in wrk taskset; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
[ "$(nproc)" -ge 4 ] || { echo "needs 4 cores" >&2; exit 1; }

port=$(free_port)
bench_start_server "$port" "" "${pin[@]}"
bench_first_admin admin 'bench-password-1'
# The items go in while the server is stopped, so that it plans its
# statements with the statistics of the full tables, as a server started on
# an existing database does.
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
"${pin[@]}" "$anchor" populate "$work/data/db"
bench_start_server "$port" "" "${pin[@]}"
# A session cookie: an API key's check holds every reply for one bcrypt time
# by design, which would hide the search's own cost.
session="Cookie: $(sed 's/^#HttpOnly_//' "$work/jar" | awk '!/^#/ && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}')"

# query, sort, order: the same five on both sides.
queries=("report" "" ""  "owner:owner5" "" ""  "tag:t5" "" ""  "is:published sales" "" ""  "item" "name" "asc")
urlencode() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1]))' "$1"; }

# Only the rate counts here: no perf watches the server, whose tracing of
# each system call the anchor's runs would not pay.
bench_cpu=ticks
user_url="$base/__api__/v1/user"
curl -sf -o /dev/null -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$user_url" || { echo "no answer from $user_url" >&2; exit 1; }
# ms_of LINE: the time per request of a one-connection bench_run line.
ms_of() { awk -v r="${1%% *}" 'BEGIN {printf "%.6f", 1000 / r}'; }
printf '%-30s %7s %9s %8s %9s %8s %8s %7s %6s\n' query total judged-ms raw-ms http-ms anchor-ms engine-ms ratio goal
status=0
for ((i = 0; i < ${#queries[@]}; i += 3)); do
  q=${queries[i]} sort=${queries[i + 1]} order=${queries[i + 2]}
  # The anchor, the endpoint and the cached answer take turns, BENCH_TURNS
  # of each: the machine's speed drifts over the minutes a whole run takes,
  # and a ratio of two figures taken far apart moved with it.
  url="$base/__api__/v1/search/content?q=$(urlencode "$q")&page_size=20"
  [ -n "$sort" ] && url="$url&sort=$sort&order=$order"
  total=$(curl -sf -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$url" | bench_json_field total)
  name="\"$q\"${sort:+ by $sort}"
  : >"$work/rounds"
  for ((round = 1; round <= rounds; round++)); do
    anchor_lines="" endpoint_ms_sum=0 user_ms_sum=0
    for ((turn = 0; turn < turns; turn++)); do
      anchor_out=$(taskset -c ${server_cpus%%,*} "$anchor" time "$work/data/db" admin $((200 / turns)) "$q" "$sort" "$order")
      anchor_lines+=$(awk -F'\t' -v q="$q" '$1 == q {print $2, $3, $4, $5; exit}' <<<"$anchor_out")$'\n'
      line=$(bench_run "$server_pid" -- -t1 -c1 -d"${slice}s" -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$url")
      endpoint_ms_sum=$(awk -v s="$endpoint_ms_sum" -v t="$(ms_of "$line")" 'BEGIN {printf "%.6f", s + t}')
      line=$(bench_run "$server_pid" -- -t1 -c1 -d"${slice}s" -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$user_url")
      user_ms_sum=$(awk -v s="$user_ms_sum" -v t="$(ms_of "$line")" 'BEGIN {printf "%.6f", s + t}')
    done
    read -r anchor_ms anchor_total engine_ms api_ms <<<"$(awk 'NF == 4 {a += $1; e += $3; p += $4; n++; t = $2}
      END {printf "%.3f %s %.3f %.3f", a / n, t, e / n, p / n}' <<<"$anchor_lines")"
    [ "$anchor_total" = "$total" ] || { echo "totals differ for \"$q\": $total and $anchor_total" >&2; status=2; }
    awk -v e="$endpoint_ms_sum" -v u="$user_ms_sum" -v n="$turns" -v a="$anchor_ms" -v eng="$engine_ms" -v api="$api_ms" \
        -v name="$name round $round" -v total="$total" -v out="$work/rounds" 'BEGIN {
      raw = e / n; http = u / n; judged = raw - http
      printf "%-30s %7s %9.3f %8.3f %9.3f %8.3f %8.3f %7.2f %6s\n", name, total, judged, raw, http, a, eng, judged / a, 1.3
      printf "%.4f %.4f %.4f %.4f\n", judged / a, judged, raw, http >> out
    }'
  done
  m() { bench_median_of "$work/rounds" "$1"; }
  ratio=$(m 1)
  awk -v r="$ratio" -v j="$(m 2)" -v raw="$(m 3)" -v http="$(m 4)" -v name="$name" -v rounds="$rounds" 'BEGIN {
    printf "%s, median of %d rounds: judged %.3f ms (raw %.3f less HTTP %.3f), %.2f of the anchor (goal <= 1.3)\n",
      name, rounds, j, raw, http, r
  }'
  awk -v r="$ratio" 'BEGIN {exit !(r <= 1.3)}' || status=${status/0/1}
done
exit $status
