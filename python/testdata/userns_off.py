"""Runs a command where unprivileged user namespaces are off, as some
hosts have them: `userns_off.py COMMAND ARGS...` moves itself into a user
namespace that maps every id to itself, so that root stays root, sets
user.max_user_namespaces to 0 for that namespace and the ones below it, and
becomes the command (its process id is the command's). Standard library
only; needs root."""

import ctypes
import os
import sys

CLONE_NEWUSER = 0x10000000


def main(argv):
    ready_r, ready_w = os.pipe()
    mapped_r, mapped_w = os.pipe()
    parent = os.getpid()
    helper = os.fork()
    if helper == 0:
        # Only a process outside the new namespace may map more than its own id.
        os.close(ready_w)
        os.close(mapped_r)
        if os.read(ready_r, 1) != b"x":
            os._exit(1)
        for name in ("uid_map", "gid_map"):
            with open("/proc/%d/%s" % (parent, name), "w") as f:
                f.write("0 0 4294967295\n")
        os.write(mapped_w, b"x")
        os._exit(0)
    os.close(ready_r)
    os.close(mapped_w)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER) != 0:
        sys.exit("userns_off: unshare: %s" % os.strerror(ctypes.get_errno()))
    os.write(ready_w, b"x")
    if os.read(mapped_r, 1) != b"x":
        sys.exit("userns_off: the ids were not mapped")
    os.waitpid(helper, 0)
    os.close(ready_w)
    os.close(mapped_r)
    with open("/proc/sys/user/max_user_namespaces", "w") as f:
        f.write("0")
    os.execvp(argv[0], argv)


if __name__ == "__main__":
    main(sys.argv[1:])
