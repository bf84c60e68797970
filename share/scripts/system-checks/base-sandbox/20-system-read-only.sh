# The run-as account must not be able to change the system's configuration.
if touch /etc/.halyard-system-check 2>/dev/null; then
  rm -f /etc/.halyard-system-check
  echo "The run-as account can write under /etc"
  return 1
fi
echo "/etc is not writable"
