"""A scripted HTTP server for the launcher client's tests.

Usage: scripted_server.py SCRIPT LOG. SCRIPT is a JSON object mapping
"METHOD /path" to a list of answers, used in order (the last one repeats):
{"status": 503, "headers": {...}, "body": "...", "chunks": ["..."],
"chunk_delay": 0.1, "hold": 5, "silent": true}. "chunks" are sent one by one
with "chunk_delay" between them, then the connection is held open for
"hold" seconds; "silent" answers nothing for 60 seconds. Every request is
appended to LOG as one JSON line. Prints "PORT PID" once listening.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script = json.load(open(sys.argv[1]))
log_path = sys.argv[2]
lock = threading.Lock()
used = {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def handle_one(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode() if length else ""
        key = f"{self.command} {self.path}"
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps({"key": key, "headers": dict(self.headers), "body": body}) + "\n")
            answers = script.get(key) or [{"status": 404, "body": "no script"}]
            n = used.get(key, 0)
            used[key] = n + 1
            a = answers[min(n, len(answers) - 1)]
        if a.get("silent"):
            time.sleep(60)
            return
        self.send_response_only(a.get("status", 200))
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        if "chunks" not in a:
            data = a.get("body", "").encode()
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.end_headers()
        self.wfile.flush()
        for c in a["chunks"]:
            self.wfile.write(c.encode())
            self.wfile.flush()
            time.sleep(a.get("chunk_delay", 0))
        time.sleep(a.get("hold", 0))

    do_GET = handle_one
    do_POST = handle_one


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], os.getpid(), flush=True)
server.serve_forever()
