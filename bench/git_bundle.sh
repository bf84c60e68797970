#!/bin/bash
# Fetch and bundle of a 20 MB repository through the real server's git jobs
# (POST /content/:guid/repository/bundle, followed to the task's end: a bare
# clone, a fetch and an archive, each a sandboxed job, then the unpacked
# bundle) against `git clone --bare` plus `git archive` of the same
# repository from the same smart-HTTP server, side by side. Goal: at most 3
# times the plain commands; the exit status says whether it is met. The
# server and the plain commands run on BENCH_CPUS, the smart-HTTP server on
# BENCH_LOAD_CPUS; see lib.sh for HALYARD_BIN, KEEP and the cores.
source "$(dirname "$0")/lib.sh"

# About 20 MB in git objects: incompressible files, as data-heavy content is.
mkdir -p $work/repos
git init -q --bare -b main $work/repos/big.git
git init -q -b main $work/big
python3 - "$work/big" <<'PY'
import os, sys
os.makedirs(os.path.join(sys.argv[1], "data"))
for i in range(20):
    with open(os.path.join(sys.argv[1], "data", "part%02d.bin" % i), "wb") as f:
        f.write(os.urandom(1 << 20))
with open(os.path.join(sys.argv[1], "index.html"), "w") as f:
    f.write("<p>hello</p>\n" * 1000)
with open(os.path.join(sys.argv[1], "manifest.json"), "w") as f:
    f.write('{"version":1,"metadata":{"appmode":"static","primary_html":"index.html"}}')
PY
git -C $work/big add -A
git -C $work/big -c user.name=b -c user.email=b@x commit -qm big
git -C $work/big push -q $work/repos/big.git HEAD:main
chmod -R a+rX $work/repos
taskset -c $load_cpus python3 "$root/gitbundles/testdata/git_http_server.py" $work/repos $work/git.port $work/git.log &
for _ in $(seq 50); do [ -s $work/git.port ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat $work/git.port)/big.git

bench_start_server $(free_port) "[Server]
AllowConfirmedUsers = true
[Password]
SelfRegistration = false
[Git]
AllowedNetworks = 127.0.0.0/8" "${pin[@]}"
bench_first_admin bench 'git bundle bench password 42'
json='Content-Type: application/json'
content=$(curl -sf -H "$auth" -X POST -H "$json" --data '{"name":"bench"}' $base/__api__/v1/content | bench_json_field guid)

t0=$(date +%s.%N)
"${pin[@]}" git clone -q --bare $url $work/plain.git
"${pin[@]}" git -C $work/plain.git archive --format=tar.gz --output=$work/plain.tar.gz main
mkdir $work/plain && "${pin[@]}" tar xzf $work/plain.tar.gz -C $work/plain
t1=$(date +%s.%N)
task=$(curl -sf -H "$auth" -X POST -H "$json" --data "{\"repository\":\"$url\",\"directory\":\".\"}" \
  $base/__api__/v1/content/$content/repository/bundle | bench_json_field task_id)
for _ in $(seq 600); do
  state=$(curl -sf -H "$auth" "$base/__api__/v1/tasks/$task?wait=1")
  case $state in *'"finished":true'*) break ;; esac
done
t2=$(date +%s.%N)
case $state in *'"code":0,'*) ;; *) echo "the bundle task failed: $state" >&2; tail -20 $work/service.log >&2; exit 1 ;; esac
size=$(du -sb $work/repos/big.git | cut -f1)
python3 - "$size" "$t0" "$t1" "$t2" <<'PY'
import sys
size, t0, t1, t2 = int(sys.argv[1]), *map(float, sys.argv[2:])
plain, ours = t1 - t0, t2 - t1
print(f"repository {size/1e6:.1f} MB: git clone --bare + git archive {plain:.3f} s, "
      f"server fetch + bundle {ours:.3f} s, ratio {ours/plain:.2f} (goal: at most 3)")
sys.exit(0 if ours / plain <= 3 else 1)
PY
