import argparse
import contextlib
import html
import io
import json
import sys
import urllib.parse

import halyard_standin


def origin_ok(origin, headers):
    """As jupyter_server/base/websocket.py's check_origin, which the kernel
    channels use: the Origin's host and port must be the Host header."""
    host = headers.get("host")
    return host is None or urllib.parse.urlsplit(origin.lower()).netloc == host


def main(argv=None):
    parser = argparse.ArgumentParser(prog="voila", allow_abbrev=False)
    parser.add_argument("notebook")
    parser.add_argument("--Voila.ip", "--ip", dest="ip", default="localhost")
    parser.add_argument("--Voila.port", "--port", dest="port", type=int, default=8866)
    parser.add_argument("--Voila.base_url", "--base_url", dest="base_url", default="/")
    # voila/app.py: the number of further ports it tries when its own is taken.
    parser.add_argument("--Voila.port_retries", dest="port_retries", type=int, default=50)
    parser.add_argument("--no-browser", dest="no_browser", action="store_true")
    args = parser.parse_args(argv)
    if not args.no_browser:
        sys.exit("voila: there is no browser to open here")
    if not (args.base_url.startswith("/") and args.base_url.endswith("/")):
        sys.exit("voila: base_url must begin and end with /: %s" % args.base_url)
    with open(args.notebook, encoding="utf-8") as f:
        notebook = json.load(f)
    out = io.StringIO()
    scope = {"__name__": "__main__"}
    with contextlib.redirect_stdout(out):
        for cell in notebook.get("cells", []):
            if cell.get("cell_type") == "code":
                source = cell.get("source", "")
                exec("".join(source) if isinstance(source, list) else source, scope)
    page = "<!DOCTYPE html><title>voila</title><pre>%s</pre>" % html.escape(out.getvalue())
    halyard_standin.serve(args.ip, args.port, args.base_url, page, websocket=True, origin_ok=origin_ok)


if __name__ == "__main__":
    main()
