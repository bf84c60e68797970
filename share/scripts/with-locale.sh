#!/bin/sh
# Runs a program with a UTF-8 locale unless the caller chose one. It prints
# nothing and execs, so input, open descriptors and the exit status are the
# program's own.
if [ -z "${LC_ALL+set}" ] && [ -z "${LC_CTYPE+set}" ] && [ -z "${LANG+set}" ]; then
  LANG=C.UTF-8
  export LANG
fi
exec "$@"
