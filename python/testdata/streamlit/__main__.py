import argparse
import html
import runpy
import sys

import halyard_standin
import streamlit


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
    halyard_standin.serve(args.address or "0.0.0.0", args.port, args.base, page, websocket=True)


if __name__ == "__main__":
    main()
