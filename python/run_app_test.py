"""Runs share/python/run_app.py as a real process against small apps."""

import asyncio
import contextlib
import importlib.util
import io
import json
import os
import platform
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "share", "python", "run_app.py")
TESTDATA = os.path.join(HERE, "testdata")
# The stand-in for the interactive framework, which comes with the bundle.
FRAMEWORK = os.path.join(TESTDATA, "brisca")
SECRET = "s3cret-value"


def load(name, path):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


run_app = load("run_app", SCRIPT)
build_environment = load("build_environment", os.path.join(HERE, "..", "share", "python", "build_environment.py"))
venvcache = load("venvcache", os.path.join(HERE, "..", "share", "python", "venvcache.py"))
make_wheels = load("make_wheels", os.path.join(TESTDATA, "make_wheels.py"))
child_probe = load("child_probe", os.path.join(TESTDATA, "child_probe.py"))

ASGI_APP = r'''
import json
events = []

async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            msg = await receive()
            if msg["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            else:
                with open("shutdown.txt", "w") as f:
                    f.write("done")
                await send({"type": "lifespan.shutdown.complete"})
                return
    if scope["type"] == "websocket":
        await receive()
        if scope["path"] == "/ws-crlf":
            await send({"type": "websocket.accept", "headers": [(b"x-a", b"1\r\nx-injected: 1")]})
            return
        await send({"type": "websocket.accept"})
        while True:
            msg = await receive()
            if msg["type"] == "websocket.disconnect":
                with open("ws_close.txt", "w") as f:
                    f.write(str(msg["code"]))
                return
            if msg.get("text") == "close-me":
                await send({"type": "websocket.close", "code": 4001})
                return
            if msg.get("text") is not None:
                await send({"type": "websocket.send", "text": "echo:" + msg["text"]})
            else:
                await send({"type": "websocket.send", "bytes": msg["bytes"][::-1]})
    body = b""
    while True:
        msg = await receive()
        body += msg.get("body", b"")
        if not msg.get("more_body"):
            break
    if scope["path"] == "/whole":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"all of it"})
        return
    if scope["path"] in ("/crlf-value", "/crlf-name"):
        header = (b"x-a", b"1\r\nx-injected: 1") if scope["path"] == "/crlf-value" else (b"x-injected: 1\r\nx-a", b"1")
        await send({"type": "http.response.start", "status": 200, "headers": [header]})
        await send({"type": "http.response.body", "body": b"sent anyway"})
        return
    if scope["path"] == "/empty":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        return
    if scope["path"] == "/stream":
        await send({"type": "http.response.start", "status": 200, "headers": []})
        for i in range(3):
            await send({"type": "http.response.body", "body": b"part%d;" % i, "more_body": True})
        await send({"type": "http.response.body", "body": b""})
        return
    out = json.dumps({
        "path": scope["path"], "root_path": scope["root_path"], "query": scope["query_string"].decode(),
        "method": scope["method"], "headers": [[k.decode(), v.decode()] for k, v in scope["headers"]],
        "body_len": len(body), "body_head": body[:20].decode("latin-1"),
    }).encode()
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(out)).encode())]})
    await send({"type": "http.response.body", "body": out})
'''

WSGI_APP = r'''
import json

def app(environ, start_response):
    body = environ["wsgi.input"].read()
    if environ["PATH_INFO"] == "/stream":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return (piece for piece in [b"a", b"b", b"c"])
    if environ["PATH_INFO"] in ("/crlf-value", "/crlf-name"):
        header = ("X-A", "1\r\nX-Injected: 1") if environ["PATH_INFO"] == "/crlf-value" else ("X-Injected: 1\nX-A", "1")
        start_response("200 OK", [header])
        return [b"sent anyway"]
    if environ["PATH_INFO"] == "/whole":
        start_response("200 OK", [("Content-Type", "text/plain")])
        return [b"all ", b"of it"]
    out = json.dumps({
        "script_name": environ["SCRIPT_NAME"], "path_info": environ["PATH_INFO"],
        "query": environ["QUERY_STRING"], "body_len": len(body),
        "secret": environ.get("HTTP_HALYARD_SHARED_SECRET"),
        "forwarded": environ.get("HTTP_X_FORWARDED_FOR"), "content_length": environ.get("CONTENT_LENGTH"),
    }).encode()
    start_response("201 Created", [("Content-Type", "application/json"), ("Content-Length", str(len(out)))])
    return [out]
'''


BRISCA_APP = r'''
import brisca

app = brisca.App("<p>the page</p>", lambda text: None if text == "quiet" else "echo:" + text)
'''


def free_port():
    """A loopback port no one listens on. Not one the kernel hands out for
    port 0: other tests' servers bind those, and one of them could take the
    port before the runner does, then answer in its place. So the port comes
    from below the kernel's range for such ports, at random."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            end = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        end = 32768
    start = max(1024, end // 2)
    for _ in range(100 if end - start >= 1000 else 0):
        port = random.randrange(start, end)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def app_input(app_dir, mode, port, **over):
    inp = {
        "HalyardDir": "", "Version": "2026.12.0", "AppDir": app_dir, "EnvironmentManager": "none",
        "BookmarkDir": "", "Host": "127.0.0.1", "Port": port, "SharedSecret": SECRET, "WorkerId": "w1",
        "StickyWorkerCookie": False, "InstalledPythonVersion": platform.python_version(),
        "BundlePythonVersion": platform.python_version(), "Entrypoint": "app:app",
        "MaxEnvironmentBuildDuration": 2, "StaticPageTemplates": "", "Prefix": "/content/abc/",
        "ServerAddress": "", "AppMode": mode, "Reconnect": False, "ReconnectMs": 0,
        "DisabledProtocols": None, "ErrorSanitization": False,
    }
    inp.update(over)
    return inp


def start(inp, wait=True):
    p = subprocess.Popen([sys.executable, SCRIPT], stdin=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(json.dumps(inp).encode())
    p.stdin.close()
    if wait:
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", inp["Port"]), timeout=0.2).close()
                return p
            except OSError:
                if p.poll() is not None:
                    raise AssertionError("run_app exited %d: %s" % (p.returncode, p.stderr.read().decode()))
                time.sleep(0.05)
        raise AssertionError("run_app did not listen")
    return p


def exchange(port, raw, read_until_close=True, timeout=5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        if not read_until_close:
            return s.recv(65536)
        out = b""
        while True:
            data = s.recv(65536)
            if not data:
                return out
            out += data


def split_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return status, headers, body


def dechunk(body):
    out = b""
    while True:
        size_line, _, rest = body.partition(b"\r\n")
        size = int(size_line, 16)
        if size == 0:
            return out
        out += rest[:size]
        body = rest[size + 2:]


class AppCase(unittest.TestCase):
    mode = None
    source = None
    framework = False

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="run_app_test.")
        with open(os.path.join(self.dir, "app.py"), "w") as f:
            f.write(self.source)
        if self.framework:
            shutil.copytree(FRAMEWORK, os.path.join(self.dir, "brisca"))
        self.port = free_port()
        self.proc = start(app_input(self.dir, self.mode, self.port))

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stderr.close()
        shutil.rmtree(self.dir)

    def stopped_stderr(self):
        """Stops the runner; what it wrote on its standard error."""
        self.proc.terminate()
        self.proc.wait(10)
        return self.proc.stderr.read().decode()

    def check_refuses_line_breaks_in_headers(self, targets, also_logged=0):
        for target in targets:
            with self.subTest(target=target):
                status, headers, body = self.get(target, self.ok_secret)
                self.assertEqual(status, 500)
                self.assertNotIn("x-injected", headers)
                self.assertNotIn(b"sent anyway", body)
        # The runner carries on.
        self.assertEqual(self.get(b"/x", self.ok_secret)[0], 200 if self.mode == "python-fastapi" else 201)
        self.assertEqual(self.stopped_stderr().count("invalid response header"), len(targets) + also_logged)

    def get(self, target, headers=b"", body=b"", method=b"GET"):
        raw = b"%s %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n%s\r\n%s" % (method, target, headers, body)
        return split_response(exchange(self.port, raw))


class ASGITest(AppCase):
    mode = "python-fastapi"
    source = ASGI_APP
    ok_secret = b"HALYARD-SHARED-SECRET: " + SECRET.encode() + b"\r\n"

    def test_scope_has_root_path_and_path_below_it_and_no_secret(self):
        for target, want in [(b"/x/y?q=1", "/x/y"), (b"/content/abc/x?q=1", "/x"), (b"/content/abc?q=1", "/")]:
            with self.subTest(target=target):
                status, _, body = self.get(target, self.ok_secret + b"X-Test: 1\r\n")
                self.assertEqual(status, 200)
                got = json.loads(body)
                self.assertEqual(got["path"], want)
                self.assertEqual(got["root_path"], "/content/abc")
                self.assertEqual(got["query"], "q=1")
                names = [k for k, _ in got["headers"]]
                self.assertIn("x-test", names)
                self.assertNotIn("halyard-shared-secret", names)

    def test_wrong_or_missing_or_repeated_secret_is_forbidden(self):
        for headers in [b"", b"HALYARD-SHARED-SECRET: nope\r\n", self.ok_secret + self.ok_secret,
                        b"HALYARD-SHARED-SECRET: " + SECRET.encode()[:-1] + b"\r\n"]:
            with self.subTest(headers=headers):
                status, _, _ = self.get(b"/", headers)
                self.assertEqual(status, 403)

    def test_keep_alive_chunked_request_and_streamed_response(self):
        raw = (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + self.ok_secret +
               b"\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n" +
               b"GET /stream HTTP/1.1\r\nHost: x\r\n" + self.ok_secret + b"Connection: close\r\n\r\n")
        data = exchange(self.port, raw)
        first, _, rest = data.partition(b"HTTP/1.1 200 OK")[2].partition(b"\r\n\r\n")
        got = json.loads(rest[:rest.index(b"HTTP/1.1")])
        self.assertEqual(got["body_len"], 11)
        self.assertEqual(got["body_head"], "hello world")
        second = rest[rest.index(b"HTTP/1.1"):]
        status, headers, body = split_response(second)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertEqual(dechunk(body), b"part0;part1;part2;")

    def test_body_sent_whole_gets_its_length(self):
        for target, want in [(b"/whole", b"all of it"), (b"/empty", b"")]:
            with self.subTest(target=target):
                status, headers, body = self.get(target, self.ok_secret)
                self.assertEqual(status, 200)
                self.assertNotIn("transfer-encoding", headers)
                self.assertEqual(headers.get("content-length"), str(len(want)))
                self.assertEqual(body, want)

    def test_head_sends_no_body(self):
        status, headers, body = self.get(b"/x", self.ok_secret, method=b"HEAD")
        self.assertEqual(status, 200)
        self.assertIn("content-length", headers)
        self.assertEqual(body, b"")

    def test_expect_continue_gets_interim_answer_before_body(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n"
                      b"Connection: close\r\n" + self.ok_secret + b"\r\n")
            self.assertEqual(s.recv(100), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(b"abcd")
            data = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
        self.assertEqual(json.loads(split_response(data)[2])["body_len"], 4)

    def test_line_breaks_in_response_headers_are_refused(self):
        ws = (b"GET /ws-crlf HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + self.ok_secret + b"\r\n")
        status, headers, _ = split_response(exchange(self.port, ws))
        self.assertEqual(status, 500)
        self.assertNotIn("x-injected", headers)
        self.check_refuses_line_breaks_in_headers([b"/crlf-value", b"/crlf-name"], also_logged=1)

    def test_header_block_over_limit_is_431(self):
        status, _, _ = self.get(b"/", self.ok_secret + b"X-Big: " + b"a" * (70 * 1024) + b"\r\n")
        self.assertEqual(status, 431)

    def ws(self, **kw):
        return websockets.connect("ws://127.0.0.1:%d/content/abc/ws" % self.port,
                                  extra_headers={"HALYARD-SHARED-SECRET": SECRET}, **kw)

    def test_websocket_text_binary_fragments_and_ping(self):
        async def run():
            async with self.ws() as ws:
                await ws.send("hi")
                self.assertEqual(await ws.recv(), "echo:hi")
                await ws.send(b"\x01\x02\x03")
                self.assertEqual(await ws.recv(), b"\x03\x02\x01")
                await ws.send(["frag", "mented"])
                self.assertEqual(await ws.recv(), "echo:fragmented")
                pong = await ws.ping(b"p")
                await asyncio.wait_for(pong, 5)
                await ws.close(4002)
        asyncio.run(run())
        deadline = time.time() + 5
        path = os.path.join(self.dir, "ws_close.txt")
        while not os.path.exists(path) and time.time() < deadline:
            time.sleep(0.05)
        with open(path) as f:
            self.assertEqual(f.read(), "4002")

    def test_websocket_needs_secret(self):
        async def run():
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as cm:
                async with websockets.connect("ws://127.0.0.1:%d/ws" % self.port):
                    pass
            self.assertEqual(cm.exception.status_code, 403)
        asyncio.run(run())

    def test_websocket_closed_by_app_and_message_limit(self):
        async def run():
            async with self.ws() as ws:
                await ws.send("close-me")
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await ws.recv()
                self.assertEqual(ws.close_code, 4001)
            async with self.ws(max_size=None) as ws:
                # The server may close before the whole frame is sent.
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await ws.send(b"x" * (16 * 1024 * 1024 + 1))
                    await ws.recv()
                self.assertEqual(ws.close_code, 1009)
        asyncio.run(run())

    def test_unmasked_client_frame_is_protocol_error(self):
        key = b"dGhlIHNhbXBsZSBub25jZQ=="
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + self.ok_secret + b"\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(1)
            self.assertIn(b"101 Switching Protocols", head)
            self.assertIn(b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", head)
            s.sendall(b"\x81\x02hi")
            frame = s.recv(100)
        self.assertEqual(frame[0], 0x88)
        self.assertEqual(frame[2:4], b"\x03\xea")  # 1002

    def test_sigterm_closes_websockets_runs_shutdown_and_exits_zero(self):
        async def run():
            async with self.ws() as ws:
                await ws.send("hi")
                await ws.recv()
                self.proc.send_signal(signal.SIGTERM)
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await ws.recv()
                self.assertEqual(ws.close_code, 1001)
        asyncio.run(run())
        self.assertEqual(self.proc.wait(10), 0)
        with open(os.path.join(self.dir, "shutdown.txt")) as f:
            self.assertEqual(f.read(), "done")


class WSGITest(AppCase):
    mode = "python-api"
    source = WSGI_APP
    ok_secret = ASGITest.ok_secret

    def test_environ_and_streamed_iterable(self):
        status, _, body = self.get(b"/content/abc/items/1?x=2",
                                   self.ok_secret + b"Content-Length: 3\r\nX-Forwarded-For: 1.2.3.4\r\n", b"abc",
                                   method=b"POST")
        self.assertEqual(status, 201)
        got = json.loads(body)
        self.assertEqual(got, {"script_name": "/content/abc", "path_info": "/items/1", "query": "x=2",
                               "body_len": 3, "secret": None, "forwarded": "1.2.3.4", "content_length": "3"})
        status, headers, body = self.get(b"/stream", self.ok_secret)
        self.assertEqual(headers.get("transfer-encoding"), "chunked")
        self.assertEqual(dechunk(body), b"abc")
        status, headers, body = self.get(b"/whole", self.ok_secret)
        self.assertEqual((headers.get("content-length"), body), ("9", b"all of it"))

    def test_line_breaks_in_response_headers_are_refused(self):
        self.check_refuses_line_breaks_in_headers([b"/crlf-value", b"/crlf-name"])

    def test_framing_that_the_http_rfc_refuses_answers_400_and_closes(self):
        post = b"POST /x HTTP/1.1\r\nHost: x\r\n" + self.ok_secret
        chunked = post + b"Transfer-Encoding: chunked\r\n\r\n"
        cases = [
            ("length with an underscore", post + b"Content-Length: 1_0\r\n\r\n" + b"a" * 10),
            ("length with a sign", post + b"Content-Length: +4\r\n\r\nabcd"),
            ("two lengths", post + b"Content-Length: 4\r\nContent-Length: 5\r\n\r\nabcde"),
            ("a list of lengths", post + b"Content-Length: 4, 5\r\n\r\nabcde"),
            ("length and chunked", post + b"Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
            ("an unknown coding", post + b"Transfer-Encoding: gzip\r\n\r\n"),
            ("a hex prefix", chunked + b"0x5\r\nhello\r\n0\r\n\r\n"),
            ("a negative size", chunked + b"-1\r\nhello\r\n0\r\n\r\n"),
            ("no line end after the data", chunked + b"5\r\nhelloXX0\r\n\r\n"),
        ]
        follow = b"GET /whole HTTP/1.1\r\nHost: x\r\n" + self.ok_secret + b"\r\n"
        for name, raw in cases:
            with self.subTest(name):
                data = exchange(self.port, raw + follow)
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
                # Nothing after it: the next request was never read.
                self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)
        # Well-framed bodies still pass.
        for raw in [post + b"Content-Length: 3\r\nConnection: close\r\n\r\nabc",
                    chunked.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n", 1) +
                    b"3;x=1\r\nabc\r\n0\r\n\r\n"]:
            status, _, body = split_response(exchange(self.port, raw))
            self.assertEqual((status, json.loads(body)["body_len"]), (201, 3))

    def test_heads_with_stray_line_breaks_nul_or_names_that_are_not_tokens_are_400(self):
        good = b"GET /whole HTTP/1.1\r\nHost: x\r\n" + self.ok_secret
        for name, line in [
                ("bare LF in a value", b"X-A: 1\nX-Forwarded-For: 6.6.6.6\r\n"),
                ("bare CR in a value", b"X-A: 1\rX-Forwarded-For: 6.6.6.6\r\n"),
                ("NUL in a value", b"X-A: 1\0\r\n"),
                ("space in a name", b"X A: 1\r\n"),
                ("space before the colon", b"X-A : 1\r\n"),
                ("a separator in a name", b"X(A): 1\r\n"),
                ("a name of bytes past ASCII", b"X-\xe9: 1\r\n")]:
            with self.subTest(name):
                data = exchange(self.port, good + line + b"\r\n")
                self.assertTrue(data.startswith(b"HTTP/1.1 400 "), data)
        status, _, body = split_response(exchange(self.port, good + b"X-A: 1\tand more\r\nConnection: close\r\n\r\n"))
        self.assertEqual((status, body), (200, b"all of it"))

    def test_names_with_underscores_never_reach_the_environment(self):
        status, _, body = self.get(b"/x", self.ok_secret + b"X_Forwarded_For: 6.6.6.6\r\n"
                                   b"X-Forwarded-For: 1.2.3.4\r\nContent_Length: 99\r\nContent-Length: 0\r\n",
                                   method=b"POST")
        self.assertEqual(status, 201)
        got = json.loads(body)
        self.assertEqual((got["forwarded"], got["content_length"]), ("1.2.3.4", "0"))

    def test_a_request_without_the_secret_ends_its_connection(self):
        raw = b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + \
            b"GET /whole HTTP/1.1\r\nHost: x\r\n" + self.ok_secret + b"\r\n"
        data = exchange(self.port, raw)
        self.assertTrue(data.startswith(b"HTTP/1.1 403 "), data)
        self.assertEqual(data.count(b"HTTP/1.1 "), 1, data)

    def test_secret_required(self):
        self.assertEqual(self.get(b"/", b"HALYARD-SHARED-SECRET: bad\r\n")[0], 403)


class BriscaTest(AppCase):
    mode = "python-brisca"
    source = BRISCA_APP
    framework = True
    ok_secret = b"BRISCA-SHARED-SECRET: " + SECRET.encode() + b"\r\n"

    def test_page_needs_the_brisca_secret(self):
        for name, headers, want in [("brisca secret", self.ok_secret, 200),
                                    ("server secret of the API modes", ASGITest.ok_secret, 403),
                                    ("wrong value", b"BRISCA-SHARED-SECRET: nope\r\n", 403)]:
            with self.subTest(name):
                status, _, body = self.get(b"/content/abc/", headers)
                self.assertEqual(status, want)
                if want == 200:
                    self.assertEqual(body, b"<p>the page</p>")

    def test_the_page_websocket_answers_each_message(self):
        async def run():
            url = "ws://127.0.0.1:%d/websocket/" % self.port
            async with websockets.connect(url, extra_headers={"BRISCA-SHARED-SECRET": SECRET}) as ws:
                for text in ["hello", "quiet", "x" * 1024]:
                    await ws.send(text)
                self.assertEqual(await ws.recv(), "echo:hello")
                self.assertEqual(await ws.recv(), "echo:" + "x" * 1024)
            for path, headers in [("/websocket/", {"HALYARD-SHARED-SECRET": SECRET}),
                                  ("/other/", {"BRISCA-SHARED-SECRET": SECRET})]:
                with self.subTest(path=path, headers=headers):
                    with self.assertRaises(websockets.exceptions.InvalidStatusCode) as cm:
                        async with websockets.connect("ws://127.0.0.1:%d%s" % (self.port, path),
                                                      extra_headers=headers):
                            pass
                    self.assertEqual(cm.exception.status_code, 403)
        asyncio.run(run())


def stand_ins(package):
    """The stand-in package and those it requires, as the test index has them."""
    requires = {name: deps for name, _, deps in make_wheels.WHEELS}
    out, todo = [], [package]
    while todo:
        name = todo.pop()
        if name not in out:
            out.append(name)
            todo += requires[name]
    return out


def framework_bundle(mode, with_framework=True):
    """A directory with the sample app of mode's framework and, unless told
    otherwise, the framework's stand-in beside it (the environment "none"
    reads packages from the application's directory)."""
    package = run_app.LAUNCHERS[mode].package
    d = tempfile.mkdtemp(prefix="run_app_test.")
    shutil.copytree(os.path.join(TESTDATA, "apps", package), d, dirs_exist_ok=True)
    if with_framework:
        for name in stand_ins(package):
            shutil.copytree(os.path.join(TESTDATA, name), os.path.join(d, name))
    return d


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def gone(pid):
    """Whether pid has ended (a zombie that no one reaped yet counts)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True


# The six application frameworks: the entry point, the page path and a
# websocket path below the prefix (None: the framework has none), as the
# server's proxy asks for them.
FRAMEWORK_MODES = [
    ("python-dash", "app:app", "/", None),
    ("python-streamlit", "app.py", "/", "/_stcore/stream"),
    ("python-bokeh", "app.py", "/app", "/app/ws"),
    ("python-panel", "app.py", "/app", "/app/ws"),
    ("jupyter-voila", "app.ipynb", "/", "/api/kernels/k1/channels"),
    ("python-gradio", "app.py", "/", None),
]
OK_SECRET = b"HALYARD-SHARED-SECRET: " + SECRET.encode() + b"\r\n"


class LauncherCommandTest(unittest.TestCase):
    """The options and variables each child framework is started with."""

    def test_each_framework_gets_its_address_prefix_and_settings(self):
        served = {"Host": "0.0.0.0", "Port": 3939, "ServerAddress": "https://pub.example.com:8443/halyard/"}
        engine = {"Host": "127.0.0.1", "Port": 3939, "Prefix": "/", "ServerAddress": ""}
        inside = ("127.0.0.1", 5000)
        streamlit = ["-m", "streamlit", "run", "app.py", "--server.address=127.0.0.1", "--server.port=5000"]
        serve = ["serve", "app.py", "--address", "127.0.0.1", "--port", "5000"]
        origins = {"BOKEH_ALLOW_WS_ORIGIN": "*"}
        voila = ["-m", "voila", "app.py", "--Voila.port=5000", "--Voila.ip=127.0.0.1", "--Voila.port_retries=0",
                 "--no-browser"]
        gradio = {"GRADIO_SERVER_NAME": "127.0.0.1", "GRADIO_SERVER_PORT": "5000", "GRADIO_NUM_PORTS": "1",
                  "GRADIO_ANALYTICS_ENABLED": "False"}
        cases = [
            ("python-streamlit", served, inside, streamlit + ["--server.baseUrlPath=/content/abc",
                                                              "--server.headless=true",
                                                              "--browser.gatherUsageStats=false"], {}),
            ("python-streamlit", engine, inside, streamlit + ["--server.baseUrlPath=", "--server.headless=true",
                                                              "--browser.gatherUsageStats=false"], {}),
            ("python-bokeh", served, inside, ["-m", "bokeh"] + serve + ["--prefix", "/content/abc"], origins),
            ("python-bokeh", engine, inside, ["-m", "bokeh"] + serve, origins),
            ("python-panel", served, inside, ["-m", "panel"] + serve + ["--prefix", "/content/abc"], origins),
            ("jupyter-voila", served, inside, voila + ["--Voila.base_url=/content/abc/"], {}),
            ("jupyter-voila", dict(served, Prefix="/content/abc/_bundle4"), inside,
             voila + ["--Voila.base_url=/content/abc/_bundle4/"], {}),
            ("jupyter-voila", engine, inside, voila + ["--Voila.base_url=/"], {}),
            ("python-gradio", served, inside, ["app.py"], dict(gradio, GRADIO_ROOT_PATH="/content/abc")),
            ("python-gradio", engine, inside, ["app.py"], dict(gradio, GRADIO_ROOT_PATH="")),
        ]
        for mode, over, address, want_args, want_env in cases:
            with self.subTest(mode=mode, prefix=over.get("Prefix")):
                inp = app_input("/app", mode, 0, **over)
                args, env = run_app.LAUNCHERS[mode].start.command(inp, "app.py", address)
                self.assertEqual(args, want_args)
                self.assertEqual(env, want_env)


# The visitor's address as the server forwards it; the runner's own
# address is never the page's.
VISITOR = b"X-Forwarded-Host: pub.example.com:8443\r\nX-Forwarded-Proto: https\r\n"


def started_framework(mode, entry):
    d = framework_bundle(mode)
    port = free_port()
    return d, port, start(app_input(d, mode, port, Entrypoint=entry))


def stopped_framework(test, d, p):
    p.terminate()
    test.assertEqual(p.wait(15), 0)
    p.stderr.close()
    shutil.rmtree(d)


class FrameworkTest(unittest.TestCase):
    """Each framework's stand-in behind the runner: its page under the
    prefix with the worker's secret only, the visitor's host as the one it
    builds on, and its websocket from the visitor's page only."""

    def test_each_framework_serves_its_page_and_websocket_behind_the_secret(self):
        for mode, entry, page, ws_path in FRAMEWORK_MODES:
            with self.subTest(mode=mode):
                d, port, p = started_framework(mode, entry)
                try:
                    self.check_serves(mode, port, page, ws_path)
                finally:
                    stopped_framework(self, d, p)

    def check_serves(self, mode, port, page, ws_path):
        def get(target, headers=OK_SECRET + VISITOR):
            raw = b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n%s\r\n" % (
                target.encode(), port, headers)
            return split_response(exchange(port, raw))

        status, headers, body = get(page)
        self.assertEqual(status, 200, body)
        self.assertIn(run_app.LAUNCHERS[mode].package.encode() + b" page", body)
        self.assertEqual(get(page, b"HALYARD-SHARED-SECRET: other\r\n")[0], 403)
        self.assertEqual(get(page, b"")[0], 403)
        if mode == "python-dash":
            # The browser asks under the prefix; the proxy takes it off.
            self.assertIn(b'"requests_pathname_prefix": "/content/abc/"', body)
            status, headers, body = get("/_dash-layout")
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        if mode == "python-gradio":
            # The page's absolute root is the visitor's, never the runner's.
            for headers, want in [(OK_SECRET + VISITOR, "https://pub.example.com:8443/content/abc"),
                                  (OK_SECRET, "http://127.0.0.1:%d/content/abc" % port)]:
                self.assertEqual(json.loads(get("/config", headers)[2])["root"], want)
            # Behind the runner the framework sees the public host, and
            # grants any site's Origin: the server is the one to refuse.
            _, headers, _ = get("/config", OK_SECRET + VISITOR + b"Origin: https://elsewhere.example\r\n")
            self.assertEqual(headers.get("access-control-allow-origin"), "https://elsewhere.example")
            _, headers, _ = get("/config", OK_SECRET + b"Origin: https://elsewhere.example\r\n")
            self.assertNotIn("access-control-allow-origin", headers)
        if ws_path is None:
            return
        url = "ws://127.0.0.1:%d%s" % (port, ws_path)
        # What each framework's page offers, and the one its server picks.
        offered, picked = SUBPROTOCOLS.get(mode, (None, None))

        async def opened(origin, headers):
            try:
                async with websockets.connect(url, origin=origin, extra_headers=headers, subprotocols=offered) as ws:
                    self.assertEqual(ws.subprotocol, picked)
                    await ws.send("hello")
                    return await ws.recv()
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code

        secret = {"HALYARD-SHARED-SECRET": SECRET}
        forwarded = dict(secret, **{"X-Forwarded-Host": "pub.example.com:8443", "X-Forwarded-Proto": "https"})
        plain = dict(secret, **{"X-Forwarded-Host": "pub.example.com:80", "X-Forwarded-Proto": "http"})
        for origin, headers, want in [
                ("https://pub.example.com:8443", forwarded, "echo:hello"),
                ("https://PUB.example.com:8443", forwarded, "echo:hello"),
                # A page the visitor opened by another name than Server.Address.
                ("http://pub.example.com", plain, "echo:hello"),
                ("http://127.0.0.1:%d" % port, secret, "echo:hello"),
                (None, forwarded, "echo:hello"),
                ("https://elsewhere.example.com", forwarded, 403),
                ("http://pub.example.com:8443", forwarded, 403),
                ("https://pub.example.com", forwarded, 403),
                ("null", forwarded, 403),
                ("https://pub.example.com:8443", {}, 403)]:
            with self.subTest(origin=origin, headers=headers):
                self.assertEqual(asyncio.run(opened(origin, headers)), want)
        # The websocket's extensions reach the framework through the relay.
        raw = (b"GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
               b"Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n%s%s\r\n") % (
            ws_path.encode(), b"Sec-WebSocket-Protocol: %s\r\n" % ", ".join(offered).encode() if offered else b"",
            OK_SECRET)
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(raw)
            head = s.recv(65536)
        self.assertIn(b"101 Switching Protocols", head)
        self.assertIn(b"X-Standin-Extensions: permessage-deflate; client_max_window_bits\r\n", head)


# The subprotocols a framework's page offers, and the one its server answers.
SUBPROTOCOLS = {
    "python-bokeh": (["bokeh", "a-session-token"], "bokeh"),
    "python-panel": (["bokeh", "a-session-token"], "bokeh"),
    "python-streamlit": (["streamlit", "an-xsrf-token"], "streamlit"),
}


class TransportTest(unittest.TestCase):
    """The child's transport depends on no framework version's socket
    options: the stand-ins refuse those that some versions refuse, and a
    framework that listens elsewhere than it was told is found and named."""

    def test_the_stand_ins_refuse_what_their_versions_refuse(self):
        cases = [
            ("bokeh", ["-m", "bokeh", "serve", "app.py", "--unix-socket", "/tmp/x.sock",
                       "--allow-websocket-origin", "*"], "cannot be used with --unix-socket"),
            ("streamlit", ["-m", "streamlit", "run", "app.py", "--server.address=unix:///tmp/x.sock",
                           "--server.headless=true"], "Unix socket addresses are not supported"),
        ]
        for package, args, said in cases:
            with self.subTest(package=package):
                d = framework_bundle("python-" + package)
                try:
                    done = subprocess.run([sys.executable] + args, cwd=d, capture_output=True, timeout=30)
                finally:
                    shutil.rmtree(d)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(said, done.stderr.decode())

    def test_a_framework_on_a_port_of_its_own_choice_is_found_and_named(self):
        d = framework_bundle("python-gradio")
        own = free_port()
        with open(os.path.join(d, "app.py"), "w") as f:
            f.write("import gradio as gr\n\ngr.Interface(fn=lambda t: 'gradio ' + t).launch(server_port=%d)\n" % own)
        port = free_port()
        p = start(app_input(d, "python-gradio", port, Entrypoint="app.py"))
        try:
            raw = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + OK_SECRET + b"\r\n"
            status, _, body = split_response(exchange(port, raw))
            self.assertEqual(status, 200, body)
            self.assertIn(b"gradio page", body)
        finally:
            p.terminate()
            self.assertEqual(p.wait(15), 0)
            log = p.stderr.read().decode()
            p.stderr.close()
            shutil.rmtree(d)
        self.assertRegex(log, r"the framework listens on port %d, not on port \d+ that it was given" % own)


class NoUserNamespacesTest(unittest.TestCase):
    """Without the sandbox helper's network, where unprivileged user
    namespaces are off, a child framework cannot start, and its log says
    why, naming the settings."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root to turn user namespaces off and act as another account")
    def test_the_log_names_the_settings(self):
        d = framework_bundle("python-gradio")
        os.chmod(d, 0o755)
        try:
            done = subprocess.run(
                [sys.executable, os.path.join(TESTDATA, "userns_off.py"), "setpriv", "--reuid=nobody",
                 "--regid=nogroup", "--clear-groups", sys.executable, SCRIPT],
                input=json.dumps(app_input(d, "python-gradio", free_port(), Entrypoint="app.py")).encode(),
                capture_output=True, timeout=60)
        finally:
            shutil.rmtree(d)
        self.assertEqual(done.returncode, 1, done.stderr)
        log = done.stderr.decode()
        self.assertIn("cannot give the framework a network of its own: No space left on device", log)
        for setting in ("user.max_user_namespaces", "kernel.unprivileged_userns_clone",
                        "Applications.UnmountedExecution"):
            self.assertIn(setting, log)


class IsolationTest(unittest.TestCase):
    """No process but the runner reaches a child framework: every socket
    the child listens on refuses another account."""

    @unittest.skipUnless(os.geteuid() == 0, "needs root to act as another account")
    def test_no_socket_of_a_child_framework_answers_another_account(self):
        for mode, entry, _, _ in FRAMEWORK_MODES:
            if mode == "python-dash":
                continue
            with self.subTest(mode=mode):
                d, port, p = started_framework(mode, entry)
                try:
                    kids = children(p.pid)
                    self.assertEqual(len(kids), 1)
                    tried = child_probe.probe(kids[0], "nobody")
                    # It serves somewhere, and nowhere the runner's port is.
                    self.assertTrue(tried["sockets"], tried)
                    self.assertNotIn("127.0.0.1:%d" % port, tried["sockets"])
                    self.assertEqual(tried["answered"], [], tried)
                    # The runner still reaches it.
                    raw = b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + OK_SECRET + b"\r\n"
                    self.assertNotEqual(split_response(exchange(port, raw))[0], 403)
                finally:
                    stopped_framework(self, d, p)


class RelayTest(unittest.TestCase):
    """The runner's relay in front of a child framework."""

    def setUp(self):
        self.dir, self.port, self.proc = started_framework("python-streamlit", "app.py")

    def tearDown(self):
        stopped_framework(self, self.dir, self.proc)

    def test_the_childs_answer_outlives_the_clients_half_close(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /_stcore/stream HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" + OK_SECRET +
                      b"\r\n" + b"\x81\x82" + b"\0\0\0\0" + b"hi")
            s.shutdown(socket.SHUT_WR)
            data = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
        self.assertIn(b"101 Switching Protocols", data)
        self.assertTrue(data.endswith(b"\x81\x07echo:hi"), data)

    def test_a_connection_that_sends_no_head_is_closed(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=run_app.HEAD_SECONDS + 10) as s:
            started = time.time()
            self.assertEqual(s.recv(100), b"")
        self.assertLess(time.time() - started, run_app.HEAD_SECONDS + 5)


class KeptChild:
    """A child that keeps its connection after any answer, as frameworks
    do, and notes each request head it reads: an upgrade to /refused gets
    403, any other upgrade 101 and then an echo of what comes, a plain
    request 200."""

    def __init__(self):
        self.heads = []

    async def handle(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                self.heads.append(head)
                upgrade = b"\r\nupgrade: websocket" in head.lower()
                if upgrade and head.startswith(b"GET /refused "):
                    writer.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n"
                                 b"nope!")
                elif upgrade:
                    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                 b"Connection: Upgrade\r\n\r\n")
                    while True:
                        data = await reader.read(65536)
                        if not data:
                            return
                        writer.write(data)
                else:
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nchild page")
                await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()


class RelayRulesTest(unittest.TestCase):
    """The relay's own rules, in front of a child that keeps its connections."""

    def relayed(self, raw, server_address=""):
        """What a client sending raw gets back through the relay, up to the
        end or a second's silence, and the heads the child read."""
        d = tempfile.mkdtemp(prefix="run_app_test.")
        self.addCleanup(shutil.rmtree, d)
        child = KeptChild()

        async def run():
            kept = await asyncio.start_server(child.handle, "127.0.0.1", 0)
            inp = app_input(d, "python-streamlit", 0, ServerAddress=server_address)
            sup = run_app.Supervisor(inp, [], {}, ("127.0.0.1", kept.sockets[0].getsockname()[1]), None, False,
                                     "app.py")
            relay = await asyncio.start_server(sup.relay, "127.0.0.1", 0, limit=run_app.MAX_HEADER_BYTES)
            port = relay.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(raw)
            out = b""
            try:
                while True:
                    data = await asyncio.wait_for(reader.read(65536), 1)
                    if not data:
                        break
                    out += data
            except asyncio.TimeoutError:
                out += b"<open>"
            writer.close()
            relay.close()
            kept.close()
            return out

        return asyncio.run(run()), child.heads

    def upgrade(self, path, extra=b""):
        return (b"GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n%s%s\r\n") % (
                    path, OK_SECRET, extra)

    def test_an_upgrade_the_child_refuses_ends_the_connection_after_its_answer(self):
        behind = b"GET /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        out, heads = self.relayed(self.upgrade(b"/refused") + behind)
        self.assertTrue(out.startswith(b"HTTP/1.1 403 Forbidden\r\n"), out)
        self.assertIn(b"\r\nConnection: close\r\n", out)
        self.assertNotIn(b"keep-alive", out)
        self.assertTrue(out.endswith(b"\r\n\r\nnope!"), out)
        # What came behind the refused upgrade, without the secret, never
        # reached the child.
        self.assertEqual(len(heads), 1, heads)
        # A switch is a tunnel.
        out, heads = self.relayed(self.upgrade(b"/ws") + b"frames")
        self.assertTrue(out.startswith(b"HTTP/1.1 101 "), out)
        self.assertTrue(out.endswith(b"\r\n\r\nframes<open>"), out)

    def test_an_origin_at_the_server_address_is_the_visitors_page(self):
        # A TLS front proxy that sends no X-Forwarded-Proto: the server saw
        # http, and the page is at Server.Address.
        plain = b"X-Forwarded-Host: pub.example.com\r\nX-Forwarded-Proto: http\r\n"
        for origin, server_address, want in [
                (b"https://pub.example.com", "https://pub.example.com/halyard/", b"101"),
                (b"http://pub.example.com", "https://pub.example.com/halyard/", b"101"),
                (b"https://pub.example.com", "", b"403"),
                (b"https://pub.example.com", "https://other.example.com/", b"403"),
                (b"https://elsewhere.example", "https://pub.example.com/", b"403")]:
            with self.subTest(origin=origin, server_address=server_address):
                out, _ = self.relayed(self.upgrade(b"/ws", plain + b"Origin: " + origin + b"\r\n"), server_address)
                self.assertTrue(out.startswith(b"HTTP/1.1 " + want + b" "), out)


class SupervisionTest(unittest.TestCase):
    """A child framework lives and ends with the runner."""

    def setUp(self):
        self.dir = framework_bundle("python-streamlit")
        self.port = free_port()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def started(self, **over):
        p = start(app_input(self.dir, "python-streamlit", self.port, Entrypoint="app.py", **over))
        kids = children(p.pid)
        self.assertEqual(len(kids), 1)
        return p, kids[0]

    def test_a_stopping_signal_reaches_the_child_and_the_runner_ends_with_it(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig):
                p, child = self.started()
                p.send_signal(sig)
                self.assertEqual(p.wait(15), 0)
                p.stderr.close()
                self.assertTrue(gone(child))

    def test_the_child_is_killed_when_the_runner_is(self):
        p, child = self.started()
        p.kill()
        p.wait(15)
        p.stderr.close()
        deadline = time.time() + 5
        while not gone(child) and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(gone(child))

    def test_an_entry_file_that_never_serves_says_so(self):
        d = framework_bundle("python-gradio")
        with open(os.path.join(d, "app.py"), "w") as f:
            f.write("import gradio as gr\n\ndemo = gr.Interface(fn=str)\n")
        p = start(app_input(d, "python-gradio", self.port, Entrypoint="app.py"), wait=False)
        self.assertEqual(p.wait(15), 0)
        self.assertEqual(p.stderr.read().decode(), "the entry file app.py ended without serving the application\n")
        p.stderr.close()
        shutil.rmtree(d)

    def test_the_childs_exit_status_is_the_runners(self):
        with open(os.path.join(self.dir, "app.py"), "w") as f:
            f.write("import sys\nsys.exit(3)\n")
        p = start(app_input(self.dir, "python-streamlit", self.port, Entrypoint="app.py"), wait=False)
        self.assertEqual(p.wait(15), 3)
        p.stderr.close()


def hold_lock(path):
    """A process of its own holding the build lock at path, as a build does."""
    p = subprocess.Popen([sys.executable, "-c",
                          "import fcntl, os, sys, time\n"
                          "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT)\n"
                          "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                          "os.write(fd, b'%d 1\\n' % os.getpid())\n"
                          "print('held', flush=True)\n"
                          "time.sleep(60)\n", path], stdout=subprocess.PIPE)
    assert p.stdout.readline() == b"held\n"
    return p


class BuildLockTest(unittest.TestCase):
    """The build lock as the build, the driver's wait and the app's start
    see it: only a live holder holds it, whatever id the file names."""

    def test_only_a_live_holder_holds_the_lock(self):
        cases = [
            ("no lock file", None, False),
            ("live holder", "alive", True),
            ("holder killed, file left", "dead", False),
            # An id another namespace gave, alive here under that number.
            ("file names a live id, nobody holds it", "reused", False),
        ]
        for name, holder, held in cases:
            with self.subTest(name):
                d = tempfile.mkdtemp(prefix="build_lock_test.")
                self.addCleanup(shutil.rmtree, d)
                lock = os.path.join(d, "build.lock")
                proc = None
                if holder in ("alive", "dead"):
                    proc = hold_lock(lock)
                    self.addCleanup(proc.stdout.close)
                    self.addCleanup(lambda p=proc: (p.kill(), p.wait()))
                    if holder == "dead":
                        proc.kill()
                        proc.wait()
                elif holder == "reused":
                    with open(lock, "w") as f:
                        f.write("%d %d\n" % (os.getpid(), int(time.time())))
                self.assertEqual(venvcache.lock_held(lock), held)
                if holder is not None:
                    self.assertEqual(run_app.build_lock_held(lock), held)
                if held:
                    with self.assertRaisesRegex(build_environment.BuildError, "still holds"):
                        build_environment.take_lock(lock, 1)
                    continue
                fd = build_environment.take_lock(lock, 1)
                # Now this process holds it, for every other process.
                self.assertTrue(venvcache_in_child(lock))
                build_environment.release_lock(fd, lock)
                self.assertFalse(os.path.exists(lock))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to leave a lock of another account")
    def test_a_lock_another_account_left_is_taken_unless_held(self):
        # A build as nobody meets the root-owned file of an earlier build
        # that ran as root.
        probe = ("import importlib.util, os, sys\n"
                 "spec = importlib.util.spec_from_file_location('b', sys.argv[1])\n"
                 "b = importlib.util.module_from_spec(spec)\n"
                 "spec.loader.exec_module(b)\n"
                 "try:\n"
                 "    fd = b.take_lock(sys.argv[2], 1)\n"
                 "except b.BuildError as e:\n"
                 "    print('refused:', e)\n"
                 "    sys.exit(0)\n"
                 "st = os.stat(sys.argv[2])\n"
                 "print('took', st.st_uid, open(sys.argv[2]).read().split()[0] == str(os.getpid()))\n"
                 "b.release_lock(fd, sys.argv[2])\n"
                 "print('left', os.path.exists(sys.argv[2]))\n")
        script = os.path.join(HERE, "..", "share", "python", "build_environment.py")
        for name, live in [("stale", False), ("held by a live build", True)]:
            with self.subTest(name):
                d = tempfile.mkdtemp(prefix="build_lock_test.")
                self.addCleanup(shutil.rmtree, d)
                os.chmod(d, 0o755)
                os.chown(d, 65534, 65534)
                lock = os.path.join(d, "build.lock")
                with open(lock, "w") as f:
                    f.write("1 1\n")
                os.chmod(lock, 0o644)
                if live:
                    proc = hold_lock(lock)
                    self.addCleanup(proc.stdout.close)
                    self.addCleanup(lambda p=proc: (p.kill(), p.wait()))
                out = subprocess.run([sys.executable, "-c", probe, script, lock], capture_output=True, text=True,
                                     user=65534, group=65534, extra_groups=[], timeout=30)
                self.assertEqual(out.returncode, 0, out.stderr)
                if live:
                    self.assertIn("refused: Another build of this bundle's environment still holds", out.stdout)
                    self.assertEqual(os.stat(lock).st_uid, 0)
                else:
                    self.assertEqual(out.stdout, "Replacing stale build lock %s\ntook 65534 True\nleft False\n" % lock)


class BuildStepTest(unittest.TestCase):
    """The build's own steps: whether a cached environment still runs
    before it is reused or rebuilt."""

    def test_only_an_interpreter_that_cannot_run_is_broken(self):
        saved = build_environment.INTERPRETER_START_LIMIT
        self.addCleanup(setattr, build_environment, "INTERPRETER_START_LIMIT", saved)
        build_environment.INTERPRETER_START_LIMIT = 1
        cases = [("starts", "exit 0", True), ("fails", "exit 1", False), ("missing", None, False),
                 ("slower than the limit", "exec sleep 3", True)]
        for name, body, runs in cases:
            with self.subTest(name):
                env = tempfile.mkdtemp(prefix="interpreter_test.")
                self.addCleanup(shutil.rmtree, env)
                os.mkdir(os.path.join(env, "bin"))
                if body is not None:
                    py = os.path.join(env, "bin", "python")
                    with open(py, "w") as f:
                        f.write("#!/bin/sh\n%s\n" % body)
                    os.chmod(py, 0o755)
                said = io.StringIO()
                with contextlib.redirect_stdout(said):
                    self.assertEqual(build_environment.interpreter_runs(env), runs)
                slow = "The interpreter of %s took more than 1 seconds to start; keeping it\n" % env
                self.assertEqual(said.getvalue(), slow if name.startswith("slower") else "")


def venvcache_in_child(lock):
    out = subprocess.run([sys.executable, os.path.join(HERE, "..", "share", "python", "venvcache.py"), "waitenv",
                          os.path.join(os.path.dirname(lock), "env"), "0"], capture_output=True, text=True)
    return "still being built" in out.stdout


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="run_app_test.")
        with open(os.path.join(self.dir, "app.py"), "w") as f:
            f.write(ASGI_APP)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def run_to_exit(self, inp):
        p = start(inp, wait=False)
        try:
            code = p.wait(15)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        err = p.stderr.read().decode()
        p.stderr.close()
        return code, err

    def test_exit_codes(self):
        os.makedirs(os.path.join(self.dir, "python"))
        lock = os.path.join(self.dir, "python", "build.lock")
        cases = [
            ("missing environment", {"EnvironmentManager": "venv"}, None, 15, "python environment"),
            ("build lock held past the limit", {"EnvironmentManager": "venv", "MaxEnvironmentBuildDuration": 1},
             5, 15, "build lock"),
            ("interpreter mismatch", {"InstalledPythonVersion": "2.7.18"}, None, 16, "2.7.18"),
            ("not a Python mode", {"AppMode": "tensorflow-saved-model"}, None, 1,
             "framework not supported: tensorflow-saved-model"),
            ("framework not in the bundle", {"AppMode": "python-brisca"}, None, 1,
             "the brisca package is not installed for this content; list it in requirements.txt"),
            ("entry point not callable", {"Entrypoint": "app:events"}, None, 1,
             "entry point app:events is not an application"),
        ]
        for name, over, lock_age, want, text in cases:
            with self.subTest(name):
                holder = None
                if lock_age is not None:
                    holder = hold_lock(lock)
                    t = time.time() - lock_age
                    os.utime(lock, (t, t))
                code, err = self.run_to_exit(app_input(self.dir, "python-fastapi", free_port(), **over))
                if holder is not None:
                    holder.kill()
                    holder.wait()
                    holder.stdout.close()
                if os.path.exists(lock):
                    os.unlink(lock)
                self.assertEqual(code, want, err)
                self.assertIn(text, err)

    def test_an_environment_the_account_cannot_reach_is_named_so(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another account")
        os.chmod(self.dir, 0o755)
        os.makedirs(os.path.join(self.dir, "python", "env"))
        os.chmod(os.path.join(self.dir, "python"), 0o700)
        inp = app_input(self.dir, "python-fastapi", free_port(), EnvironmentManager="venv")
        # Debian's interpreter: the test's own may sit where nobody cannot run it.
        p = subprocess.run(["/usr/bin/python3", SCRIPT], input=json.dumps(inp).encode(), capture_output=True,
                           user="nobody", timeout=15)
        self.assertEqual(p.returncode, 15, p.stderr)
        self.assertIn(b"cannot be reached by account nobody", p.stderr)

    def test_a_framework_missing_from_the_environment_is_named_with_the_requirements_file(self):
        for mode, entry, _, _ in FRAMEWORK_MODES:
            package = run_app.LAUNCHERS[mode].package
            for manifest, named in [(None, "requirements.txt"),
                                    ({"python": {"package_manager": {"name": "pip", "package_file": "deps.txt"}}},
                                     "deps.txt")]:
                with self.subTest(mode=mode, named=named):
                    d = framework_bundle(mode, with_framework=False)
                    if manifest:
                        with open(os.path.join(d, "manifest.json"), "w") as f:
                            json.dump(manifest, f)
                    code, err = self.run_to_exit(app_input(d, mode, free_port(), Entrypoint=entry))
                    shutil.rmtree(d)
                    self.assertEqual(code, 1, err)
                    self.assertEqual(err, "the %s package is not installed for this content; list it in %s\n" % (
                        package, named))

    def test_an_entry_point_naming_a_missing_object_or_file_fails_the_start(self):
        for mode, entry, text in [
                ("python-dash", "app:missing", "cannot load entry point app:missing: AttributeError("),
                ("python-dash", "nomodule", "cannot load entry point nomodule: ModuleNotFoundError("),
                ("python-streamlit", "gone.py", "cannot load entry point gone.py: no such file in the bundle"),
                ("jupyter-voila", "", 'cannot load entry point "": no such file in the bundle')]:
            with self.subTest(mode=mode, entry=entry):
                d = framework_bundle(mode)
                code, err = self.run_to_exit(app_input(d, mode, free_port(), Entrypoint=entry))
                shutil.rmtree(d)
                self.assertEqual(code, 1, err)
                self.assertIn(text, err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_waits_while_the_build_lives_then_serves_from_environment(self):
        env = os.path.join(self.dir, "python", "env")
        sp = os.path.join(env, "lib", "python%d.%d" % sys.version_info[:2], "site-packages")
        os.makedirs(sp)
        with open(os.path.join(sp, "helper_mod.py"), "w") as f:
            f.write("VALUE = 'from-env'\n")
        with open(os.path.join(self.dir, "app.py"), "a") as f:
            f.write("import helper_mod\n")
        lock = os.path.join(self.dir, "python", "build.lock")
        holder = hold_lock(lock)
        port = free_port()
        p = start(app_input(self.dir, "python-fastapi", port, EnvironmentManager="venv",
                            MaxEnvironmentBuildDuration=30), wait=False)
        try:
            time.sleep(0.5)
            self.assertIsNone(p.poll())
            # A build killed outright leaves its file behind; it holds nothing.
            holder.kill()
            holder.wait()
            holder.stdout.close()
            deadline = time.time() + 10
            while time.time() < deadline:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                    break
                except OSError:
                    self.assertIsNone(p.poll(), p.stderr.read() if p.poll() is not None else "")
                    time.sleep(0.05)
            else:
                self.fail("never listened")
        finally:
            p.terminate()
            self.assertEqual(p.wait(10), 0)
            p.stderr.close()


if __name__ == "__main__":
    unittest.main()
