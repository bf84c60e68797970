"""A stand-in for the gradio framework, which this host does not have, for
tests of python-gradio content: an app makes an `Interface` and calls its
`launch()`, which takes the address, the port and the root path from
GRADIO_SERVER_NAME, GRADIO_SERVER_PORT and GRADIO_ROOT_PATH (the arguments
win), serves the interface's page at "/" with its links under the root path, as
behind a proxy that removes the prefix, and its configuration at
"/config"."""

import html
import json
import os

import halyard_standin


class Interface:
    def __init__(self, fn, inputs=None, outputs=None, title=None):
        self.fn = fn
        self.title = title or "gradio"

    def launch(self, server_name=None, server_port=None, root_path=None):
        name = server_name or os.environ.get("GRADIO_SERVER_NAME") or "127.0.0.1"
        port = int(server_port or os.environ.get("GRADIO_SERVER_PORT") or 7860)
        root = root_path if root_path is not None else os.environ.get("GRADIO_ROOT_PATH", "")
        config = json.dumps({"root": root, "title": self.title})
        page = ("<!DOCTYPE html><title>%s</title><script>window.gradio_config = %s;</script>"
                '<link rel="stylesheet" href="%s/theme.css"><p>%s</p>') % (
            html.escape(self.title), config, html.escape(root), html.escape(str(self.fn("page"))))
        halyard_standin.serve(name, port, "/", page, routes={"config": ("application/json", config)})
