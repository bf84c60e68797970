#!/bin/sh
# Answers git's credential prompts from the job's sealed variables; any other
# prompt is refused so git never waits for input.
case "$1" in
  Username*) printf '%s\n' "$GIT_USERNAME" ;;
  Password*) printf '%s\n' "$GIT_PASSWORD" ;;
  *) exit 1 ;;
esac
