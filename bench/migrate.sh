#!/bin/bash
# migrate db from a SQLite database of 200,000 rows (20,000 users, 100,000
# audit entries, 80,000 content hits) to an empty PostgreSQL database of a
# throwaway cluster, beside the anchor: the same rows moved per table with
# sqlite3 -csv and psql \copy into a second empty database of the same
# schema. Prints both times and their ratio (at most 3 passes; the exit
# status says so). One run. The copy and the anchor's commands run on
# BENCH_CPUS, the cluster on BENCH_LOAD_CPUS; see lib.sh for the cores and
# KEEP.
source "$(dirname "$0")/lib.sh"
migrate=$root/build/cmd/migrate/migrate
[ -x "$migrate" ] || { echo "missing $migrate (build the migrate target)" >&2; exit 1; }
pgbin=/usr/lib/postgresql/15/bin
for c in sqlite3 psql "$pgbin/initdb"; do command -v "$c" >/dev/null || { echo "missing $c" >&2; exit 1; }; done

# The cluster, owned by postgres as initdb wants when run as root.
pgport=$(free_port)
chmod 755 "$work"
mkdir -p "$work/pg"
chown postgres "$work/pg"
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
as_pg "$pgbin/initdb" -D "$work/pg/data" -A trust -U postgres -E UTF8 --locale=C >/dev/null
as_pg taskset -c $load_cpus "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
  -o "-p $pgport -k $work/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
bench_cleanup() { as_pg "$pgbin/pg_ctl" -D "$work/pg/data" -m immediate -w stop >/dev/null 2>&1; }
pg=postgres://postgres@127.0.0.1:$pgport
psql -qAt "$pg/postgres" -c 'CREATE DATABASE copied' -c 'CREATE DATABASE anchor'

port=$(free_port)
bench_start_server "$port" "[Postgres]
URL = $pg/copied?sslmode=disable"
kill "$server_pid"; wait "$server_pid" || true
db=$work/data/db/halyard.db
idb=$work/data/db/halyard-instrumentation.db
sqlite3 -cmd '.timeout 10000' "$db" <<'SQL'
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO principals (id) SELECT 1000 + i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)
INSERT INTO users (principal_id, provider_key, username, email, user_role, created_time, updated_time, confirmed, guid)
  SELECT 1000 + i, 'u' || i, 'user' || i, 'user' || i || '@example.org', 'viewer',
         strftime('%Y-%m-%d %H:%M:%f', 'now'), strftime('%Y-%m-%d %H:%M:%f', 'now'), TRUE, randomblob(16) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO audit_logs (time, user_id, user_guid, user_desc, action, event_desc)
  SELECT strftime('%Y-%m-%d %H:%M:%f', 'now'), 1, randomblob(16), 'boss', 'edit_user', 'entry ' || i FROM n;
COMMIT;
SQL
sqlite3 -cmd '.timeout 10000' "$idb" <<'SQL'
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80000)
INSERT INTO content_hits (user_guid, content_guid, timestamp, raw_data)
  SELECT randomblob(16), randomblob(16), strftime('%Y-%m-%d %H:%M:%f', 'now'), CAST('{"path":"/"}' AS BLOB) FROM n;
SQL

start=$(date +%s.%N)
(cd "$work" && HALYARD=$work/root "${pin[@]}" "$migrate" -config "$work/halyard.gcfg" db -yes > "$work/migrate.log" 2>&1) ||
  { tail -20 "$work/migrate.log" >&2; exit 1; }
took=$(echo "$(date +%s.%N) - $start" | bc)

# The anchor: the schema the copy made, then each table's rows as CSV,
# GUIDs and bytes turned into PostgreSQL's forms by sqlite3 itself.
pg_dump -s "$pg/copied" | psql -qAt "$pg/anchor" >/dev/null
start=$(date +%s.%N)
hex() { echo "lower(substr(hex($1),1,8)||'-'||substr(hex($1),9,4)||'-'||substr(hex($1),13,4)||'-'||substr(hex($1),17,4)||'-'||substr(hex($1),21))"; }
# On the copy's cores: the subshell's pipelines inherit them.
(
  [ ${#pin[@]} -eq 0 ] || taskset -p -c "$server_cpus" $BASHPID >/dev/null
  sqlite3 -csv "$db" "SELECT id FROM principals" | psql -qAt "$pg/anchor" -c '\copy principals (id) FROM STDIN CSV'
  sqlite3 -csv "$db" "SELECT id, principal_id, provider_key, email, username, first_name, last_name, password, user_role,
    created_time, updated_time, active_time, CASE confirmed WHEN 1 THEN 't' ELSE 'f' END,
    CASE locked WHEN 1 THEN 't' ELSE 'f' END, dn, $(hex guid) FROM users" |
    psql -qAt "$pg/anchor" -c '\copy users (id, principal_id, provider_key, email, username, first_name, last_name, password, user_role, created_time, updated_time, active_time, confirmed, locked, dn, guid) FROM STDIN CSV'
  sqlite3 -csv "$db" "SELECT id, time, user_id, $(hex user_guid), user_desc, action, event_desc FROM audit_logs" |
    psql -qAt "$pg/anchor" -c '\copy audit_logs (id, time, user_id, user_guid, user_desc, action, event_desc) FROM STDIN CSV'
  sqlite3 -csv "$idb" "SELECT id, $(hex user_guid), $(hex content_guid), timestamp, '\\x' || hex(raw_data) FROM content_hits" |
    psql -qAt "$pg/anchor" -c '\copy content_hits (id, user_guid, content_guid, timestamp, raw_data) FROM STDIN CSV'
)
anchor=$(echo "$(date +%s.%N) - $start" | bc)

rows=$(psql -qAt "$pg/copied" -c "SELECT (SELECT count(*) FROM users) + (SELECT count(*) FROM audit_logs) + (SELECT count(*) FROM content_hits)")
printf 'rows copied (users, audit_logs, content_hits): %s\n' "$rows"
printf 'migrate db: %.2f s\nanchor (sqlite3 -csv | psql \\copy): %.2f s\n' "$took" "$anchor"
awk -v t="$took" -v a="$anchor" 'BEGIN {
  printf "ratio: %.2f (goal at most 3)\n", t / a
  exit !(t / a <= 3)
}'
