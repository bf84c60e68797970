"""The serve command, shared with the panel stand-in as the real frameworks
share it."""

import argparse
import html
import os
import runpy

import halyard_standin
from bokeh.io import curdoc


def serve_command(prog, argv=None):
    parser = argparse.ArgumentParser(prog=prog, allow_abbrev=False)
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", allow_abbrev=False)
    serve.add_argument("files", nargs="+")
    serve.add_argument("--address", default="")
    serve.add_argument("--port", type=int, default=5006)
    serve.add_argument("--prefix", default="")
    serve.add_argument("--allow-websocket-origin", dest="origins", action="append")
    args = parser.parse_args(argv)
    for f in args.files:
        runpy.run_path(f, run_name="bokeh_app_" + os.path.splitext(os.path.basename(f))[0])
    page = "<!DOCTYPE html><title>%s</title>" % prog + "".join(
        "<div>%s</div>" % html.escape(getattr(m, "text", str(m))) for m in curdoc().roots)
    # As the real server: without a list, only its own port on localhost.
    origins = set(args.origins or ["localhost:%d" % args.port])
    halyard_standin.serve(args.address or "0.0.0.0", args.port, args.prefix, page, websocket=True, origins=origins)
