#!/usr/bin/python3
"""A model-server stand-in for tests: the real program is not packaged here.

It answers the version probe, takes the four options the process creator
passes, and serves the REST model "default": its status, its metadata (the
bundle's metadata.json, or a small built-in one) and ":predict", which echoes
the instances with the headers it received. A bundle may hold
metadata.status (a status code for the metadata request) and metadata.delay
(seconds to wait before answering it).

Like the real program it serves every connection from one event loop, so a
new connection costs an accept and no thread: a proxy that opens one per
request measures itself, not the stand-in.
"""
import argparse
import asyncio
import email.utils
import json
import os
import sys
import time

DEFAULT_METADATA = {
    "model_spec": {"name": "default", "signature_name": "", "version": "1"},
    "metadata": {"signature_def": {"signature_def": {"serving_default": {
        "inputs": {"x": {"dtype": "DT_FLOAT", "tensor_shape": {"dim": [{"size": "-1", "name": ""}],
                                                                 "unknown_rank": False}, "name": "x:0"}},
        "outputs": {"y": {"dtype": "DT_FLOAT", "tensor_shape": {"dim": [{"size": "-1", "name": ""}],
                                                                  "unknown_rank": False}, "name": "y:0"}},
        "method_name": "tensorflow/serving/predict"}}}},
}
MODEL_STATUS = {"model_version_status": [
    {"version": "1", "state": "AVAILABLE", "status": {"error_code": "OK", "error_message": ""}}]}
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 413: "Request Entity Too Large",
           431: "Request Header Fields Too Large", 500: "Internal Server Error", 501: "Not Implemented"}
# Bounds on what one request may bring before it is refused.
MAX_HEAD = 64 << 10
MAX_BODY = 64 << 20


def read(base, name):
    try:
        with open(os.path.join(base, name)) as f:
            return f.read()
    except OSError:
        return None


_date = [0, ""]


def http_date():
    now = int(time.time())
    if _date[0] != now:
        _date[:] = [now, email.utils.formatdate(now, usegmt=True)]
    return _date[1]


class BadRequest(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Request:
    def __init__(self, method, target, version, headers):
        self.method, self.target, self.version = method, target, version
        # (name, value) in arrival order, repeats included.
        self.headers = headers

    # The first value of a header, or None.
    def get(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def keep_alive(self):
        connection = (self.get("Connection") or "").lower()
        if "close" in connection:
            return False
        return self.version == "HTTP/1.1" or "keep-alive" in connection


def parse_head(head):
    lines = head.decode("iso-8859-1").split("\r\n")
    words = lines[0].split()
    if len(words) != 3 or not words[2].startswith("HTTP/1."):
        raise BadRequest(400, "Bad request line: " + lines[0][:100])
    headers = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            raise BadRequest(400, "Malformed header line")
        headers.append((name, value.lstrip(" \t")))
    return Request(words[0], words[1], words[2], headers)


class Connection(asyncio.Protocol):
    """One client connection: requests are parsed from what arrives and
    answered in order; a slow answer (the metadata delay) holds the ones
    behind it."""

    def __init__(self, base):
        self.base = base
        self.buffer = bytearray()
        self.request = None  # the request whose body is awaited
        self.body_length = 0
        self.busy = False  # a delayed answer is pending
        self.closing = False

    def connection_made(self, transport):
        self.transport = transport

    def data_received(self, data):
        self.buffer += data
        self.process()

    def eof_received(self):
        # A client that half-closes still gets the answer it waits for.
        self.closing = True
        if self.busy:
            return True
        return False

    def process(self):
        try:
            while not self.busy and not self.closing:
                if self.request is None:
                    end = self.buffer.find(b"\r\n\r\n")
                    if end < 0:
                        if len(self.buffer) > MAX_HEAD:
                            raise BadRequest(431, "Request header too large")
                        return
                    self.request = parse_head(bytes(self.buffer[:end]))
                    del self.buffer[:end + 4]
                    self.body_length = self.content_length(self.request)
                    if (self.request.get("Expect") or "").lower() == "100-continue":
                        self.transport.write(b"HTTP/1.1 100 Continue\r\n\r\n")
                if len(self.buffer) < self.body_length:
                    return
                request, self.request = self.request, None
                body = bytes(self.buffer[:self.body_length])
                del self.buffer[:self.body_length]
                self.dispatch(request, body)
        except BadRequest as e:
            self.closing = True
            self.send(e.status, {"error": str(e)}, False)

    @staticmethod
    def content_length(request):
        if request.get("Transfer-Encoding"):
            raise BadRequest(501, "Transfer-Encoding is not supported; send Content-Length")
        text = request.get("Content-Length") or "0"
        if not text.isdigit():
            raise BadRequest(400, "Bad Content-Length: " + text[:40])
        if int(text) > MAX_BODY:
            raise BadRequest(413, "Request body too large")
        return int(text)

    def send(self, status, body, keep_alive):
        data = json.dumps(body).encode()
        head = "HTTP/1.1 %d %s\r\nDate: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n" % (
            status, REASONS.get(status, ""), http_date(), len(data))
        if not keep_alive:
            head += "Connection: close\r\n"
        self.transport.write(head.encode() + b"\r\n" + data)
        if not keep_alive:
            self.closing = True
            self.transport.close()

    def dispatch(self, request, body):
        keep = request.keep_alive()
        if request.method == "GET":
            if request.target == "/v1/models/default":
                self.send(200, MODEL_STATUS, keep)
            elif request.target == "/v1/models/default/metadata":
                delay = read(self.base, "metadata.delay")
                if delay:
                    self.busy = True
                    asyncio.get_running_loop().call_later(float(delay), self.metadata, keep)
                else:
                    self.metadata(keep)
            else:
                self.send(404, {"error": "Malformed request: GET " + request.target}, keep)
        elif request.method == "POST":
            if request.target != "/v1/models/default:predict":
                self.send(404, {"error": "Malformed request: POST " + request.target}, keep)
                return
            try:
                instances = json.loads(body)["instances"]
            except (ValueError, KeyError, TypeError):
                self.send(400, {"error": "JSON Parse error: Missing 'instances' key"}, keep)
                return
            self.send(200, {"predictions": instances, "headers": {k.lower(): v for k, v in request.headers}}, keep)
        else:
            self.send(501, {"error": "Unsupported method: " + request.method}, False)

    def metadata(self, keep):
        self.busy = False
        if self.transport.is_closing():
            return
        status = int(read(self.base, "metadata.status") or "200")
        fixture = read(self.base, "metadata.json")
        self.send(status, json.loads(fixture) if fixture else DEFAULT_METADATA, keep and not self.closing)
        self.process()


async def serve(base, port):
    # A proxy opens a connection per request: a short backlog would refuse
    # them under load.
    server = await asyncio.get_running_loop().create_server(lambda: Connection(base), "0.0.0.0", port, backlog=1024)
    async with server:
        await server.serve_forever()


def main():
    if "--version" in sys.argv[1:]:
        print("TensorFlow ModelServer: 2.0.0\nTensorFlow Library: 2.0.0")
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("--model_base_path", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--grpc_socket_path", required=True)
    p.add_argument("--rest_api_port", type=int, required=True)
    args = p.parse_args()
    asyncio.run(serve(args.model_base_path, args.rest_api_port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
