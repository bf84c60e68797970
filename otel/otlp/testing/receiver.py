#!/usr/bin/python3
"""An OTLP/HTTP receiver for tests, built on the protobuf runtime and classes
that protoc generates from share/otel/otlp.proto, so the server's own codec
is read by code that is not its own.

usage: receiver.py PROTO_DIR OUT_DIR PORT [STATUS...]
       receiver.py PROTO_DIR OUT_DIR --decode FILE   (prints FILE's request as JSON;
                                                      FILE.traces and FILE.logs hold those signals)

Each POST to /v1/metrics, /v1/traces or /v1/logs is answered with the next
STATUS (200 once they run out); an accepted body is decoded and appended to
OUT_DIR/<signal>.jsonl as one JSON line. OUT_DIR/requests counts every request. Prints "ready"
once listening."""
import http.server
import os
import subprocess
import sys

proto_dir, out_dir = sys.argv[1], sys.argv[2]

subprocess.run(["protoc", "--python_out=" + out_dir, "-I", proto_dir,
                os.path.join(proto_dir, "otlp.proto")], check=True)
sys.path.insert(0, out_dir)
import otlp_pb2  # noqa: E402
from google.protobuf import json_format  # noqa: E402

MESSAGES = {"/v1/metrics": otlp_pb2.ExportMetricsServiceRequest,
            "/v1/traces": otlp_pb2.ExportTraceServiceRequest,
            "/v1/logs": otlp_pb2.ExportLogsServiceRequest}

if sys.argv[3] == "--decode":
    kind = sys.argv[4].rsplit(".", 1)[-1]
    msg = {"traces": otlp_pb2.ExportTraceServiceRequest,
           "logs": otlp_pb2.ExportLogsServiceRequest}.get(kind, otlp_pb2.ExportMetricsServiceRequest)()
    with open(sys.argv[4], "rb") as f:
        data = f.read()
    msg.ParseFromString(data)
    # A field number our classes do not know is kept as an unknown field.
    def unknown(m, path):
        if len(m.UnknownFields()):
            return path
        for fd, value in m.ListFields():
            if fd.type != fd.TYPE_MESSAGE:
                continue
            for i, sub in enumerate(value if fd.label == fd.LABEL_REPEATED else [value]):
                found = unknown(sub, "%s.%s[%d]" % (path, fd.name, i))
                if found:
                    return found
        return None
    where = unknown(msg, "request")
    if where:
        sys.exit("fields unknown to otlp.proto in " + where)
    print(json_format.MessageToJson(msg, indent=None, preserving_proto_field_name=True))
    sys.exit(0)

port = int(sys.argv[3])
statuses = [int(s) for s in sys.argv[4:]]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(out_dir, "requests"), "a") as f:
            f.write(self.path + " " + self.headers.get("Content-Type", "") + "\n")
        status = statuses.pop(0) if statuses else 200
        if status == 200 and self.path in MESSAGES:
            msg = MESSAGES[self.path]()
            msg.ParseFromString(body)
            name = self.path.rsplit("/", 1)[1]
            with open(os.path.join(out_dir, name + ".jsonl"), "a") as f:
                f.write(json_format.MessageToJson(msg, indent=None,
                                                  preserving_proto_field_name=True) + "\n")
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", port), Handler)
print("ready", flush=True)
server.serve_forever()
