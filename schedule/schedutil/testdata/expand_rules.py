# Expands recurrence-rule sets with python3-dateutil's reader, as calendar
# clients do. Input: sets of lines (DTSTART and RRULE lines only), separated
# by blank lines. Output: one line per set, its first COUNT runs in UTC
# (YYYYMMDDTHHMMSSZ) separated by blanks, or "ERROR <message>".
import sys
from datetime import timezone

from dateutil.rrule import rrulestr

count = int(sys.argv[1])
for block in sys.stdin.read().split("\n\n"):
    text = block.strip()
    if not text:
        continue
    try:
        runs = []
        for run in rrulestr(text, forceset=True):
            runs.append(run.astimezone(timezone.utc).strftime("%Y%m%dT%H%M%SZ"))
            if len(runs) == count:
                break
        print(" ".join(runs))
    except Exception as e:  # reported to the test, which fails on it
        print("ERROR " + str(e).replace("\n", " "))
