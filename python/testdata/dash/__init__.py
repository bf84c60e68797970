"""A stand-in for the dash framework, which this host does not have, for
tests of python-dash content: `Dash(__name__)` reads its path prefixes as
the real one does (arguments first, then DASH_REQUESTS_PATHNAME_PREFIX,
DASH_ROUTES_PATHNAME_PREFIX and DASH_URL_BASE_PATHNAME, with the same
checks), and its `server` is a WSGI application: the page at the routes
prefix, naming the requests prefix for the browser, and the layout as JSON
at "_dash-layout" below it. Standard library only."""

import html as _html
import json
import os

from dash import html  # noqa: F401


class InvalidConfig(Exception):
    pass


def _setting(name, value):
    if value is not None:
        return value
    return os.environ.get("DASH_" + name.upper())


def pathname_configs(url_base_pathname=None, routes_pathname_prefix=None, requests_pathname_prefix=None):
    base = _setting("url_base_pathname", url_base_pathname)
    routes = _setting("routes_pathname_prefix", routes_pathname_prefix)
    requests = _setting("requests_pathname_prefix", requests_pathname_prefix)
    if base is not None and (routes is not None or requests is not None):
        raise InvalidConfig("url_base_pathname cannot be set with routes_pathname_prefix or requests_pathname_prefix")
    if routes is None:
        routes = base if base is not None else "/"
    if requests is None:
        requests = base if base is not None else routes
    for name, value in (("routes_pathname_prefix", routes), ("requests_pathname_prefix", requests)):
        if not (value.startswith("/") and value.endswith("/")):
            raise InvalidConfig("%s needs to start and end with '/': %r" % (name, value))
    if not requests.endswith(routes):
        raise InvalidConfig("requests_pathname_prefix needs to end with routes_pathname_prefix")
    return base, routes, requests


class Dash:
    def __init__(self, name=None, url_base_pathname=None, routes_pathname_prefix=None,
                 requests_pathname_prefix=None, title="Dash"):
        _, self.routes, self.requests = pathname_configs(url_base_pathname, routes_pathname_prefix,
                                                         requests_pathname_prefix)
        self.title = title
        self.layout = None
        self.server = self._wsgi

    def _wsgi(self, environ, start_response):
        path = environ.get("PATH_INFO") or "/"
        layout = self.layout.render() if self.layout is not None else ""
        if path == self.routes:
            config = json.dumps({"requests_pathname_prefix": self.requests})
            body = ('<!DOCTYPE html><title>%s</title><script id="_dash-config" type="application/json">%s</script>'
                    '<div id="react-entry-point">%s</div>') % (_html.escape(self.title), config, layout)
            ctype = "text/html; charset=utf-8"
            status = "200 OK"
        elif path == self.routes + "_dash-layout":
            body, ctype, status = json.dumps({"html": layout}), "application/json", "200 OK"
        elif path.startswith(self.routes + "assets/"):
            body, ctype, status = "body { margin: 0 }", "text/css", "200 OK"
        else:
            body, ctype, status = "not found", "text/plain", "404 Not Found"
        data = body.encode("utf-8")
        start_response(status, [("Content-Type", ctype), ("Content-Length", str(len(data)))])
        return [data]
