#!/usr/bin/env python3
"""Writes the hostile and ordinary bundle archives the tests unpack: one file
per case, named <case>.tar.gz, into the directory given as the argument.
The second argument is a path outside the bundle directory that link entries
point at."""
import gzip
import io
import os
import sys
import tarfile

out, outside = sys.argv[1], sys.argv[2]


def member(name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = 0o755
    info.mtime = 1600000000
    info.linkname = link
    if kind == tarfile.REGTYPE:
        info.size = len(data)
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def write(case, members, fmt=tarfile.PAX_FORMAT, compress=True):
    path = os.path.join(out, case + ".tar.gz")
    with open(path, "wb") as raw:
        target = gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) if compress else raw
        with tarfile.open(fileobj=target, mode="w", format=fmt) as tar:
            for info, data in members:
                tar.addfile(info, data)
        if compress:
            target.close()


long_name = "d/" + "n" * 150 + "/" + "f" * 120 + ".txt"
write("dotdot", [member("ok.txt", b"ok"), member("../x", b"x")])
write("inner_dotdot", [member("a/../../x", b"x")])
write("absolute", [member("/x", b"x"), member("y", b"y")])
write("symlink_out", [member("l", kind=tarfile.SYMTYPE, link=outside), member("l/f", b"through"),
                      member("keep", b"k")])
write("hardlink_out", [member("h", kind=tarfile.LNKTYPE, link=outside + "/secret"), member("keep", b"k")])
write("device_fifo", [member("dev", kind=tarfile.CHRTYPE), member("fifo", kind=tarfile.FIFOTYPE),
                      member("keep", b"k")])
write("pax_long", [member(long_name, b"long"), member("other", b"o")], fmt=tarfile.PAX_FORMAT)
write("gnu_long", [member(long_name, b"long"), member("other", b"o")], fmt=tarfile.GNU_FORMAT)
write("plain_tar", [member("a", b"a")], compress=False)
write("bomb", [member("zeros", b"\0" * (4 << 20))])
write("many", [member("f%03d" % i, b"") for i in range(60)])
write("name_clash", [member("myapp/myapp/__init__.py", b"init"), member("myapp/app.py", b"app")])
write("two_top", [member("a/x", b"x"), member("b", b"b")])
write("site", [member("site/index.html", b"<p>hi</p>"), member("site/css/s.css", b"p{}")])
open(os.path.join(out, "empty.tar.gz"), "wb").close()
