#!/bin/bash
# The content list of one owner on a SQLite server holding 100,000 items
# and 200 tags: GET /__api__/v1/content?owner_guid=<owner of 500>&include=
# tags,owner,vanity_url through the real server (a keep-alive connection
# signed in by a session; the same with an API key is printed too, as the
# key's check costs its own time on every request), median of the runs,
# beside the anchor: the same statements through the raw sqlite3 C API with
# the same JSON encoding of the records (bench/content_list_anchor.cpp).
# Prints both medians, their ratio against the goal of at most 1.3, and the
# statement count, which must be the same for owners of 5 and of 500 items.
# Before those, the look-up by name, GET /__api__/v1/content?name=X (one
# match), on the same server holding 1,000 and then 20,000 items: the median
# of BENCH_NAME_RUNS (default 300) requests at each size and their ratio,
# with the goal of at most 1.5 (a look-up that reads every item grows with
# them). The exit status says whether every goal is met. Needs the build
# configured with -DHALYARD_BENCH=ON (for build/bench/content_list_anchor).
# BENCH_RUNS (default 30) requests per side; ANCHOR_BIN the anchor (default
# the one of build/); see lib.sh for HALYARD_BIN, KEEP and the cores. The
# server and the anchor run on BENCH_CPUS, the client on BENCH_LOAD_CPUS.
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-30}
name_runs=${BENCH_NAME_RUNS:-300}
anchor=${ANCHOR_BIN:-$root/build/bench/content_list_anchor}
[ -x "$anchor" ] || { echo "missing $anchor (configure with -DHALYARD_BENCH=ON)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (scripts/install-deps)" >&2; exit 1; }

port=$(free_port)
bench_start_server "$port" "" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
db=$work/data/db/halyard.db

# The server: one keep-alive connection signed in by the session cookie (an
# API key costs its hash check on every request), the median of the runs.
cookie=$(awk '(!/^#/ || /^#HttpOnly_/) && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$work/jar")
# server_median PATH COUNT RUNS [key]: the median milliseconds of RUNS
# requests for PATH, whose answer must list COUNT items.
server_median() {
taskset -c $load_cpus /usr/bin/python3 - "$port" "$cookie" "$xsrf" "$1" "$3" "$2" "${4:-}" "$key" <<'PY'
import http.client, json, statistics, sys, time
port, cookie, xsrf, path = sys.argv[1:5]
runs, count, by_key, key = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7] == "key", sys.argv[8]
headers = {"Authorization": "Key " + key} if by_key else {"Cookie": cookie, "X-Hlx-Xsrf": xsrf}
conn = http.client.HTTPConnection("127.0.0.1", int(port))
def get():
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        sys.exit("status %d: %s" % (r.status, body[:200]))
    return body
items = json.loads(get())
assert len(items) == count, len(items)
assert "include=" not in path or all("tags" in i and "owner" in i for i in items)
for _ in range(max(3, runs // 10)):
    get()
times = []
for _ in range(runs):
    start = time.perf_counter()
    get()
    times.append((time.perf_counter() - start) * 1000)
print("%.3f" % statistics.median(times))
PY
}
list_path() { echo "/__api__/v1/content?owner_guid=$1&include=tags,owner,vanity_url"; }

# The look-up by name at 1,000 and at 20,000 items (removed after, so that
# the list below has its own 100,000).
name_items() {
  sqlite3 -cmd '.timeout 10000' "$db" "WITH RECURSIVE n(i) AS (SELECT $1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO apps (guid, principal_id, name, title, description, app_mode, access_type, last_deployed_time)
  SELECT randomblob(16), (SELECT principal_id FROM users WHERE username = 'boss'), 'name-' || i, 'Name ' || i,
         'The description of item ' || i, 4, 'acl', datetime('now', '-' || i || ' seconds')
  FROM n"
}
name_items 1 1000
name_small_ms=$(server_median "/__api__/v1/content?name=name-500" 1 "$name_runs")
name_items 1001 20000
name_large_ms=$(server_median "/__api__/v1/content?name=name-500" 1 "$name_runs")
sqlite3 -cmd '.timeout 10000' "$db" "DELETE FROM apps WHERE name LIKE 'name-%'"

# Three owners (5, 500 and the other 99,495 items), ten categories with 19
# tags each, every item with one or two tags, and vanity paths for 100 of
# the large owner's items. GUIDs are made here: the server's default comes
# from a function only it has.
sqlite3 -cmd '.timeout 10000' "$db" <<'SQL'
BEGIN;
INSERT INTO principals DEFAULT VALUES;
INSERT INTO users (principal_id, provider_key, username, user_role, created_time, updated_time, confirmed, guid)
  VALUES (last_insert_rowid(), 'few', 'few', 'publisher', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, TRUE, randomblob(16));
INSERT INTO principals DEFAULT VALUES;
INSERT INTO users (principal_id, provider_key, username, user_role, created_time, updated_time, confirmed, guid)
  VALUES (last_insert_rowid(), 'many', 'many', 'publisher', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, TRUE, randomblob(16));
INSERT INTO principals DEFAULT VALUES;
INSERT INTO users (principal_id, provider_key, username, user_role, created_time, updated_time, confirmed, guid)
  VALUES (last_insert_rowid(), 'rest', 'rest', 'publisher', CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, TRUE, randomblob(16));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO apps (guid, principal_id, name, title, description, app_mode, access_type, last_deployed_time)
  SELECT randomblob(16),
         (SELECT principal_id FROM users WHERE username = CASE WHEN i <= 5 THEN 'few' WHEN i <= 505 THEN 'many'
                                                              ELSE 'rest' END),
         'item-' || i, 'Item ' || i, 'The description of item ' || i, 4, 'acl', datetime('now', '-' || i || ' seconds')
  FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10)
INSERT INTO tags (name) SELECT 'category-' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 190)
INSERT INTO tags (name, parent_id) SELECT 'tag-' || i, (SELECT id FROM tags WHERE name = 'category-' || (1 + i % 10)) FROM n;
INSERT INTO tagmap (app_id, tag_id)
  SELECT a.id, t.id FROM apps a JOIN tags t ON t.name = 'tag-' || (1 + a.id % 190) WHERE a.name LIKE 'item-%';
INSERT INTO tagmap (app_id, tag_id)
  SELECT a.id, t.id FROM apps a JOIN tags t ON t.name = 'tag-' || (1 + (a.id * 7) % 190)
  WHERE a.name LIKE 'item-%' AND a.id % 2 = 0 AND (a.id * 7) % 190 != a.id % 190;
INSERT INTO vanities (app_id, path_prefix)
  SELECT id, '/v/' || name || '/' FROM apps WHERE principal_id = (SELECT principal_id FROM users WHERE username = 'many')
  ORDER BY id LIMIT 100;
COMMIT;
SQL
guid_of() {
  sqlite3 -cmd '.timeout 10000' "$db" "SELECT lower(hex(guid)) FROM users WHERE username = '$1'" |
    sed -E 's/^(.{8})(.{4})(.{4})(.{4})(.{12})$/\1-\2-\3-\4-\5/'
}
few=$(guid_of few)
many=$(guid_of many)
echo "items: $(sqlite3 "$db" 'SELECT count(*) FROM apps'), tags: $(sqlite3 "$db" 'SELECT count(*) FROM tags')"

server_ms=$(server_median "$(list_path "$many")" 500 "$runs")
server_small_ms=$(server_median "$(list_path "$few")" 5 "$runs")
server_key_ms=$(server_median "$(list_path "$many")" 500 "$runs" key)

# BENCH_PROFILE=DIR: perf samples of the server over more requests.
if [ -n "${BENCH_PROFILE:-}" ]; then
  mkdir -p "$BENCH_PROFILE"
  perf record -q -g -F 999 -p "$server_pid" -o "$BENCH_PROFILE/content_list.data" >/dev/null 2>&1 &
  rec=$!
  sleep 0.3
  for _ in $(seq 20); do
    curl -s -o /dev/null -H "$auth" "$base/__api__/v1/content?owner_guid=$many&include=tags,owner,vanity_url"
  done
  kill -INT $rec 2>/dev/null; wait $rec 2>/dev/null || true
  perf report -q -i "$BENCH_PROFILE/content_list.data" --stdio --no-children --percent-limit 0.5 --sort symbol \
    -g none 2>/dev/null | sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' >"$BENCH_PROFILE/content_list.txt" || true
  echo "profile: $BENCH_PROFILE/content_list.txt"
fi
small=$("${pin[@]}" "$anchor" "$work/data" boss "$few" 3 2>/dev/null | grep '^items ')
large=$("${pin[@]}" "$anchor" "$work/data" boss "$many" "$runs" 2>/dev/null | grep '^items ')
anchor_ms=$(echo "$large" | sed -E 's/.*anchor_ms ([0-9.]+).*/\1/')
statements_small=$(echo "$small" | sed -E 's/.*statements ([0-9]+).*/\1/')
statements_large=$(echo "$large" | sed -E 's/.*statements ([0-9]+).*/\1/')
echo "anchor (owner of 500): $large"
echo "anchor (owner of 5):   $small"
ratio=$(python3 -c "print('%.2f' % ($server_ms / $anchor_ms))")
printf '%-44s %10s\n' "side" "median ms"
printf '%-44s %10s\n' "server GET /__api__/v1/content (500 items)" "$server_ms"
printf '%-44s %10s\n' "raw sqlite3 + the same JSON encoding" "$anchor_ms"
printf '%-44s %10s\n' "server, owner of 5 items" "$server_small_ms"
printf '%-44s %10s\n' "server with an API key (500 items)" "$server_key_ms"
name_ratio=$(python3 -c "print('%.2f' % ($name_large_ms / $name_small_ms))")
printf '%-44s %10s\n' "server GET ?name=X, 1,000 items" "$name_small_ms"
printf '%-44s %10s\n' "server GET ?name=X, 20,000 items" "$name_large_ms"
echo "ratio $ratio (goal: at most 1.3); statements: $statements_large for 500 items, $statements_small for 5"
echo "name look-up, 20,000 against 1,000 items: ratio $name_ratio (goal: at most 1.5)"
status=0
[ "$statements_small" = "$statements_large" ] || { echo "the statement count grows with the list" >&2; status=1; }
python3 -c "import sys; sys.exit(not $ratio <= 1.3)" || { echo "the list misses its goal" >&2; status=1; }
python3 -c "import sys; sys.exit(not $name_ratio <= 1.5)" || { echo "the look-up by name misses its goal" >&2; status=1; }
exit $status
