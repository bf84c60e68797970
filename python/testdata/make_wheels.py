"""Builds the framework stand-ins beside this file into pure-Python wheels in
the directory named by the first argument, for pip to install offline
(PIP_NO_INDEX with PIP_FIND_LINKS naming that directory): the tests' own
package index. Standard library only."""

import base64
import hashlib
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

# name, version, what it requires
WHEELS = [
    ("halyard_standin", "1.0", []),
    ("dash", "2.0", []),
    ("streamlit", "1.0", ["halyard_standin"]),
    ("bokeh", "3.0", ["halyard_standin"]),
    ("panel", "1.0", ["bokeh"]),
    ("voila", "0.5", ["halyard_standin"]),
    ("gradio", "4.0", ["halyard_standin"]),
]


def digest(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def build(out, name, version, requires):
    info = "%s-%s.dist-info" % (name, version)
    files = {}
    src = os.path.join(HERE, name)
    for f in sorted(os.listdir(src)):
        if f.endswith(".py"):
            with open(os.path.join(src, f), "rb") as fh:
                files["%s/%s" % (name, f)] = fh.read()
    files[info + "/METADATA"] = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version) +
                                 "".join("Requires-Dist: %s\n" % r for r in requires)).encode()
    files[info + "/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: halyard-tests\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = "".join("%s,%s,%d\n" % (p, digest(d), len(d)) for p, d in files.items()) + info + "/RECORD,,\n"
    files[info + "/RECORD"] = record.encode()
    path = os.path.join(out, "%s-%s-py3-none-any.whl" % (name, version))
    with zipfile.ZipFile(path, "w") as z:
        for p, d in files.items():
            z.writestr(p, d)


def main(out):
    os.makedirs(out, exist_ok=True)
    for name, version, requires in WHEELS:
        build(out, name, version, requires)


if __name__ == "__main__":
    main(sys.argv[1])
