# Start-up shared by the benchmark scripts: a scratch directory, the cores
# the processes run on, a clean end, and for the scripts that run the real
# server a scratch installation root of share/ and the build's helpers, the
# server on a free loopback port, and on request the first administrator
# with a signed-in session and an API key. Source it; it sets root, work,
# server_cpus, load_cpus, pin and mode, and bin when a server starts.
#   HALYARD_BIN     the server (default: the release build's, built when
#                   missing or stale; see below)
#   BENCH_MAIN      set: the main build's cmd/halyard/halyard instead
#   HALYARD_RUN_AS  the run-as account (default nobody)
#   KEEP            set: the scratch directory stays after the run
#   BENCH_HOST      the loopback address the server listens on (default
#                   127.0.0.1; "[::1]" for clients the server treats as remote)
#   BENCH_CPUS      the cores the servers and the measured programs are
#                   pinned to (default: the first two cores this script may
#                   use), through "${pin[@]}"
#   BENCH_LOAD_CPUS the cores of the load generator and the clients
#                   (default: the next two); two benchmarks at once on
#                   other cores do not share theirs
#   BENCH_APP_CPUS  the cores of the apps behind the proxies, for the
#                   scripts that run some (default: the two after those),
#                   in app_cpus
#   BENCH_ROUNDS    how many alternating rounds the scripts that judge on
#                   the median of rounds run (default 3), in rounds
#   BENCH_PINNED    0: pin stays empty and the servers may use every core
#                   (the load generator stays on its own)
# The cores in use are printed first. On exit every process the script
# started, and whatever else still names the scratch directory on its
# command line (a daemon that left its parent), is stopped, its children
# with it. A script that starts more processes of its own may define
# bench_cleanup; it runs first, to stop them its own way.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Outside /tmp, /var/tmp and /dev/shm: sandboxed content has its own, and
# the programs and folders the benches hand the server must be where
# content sees them.
mkdir -p /var/lib/halyard-bench
chmod 755 /var/lib/halyard-bench
work=$(mktemp -d -p /var/lib/halyard-bench halyard-bench.XXXXXX)
bench_scratch=$work
# The cores this script may use, one a line (taskset -c 9-14 ./bench/x.sh
# keeps every default inside 9-14).
bench_allowed=$(awk '/^Cpus_allowed_list:/ {n = split($2, r, ","); for (i = 1; i <= n; i++) {
    if (split(r[i], b, "-") == 2) { for (c = b[1]; c <= b[2]; c++) print c } else print r[i] } }' /proc/self/status)
# bench_cores FIRST COUNT: COUNT of the allowed cores from the FIRST-th on
# (0-based), comma separated; fewer when there are not that many.
bench_cores() { tail -n +$(($1 + 1)) <<<"$bench_allowed" | head -n "$2" | paste -sd, -; }
server_cpus=${BENCH_CPUS:-$(bench_cores 0 2)}
load_cpus=${BENCH_LOAD_CPUS:-$(bench_cores 2 2)}
app_cpus=${BENCH_APP_CPUS:-$(bench_cores 4 2)}
rounds=${BENCH_ROUNDS:-3}
if [ "${BENCH_PINNED:-1}" = 0 ]; then
  pin=()
  mode=unpinned
else
  pin=(taskset -c "$server_cpus")
  mode="pinned to $server_cpus"
fi
echo "cores: servers $mode, load generator and clients on $load_cpus"

# bench_program: sets bin to the server program. The release build's (make
# release), built first when it is missing or older than the main build's,
# which every change relinks; BENCH_MAIN=1 takes the main build's as it is.
bench_program() {
  [ -z "${bin:-}" ] || return 0
  bin=${HALYARD_BIN:-}
  if [ -z "$bin" ] && [ -z "${BENCH_MAIN:-}" ]; then
    local release_bin=$root/build-release/cmd/halyard/halyard
    if ! [ -x "$release_bin" ] || [ "$root/build/cmd/halyard/halyard" -nt "$release_bin" ]; then
      echo "building the release program (make release)..." >&2
      (cd "$root" && ./scripts/release-build build build-release >"$root/build/release-build.log" 2>&1) ||
        { tail -n 20 "$root/build/release-build.log" >&2; exit 1; }
    fi
    bin=$release_bin
  fi
  bin=${bin:-$root/build/cmd/halyard/halyard}
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 1; }
  echo "server program: ${bin#$root/}" >&2
}

# bench_tree PID...: the PIDs and every process under them.
bench_tree() {
  local p
  for p in "$@"; do
    echo "$p"
    # shellcheck disable=SC2046
    bench_tree $(pgrep -P "$p" || true)
  done
}

bench_alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

# bench_stop PID...: TERM to the PIDs and every process under them at once
# (a parent stopped first may leave its children behind, as nginx's master
# left its workers), then KILL to any still running 5 s later.
bench_stop() {
  local pids p _ left=""
  # shellcheck disable=SC2046
  pids=$(bench_tree "$@" | sort -un)
  [ -n "$pids" ] || return 0
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 50); do
    left=""
    for p in $pids; do bench_alive "$p" && left="$left $p"; done
    [ -n "$left" ] || break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    echo "still running 5 s after TERM, killed:$(for p in $left; do printf ' %s (%s)' "$p" "$(cat /proc/$p/comm 2>/dev/null)"; done)" >&2
    for p in $left; do kill -KILL "$p" 2>/dev/null || true; done
  fi
  return 0
}

bench_exit() {
  set +e
  if declare -F bench_cleanup >/dev/null; then bench_cleanup; fi
  # The script's children and what they started, and the daemons that name
  # the scratch directory (nginx's master, a database cluster).
  bench_stop $(pgrep -P $$) $(pgrep -f -- "$bench_scratch/")
  wait 2>/dev/null
  [ -n "${KEEP:-}" ] || rm -rf "$bench_scratch"
}
trap bench_exit EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# bench_start_server PORT [CONFIG] [LAUNCHER...]: the server on
# $BENCH_HOST:PORT, CONFIG appended to the base configuration (sections may
# repeat), started through LAUNCHER (e.g. taskset -c 0,1). Waits until the
# API answers; sets base and server_pid. Logs: $work/server.log,
# service.log, access.log.
bench_start_server() {
  local port=$1 extra=${2:-}
  shift $(($# < 2 ? $# : 2))
  bench_program
  # The run-as account must reach the helpers, so the scratch root is open.
  chmod 755 "$work"
  mkdir -p "$work/root/ext" "$work/tmp"
  local f
  # A directory the script made there already (its own assets) stays.
  # Copies, not links: content's sandbox has a /tmp of its own, where a
  # checkout under /tmp is not.
  for f in "$root"/share/*; do [ -d "$work/root/$(basename "$f")" ] || cp -R "$f" "$work/root/"; done
  cp "$root"/build/ext/cellwarden "$root"/build/ext/halyard-session "$work/root/ext/"
  cat > "$work/halyard.gcfg" <<CONF
[Server]
DataDir = $work/data
TempDir = $work/tmp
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
Listen = ${BENCH_HOST:-127.0.0.1}:$port
$extra
CONF
  HALYARD=$work/root "$@" "$bin" --config "$work/halyard.gcfg" >"$work/server.log" 2>&1 &
  server_pid=$!
  base=http://${BENCH_HOST:-127.0.0.1}:$port
  local _
  # A server started on a large database (100,000 items) takes over 10 s
  # on a slow machine before it listens.
  for _ in $(seq 300); do
    [ "$(curl -s -g -o /dev/null -w '%{http_code}' "$base/__api__/v1/tasks/x")" = 401 ] && return 0
    sleep 0.1
  done
  echo "the server did not answer on $base:" >&2
  tail -20 "$work/server.log" >&2
  exit 1
}

# bench_hello_app [BODY]: a small ASGI app that answers "hello from the app"
# (or the bytes of the Python expression BODY, which may use os) and echoes
# each text message of a websocket, its bundle in $work/app.tar.gz; sets
# version (the Python version it names).
bench_hello_app() {
  local body=${1:-'b"hello from the app\n"'}
  mkdir -p $work/app
  cat > $work/app/app.py <<PY
import os


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            m = await receive()
            if m["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif m["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        while (m := await receive())["type"] != "websocket.disconnect":
            await send({"type": "websocket.send", "text": m.get("text") or ""})
        return
    await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
    await send({"type": "http.response.body", "body": $body})
PY
  version=$(/usr/bin/python3 -c 'import platform; print(platform.python_version())')
  cat > $work/app/manifest.json <<JSON
{"version":1,"metadata":{"appmode":"python-fastapi","entrypoint":"app:app"},
 "python":{"version":"$version","package_manager":{"name":"pip","package_file":"requirements.txt"}}}
JSON
  : > $work/app/requirements.txt
  tar czf $work/app.tar.gz -C $work/app manifest.json app.py requirements.txt
}

# bench_start_nginx PORT LOCATION [LAUNCHER...]: nginx with one worker per
# core LAUNCHER lets it use (as the server runs one I/O thread per usable
# core) on 127.0.0.1:PORT, LOCATION the body of its "location /" block, its files in
# $work, started through LAUNCHER; stopped on exit. $nginx_http, when set,
# goes into the http block as it stands (upstreams, more servers). Sets
# nginx_pids (the master and its workers). $nginx_main goes into the main
# context (worker_rlimit_nofile), $nginx_connections (default 1024) is each
# worker's worker_connections.
bench_start_nginx() {
  local port=$1 location=$2
  shift 2
  # Counted here rather than left to nginx's "auto", which older nginx
  # reads from the machine's cores, not the affinity it was given.
  nginx_workers=$("$@" nproc)
  cat > "$work/nginx.conf" <<CONF
worker_processes $nginx_workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
${nginx_main:-}
events { worker_connections ${nginx_connections:-1024}; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work; proxy_temp_path $work; fastcgi_temp_path $work;
  uwsgi_temp_path $work; scgi_temp_path $work;
  server {
    listen 127.0.0.1:$port;
    location / {
$location
    }
  }
${nginx_http:-}
}
CONF
  "$@" nginx -c "$work/nginx.conf" -p "$work"
  local _
  for _ in $(seq 50); do
    [ -s "$work/nginx.pid" ] && break
    sleep 0.1
  done
  sleep 0.2  # its workers
  nginx_pids=$(bench_pids_of "$(cat "$work/nginx.pid")")
}

# bench_median: the median of the numbers on standard input, one a line
# (the lower middle one of an even count).
bench_median() { sort -g | awk '{v[NR] = $1} END {if (NR) print v[int((NR + 1) / 2)]}'; }
# bench_median_of FILE COLUMN: the median of COLUMN (1-based) over FILE's
# lines, one line a round.
bench_median_of() { awk -v c="$2" '{print $c}' "$1" | bench_median; }

# bench_json_field NAME: member NAME of the JSON object on standard input.
bench_json_field() { python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"; }

# bench_first_admin NAME PASSWORD: on a fresh server, the first user (an
# administrator), signed in, with an API key. Sets admin_guid, xsrf, key and
# auth ("Authorization: Key ..."); the session cookies are in $work/jar.
bench_first_admin() {
  local name=$1 password=$2 json='Content-Type: application/json'
  admin_guid=$(curl -sf -X POST -H "$json" \
    --data "{\"username\":\"$name\",\"email\":\"$name@example.com\",\"password\":\"$password\"}" \
    "$base/__api__/v1/users" | bench_json_field guid)
  curl -sf -c "$work/jar" -X POST -H "$json" --data "{\"username\":\"$name\",\"password\":\"$password\"}" \
    "$base/__login__" >/dev/null
  xsrf=$(awk '$6 == "HLX-XSRF" {print $7}' "$work/jar")
  key=$(curl -sf -b "$work/jar" -H "X-Hlx-Xsrf: $xsrf" -X POST -H "$json" --data "{\"name\":\"$name\"}" \
    "$base/__api__/v1/users/$admin_guid/keys" | bench_json_field key)
  auth="Authorization: Key $key"
}

# bench_deploy BODY ARCHIVE: as the administrator of bench_first_admin,
# makes an item from the creation BODY, uploads the gzipped ARCHIVE and
# deploys it, following the task to its end. Sets guid; exits on failure.
bench_deploy() {
  local body=$1 archive=$2 json='Content-Type: application/json' created bundle task out _
  created=$(curl -s -H "$auth" -X POST -H "$json" --data "$body" "$base/__api__/v1/content")
  guid=$(bench_json_field guid <<<"$created") || { echo "cannot create the item: $created" >&2; exit 1; }
  bundle=$(curl -sf -H "$auth" -X POST -H 'Content-Type: application/gzip' --data-binary @"$archive" \
    "$base/__api__/v1/content/$guid/bundles" | bench_json_field id)
  task=$(curl -sf -H "$auth" -X POST -H "$json" --data "{\"bundle_id\":\"$bundle\"}" \
    "$base/__api__/v1/content/$guid/deploy" | bench_json_field task_id)
  for _ in $(seq 120); do
    out=$(curl -sf -H "$auth" "$base/__api__/v1/tasks/$task?wait=1")
    grep -q '"finished":true' <<<"$out" && break
  done
  grep -q '"finished":true,"code":0,' <<<"$out" || { echo "deployment failed: $out" >&2; exit 1; }
}

# bench_ticks PIDS: the CPU time the processes PIDS (comma separated) have
# spent, user and system, in clock ticks (all their threads, those ended
# too).
bench_ticks() {
  local p sum=0 f
  for p in ${1//,/ }; do
    # The fields after the command's name, which may hold spaces.
    f=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    read -r -a f <<<"$f"
    sum=$((sum + f[11] + f[12]))
  done
  echo $sum
}

# bench_run PIDS [UPSTREAM_PIDS] -- WRK_ARGS...: wrk on $load_cpus while perf
# counts what the processes PIDS (comma separated) spend, and those of
# UPSTREAM_PIDS beside them when given. Prints one line: req/s, p99 in ms,
# then per request: CPU in us, system calls and context switches of PIDS,
# and the CPU in us of UPSTREAM_PIDS ("-" without perf or upstream), then
# the least latency in ms when the wrk script prints it as "least-latency-us
# N" (bench_least_script). Fails on answers other than 2xx/3xx unless
# BENCH_ANY_STATUS is set. With bench_cpu=ticks no perf watches: the CPU
# figures are the processes' user and system time over the requests
# answered (bench_ticks), and the calls and switches are "-".
bench_run() {
  local pids=$1 upstream=""
  shift
  if [ "$1" != "--" ]; then upstream=$1; shift; fi
  shift
  local stat=$work/perf.$$.$RANDOM up=$work/perf-up.$$.$RANDOM perf_pid="" up_pid=""
  local ticks="" up_ticks=""
  if [ "${bench_cpu:-}" = ticks ]; then
    ticks=$(bench_ticks "$pids")
    [ -z "$upstream" ] || up_ticks=$(bench_ticks "$upstream")
  elif command -v perf >/dev/null; then
    perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter -p "$pids" -o "$stat" 2>/dev/null &
    perf_pid=$!
    if [ -n "$upstream" ]; then
      perf stat -x, -e task-clock -p "$upstream" -o "$up" 2>/dev/null &
      up_pid=$!
    fi
    sleep 0.3
  fi
  local out
  out=$(taskset -c $load_cpus wrk --latency "$@")
  for p in $perf_pid $up_pid; do kill -INT $p 2>/dev/null; wait $p 2>/dev/null || true; done
  [ -z "$ticks" ] || ticks=$(( $(bench_ticks "$pids") - ticks ))
  [ -z "$up_ticks" ] || up_ticks=$(( $(bench_ticks "$upstream") - up_ticks ))
  BENCH_ANY_STATUS=${BENCH_ANY_STATUS:-} awk -v stat="$stat" -v up="$up" -v ticks="$ticks" -v up_ticks="$up_ticks" \
      -v hz="$(getconf CLK_TCK)" '
    /^Requests\/sec:/ {rps=$2}
    / requests in / {n=$1}
    $1=="99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
               else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; p99=v}
    / Non-2xx or 3xx responses:/ {bad=$NF}
    $1=="least-latency-us" {least=sprintf(" %.3f", $2/1000)}
    END {
      if (bad > 0 && ENVIRON["BENCH_ANY_STATUS"] == "") {print "non-2xx answers: " bad > "/dev/stderr"; exit 1}
      cpu = "-"; sys = "-"; cs = "-"; ucpu = "-"
      while ((getline line < stat) > 0) {
        split(line, f, ",")
        if (f[3] ~ /^task-clock/) cpu = sprintf("%.1f", f[1] * 1000 / n)
        if (f[3] ~ /^context-switches/) cs = sprintf("%.2f", f[1] / n)
        if (f[3] ~ /^raw_syscalls:sys_enter/) sys = sprintf("%.1f", f[1] / n)
      }
      while ((getline line < up) > 0) {
        split(line, f, ",")
        if (f[3] ~ /^task-clock/) ucpu = sprintf("%.1f", f[1] * 1000 / n)
      }
      if (ticks != "") cpu = sprintf("%.1f", ticks * 1e6 / hz / n)
      if (up_ticks != "") ucpu = sprintf("%.1f", up_ticks * 1e6 / hz / n)
      print rps, p99, cpu, sys, cs, ucpu least
    }' <<<"$out"
}

# bench_alternate SLICES SECONDS NAME...: the named rows' runs in turns,
# SLICES turns of SECONDS/SLICES seconds each (at least 1), the order
# reversed every other turn, so that a machine whose speed drifts during
# the runs (it does here, by a fifth within minutes) weighs on every row
# alike. NAME's bench_run arguments, without -d, are in the array
# run_NAME (the duration goes right after its "--"). Sets bench_merged[NAME]
# to the turns merged by bench_merge.
declare -A bench_merged
bench_alternate() {
  local slices=$1 seconds=$2
  shift 2
  local names=("$@") slice=$(( seconds / slices )) turn i name
  [ "$slice" -ge 1 ] || slice=1
  local -A lines=()
  for ((turn = 0; turn < slices; turn++)); do
    for ((i = 0; i < ${#names[@]}; i++)); do
      if (( turn % 2 )); then name=${names[${#names[@]} - 1 - i]}; else name=${names[i]}; fi
      local -n spec=run_$name
      local args=() a
      for a in "${spec[@]}"; do
        args+=("$a")
        [ "$a" = "--" ] && args+=("-d${slice}s")
      done
      unset -n spec
      lines[$name]+="$(bench_run "${args[@]}")"$'\n'
    done
  done
  for name in "${names[@]}"; do bench_merged[$name]=$(bench_merge <<<"${lines[$name]}"); done
}

# bench_merge: bench_run lines of runs of one length merged into one: the
# mean rate and p99, and the per-request figures weighted by each run's
# requests ("-" when a run has none).
bench_merge() {
  awk 'NF >= 6 {
      n++; rps += $1; p99 += $2
      for (i = 3; i <= 6; i++) if ($i == "-") dash[i] = 1; else { sum[i] += $1 * $i; w[i] += $1 }
    }
    END {
      if (n == 0) exit 1
      line = sprintf("%.2f %.3f", rps / n, p99 / n)
      for (i = 3; i <= 6; i++) {
        if (dash[i] || w[i] == 0) { line = line " -"; continue }
        line = line sprintf(i == 5 ? " %.2f" : " %.1f", sum[i] / w[i])
      }
      print line
    }'
}

# bench_least_script: writes a wrk script that prints the run's least
# latency for bench_run, and prints its path.
bench_least_script() {
  local f=$work/least.lua
  echo 'done = function(summary, latency, requests) io.write(string.format("least-latency-us %d\n", latency.min)) end' >"$f"
  echo "$f"
}

# bench_header: the column heads of bench_row.
bench_header() {
  printf '%-31s %9s %9s %9s %9s %9s %9s\n' row req/s p99-ms cpu-us/r sys/r cs/r up-us/r
}

# bench_row NAME LINE: one line of bench_run under bench_header's heads.
bench_row() {
  local name=$1
  read -r rps p99 cpu sys cs ucpu _ <<<"$2"
  printf '%-31s %9.0f %9.3f %9s %9s %9s %9s\n' "$name" "$rps" "$p99" "$cpu" "$sys" "$cs" "$ucpu"
}

# bench_pids_of PID: PID and its children, comma separated (nginx's master
# and workers).
bench_pids_of() {
  local kids
  kids=$(pgrep -d, -P "$1" || true)
  echo "$1${kids:+,$kids}"
}

# bench_profile NAME PIDS -- WRK_ARGS...: with BENCH_PROFILE set to a
# directory, one more wrk run while perf samples PIDS with call graphs; the
# samples go to DIR/NAME.data and the report of the hottest symbols to
# DIR/NAME.txt. Does nothing without BENCH_PROFILE.
bench_profile() {
  local name=$1 pids=$2
  shift 3
  [ -n "${BENCH_PROFILE:-}" ] || return 0
  mkdir -p "$BENCH_PROFILE"
  local data=$BENCH_PROFILE/$name.data
  perf record -q -g -F 999 -p "$pids" -o "$data" >/dev/null 2>&1 &
  local rec=$!
  sleep 0.3
  taskset -c $load_cpus wrk "$@" >/dev/null
  kill -INT $rec 2>/dev/null; wait $rec 2>/dev/null || true
  perf report -q -i "$data" --stdio --no-children --percent-limit 0.5 --sort symbol -g none 2>/dev/null |
    sed -E 's/[[:space:]]+-[[:space:]]+-[[:space:]]*$//' >"$BENCH_PROFILE/$name.txt" || true
  echo "profile of $name: $BENCH_PROFILE/$name.txt"
}
