#!/bin/bash
# Builds and renders write their scratch files to the temporary directory.
tmp=${TMPDIR:-/tmp}
if ! f=$(mktemp "$tmp/halyard-check-XXXXXX"); then
  echo "$tmp is not writable"
  exit 1
fi
rm -f -- "$f"
echo "$tmp is writable"
