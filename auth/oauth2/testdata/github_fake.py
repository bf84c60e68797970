"""A fake of GitHub's installation-token endpoint over TLS for tests. The
installation id in the path picks the answer: "ok" 201 with a token, "404",
"422" (JSON), "422html", "big" (a 600-byte JSON body with status 500) and
"notype" (no Content-Type). GET /log gives the last request: its headers,
its body and the JWT as checked against the app's public key.

    /usr/bin/python3 github_fake.py [PORT] --cert FILE --key FILE --public-key FILE

Prints "PORT <n>" once it listens; ends when its standard input closes.
"""

import json
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import jwt

# A leading port argument, as the shared process fixture passes, is ignored:
# the fake always takes a free port.
_ARGV = [a for i, a in enumerate(sys.argv[1:]) if i > 0 or a.startswith("--")]
ARGS = dict(zip(_ARGV[0::2], _ARGV[1::2]))
PUBLIC_KEY = open(ARGS["--public-key"]).read()
LAST = {}
LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("github: " + (fmt % args) + "\n")

    def answer(self, status, body, content_type):
        data = body.encode()
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self.answer(200, json.dumps(LAST), "application/json")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n).decode() if n else ""
        token = self.headers.get("Authorization", "").removeprefix("Bearer ")
        try:
            claims = jwt.decode(token, PUBLIC_KEY, algorithms=["RS256"])
            header = jwt.get_unverified_header(token)
            check = {"claims": claims, "header": header}
        except Exception as e:  # the test reads the reason
            check = {"error": str(e)}
        with LOCK:
            LAST.clear()
            LAST.update({"path": self.path, "body": body, "jwt": check,
                         "headers": {k: self.headers.get(k, "") for k in
                                     ("Accept", "X-GitHub-Api-Version", "Content-Type")},
                         "has_content_type": "Content-Type" in self.headers})
        kind = self.path.split("/")[3] if self.path.count("/") >= 4 else ""
        if kind == "ok":
            return self.answer(201, json.dumps({"token": "ghs_installation", "expires_at": "2030-01-02T03:04:05Z"}),
                               "application/json; charset=utf-8")
        if kind == "404":
            return self.answer(404, json.dumps({"message": "Not Found"}), "application/json")
        if kind == "422":
            return self.answer(422, json.dumps({"message": "Invalid repository"}), "application/vnd.github+json")
        if kind == "422html":
            return self.answer(422, "<html>nope</html>", "text/html")
        if kind == "big":
            return self.answer(500, json.dumps({"message": "x" * 585}), "application/json")
        return self.answer(500, "no type", None)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS["--cert"], ARGS["--key"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
