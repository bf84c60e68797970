#!/usr/bin/python3
"""A model-server stand-in for tests: the real program is not packaged here.

It answers the version probe, takes the four options the process creator
passes, and serves the REST model "default": its status, its metadata (the
bundle's metadata.json, or a small built-in one) and ":predict", which echoes
the instances with the headers it received. A bundle may hold
metadata.status (a status code for the metadata request) and metadata.delay
(seconds to wait before answering it).
"""
import argparse
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_METADATA = {
    "model_spec": {"name": "default", "signature_name": "", "version": "1"},
    "metadata": {"signature_def": {"signature_def": {"serving_default": {
        "inputs": {"x": {"dtype": "DT_FLOAT", "tensor_shape": {"dim": [{"size": "-1", "name": ""}],
                                                                 "unknown_rank": False}, "name": "x:0"}},
        "outputs": {"y": {"dtype": "DT_FLOAT", "tensor_shape": {"dim": [{"size": "-1", "name": ""}],
                                                                  "unknown_rank": False}, "name": "y:0"}},
        "method_name": "tensorflow/serving/predict"}}}},
}


def read(base, name):
    try:
        with open(os.path.join(base, name)) as f:
            return f.read()
    except OSError:
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in separate writes: without this, a kept
    # connection waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    base = "."

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/v1/models/default":
            self.answer(200, {"model_version_status": [
                {"version": "1", "state": "AVAILABLE", "status": {"error_code": "OK", "error_message": ""}}]})
        elif self.path == "/v1/models/default/metadata":
            delay = read(self.base, "metadata.delay")
            if delay:
                time.sleep(float(delay))
            status = int(read(self.base, "metadata.status") or "200")
            fixture = read(self.base, "metadata.json")
            self.answer(status, json.loads(fixture) if fixture else DEFAULT_METADATA)
        else:
            self.answer(404, {"error": "Malformed request: GET " + self.path})

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length)
        if self.path != "/v1/models/default:predict":
            self.answer(404, {"error": "Malformed request: POST " + self.path})
            return
        try:
            instances = json.loads(body)["instances"]
        except (ValueError, KeyError, TypeError):
            self.answer(400, {"error": "JSON Parse error: Missing 'instances' key"})
            return
        self.answer(200, {"predictions": instances, "headers": {k.lower(): v for k, v in self.headers.items()}})


class Server(ThreadingHTTPServer):
    # A proxy opens a connection per request; the default backlog of 5
    # refuses them under load.
    request_queue_size = 1024
    daemon_threads = True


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
    Handler.base = args.model_base_path
    server = Server(("0.0.0.0", args.rest_api_port), Handler)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
