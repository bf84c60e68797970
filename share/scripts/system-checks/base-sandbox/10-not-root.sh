# Content must never run as root inside the sandbox.
uid=$(id -u)
echo "Running as uid $uid"
if [ "$uid" -eq 0 ]; then
  echo "The run-as account is root"
  return 1
fi
