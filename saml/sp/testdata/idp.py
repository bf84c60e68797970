#!/usr/bin/python3
"""A small SAML identity provider for tests.

    /usr/bin/python3 idp.py PORT SP_METADATA_URL

Run in a folder holding idp-key.pem and idp-cert.pem (an RSA key and its
certificate). It serves its metadata at /metadata, single sign-on at
/sso/redirect and /sso/post (answering with the auto-posting form of a
Response and Assertion both signed, the assertion encrypted with the SP's
certificate when its metadata publishes one), an IdP-initiated login at
/initiate, and /control, where a POSTed JSON object
{"name_id": ..., "name_id_format": ..., "attributes": {name: [values]}}
sets the next user. The SP metadata is read at the first login, so the SP
may start after this server.
"""

import base64
import html
import json
import sys
import threading
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from saml2 import BINDING_HTTP_POST, BINDING_HTTP_REDIRECT
from saml2.config import IdPConfig
from saml2.metadata import create_metadata_string
from saml2.saml import NAMEID_FORMAT_UNSPECIFIED, NameID
from saml2.server import Server

PORT = int(sys.argv[1])
SP_METADATA_URL = sys.argv[2]
BASE = "http://127.0.0.1:%d" % PORT

STATE = {
    "name_id": "alice@example.org",
    "name_id_format": NAMEID_FORMAT_UNSPECIFIED,
    "attributes": {"userEmail": ["alice@example.org"]},
}
LOCK = threading.Lock()
SERVER = {}


def settings(sp_metadata=None):
    conf = {
        "entityid": BASE + "/metadata",
        "service": {
            "idp": {
                "endpoints": {
                    "single_sign_on_service": [
                        (BASE + "/sso/redirect", BINDING_HTTP_REDIRECT),
                        (BASE + "/sso/post", BINDING_HTTP_POST),
                    ],
                },
                "policy": {"default": {"lifetime": {"minutes": 15}, "attribute_restrictions": None}},
                "want_authn_requests_signed": False,
            },
        },
        "key_file": "idp-key.pem",
        "cert_file": "idp-cert.pem",
        "xmlsec_binary": "/usr/bin/xmlsec1",
        "metadata": {"inline": [sp_metadata]} if sp_metadata else {},
    }
    c = IdPConfig()
    c.load(conf)
    return c


def server():
    with LOCK:
        if "idp" not in SERVER:
            with urllib.request.urlopen(SP_METADATA_URL, timeout=10) as r:
                md = r.read().decode()
            SERVER["idp"] = Server(config=settings(md))
            SERVER["sp"] = md
        return SERVER["idp"]


def sp_entity():
    idp = server()
    return next(iter(idp.metadata.service_providers()))


def sp_encryption_cert():
    idp = server()
    certs = idp.metadata.certs(sp_entity(), "spsso", use="encryption")
    for cert in certs:
        return cert[1] if isinstance(cert, tuple) else cert
    return None


def response_form(in_response_to, relay_state):
    idp = server()
    sp = sp_entity()
    acs = idp.metadata.assertion_consumer_service(sp, BINDING_HTTP_POST)[0]["location"]
    with LOCK:
        state = dict(STATE)
    identity = state["attributes"]
    name_id = NameID(format=state["name_id_format"], text=state["name_id"])
    cert = sp_encryption_cert()
    kwargs = {}
    if cert:
        pem = "-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % cert
        kwargs = {"encrypt_assertion": True, "encrypt_cert_assertion": pem}
    resp = idp.create_authn_response(
        identity,
        in_response_to,
        acs,
        sp,
        name_id=name_id,
        sign_response=True,
        sign_assertion=True,
        authn={"class_ref": "urn:oasis:names:tc:SAML:2.0:ac:classes:Password"},
        sign_alg="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
        digest_alg="http://www.w3.org/2001/04/xmlenc#sha256",
        **kwargs,
    )
    body = base64.b64encode(str(resp).encode()).decode()
    fields = '<input type="hidden" name="SAMLResponse" value="%s"/>' % body
    if relay_state:
        fields += '<input type="hidden" name="RelayState" value="%s"/>' % html.escape(relay_state, quote=True)
    return (
        '<html><body onload="document.forms[0].submit()"><form method="post" action="%s">%s'
        '<input type="submit" value="Continue"/></form></body></html>' % (html.escape(acs, quote=True), fields)
    )


class Handler(BaseHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def answer(self, status, body, ctype="text/html"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def login(self, args, binding):
        req = args.get("SAMLRequest", [""])[0]
        relay = args.get("RelayState", [""])[0]
        try:
            parsed = server().parse_authn_request(req, binding)
            self.answer(200, response_form(parsed.message.id, relay))
        except Exception as e:  # the test sees why
            self.answer(400, "bad authentication request: %r" % e, "text/plain")

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        args = urllib.parse.parse_qs(url.query)
        if url.path == "/metadata":
            self.answer(200, create_metadata_string(None, config=settings(), sign=False), "application/xml")
        elif url.path == "/sso/redirect":
            self.login(args, BINDING_HTTP_REDIRECT)
        elif url.path == "/initiate":
            self.answer(200, response_form(None, args.get("RelayState", [""])[0]))
        else:
            self.answer(404, "not found", "text/plain")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n).decode()
        if self.path == "/control":
            update = json.loads(body)
            with LOCK:
                STATE.update(update)
            self.answer(200, "{}", "application/json")
        elif self.path == "/sso/post":
            self.login(urllib.parse.parse_qs(body), BINDING_HTTP_POST)
        else:
            self.answer(404, "not found", "text/plain")


if __name__ == "__main__":
    httpd = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
    httpd.serve_forever()
