"""The serve command, shared with the panel stand-in as the real frameworks
share it."""

import argparse
import html
import os
import runpy
import urllib.parse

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
    serve.add_argument("--unix-socket", dest="unix_socket", default=None)
    serve.add_argument("--allow-websocket-origin", dest="origins", action="append")
    args = parser.parse_args(argv)
    if args.unix_socket and args.origins:
        # As 3.0 does.
        parser.error("--allow-websocket-origin cannot be used with --unix-socket")
    # src/bokeh/settings.py: every 3.x reads the list from the environment.
    if not args.origins and os.environ.get("BOKEH_ALLOW_WS_ORIGIN"):
        args.origins = [o.strip() for o in os.environ["BOKEH_ALLOW_WS_ORIGIN"].split(",") if o.strip()]
    for f in args.files:
        runpy.run_path(f, run_name="bokeh_app_" + os.path.splitext(os.path.basename(f))[0])
    page = "<!DOCTYPE html><title>%s</title>" % prog + "".join(
        "<div>%s</div>" % html.escape(getattr(m, "text", str(m))) for m in curdoc().roots)
    # src/bokeh/server/server.py: on a Unix socket only the listed origins,
    # else by default its own port on localhost.
    if args.unix_socket:
        allowed = create_hosts_allowlist(args.origins, None) if args.origins else []
    else:
        allowed = create_hosts_allowlist(args.origins, args.port)

    def origin_ok(origin, headers):
        # src/bokeh/server/views/ws.py checks the Origin's host[:port].
        return check_allowlist(urllib.parse.urlsplit(origin).netloc.lower(), allowed)

    halyard_standin.serve(args.address or "0.0.0.0", args.port, args.prefix, page, websocket=True,
                          origin_ok=origin_ok, unix_socket=args.unix_socket, subprotocol=bokeh_subprotocol)


def bokeh_subprotocol(offered):
    """src/bokeh/server/views/ws.py: the client offers ["bokeh", token]
    and the server answers "bokeh"; anything else is refused."""
    if len(offered) != 2 or offered[0] != "bokeh" or not offered[1]:
        raise halyard_standin.Refused("Token is not a valid websocket subprotocol")
    return "bokeh"


# From src/bokeh/server/util.py: a host without a port is read as ":80".
def create_hosts_allowlist(host_list, port):
    if not host_list:
        return ["localhost:" + str(port)]
    return [h if h == "*" or (":" in h and not h.endswith("]")) else h + ":80" for h in host_list]


def check_allowlist(host, allowlist):
    if ":" not in host or host.endswith("]"):
        host = host + ":80"
    return host in allowlist or any(match_host(host, p) for p in allowlist)


def match_host(host, pattern):
    if pattern == "*":
        return True
    host_port = None
    if ":" in host and not host.endswith("]"):
        host, host_port = host.rsplit(":", 1)
    pattern_port = None
    if ":" in pattern and not pattern.endswith("]"):
        pattern, pattern_port = pattern.rsplit(":", 1)
        if pattern_port == "*":
            pattern_port = None
    if pattern_port is not None and host_port != pattern_port:
        return False
    if pattern == "*":
        return True
    host_parts, pattern_parts = host.split("."), pattern.split(".")
    if len(host_parts) != len(pattern_parts):
        return False
    return all(h == p or p == "*" for h, p in zip(host_parts, pattern_parts))
