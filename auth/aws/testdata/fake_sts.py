"""A fake of the security token service's web-identity role assumption for
tests: it checks the unsigned form and answers credentials named after the
request, or the error document when the token is "refuse" or the role's
name holds "refused". The token
"entity" gets an answer that declares an external entity, which a safe
reader must not expand. GET /log lists the forms received.

    /usr/bin/python3 fake_sts.py PORT

Prints "PORT <n>" once it listens; ends when its standard input closes.
"""

import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG = []
LOCK = threading.Lock()
REQUIRED = ["Action", "Version", "RoleArn", "RoleSessionName", "WebIdentityToken", "DurationSeconds"]

CREDENTIALS = """<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <AssumeRoleWithWebIdentityResult>
    <Credentials>
      <AccessKeyId>{id}</AccessKeyId>
      <SecretAccessKey>{secret}</SecretAccessKey>
      <SessionToken>{session}</SessionToken>
      <Expiration>{expiration}</Expiration>
    </Credentials>
  </AssumeRoleWithWebIdentityResult>
  <ResponseMetadata><RequestId>req-ok</RequestId></ResponseMetadata>
</AssumeRoleWithWebIdentityResponse>"""

ERROR = """<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
  <Error><Type>Sender</Type><Code>{code}</Code><Message>{message}</Message></Error>
  <RequestId>req-refused</RequestId>
</ErrorResponse>"""

ENTITY = """<?xml version="1.0"?>
<!DOCTYPE r [<!ENTITY leak SYSTEM "file:///etc/hostname">]>
<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>
<AccessKeyId>&leak;</AccessKeyId><SecretAccessKey>s</SecretAccessKey><SessionToken>t</SessionToken>
<Expiration>2030-01-01T00:00:00Z</Expiration></Credentials></AssumeRoleWithWebIdentityResult>
</AssumeRoleWithWebIdentityResponse>"""


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("sts: " + (fmt % args) + "\n")

    def send(self, status, body, kind="text/xml"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with LOCK:
            self.send(200, json.dumps(LOG), "application/json")

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        form = dict(urllib.parse.parse_qsl(self.rfile.read(n).decode(), keep_blank_values=True))
        with LOCK:
            LOG.append({"form": form, "authorization": self.headers.get("Authorization", ""),
                        "content_type": self.headers.get("Content-Type", "")})
        missing = [k for k in REQUIRED if not form.get(k)]
        if missing or form["Action"] != "AssumeRoleWithWebIdentity" or form["Version"] != "2011-06-15":
            return self.send(400, ERROR.format(code="MissingParameter", message="missing " + ",".join(missing)))
        if self.headers.get("Authorization"):
            return self.send(400, ERROR.format(code="InvalidAction", message="the call is never signed"))
        token = form["WebIdentityToken"]
        if token == "refuse" or "refused" in form["RoleArn"]:
            return self.send(400, ERROR.format(code="InvalidIdentityToken", message="token refused by the test"))
        if token == "entity":
            return self.send(200, ENTITY)
        self.send(200, CREDENTIALS.format(id="ASIA-" + form["RoleSessionName"],
                                          secret="secret-" + form["DurationSeconds"],
                                          session="session-for-" + form["RoleArn"],
                                          expiration="2030-01-02T03:04:05.5Z"))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
