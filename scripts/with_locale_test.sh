#!/bin/sh
# Runs share/scripts/with-locale.sh (or the file named as $1) directly and
# checks what the program it starts sees.
set -u
script=${1:-$(dirname "$0")/../share/scripts/with-locale.sh}
tmp=$(mktemp -d) || exit 1
# Some shells export PWD themselves; it is not the script's doing.
envlist() { env -i "$@" | grep -v '^PWD=' | sort | tr '\n' ' '; }
trap 'rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# check NAME WANT GOT
check() {
  if [ "$2" != "$3" ]; then fail "$1: want [$2], got [$3]"; fi
}

# An empty environment gets the UTF-8 locale.
got=$(envlist "$script" /usr/bin/env)
check "empty environment" "LANG=C.UTF-8 " "$got"

# Any one of the three locale variables, even set empty, is the caller's
# choice and nothing is added.
got=$(envlist LANG=fr_FR.UTF-8 "$script" /usr/bin/env)
check "LANG kept" "LANG=fr_FR.UTF-8 " "$got"
got=$(envlist LC_ALL=C "$script" /usr/bin/env)
check "LC_ALL alone" "LC_ALL=C " "$got"
got=$(envlist LC_CTYPE=C "$script" /usr/bin/env)
check "LC_CTYPE alone" "LC_CTYPE=C " "$got"
got=$(envlist LANG= "$script" /usr/bin/env)
check "LANG set empty" "LANG= " "$got"
# Other locale categories are not a choice of the character set.
got=$(envlist LC_MESSAGES=C "$script" /usr/bin/env)
check "LC_MESSAGES only" "LANG=C.UTF-8 LC_MESSAGES=C " "$got"

# Arguments arrive unchanged, spaces and empty ones included.
got=$(env -i "$script" /usr/bin/printf '[%s]' 'a b' '' '*')
check "arguments" "[a b][][*]" "$got"

# Standard input, descriptor 3 and the exit status pass through, and the
# script itself writes nothing on either output.
printf 'from stdin\n' >"$tmp/in"
printf 'from fd3\n' >"$tmp/fd3"
env -i "$script" /bin/sh -c 'cat; cat <&3; echo err >&2; exit 7' \
  <"$tmp/in" 3<"$tmp/fd3" >"$tmp/out" 2>"$tmp/err"
status=$?
check "exit status" "7" "$status"
check "stdin and fd 3" "from stdin
from fd3" "$(cat "$tmp/out")"
check "stderr" "err" "$(cat "$tmp/err")"

# The program replaces the script's shell: same process id.
env -i "$script" /bin/sh -c 'echo $$' >"$tmp/pid" &
spawned=$!
wait
check "exec keeps the process" "$spawned" "$(cat "$tmp/pid")"

# A program that cannot be run fails the way exec does.
env -i "$script" "$tmp/missing" 2>/dev/null
status=$?
check "missing program" "127" "$status"

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "ok"
