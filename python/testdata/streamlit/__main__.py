import argparse
import html
import runpy
import sys
import urllib.parse

import halyard_standin
import streamlit

UNIX_SOCKET_PREFIX = "unix://"


def origin_ok(origin, headers):
    """As lib/streamlit/web/server/browser_websocket_handler.py's
    check_origin: tornado's rule (the Origin's host and port are the Host
    header) or, from server_util.is_url_from_allowed_origins, a local name."""
    if urllib.parse.urlsplit(origin.lower()).netloc == headers.get("host"):
        return True
    return urllib.parse.urlsplit(origin).hostname in ("localhost", "0.0.0.0", "127.0.0.1")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="streamlit", allow_abbrev=False)
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", allow_abbrev=False)
    run.add_argument("target")
    run.add_argument("--server.address", dest="address", default="")
    run.add_argument("--server.port", dest="port", type=int, default=8501)
    run.add_argument("--server.baseUrlPath", dest="base", default="")
    run.add_argument("--server.headless", dest="headless", choices=("true", "false"), default="false")
    run.add_argument("--browser.gatherUsageStats", dest="stats", choices=("true", "false"), default="true")
    args = parser.parse_args(argv)
    if args.headless != "true":
        sys.exit("streamlit: not headless, and there is no browser to open here")
    runpy.run_path(args.target, run_name="__main__")
    page = "<!DOCTYPE html><title>streamlit</title>" + "".join(
        "<p>%s</p>" % html.escape(t) for t in streamlit._written)
    # The newer server (server.useStarlette) takes no "unix://PATH" address.
    if args.address.startswith(UNIX_SOCKET_PREFIX):
        sys.exit("streamlit: Unix socket addresses are not supported: %s" % args.address)
    # browser_websocket_handler.py's select_subprotocol answers the first one.
    halyard_standin.serve(args.address or "0.0.0.0", args.port, args.base, page, websocket=True,
                          origin_ok=origin_ok)


if __name__ == "__main__":
    main()
