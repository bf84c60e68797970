#!/bin/bash
# The unversioned content listing on a SQLite server holding 5,000 items of
# the caller: the first page of a new listing (GET /__api__/applications?
# count=25, which reads the store and keeps a continuation set) against a
# continuation page of that same listing (cont=<key>&start=25, cut from the
# set in memory), each the median of the runs over one keep-alive
# connection signed in by the administrator's session (an API key costs its
# hash check on every request, which would hide both). Goal: the continuation page
# at most 0.5 times the first page's time.
# The server runs on BENCH_CPUS, the client on BENCH_LOAD_CPUS.
# BENCH_RUNS (default 30) requests per side; see lib.sh for HALYARD_BIN,
# KEEP and the cores.
source "$(dirname "$0")/lib.sh"
runs=${BENCH_RUNS:-30}
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (scripts/install-deps)" >&2; exit 1; }

port=$(free_port)
bench_start_server "$port" "" "${pin[@]}"
bench_first_admin boss "a long and winding road 93"
db=$work/data/db/halyard.db

# GUIDs are made here: the server's default comes from a function only it has.
sqlite3 -cmd '.timeout 10000' "$db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000)
INSERT INTO apps (guid, principal_id, name, title, description, app_mode, access_type, last_deployed_time)
  SELECT randomblob(16), (SELECT principal_id FROM users WHERE username = 'boss'),
         'item-' || i, 'Item ' || i, 'The description of item ' || i, 4, 'acl', datetime('now', '-' || i || ' seconds')
  FROM n;
COMMIT;
SQL
echo "items: $(sqlite3 "$db" 'SELECT count(*) FROM apps')"

cookie=$(awk '(!/^#/ || /^#HttpOnly_/) && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$work/jar")
taskset -c $load_cpus /usr/bin/python3 - "$port" "$cookie" "$xsrf" "$runs" <<'PY'
import http.client, json, statistics, sys, time
port, cookie, xsrf, runs = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
conn = http.client.HTTPConnection("127.0.0.1", port)
headers = {"Cookie": cookie, "X-Hlx-Xsrf": xsrf}
def get(path):
    t0 = time.perf_counter()
    conn.request("GET", path, headers=headers)
    r = conn.getresponse()
    body = r.read()
    t = time.perf_counter() - t0
    if r.status != 200:
        sys.exit("%s answered %d: %s" % (path, r.status, body[:300]))
    return t, json.loads(body)
first, cont = [], []
ids = None
for _ in range(runs):
    t, page = get("/__api__/applications?count=25")
    first.append(t)
    key7 = page["continuation"]
    if page["count"] != 25 or page["total"] != 5000:
        sys.exit("first page of %d records, total %d" % (page["count"], page["total"]))
    t, more = get("/__api__/applications?count=25&start=25&cont=" + key7)
    cont.append(t)
    if more["continuation"] != key7 or more["count"] != 25:
        sys.exit("the continuation page did not continue the listing")
    if {r["id"] for r in page["applications"]} & {r["id"] for r in more["applications"]}:
        sys.exit("pages overlap")
f, c = statistics.median(first), statistics.median(cont)
print("first page (new listing, 25 of 5000): median %.2f ms over %d runs" % (f * 1e3, runs))
print("continuation page (start=25): median %.2f ms over %d runs" % (c * 1e3, runs))
ratio = c / f
print("continuation/first: %.3f (goal <= 0.5)" % ratio)
sys.exit(0 if ratio <= 0.5 else 1)
PY
