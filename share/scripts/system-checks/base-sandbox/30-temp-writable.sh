# Content writes scratch files under /tmp.
f=/tmp/.halyard-system-check-$$
if ! : > "$f"; then
  echo "Cannot create a file under /tmp"
  return 1
fi
if ! rm -f "$f"; then
  echo "Cannot remove $f"
  return 1
fi
echo "/tmp is writable"
