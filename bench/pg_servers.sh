#!/bin/bash
# Several servers on one PostgreSQL: the look-up by name, GET
# /__api__/v1/content?name=X (one match among 1,000 items) with a signed-in
# session, answered by one server alone and then by two servers of the same
# build at once, both on one throwaway cluster the script starts in its
# scratch folder. Each server has one core of BENCH_CPUS, the cluster the
# two cores of BENCH_APP_CPUS, the load generators BENCH_LOAD_CPUS (lib.sh).
# The two rows take turns, BENCH_ROUNDS rounds (default 3, each printed) of
# BENCH_TURNS turns (default 4) of BENCH_SECONDS/BENCH_TURNS seconds (default
# 10 s per row and round); each round prints the requests per second of both
# rows and the cluster's CPU (every backend's user and system time) per
# request. Goal, on the median of the rounds: two servers answer at least
# 1.8 times one server's look-ups. Information: the same for a look-up of
# an item of another publisher's 1,000 (whose role takes a second
# statement), and for a cookie request answered from the caches (GET
# /__api__/v1/user). See lib.sh for HALYARD_BIN and KEEP.
source "$(dirname "$0")/lib.sh"
seconds=${BENCH_SECONDS:-10}
turns=${BENCH_TURNS:-4}
pgbin=/usr/lib/postgresql/15/bin
for tool in wrk taskset psql "$pgbin/initdb"; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps)" >&2; exit 1; }
done
read -r cpu_a cpu_b _ <<<"${server_cpus//,/ } x x"
[ "$cpu_a" != x ] && [ "$cpu_b" != x ] || { echo "needs two server cores (BENCH_CPUS)" >&2; exit 1; }
pg_cpus=$app_cpus
echo "servers on $cpu_a and $cpu_b, the cluster on $pg_cpus"

# The cluster, owned by postgres as initdb wants when run as root.
top=$work
chmod 755 "$top"
mkdir -p "$top/pg"
as_pg() { if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi; }
[ "$(id -u)" != 0 ] || chown postgres "$top/pg"
pgport=$(free_port)
as_pg "$pgbin/initdb" -D "$top/pg/data" -A trust -U postgres -E UTF8 --locale=C >/dev/null
as_pg taskset -c "$pg_cpus" "$pgbin/pg_ctl" -D "$top/pg/data" -l "$top/pg/server.log" -w \
  -o "-p $pgport -k $top/pg -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null
bench_cleanup() { as_pg "$pgbin/pg_ctl" -D "$top/pg/data" -m immediate -w stop >/dev/null 2>&1; }
pg=postgres://postgres@127.0.0.1:$pgport
psql -qAt "$pg/postgres" -c 'CREATE DATABASE halyard'
postmaster=$(head -1 "$top/pg/data/postmaster.pid")
database="[Database]
Provider = Postgres
[Postgres]
URL = $pg/halyard?sslmode=disable"

# Each server in a folder of its own; the second signs with the first's key.
declare -A pids bases
for s in a b; do
  work=$top/$s
  mkdir -p "$work"
  if [ $s = b ]; then
    mkdir -p "$work/data/db"
    cp "$top/a/data/db/secret.key" "$work/data/db/"
  fi
  cpu=cpu_$s
  bench_start_server "$(free_port)" "$database" taskset -c "${!cpu}"
  pids[$s]=$server_pid
  bases[$s]=$base
  if [ $s = a ]; then
    bench_first_admin boss "a long and winding road 93"
    cp "$work/jar" "$top/jar"
  fi
done
work=$top

psql -qAt "$pg/halyard" -c "WITH p AS (INSERT INTO principals DEFAULT VALUES RETURNING id)
  INSERT INTO users (principal_id, provider_key, username, user_role, created_time, updated_time)
  SELECT id, 'other', 'other', 'publisher', now(), now() FROM p"
for owner in boss:name other:theirs; do
  psql -qAt "$pg/halyard" -c "INSERT INTO apps (guid, principal_id, name, title, description, app_mode, access_type,
      last_deployed_time)
    SELECT gen_random_uuid(), (SELECT principal_id FROM users WHERE username = '${owner%%:*}'),
           '${owner#*:}-' || i, 'Name ' || i, 'The description of item ' || i, 4, 'acl', now() - i * interval '1 second'
    FROM generate_series(1, 1000) AS i"
done
cookie=$(awk '(!/^#/ || /^#HttpOnly_/) && NF >= 7 {printf "%s%s=%s", sep, $6, $7; sep="; "}' "$top/jar")
headers=(-H "Cookie: $cookie" -H "X-Hlx-Xsrf: $xsrf")
lookup=/__api__/v1/content?name=name-500
theirs=/__api__/v1/content?name=theirs-500
for s in a b; do
  for path in "$lookup" "$theirs"; do
    out=$(curl -sf "${headers[@]}" "${bases[$s]}$path") || { echo "no answer from ${bases[$s]}$path" >&2; exit 1; }
    grep -q "\"name\":\"${path#*=}\"" <<<"$out" || { echo "the look-up $path on $s found no item: $out" >&2; exit 1; }
  done
done

# pg_ticks: the CPU time the cluster has spent, in clock ticks: the
# postmaster's own and that of its children it has reaped (the backends of
# connections closed meanwhile), and its live children's. A child reaped
# while they are read would be counted twice or not at all (a long-lived
# backend's minutes of CPU once made a row's figure negative), so the
# reading is taken again until the postmaster reaped none meanwhile.
pg_ticks() {
  local f p sum reaped try
  for try in 1 2 3 4 5 6 7 8; do
    f=$(sed 's/.*) //' "/proc/$postmaster/stat")
    read -r -a f <<<"$f"
    reaped=$((f[13] + f[14]))
    sum=$((f[11] + f[12] + reaped))
    for p in $(pgrep -P "$postmaster"); do sum=$((sum + $(bench_ticks "$p"))); done
    f=$(sed 's/.*) //' "/proc/$postmaster/stat")
    read -r -a f <<<"$f"
    [ $((f[13] + f[14])) -ne "$reaped" ] || break
  done
  echo $sum
}

# run_row NAME PATH SERVERS SECONDS: wrk on each of SERVERS (a, or a b)
# together for SECONDS; prints the total req/s and, per request in us, the
# cluster's CPU and the servers'.
run_row() {
  local path=$2 secs=$4 s before after out=$work/wrk.$RANDOM conns server_pids=""
  read -r -a servers <<<"$3"
  conns=$((32 / ${#servers[@]}))
  for s in "${servers[@]}"; do server_pids+=${server_pids:+,}${pids[$s]}; done
  local loads=() ticks
  ticks=$(bench_ticks "$server_pids")
  before=$(pg_ticks)
  for s in "${servers[@]}"; do
    taskset -c "$load_cpus" wrk -t1 -c$conns -d${secs}s "${headers[@]}" "${bases[$s]}$path" >"$out.$s" &
    loads+=($!)
  done
  wait "${loads[@]}"
  after=$(pg_ticks)
  ticks=$(( $(bench_ticks "$server_pids") - ticks ))
  local spent=$((after - before))
  for s in "${servers[@]}"; do
    grep -q "Non-2xx" "$out.$s" && { echo "non-2xx answers from $s" >&2; exit 1; }
    cat "$out.$s"
  done | awk -v spent="$spent" -v ticks="$ticks" -v hz="$(getconf CLK_TCK)" -v secs="$secs" '
    / requests in / {n += $1}
    END {printf "%.1f %.1f %.1f\n", n / secs, n ? spent * 1e6 / hz / n : 0, n ? ticks * 1e6 / hz / n : 0}'
  rm -f "$out".*
}

# alternate PATH: the one-server and two-server rows in turns, the order
# reversed every other turn; prints "one_rps one_pg_us one_server_us
# two_rps two_pg_us two_server_us", each the mean over the turns.
alternate() {
  local path=$1 slice=$(( seconds / turns > 0 ? seconds / turns : 1 )) turn lines=""
  for ((turn = 0; turn < turns; turn++)); do
    if (( turn % 2 )); then
      lines+="two $(run_row two "$path" "a b" $slice)"$'\n'
      lines+="one $(run_row one "$path" "a" $slice)"$'\n'
    else
      lines+="one $(run_row one "$path" "a" $slice)"$'\n'
      lines+="two $(run_row two "$path" "a b" $slice)"$'\n'
    fi
  done
  awk '{r[$1] += $2; c[$1] += $3; h[$1] += $4; n[$1]++}
    END {printf "%.1f %.1f %.1f %.1f %.1f %.1f\n", r["one"] / n["one"], c["one"] / n["one"], h["one"] / n["one"],
      r["two"] / n["two"], c["two"] / n["two"], h["two"] / n["two"]}' \
    <<<"$lines"
}

# A warm-up: the first seconds of a fresh server are slower.
run_row warm "$lookup" "a b" 2 >/dev/null
echo "$seconds s per row and round in $turns turns; 32 connections in all (16 to each of two servers)"
for ((round = 1; round <= rounds; round++)); do
  read -r r1 c1 h1 r2 c2 h2 <<<"$(alternate "$lookup")"
  read -r t1 tc1 _ t2 tc2 _ <<<"$(alternate "$theirs")"
  read -r u1 _ _ u2 _ _ <<<"$(alternate /__api__/v1/user)"
  awk -v round="$round" -v r1="$r1" -v c1="$c1" -v h1="$h1" -v r2="$r2" -v c2="$c2" -v h2="$h2" -v u1="$u1" \
      -v u2="$u2" -v t1="$t1" -v t2="$t2" -v tc1="$tc1" -v tc2="$tc2" -v out="$work/rounds" 'BEGIN {
    printf "round %d: ?name= one server %.0f req/s (per request: cluster %.1f us, server %.1f us), two servers %.0f req/s (cluster %.1f us, servers %.1f us), ratio %.3f; another publisher'"'"'s item one %.0f (cluster %.1f us), two %.0f (%.1f us), ratio %.3f; cookie /user one %.0f, two %.0f, ratio %.3f\n",
      round, r1, c1, h1, r2, c2, h2, r2 / r1, t1, tc1, t2, tc2, t2 / t1, u1, u2, u2 / u1
    printf "%.4f %.1f %.1f %.4f %.4f\n", r2 / r1, c1, c2, u2 / u1, t2 / t1 >> out
  }'
done
m() { bench_median_of "$work/rounds" "$1"; }
awk -v ratio="$(m 1)" -v c1="$(m 2)" -v c2="$(m 3)" -v user="$(m 4)" -v theirs="$(m 5)" -v rounds="$rounds" 'BEGIN {
  printf "median of %d rounds: two servers answer %.3f times one server'"'"'s ?name= look-ups (goal >= 1.8); the cluster spends %.1f us a look-up (one server), %.1f us (two)\n",
    rounds, ratio, c1, c2
  printf "information, median: two servers answer %.3f times one server'"'"'s look-ups of another publisher'"'"'s item, %.3f times its cookie requests to /__api__/v1/user\n", theirs, user
  exit !(ratio >= 1.8)
}'
