"""A small OpenID provider for tests: discovery, a JWK set of an RSA key made
at start, the authorisation-code grant (PKCE S256 required unless turned off)
with an RS256 ID token carrying nonce and at_hash, user-info, the refresh
grant (rotating the refresh token on request) and the client-credentials
grant, and a fake of the directory's users list. The request log says which
client authentication each token request used ("basic" or "form"). A control endpoint picks the claims of the next login, mints hostile
ID tokens (also without a login, /control/mint) and changes the discovery
document.

    /usr/bin/python3 op.py PORT [--cert FILE --key FILE]

Prints "PORT <n>" once it listens; ends when its standard input closes.
"""

import base64
import hashlib
import hmac
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa

CLIENT_ID = "halyard-test-client"
CLIENT_SECRET = "halyard-test-secret"
KID = "op-key-1"

KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)
PUBLIC_PEM = KEY.public_key().public_bytes(serialization.Encoding.PEM,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def uint_b64(n):
    return b64(n.to_bytes((n.bit_length() + 7) // 8, "big"))


FOREIGN_KEY = rsa.generate_private_key(public_exponent=65537, key_size=2048)


def jws(header, payload, alg_key=None, rsa_key=None):
    signing_input = (b64(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64(json.dumps(payload, separators=(",", ":")).encode())).encode()
    alg = header["alg"]
    if alg == "none":
        sig = b""
    elif alg == "HS256":
        sig = hmac.new(alg_key, signing_input, hashlib.sha256).digest()
    else:
        sig = (rsa_key or KEY).sign(signing_input, padding.PKCS1v15(), hashes.SHA256())
    return signing_input.decode() + "." + b64(sig)


DEFAULT_CLAIMS = {"sub": "user-1", "email": "ann@example.com", "email_verified": True,
                  "preferred_username": "ann", "given_name": "Ann", "family_name": "Smith",
                  "groups": ["analysts", "publishers"]}


class State:
    def __init__(self):
        self.lock = threading.Lock()
        # Claims of the next logins and how their ID token is spoiled.
        self.claims = dict(DEFAULT_CLAIMS)
        self.userinfo_extra = {}
        self.hostile = ""
        self.require_pkce = True
        self.discovery = {}
        self.no_userinfo = False
        self.silent = set()
        self.codes = {}
        self.access = {}
        self.refresh = {}
        self.log = []
        self.omit_refresh = False
        self.rotate_refresh = False
        # With rotation: a used refresh token stops working, as at servers
        # that rotate strictly; the grant may also be slowed down.
        self.revoke_used = False
        self.refresh_delay = 0.0
        # An OAuth error that every token request answers while set.
        self.token_error = None
        self.token_auth = set(["basic", "form"])
        # The fake directory's answer: status and body (JSON, or raw text).
        self.directory = (200, {"users": []})


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    issuer = ""

    def log_message(self, fmt, *args):
        sys.stderr.write("op: " + (fmt % args) + "\n")

    def send_json(self, status, body, headers=None):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n).decode() if n else ""

    def record(self, path, query, form):
        auth = self.headers.get("Authorization", "")
        client_auth = "basic" if auth.startswith("Basic ") else ("form" if "client_id" in form else "")
        with STATE.lock:
            STATE.log.append({"path": path, "query": query, "form": form,
                              "authorization": auth, "client_auth": client_auth})

    def hold_if_silent(self, name):
        if name in STATE.silent:
            time.sleep(3600)
            return True
        return False

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        self.record(url.path, query, {})
        if url.path == "/.well-known/openid-configuration":
            if self.hold_if_silent("discovery"):
                return
            doc = {
                "issuer": self.issuer,
                "authorization_endpoint": self.issuer + "/authorize",
                "token_endpoint": self.issuer + "/token",
                "userinfo_endpoint": self.issuer + "/userinfo",
                "jwks_uri": self.issuer + "/jwks",
                "response_types_supported": ["code"],
                "subject_types_supported": ["public"],
                "id_token_signing_alg_values_supported": ["RS256"],
                "code_challenge_methods_supported": ["S256"],
            }
            with STATE.lock:
                doc.update(STATE.discovery)
                if STATE.no_userinfo:
                    doc.pop("userinfo_endpoint", None)
            return self.send_json(200, doc)
        if url.path == "/jwks":
            n = KEY.public_key().public_numbers()
            return self.send_json(200, {"keys": [{"kty": "RSA", "kid": KID, "use": "sig", "alg": "RS256",
                                                  "n": uint_b64(n.n), "e": uint_b64(n.e)}]})
        if url.path == "/authorize":
            return self.authorize(query)
        if url.path == "/userinfo":
            if self.hold_if_silent("userinfo"):
                return
            token = self.headers.get("Authorization", "").removeprefix("Bearer ")
            with STATE.lock:
                claims = STATE.access.get(token)
            if claims is None:
                return self.send_json(401, {"error": "invalid_token"})
            info = {"sub": claims["sub"]}
            info.update(claims.get("_userinfo", {}))
            return self.send_json(200, info)
        if url.path == "/admin/directory/v1/users":
            with STATE.lock:
                status, body = STATE.directory
            data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if url.path == "/control/log":
            with STATE.lock:
                return self.send_json(200, STATE.log)
        self.send_json(404, {"error": "not found"})

    def authorize(self, q):
        if q.get("client_id") != CLIENT_ID or q.get("response_type") != "code":
            return self.send_json(400, {"error": "invalid_request"})
        with STATE.lock:
            need_pkce = STATE.require_pkce
        if need_pkce and q.get("code_challenge_method") != "S256":
            return self.send_json(400, {"error": "invalid_request", "error_description": "PKCE S256 required"})
        code = secrets.token_urlsafe(24)
        with STATE.lock:
            STATE.codes[code] = {"redirect_uri": q.get("redirect_uri", ""), "nonce": q.get("nonce"),
                                 "challenge": q.get("code_challenge"), "claims": dict(STATE.claims),
                                 "userinfo": dict(STATE.userinfo_extra), "hostile": STATE.hostile}
        sep = "&" if "?" in q.get("redirect_uri", "") else "?"
        target = q.get("redirect_uri", "") + sep + urllib.parse.urlencode({"code": code, "state": q.get("state", "")})
        self.send_response(302)
        self.send_header("Location", target)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def client_ok(self, form):
        auth = self.headers.get("Authorization", "")
        with STATE.lock:
            methods = set(STATE.token_auth)
        if auth.startswith("Basic ") and "basic" in methods:
            user, _, pw = base64.b64decode(auth[6:]).decode().partition(":")
            return urllib.parse.unquote_plus(user) == CLIENT_ID and urllib.parse.unquote_plus(pw) == CLIENT_SECRET
        if "form" in methods and not auth:
            return form.get("client_id") == CLIENT_ID and form.get("client_secret") == CLIENT_SECRET
        return False

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        raw = self.body()
        if url.path == "/control/mint":
            return self.mint(json.loads(raw or "{}"))
        if url.path.startswith("/control/"):
            return self.control(url.path, json.loads(raw or "{}"))
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        self.record(url.path, {}, {k: v for k, v in form.items() if k != "client_secret"})
        if url.path != "/token":
            return self.send_json(404, {"error": "not found"})
        if self.hold_if_silent("token"):
            return
        with STATE.lock:
            token_error = STATE.token_error
        if token_error:
            return self.send_json(400, {"error": token_error, "error_description": "refused by the test issuer"})
        if not self.client_ok(form):
            return self.send_json(401, {"error": "invalid_client"})
        if form.get("grant_type") == "client_credentials":
            return self.client_credentials_grant(form)
        if form.get("grant_type") == "authorization_code":
            return self.code_grant(form)
        if form.get("grant_type") == "refresh_token":
            return self.refresh_grant(form)
        self.send_json(400, {"error": "unsupported_grant_type"})

    def code_grant(self, form):
        with STATE.lock:
            grant = STATE.codes.pop(form.get("code", ""), None)
        if grant is None or grant["redirect_uri"] != form.get("redirect_uri"):
            return self.send_json(400, {"error": "invalid_grant"})
        if grant["challenge"]:
            verifier = form.get("code_verifier", "")
            if b64(hashlib.sha256(verifier.encode()).digest()) != grant["challenge"]:
                return self.send_json(400, {"error": "invalid_grant", "error_description": "PKCE"})
        access = secrets.token_urlsafe(24)
        claims = dict(grant["claims"])
        claims["_userinfo"] = grant["userinfo"]
        with STATE.lock:
            STATE.access[access] = claims
            omit_refresh = STATE.omit_refresh
        body = {"access_token": access, "token_type": "Bearer", "expires_in": 3600,
                "id_token": self.id_token(grant, access)}
        if not omit_refresh:
            refresh = secrets.token_urlsafe(24)
            with STATE.lock:
                STATE.refresh[refresh] = claims
            body["refresh_token"] = refresh
        if grant["hostile"] == "no_id_token":
            body.pop("id_token")
        self.send_json(200, body)

    def refresh_grant(self, form):
        with STATE.lock:
            delay = STATE.refresh_delay
        time.sleep(delay)
        with STATE.lock:
            claims = STATE.refresh.get(form.get("refresh_token", ""))
            if claims is not None and STATE.rotate_refresh and STATE.revoke_used:
                STATE.refresh.pop(form.get("refresh_token", ""))
        if claims is None:
            return self.send_json(400, {"error": "invalid_grant"})
        access = secrets.token_urlsafe(24)
        body = {"access_token": access, "token_type": "Bearer", "expires_in": 3600}
        with STATE.lock:
            STATE.access[access] = claims
            if STATE.rotate_refresh:
                body["refresh_token"] = secrets.token_urlsafe(24)
                STATE.refresh[body["refresh_token"]] = claims
        self.send_json(200, body)

    def client_credentials_grant(self, form):
        access = secrets.token_urlsafe(24)
        with STATE.lock:
            STATE.access[access] = {"sub": CLIENT_ID}
        body = {"access_token": access, "token_type": "Bearer", "expires_in": 600}
        if form.get("scope"):
            body["scope"] = form["scope"]
        self.send_json(200, body)

    def id_token(self, grant, access):
        now = int(time.time())
        digest = hashlib.sha256(access.encode()).digest()
        payload = {"iss": self.issuer, "aud": CLIENT_ID, "iat": now, "exp": now + 300,
                   "at_hash": b64(digest[:16])}
        payload.update(grant["claims"])
        if grant["nonce"] is not None:
            payload["nonce"] = grant["nonce"]
        header = {"alg": "RS256", "typ": "JWT", "kid": KID}
        kind = grant["hostile"]
        if kind == "alg_none":
            header = {"alg": "none", "typ": "JWT"}
        elif kind == "hs256_secret":
            return jws({"alg": "HS256", "typ": "JWT", "kid": KID}, payload, CLIENT_SECRET.encode())
        elif kind == "hs256_public_key":
            return jws({"alg": "HS256", "typ": "JWT", "kid": KID}, payload, PUBLIC_PEM)
        elif kind == "unknown_kid":
            header["kid"] = "op-key-unknown"
        elif kind == "wrong_iss":
            payload["iss"] = self.issuer + "/other"
        elif kind == "wrong_aud":
            payload["aud"] = "another-client"
        elif kind == "expired":
            payload["iat"] = now - 7200
            payload["exp"] = now - 3600
        elif kind == "future_iat":
            payload["iat"] = now + 3600
            payload["exp"] = now + 7200
        elif kind == "no_nonce":
            payload.pop("nonce", None)
        elif kind == "wrong_nonce":
            payload["nonce"] = "not-the-nonce-we-were-sent"
        elif kind == "email_unverified":
            payload["email_verified"] = False
        elif kind == "bad_signature":
            token = jws(header, payload)
            return token[:-4] + ("AAAA" if not token.endswith("AAAA") else "BBBB")
        return jws(header, payload)

    def mint(self, req):
        """An ID token of this issuer for the given claims, without a login:
        alg "RS256" (default), "none" or "HS256" (keyed with the client
        secret); kid replaces the key id; foreign_key signs with a key the
        key set does not hold."""
        now = int(time.time())
        payload = {"iss": self.issuer, "aud": CLIENT_ID, "iat": now, "exp": now + 300}
        payload.update(req.get("claims", {}))
        alg = req.get("alg", "RS256")
        header = {"alg": alg, "typ": "JWT", "kid": req.get("kid", KID)}
        if alg == "none":
            header.pop("kid")
        token = jws(header, payload, CLIENT_SECRET.encode(),
                    FOREIGN_KEY if req.get("foreign_key") else None)
        self.send_json(200, {"id_token": token})

    def control(self, path, req):
        with STATE.lock:
            if path == "/control/next":
                STATE.claims = req.get("claims", dict(DEFAULT_CLAIMS))
                STATE.userinfo_extra = req.get("userinfo", {})
                STATE.hostile = req.get("hostile", "")
                STATE.omit_refresh = req.get("omit_refresh", False)
            elif path == "/control/discovery":
                STATE.discovery = req.get("override", {})
                STATE.no_userinfo = req.get("no_userinfo", False)
            elif path == "/control/silent":
                STATE.silent = set(req.get("endpoints", []))
            elif path == "/control/pkce":
                STATE.require_pkce = req.get("required", True)
            elif path == "/control/token_auth":
                STATE.token_auth = set(req.get("methods", ["basic", "form"]))
            elif path == "/control/directory":
                STATE.directory = (req.get("status", 200), req.get("body", {"users": []}))
            elif path == "/control/refresh":
                STATE.rotate_refresh = req.get("rotate", False)
                STATE.revoke_used = req.get("revoke_used", False)
                STATE.refresh_delay = req.get("delay", 0.0)
            elif path == "/control/token_error":
                STATE.token_error = req.get("error")
            elif path == "/control/clear_log":
                STATE.log = []
            else:
                return self.send_json(404, {"error": "not found"})
        self.send_json(200, {})


def main():
    port = int(sys.argv[1])
    args = sys.argv[2:]
    cert = args[args.index("--cert") + 1] if "--cert" in args else None
    key = args[args.index("--key") + 1] if "--key" in args else None
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    scheme = "http"
    if cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        scheme = "https"
    Handler.issuer = "%s://127.0.0.1:%d" % (scheme, server.server_address[1])
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
