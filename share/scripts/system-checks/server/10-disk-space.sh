#!/bin/bash
# The data directory (first argument) holds bundles, environments and the
# database: below 1 GiB free, deployments start to fail.
dir=${1:-}
if [ -z "$dir" ]; then
  echo "No data directory given"
  exit 1
fi
if ! avail=$(df -k --output=avail -- "$dir" | tail -n 1); then
  echo "Cannot read the free space of $dir"
  exit 1
fi
avail=${avail// /}
echo "Free space in $dir: $((avail / 1024)) MiB"
if [ "$avail" -le $((1024 * 1024)) ]; then
  echo "Less than 1 GiB is free in $dir"
  exit 1
fi
