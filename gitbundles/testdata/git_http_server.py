"""A small smart-HTTP git server for tests: git http-backend behind Basic
authentication, with switches for the failures the server must survive.

usage: git_http_server.py ROOT PORTFILE LOGFILE [--bind ADDR] [--user U:P]
       [--redirect URL] [--stall] [--after-fetch CMD]

Every request line is appended to LOGFILE. --after-fetch runs CMD (a shell
command) once an upload-pack answer has been sent.
"""
import argparse
import base64
import os
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("root")
    p.add_argument("portfile")
    p.add_argument("logfile")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--user")
    p.add_argument("--redirect")
    p.add_argument("--stall", action="store_true")
    p.add_argument("--after-fetch")
    a = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *args):
            pass

        def handle_one(self):
            with open(a.logfile, "a") as f:
                f.write("%s %s\n" % (self.command, self.path))
            if a.stall:
                time.sleep(3600)
                return
            if a.redirect:
                self.send_response(302)
                self.send_header("Location", a.redirect + self.path)
                self.end_headers()
                return
            if a.user:
                want = "Basic " + base64.b64encode(a.user.encode()).decode()
                if self.headers.get("Authorization") != want:
                    self.send_response(401)
                    self.send_header("WWW-Authenticate", 'Basic realm="git"')
                    self.end_headers()
                    return
            path, _, query = self.path.partition("?")
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            env = dict(os.environ)
            env.update({
                "GIT_PROJECT_ROOT": a.root,
                "GIT_HTTP_EXPORT_ALL": "1",
                "PATH_INFO": path,
                "QUERY_STRING": query,
                "REQUEST_METHOD": self.command,
                "CONTENT_TYPE": self.headers.get("Content-Type") or "",
                "CONTENT_LENGTH": str(len(body)),
                "REMOTE_USER": (a.user or "").split(":")[0],
                "REMOTE_ADDR": self.client_address[0],
            })
            if self.headers.get("Content-Encoding"):
                env["HTTP_CONTENT_ENCODING"] = self.headers.get("Content-Encoding")
            out = subprocess.run(["git", "http-backend"], input=body, env=env, capture_output=True).stdout
            head, _, rest = out.partition(b"\r\n\r\n")
            status = 200
            headers = []
            for line in head.split(b"\r\n"):
                name, _, value = line.decode().partition(":")
                if name.lower() == "status":
                    status = int(value.strip().split()[0])
                elif name:
                    headers.append((name, value.strip()))
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(rest)
            self.wfile.flush()
            if a.after_fetch and path.endswith("/git-upload-pack") and self.command == "POST":
                subprocess.run(a.after_fetch, shell=True)

        do_GET = handle_one
        do_POST = handle_one

    srv = ThreadingHTTPServer((a.bind, a.port), Handler)
    with open(a.portfile + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(a.portfile + ".tmp", a.portfile)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
