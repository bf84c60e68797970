"""A stand-in for the gradio framework, which this host does not have, for
tests of python-gradio content: an app makes an `Interface` and calls its
`launch()`, which takes the address, the port and the root path from
GRADIO_SERVER_NAME, GRADIO_SERVER_PORT and GRADIO_ROOT_PATH (the arguments
win), serves the interface's page at "/" with its links under the root path, as
behind a proxy that removes the prefix, and its configuration at "/config",
whose root is the absolute URL built from the request's forwarded or own
host. Both answer cross-origin requests as gradio's own middleware does."""

import html
import json
import os
import socket
import urllib.parse

import halyard_standin


class Interface:
    def __init__(self, fn, inputs=None, outputs=None, title=None):
        self.fn = fn
        self.title = title or "gradio"

    def launch(self, server_name=None, server_port=None, root_path=None):
        name = server_name or os.environ.get("GRADIO_SERVER_NAME") or "127.0.0.1"
        port = int(server_port or os.environ.get("GRADIO_SERVER_PORT") or 7860)
        # gradio/http_server.py tries GRADIO_NUM_PORTS ports from its own on.
        tries = 1 if server_port else int(os.environ.get("GRADIO_NUM_PORTS", "100"))
        root_path = root_path if root_path is not None else os.environ.get("GRADIO_ROOT_PATH", "")
        for candidate in range(port, port + tries):
            with socket.socket() as s:
                try:
                    s.bind((name, candidate))
                except OSError:
                    continue
            port = candidate
            break
        else:
            raise OSError("Cannot find empty port in range: %d-%d" % (port, port + tries - 1))

        def config(headers):
            return json.dumps({"root": root_url(headers, root_path), "title": self.title})

        def page(headers):
            return ("<!DOCTYPE html><title>%s</title><script>window.gradio_config = %s;</script>"
                    '<link rel="stylesheet" href="%s/theme.css"><p>%s</p>') % (
                html.escape(self.title), config(headers), html.escape(root_path),
                html.escape(str(self.fn("page"))))
        halyard_standin.serve(name, port, "/", page, routes={"config": ("application/json", config)}, cors=cors)


LOCAL_NAMES = ("localhost", "127.0.0.1", "0.0.0.0", "::1")


def cors(headers):
    """As gradio/route_utils.py's CustomCORSMiddleware: the request's Origin
    is allowed, with credentials, unless the request came to a local name
    and the Origin is not a local one."""
    origin = headers.get("origin")
    if not origin:
        return []
    host = urllib.parse.urlsplit("//" + headers.get("host", "")).hostname
    if host in LOCAL_NAMES and urllib.parse.urlsplit(origin).hostname not in LOCAL_NAMES:
        return []
    return ["Access-Control-Allow-Origin: " + origin, "Access-Control-Allow-Credentials: true",
            "Access-Control-Allow-Methods: GET, POST"]


def root_url(headers, root_path):
    """As gradio/route_utils.py's get_root_url: the scheme and host from
    X-Forwarded-Host (else the Host the request came with), https when
    X-Forwarded-Proto says so, then the root path."""
    host = headers.get("x-forwarded-host") or headers.get("host", "")
    root = "http://" + host
    if headers.get("x-forwarded-proto") == "https":
        root = root.replace("http://", "https://")
    return (root.rstrip("/") + (root_path or "")).rstrip("/")
