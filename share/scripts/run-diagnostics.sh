#!/bin/sh
# Collects a diagnostic archive of this host into the directory named by the
# first argument and leaves it there as diagnostic-<host>.tar.gz. It records
# the program version, the kernel, disk and memory figures, the end of the
# server log and the configuration as cfghash prints it (secrets redacted);
# never the environment or the raw configuration file.
set -u

out=${1:?usage: run-diagnostics.sh DIRECTORY}
cd "$out" || exit 1
host=$(uname -n 2>/dev/null || echo host)
work="diagnostic-$host"
mkdir -p "$work" || exit 1

root=${HLX:-}
program="$root/bin/halyard"
if [ -x "$program" ]; then
  "$program" --version >"$work/version.txt" 2>&1
else
  echo "no program at $program" >"$work/version.txt"
fi
uname -a >"$work/uname.txt" 2>&1
df -P >"$work/disk.txt" 2>&1
if [ -r /proc/meminfo ]; then cat /proc/meminfo >"$work/memory.txt"; fi

config=${KELBROOK_HALYARD_CONFIG:-}
if [ -n "$config" ] && [ -r "$config" ]; then
  # Logging.ServiceLog names the server log; only a file is copied.
  log=$(awk -F= '
    /^[[:space:]]*\[/ { section = $0; gsub(/[[:space:]\[\]]/, "", section); next }
    section == "Logging" && $1 ~ /^[[:space:]]*ServiceLog[[:space:]]*$/ { v = $2; gsub(/^[[:space:]]+|[[:space:]]+$/, "", v); print v }
  ' "$config" | tail -n 1)
  if [ -n "$log" ] && [ -f "$log" ]; then
    tail -n 2000 "$log" >"$work/server-log.txt" 2>&1
  else
    echo "the server log is not a file: ${log:-unset}" >"$work/server-log.txt"
  fi
  hash=""
  if [ -x "$root/bin/cfghash" ]; then hash="$root/bin/cfghash"; elif command -v cfghash >/dev/null 2>&1; then hash=cfghash; fi
  if [ -n "$hash" ]; then
    "$hash" -c "$config" >"$work/configuration.txt" 2>&1
  else
    echo "cfghash is not installed: the configuration is left out" >"$work/configuration.txt"
  fi
else
  echo "no configuration file was loaded" >"$work/configuration.txt"
fi
if [ -n "${KELBROOK_HALYARD_BASE_URL:-}" ]; then
  echo "$KELBROOK_HALYARD_BASE_URL" >"$work/address.txt"
fi

tar -czf "$work.tar.gz" "$work" && rm -rf "$work"
