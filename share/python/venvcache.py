"""Environment-cache helper of the publishing-system driver.

waitenv ENV SECONDS: waits while the bundle's environment build (its lock
beside ENV) is still running, then answers 0 when ENV holds a usable
interpreter and 15 when it is missing or the build outlived the wait.
"""

import fcntl
import os
import sys
import time

NOT_BUILT = 15


def say(fmt, *args):
    print(fmt % args, flush=True)


def lock_held(lock):
    """True while a live build holds the lock (an flock on the file): a
    file whose holder has ended holds nothing, whatever it says."""
    try:
        fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except FileNotFoundError:
        return False
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def waitenv(env, seconds):
    lock = os.path.join(os.path.dirname(os.path.abspath(env)), "build.lock")
    deadline = time.monotonic() + seconds
    announced = False
    while lock_held(lock):
        if time.monotonic() >= deadline:
            say("The Python environment %s is still being built after %d seconds", env, seconds)
            return NOT_BUILT
        if not announced:
            say("Waiting for the Python environment %s to be built", env)
            announced = True
        time.sleep(0.2)
    python = os.path.join(env, "bin", "python")
    if not os.access(python, os.X_OK):
        say("The Python environment %s has no interpreter", env)
        return NOT_BUILT
    return 0


def main(argv):
    if len(argv) != 4 or argv[1] != "waitenv":
        print("usage: venvcache.py waitenv <environment> <seconds>", file=sys.stderr)
        return 2
    try:
        seconds = int(argv[3])
    except ValueError:
        print("invalid wait %r" % argv[3], file=sys.stderr)
        return 2
    return waitenv(argv[2], seconds)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
