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
# inverse of its rate. Goal: at most 1.3 times the anchor for each query;
# the exit status says whether every query met it. Two more columns split
# the endpoint's time: the engine alone, and the engine with the records
# and the page's text (the endpoint without HTTP). BENCH_SECONDS (default
# 10) of the endpoint per query, in BENCH_TURNS turns (default 2) that each
# follow a run of the anchor; see lib.sh for HALYARD_BIN and KEEP.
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
printf '%-24s %9s %12s %12s %10s %8s %7s %6s\n' query total endpoint-ms anchor-ms engine-ms api-ms ratio goal
status=0
for ((i = 0; i < ${#queries[@]}; i += 3)); do
  q=${queries[i]} sort=${queries[i + 1]} order=${queries[i + 2]}
  # The anchor and the endpoint take turns, BENCH_TURNS of each: the
  # machine's speed drifts over the minutes a whole run takes, and a ratio
  # of two figures taken far apart moved with it.
  url="$base/__api__/v1/search/content?q=$(urlencode "$q")&page_size=20"
  [ -n "$sort" ] && url="$url&sort=$sort&order=$order"
  total=$(curl -sf -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$url" | bench_json_field total)
  anchor_lines="" endpoint_ms_sum=0
  for ((turn = 0; turn < turns; turn++)); do
    anchor_out=$(taskset -c ${server_cpus%%,*} "$anchor" time "$work/data/db" admin $((200 / turns)) "$q" "$sort" "$order")
    anchor_lines+=$(awk -F'\t' -v q="$q" '$1 == q {print $2, $3, $4, $5; exit}' <<<"$anchor_out")$'\n'
    line=$(bench_run "$server_pid" -- -t1 -c1 -d"${slice}s" -H "$session" -H "X-Hlx-Xsrf: $xsrf" "$url")
    endpoint_ms_sum=$(awk -v s="$endpoint_ms_sum" -v r="${line%% *}" 'BEGIN {printf "%.6f", s + 1000 / r}')
  done
  endpoint_ms=$(awk -v s="$endpoint_ms_sum" -v n="$turns" 'BEGIN {printf "%.3f", s / n}')
  read -r anchor_ms anchor_total engine_ms api_ms <<<"$(awk 'NF == 4 {a += $1; e += $3; p += $4; n++; t = $2}
    END {printf "%.3f %s %.3f %.3f", a / n, t, e / n, p / n}' <<<"$anchor_lines")"
  [ "$anchor_total" = "$total" ] || { echo "totals differ for \"$q\": $total and $anchor_total" >&2; status=2; }
  ratio=$(awk -v e="$endpoint_ms" -v a="$anchor_ms" 'BEGIN {printf "%.2f", e / a}')
  printf '%-24s %9s %12s %12s %10s %8s %7s %6s\n' "\"$q\"${sort:+ by $sort}" "$total" "$endpoint_ms" "$anchor_ms" \
    "$engine_ms" "$api_ms" "$ratio" 1.3
  awk -v r="$ratio" 'BEGIN {exit !(r <= 1.3)}' || status=${status/0/1}
done
exit $status
