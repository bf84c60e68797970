"""A recording SMTP server for the mail sender's tests.

Prints "PORT <n>" once it listens and runs until its standard input closes.
Every EHLO reply, AUTH command, authentication and delivered message is
appended to the record file as one JSON line.
"""

import argparse
import asyncio
import base64
import hmac
import json
import socket
import ssl
import sys
import threading
import urllib.error
import urllib.request

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword, MISSING


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--mode", choices=["plain", "starttls", "tls"], default="plain")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--auth-in-clear", action="store_true")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--exclude", action="append", default=[])
    p.add_argument("--cram", action="store_true")
    p.add_argument("--login-challenge", default="Username:")
    p.add_argument("--refuse-rcpt", type=int, default=0)
    # Offers XOAUTH2 for --user, taking a bearer token that this user-info
    # endpoint of the token's issuer accepts.
    p.add_argument("--xoauth2-userinfo", default="")
    p.add_argument("--record", required=True)
    args = p.parse_args()

    lock = threading.Lock()

    def record(**event):
        with lock, open(args.record, "a") as f:
            f.write(json.dumps(event) + "\n")

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            record(ehlo=responses, tls=server._tls_protocol is not None)
            return responses

        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if args.refuse_rcpt and len(envelope.rcpt_tos) + 1 == args.refuse_rcpt:
                return "550 5.1.1 Recipient refused"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            record(
                mail_from=envelope.mail_from,
                mail_options=envelope.mail_options,
                rcpt_tos=envelope.rcpt_tos,
                data=envelope.original_content.decode("utf-8", "replace"),
                tls=server._tls_protocol is not None,
            )
            return "250 OK queued"

        if args.cram:
            async def auth_CRAM__MD5(self, server, _args):
                challenge = b"<1896.697170952@smtp.test>"
                resp = await server.challenge_auth(challenge)
                if resp is MISSING:
                    return AuthResult(success=False)
                user, _, digest = resp.partition(b" ")
                want = hmac.new(args.password.encode(), challenge, "md5").hexdigest()
                ok = user.decode() == args.user and digest.decode() == want
                record(authenticated="CRAM-MD5", user=user.decode(), ok=ok)
                return AuthResult(success=ok, handled=False)

    def token_valid(token):
        req = urllib.request.Request(args.xoauth2_userinfo, headers={"Authorization": "Bearer " + token})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status == 200
        except (urllib.error.URLError, OSError):
            return False

    class OAuthHandler(Handler):
        async def auth_XOAUTH2(self, server, auth_args):
            initial = auth_args[1] if len(auth_args) > 1 else ""
            try:
                raw = base64.b64decode(initial, validate=True)
            except ValueError:
                raw = b""
            fields = dict(p.split(b"=", 1) for p in raw.split(b"\x01") if b"=" in p)
            user = fields.get(b"user", b"").decode()
            bearer = fields.get(b"auth", b"").decode()
            token = bearer[len("Bearer "):] if bearer.startswith("Bearer ") else ""
            ok = raw.endswith(b"\x01\x01") and user == args.user and token != "" and token_valid(token)
            record(authenticated="XOAUTH2", user=user, token=token, ok=ok)
            if ok:
                return AuthResult(success=True, handled=False)
            # The error comes as a challenge; the client ends the exchange.
            answer = await server.challenge_auth(json.dumps({"status": "401", "schemes": "bearer"}))
            if answer is MISSING:
                return AuthResult(success=False, handled=True)
            return AuthResult(success=False, handled=False)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == args.user and \
            auth_data.password.decode() == args.password
        record(authenticated=mechanism, user=auth_data.login.decode(), ok=ok)
        return AuthResult(success=ok, handled=False)

    class RecordingSMTP(SMTP):
        AuthLoginUsernameChallenge = args.login_challenge
        AuthLoginPasswordChallenge = "Password:"

        async def smtp_AUTH(self, arg):
            record(auth=arg.split(" ")[0])
            await super().smtp_AUTH(arg)

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    kwargs = dict(
        authenticator=authenticator if args.user else None,
        auth_require_tls=not args.auth_in_clear,
        auth_exclude_mechanism=args.exclude,
    )
    if args.mode == "starttls":
        kwargs["tls_context"] = context

    class RecordingController(Controller):
        def factory(self):
            return RecordingSMTP(self.handler, **self.SMTP_kwargs)

    s = socket.socket()
    s.bind((args.host, 0))
    port = s.getsockname()[1]
    s.close()
    controller = RecordingController(
        OAuthHandler() if args.xoauth2_userinfo else Handler(), hostname=args.host, port=port,
        ssl_context=context if args.mode == "tls" else None, **kwargs)
    controller.start()
    print("PORT %d" % port, flush=True)
    sys.stdin.read()
    controller.stop()


if __name__ == "__main__":
    main()
