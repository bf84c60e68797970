"""Runs one Python web application for the server.

Reads the application input (one JSON object) on standard input, checks
the bundle's environment and the interpreter, and starts the framework that
AppMode names, through one table from mode to launcher, so that the
application answers HTTP/1.1 on Host:Port for the public path Prefix.

In this process: "python-fastapi" as an ASGI 3 application (http,
websocket, lifespan), "python-api" as a WSGI application on a thread pool,
"python-brisca" as the ASGI application the bundle builds with the brisca
framework (its page's websocket is "/websocket/"), and "python-dash" as the
WSGI server of the bundle's dash application, its path prefixes set before
the application is built. Every request must carry the worker's shared
secret in the header the server sends for the mode.

As a child process that only this script reaches (a Unix socket in a
private folder, or loopback in a network of its own), started with the
framework's command line or settings in the content's environment:
"python-streamlit", "python-bokeh", "python-panel", "jupyter-voila" and
"python-gradio". This script stands in front of it on Host:Port: it checks
the shared secret of every request, refuses a websocket whose Origin is not
the visitor's page, and passes the request on with the visitor's host and
scheme (from the server's X-Forwarded-Host and X-Forwarded-Proto) as its
Host, with the Prefix put back in front of its path for the frameworks that
serve under it (the server's proxy takes it off), and the answer and any
websocket back.
It forwards SIGINT and SIGTERM to the child, ends with the child's exit
status (128 + the signal when a signal ended it), and the child is killed
when this script dies.

The framework package of a mode comes with the bundle, never with the
server; without it the script names the package and the bundle's
requirements file and exits with status 1. Standard library only: it runs
before the bundle's own packages are importable.

Exit status: 0 after SIGINT or SIGTERM (the child's status for the child
frameworks), 1 for an unsupported mode or a failed start, 15 when the
environment is missing or its build is stuck, 16 when the interpreter is not
the expected version.
"""

import asyncio
import base64
import collections
import concurrent.futures
import ctypes
import fcntl
import hashlib
import hmac
import importlib
import importlib.util
import io
import json
import os
import platform
import re
import shutil
import signal
import site
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

READ_BUFFER_BYTES = 64 * 1024
MAX_HEADER_BYTES = 64 * 1024
MAX_MESSAGE_BYTES = 16 * 1024 * 1024
READ_SIZE = 64 * 1024
WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
EXIT_ENVIRONMENT = 15
EXIT_PYTHON_VERSION = 16

ASGI_MODES = ("python-fastapi", "python-brisca")
# The server's proxies send interactive applications their secret under the
# framework's own name.
SECRET_HEADERS = {"python-brisca": b"brisca-shared-secret"}
DEFAULT_SECRET_HEADER = b"halyard-shared-secret"
PR_SET_PDEATHSIG = 1
# How long a child framework has to end after the signal it was passed.
CHILD_STOP_SECONDS = 10

# A field name is a token; a value holds no line break or NUL, so an app
# cannot add header lines of its own.
HEADER_NAME = re.compile(rb"[!#$%&'*+.^_`|~0-9A-Za-z-]+")
BAD_VALUE = re.compile(rb"[\r\n\0]")

REASONS = {
    100: "Continue", 101: "Switching Protocols", 200: "OK", 201: "Created",
    202: "Accepted", 204: "No Content", 206: "Partial Content",
    301: "Moved Permanently", 302: "Found", 303: "See Other",
    304: "Not Modified", 307: "Temporary Redirect", 308: "Permanent Redirect",
    400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 405: "Method Not Allowed", 409: "Conflict",
    413: "Payload Too Large", 415: "Unsupported Media Type",
    422: "Unprocessable Entity", 426: "Upgrade Required",
    429: "Too Many Requests", 431: "Request Header Fields Too Large",
    500: "Internal Server Error", 501: "Not Implemented",
    502: "Bad Gateway", 503: "Service Unavailable",
}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


class StartError(Exception):
    def __init__(self, code, msg):
        super().__init__(msg)
        self.code = code


# --- start-up checks -------------------------------------------------------

def check_environment(inp, sleep=time.sleep):
    """Waits for a running environment build, then requires python/env."""
    if inp.get("EnvironmentManager") != "venv":
        return None
    app_dir = inp.get("AppDir") or "."
    lock = os.path.join(app_dir, "python", "build.lock")
    limit = int(inp.get("MaxEnvironmentBuildDuration") or 0)
    while True:
        try:
            held = build_lock_held(lock)
            age = time.time() - os.stat(lock).st_mtime if held else 0
        except FileNotFoundError:
            break
        except PermissionError as e:
            raise unreachable_environment(os.path.join(app_dir, "python", "env"), e) from None
        if not held:
            break
        if age > limit:
            raise StartError(EXIT_ENVIRONMENT,
                             "environment build lock %s is older than %d seconds" % (lock, limit))
        sleep(min(1.0, max(0.05, limit - age)))
    env = os.path.join(app_dir, "python", "env")
    try:
        found = os.stat(env)
    except PermissionError as e:
        raise unreachable_environment(env, e) from None
    except (FileNotFoundError, NotADirectoryError):
        found = None
    if found is None or not os.path.isdir(env):
        raise StartError(EXIT_ENVIRONMENT, "python environment %s is missing" % env)
    return env


def build_lock_held(lock):
    """True while a live build holds the lock, an flock on the file: a file
    whose holder has ended holds nothing, whatever process id it names."""
    fd = os.open(lock, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)
    return False


def unreachable_environment(env, err):
    # Built by another account that kept it private: say so, not that it is
    # missing.
    try:
        import pwd
        account = pwd.getpwuid(os.getuid()).pw_name
    except (ImportError, KeyError):
        account = str(os.getuid())
    return StartError(EXIT_ENVIRONMENT, "python environment %s cannot be reached by account %s: %s"
                      % (env, account, err.strerror))


def check_python_version(inp):
    want = inp.get("InstalledPythonVersion") or ""
    # The engine runner never runs its interpreter to learn the version.
    if want == "unknown":
        return
    have = platform.python_version()
    if want != have:
        raise StartError(EXIT_PYTHON_VERSION,
                         "python version mismatch: running %s, expected %s" % (have, want))


def add_site_packages(env):
    lib = os.path.join(env, "lib")
    if not os.path.isdir(lib):
        return
    for name in sorted(os.listdir(lib)):
        sp = os.path.join(lib, name, "site-packages")
        if name.startswith("python") and os.path.isdir(sp):
            site.addsitedir(sp)


def load_entrypoint(entrypoint, default_object):
    module_name, _, attr = (entrypoint or "app").partition(":")
    obj = importlib.import_module(module_name)
    for part in (attr or default_object).split("."):
        obj = getattr(obj, part)
    return obj


def root_path(prefix):
    return prefix[:-1] if prefix.endswith("/") else prefix


def base_path(prefix):
    """The prefix with one slash at its end: "/content/g/" stays, a preview's
    "/content/g/_bundle4" becomes "/content/g/_bundle4/"."""
    return root_path(prefix or "") + "/"


def requirements_file():
    """The package file the bundle's manifest names (in the working
    directory), else requirements.txt."""
    try:
        with open("manifest.json", encoding="utf-8") as f:
            name = json.load(f)["python"]["package_manager"]["package_file"]
    except (OSError, ValueError, KeyError, TypeError):
        name = None
    return name if isinstance(name, str) and name else "requirements.txt"


# Each secret comparison takes the same time whatever the bytes.
def secret_ok(req, secret):
    got = req.secrets
    return len(got) == 1 and hmac.compare_digest(got[0], secret)


# --- HTTP/1.1 ---------------------------------------------------------------

class HTTPError(Exception):
    def __init__(self, status):
        super().__init__(status)
        self.status = status


# The request headers the server itself consults, gathered as the head is
# parsed: each check then looks them up instead of walking every line again,
# so a proxy's extra lines cost one pass, not one per check.
CONSULTED = frozenset((b"connection", b"upgrade", b"transfer-encoding", b"content-length", b"expect",
                       b"sec-websocket-key", b"sec-websocket-version", b"sec-websocket-protocol"))


class Request:
    def __init__(self, method, target, version, headers, fields, secrets):
        self.method = method
        self.target = target
        self.version = version
        self.headers = headers  # list of (lower-case name bytes, value bytes)
        self.fields = fields  # consulted name -> its values in order
        self.secrets = secrets  # the values of the secret header, kept out of headers

    def get(self, name):
        if name in CONSULTED:
            values = self.fields.get(name)
            return values[0] if values else None
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def tokens(self, name):
        out = set()
        if name in CONSULTED:
            for v in self.fields.get(name, ()):
                out.update(t.strip().lower() for t in v.split(b","))
            return out
        for k, v in self.headers:
            if k == name:
                out.update(t.strip().lower() for t in v.split(b","))
        return out


# How long a connection may take to send a request head, idle keep-alive
# time included: a client that sends nothing holds no connection for long.
HEAD_SECONDS = 10


async def timed_head(reader, secret_header=None):
    """read_head within HEAD_SECONDS; None when the time runs out."""
    try:
        return await asyncio.wait_for(read_head(reader, secret_header), HEAD_SECONDS)
    except asyncio.TimeoutError:
        return None


async def read_head(reader, secret_header=None):
    """The next request head, or None at a clean end. Lines named
    secret_header go to the request's secrets, not its headers."""
    try:
        data = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as e:
        if not e.partial.strip():
            return None
        raise HTTPError(400)
    except asyncio.LimitOverrunError:
        raise HTTPError(431)
    if len(data) > MAX_HEADER_BYTES:
        raise HTTPError(431)
    lines = data[:-4].split(b"\r\n")
    while lines and not lines[0]:
        lines.pop(0)
    try:
        method, target, version = lines[0].decode("latin-1").split(" ")
    except (ValueError, IndexError):
        raise HTTPError(400)
    if version not in ("HTTP/1.1", "HTTP/1.0"):
        raise HTTPError(400)
    headers = []
    fields = {}
    secrets = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not name or name != name.strip():
            raise HTTPError(400)
        name = name.lower()
        value = value.strip()
        if name == secret_header:
            secrets.append(value)
            continue
        if name in CONSULTED:
            fields.setdefault(name, []).append(value)
        headers.append((name, value))
    return Request(method, target, version, headers, fields, secrets)


# RFC 9112's framing: a length is digits alone, a chunk size hex digits
# alone; int() would also take "+4", "1_0", " 5" or "0x5".
DIGITS = re.compile(rb"[0-9]+")
CHUNK_LINE = re.compile(rb"([0-9A-Fa-f]+)[ \t]*(?:;[^\r\n]*)?\r\n")


def content_length(req):
    """The request's Content-Length, None without one; HTTPError(400) for
    one that is not digits or for two that differ."""
    values = req.fields.get(b"content-length")
    if not values:
        return None
    lengths = set()
    for v in values:
        for part in v.split(b","):
            part = part.strip()
            if not DIGITS.fullmatch(part):
                raise HTTPError(400)
            lengths.add(int(part))
    if len(lengths) != 1:
        raise HTTPError(400)
    return lengths.pop()


class BodyReader:
    """The request body, read on demand: Content-Length or chunked. A body
    whose framing is wrong raises HTTPError(400) and stays failed, so that
    the connection answers 400 and closes even when the app swallowed it."""

    def __init__(self, reader, writer, req):
        self.reader = reader
        self.writer = writer
        self.failed = False
        codings = req.tokens(b"transfer-encoding")
        self.chunked = bool(codings)
        length = content_length(req)
        # Both framings at once is how requests are smuggled past a proxy.
        if codings and (codings != {b"chunked"} or length is not None):
            raise HTTPError(400)
        self.remaining = 0 if self.chunked or length is None else length
        self.done = not self.chunked and self.remaining == 0
        self.expect_continue = (req.get(b"expect") or b"").lower() == b"100-continue" and \
            req.version == "HTTP/1.1"
        self.chunk_left = 0

    def fail(self):
        self.failed = True
        raise HTTPError(400)

    async def read(self):
        """One piece of the body; b"" at its end."""
        if self.failed:
            raise HTTPError(400)
        if self.done:
            return b""
        if self.expect_continue:
            self.expect_continue = False
            self.writer.write(b"HTTP/1.1 100 Continue\r\n\r\n")
            await self.writer.drain()
        if not self.chunked:
            data = await self.reader.read(min(READ_SIZE, self.remaining))
            if not data:
                raise ConnectionError("body ended early")
            self.remaining -= len(data)
            self.done = self.remaining == 0
            return data
        if self.chunk_left == 0:
            try:
                line = await self.reader.readuntil(b"\r\n")
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                self.fail()
            m = CHUNK_LINE.fullmatch(line)
            if not m:
                self.fail()
            size = int(m.group(1), 16)
            if size == 0:
                await self.trailers()
                self.done = True
                return b""
            self.chunk_left = size
        data = await self.reader.read(min(READ_SIZE, self.chunk_left))
        if not data:
            raise ConnectionError("body ended early")
        self.chunk_left -= len(data)
        if self.chunk_left == 0 and await self.reader.readexactly(2) != b"\r\n":
            self.fail()
        return data

    async def trailers(self):
        total = 0
        while True:
            try:
                line = await self.reader.readuntil(b"\r\n")
            except (asyncio.IncompleteReadError, asyncio.LimitOverrunError):
                self.fail()
            total += len(line)
            if line == b"\r\n":
                return
            if total > MAX_HEADER_BYTES or b":" not in line:
                self.fail()

    async def drain(self):
        # Left-over body must be consumed before the next request on the
        # connection; without a 100 Continue the client sends none.
        if self.expect_continue:
            return False
        while not self.done:
            await self.read()
        return True


def check_headers(headers):
    """Raises ValueError, naming the header, for one that cannot go on the wire as given."""
    for k, v in headers:
        if not HEADER_NAME.fullmatch(k) or BAD_VALUE.search(v):
            raise ValueError("invalid response header %r: %r" % (k, v))


class ResponseWriter:
    def __init__(self, writer, req):
        self.writer = writer
        self.head_only = req.method == "HEAD"
        self.keep_alive = keep_alive(req)
        self.http10 = req.version == "HTTP/1.0"
        self.started = False
        self.chunked = False
        self.no_body = False
        self.has_length = False
        self.head = None
        self.ended = False
        self.status = 0

    async def start(self, status, headers):
        check_headers(headers)
        names = {k.lower() for k, _ in headers}
        self.status = status
        self.no_body = self.head_only or status in (204, 304) or status < 200
        self.has_length = b"content-length" in names
        out = [b"HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Unknown").encode())]
        for k, v in headers:
            if k.lower() in (b"connection", b"transfer-encoding", b"keep-alive"):
                continue
            out.append(k + b": " + v + b"\r\n")
        # The head waits for the first body piece: an answer whose whole body
        # comes at once goes out in one write, with its length.
        self.head = out
        self.started = True

    @property
    def sent(self):
        return self.started and self.head is None

    def _finish_head(self, length):
        out = self.head
        self.head = None
        if not self.has_length and not self.no_body:
            if length is not None:
                out.append(b"Content-Length: %d\r\n" % length)
            elif self.http10:
                self.keep_alive = False
            else:
                self.chunked = True
                out.append(b"Transfer-Encoding: chunked\r\n")
        if not self.keep_alive:
            out.append(b"Connection: close\r\n")
        out.append(b"\r\n")
        return b"".join(out)

    async def write(self, data, last=False):
        if self.ended:
            return
        out = self._finish_head(len(data) if last else None) if self.head is not None else b""
        if data and not self.no_body:
            if self.chunked:
                out += b"%x\r\n" % len(data) + data + b"\r\n"
            else:
                out += data
        if last:
            if self.chunked and not self.no_body:
                out += b"0\r\n\r\n"
            self.ended = True
        if out:
            self.writer.write(out)
        await self.writer.drain()

    async def end(self):
        await self.write(b"", last=True)


def keep_alive(req):
    conn = req.tokens(b"connection")
    if req.version == "HTTP/1.0":
        return b"keep-alive" in conn
    return b"close" not in conn


async def simple_response(writer, status, close=True):
    body = REASONS.get(status, "").encode()
    writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n%s\r\n%s" % (
        status, REASONS.get(status, "Unknown").encode(), len(body),
        b"Connection: close\r\n" if close else b"", body))
    await writer.drain()


# --- websocket frames --------------------------------------------------------

class WSClosed(Exception):
    def __init__(self, code, reason=""):
        super().__init__(code)
        self.code = code
        self.reason = reason


def ws_frame(opcode, payload=b""):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def ws_close_payload(code, reason=""):
    return struct.pack("!H", code) + reason.encode("utf-8")[:123]


class WebSocket:
    """Server side of one websocket: messages in, frames out."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.closed = False
        self.close_sent = False
        self.lock = asyncio.Lock()

    async def send_frame(self, opcode, payload=b""):
        async with self.lock:
            if self.close_sent:
                return
            if opcode == 0x8:
                self.close_sent = True
            self.writer.write(ws_frame(opcode, payload))
            await self.writer.drain()

    async def close(self, code, reason=""):
        await self.send_frame(0x8, ws_close_payload(code, reason))

    async def read_frame(self):
        b1, b2 = await self.reader.readexactly(2)
        fin, opcode = b1 & 0x80, b1 & 0x0F
        if b1 & 0x70:
            raise WSClosed(1002, "reserved bits set")
        if not b2 & 0x80:
            raise WSClosed(1002, "client frame not masked")
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        if opcode >= 0x8 and (n > 125 or not fin):
            raise WSClosed(1002, "bad control frame")
        if n > MAX_MESSAGE_BYTES:
            raise WSClosed(1009, "message too big")
        mask = await self.reader.readexactly(4)
        data = await self.reader.readexactly(n)
        if n:
            m = (mask * ((n + 3) // 4))[:n]
            data = (int.from_bytes(data, "big") ^ int.from_bytes(m, "big")).to_bytes(n, "big")
        return bool(fin), opcode, data

    async def receive(self):
        """("text", str) or ("bytes", bytes); raises WSClosed at the end."""
        kind, parts, size = None, [], 0
        while True:
            fin, opcode, data = await self.read_frame()
            if opcode == 0x9:
                await self.send_frame(0xA, data)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                code = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else 1005
                reason = data[2:].decode("utf-8", "replace")
                # Echo the close unless we started it.
                await self.send_frame(0x8, data[:2])
                raise WSClosed(code, reason)
            if opcode in (0x1, 0x2):
                if kind is not None:
                    raise WSClosed(1002, "expected a continuation frame")
                kind = opcode
            elif opcode == 0x0:
                if kind is None:
                    raise WSClosed(1002, "unexpected continuation frame")
            else:
                raise WSClosed(1002, "unknown opcode")
            size += len(data)
            if size > MAX_MESSAGE_BYTES:
                raise WSClosed(1009, "message too big")
            parts.append(data)
            if fin:
                msg = b"".join(parts)
                if kind == 0x1:
                    try:
                        return "text", msg.decode("utf-8")
                    except UnicodeDecodeError:
                        raise WSClosed(1007, "invalid text")
                return "bytes", msg


def ws_accept_key(key):
    return base64.b64encode(hashlib.sha1(key + WS_GUID).digest())


def is_websocket_request(req):
    return b"upgrade" in req.tokens(b"connection") and \
        b"websocket" in req.tokens(b"upgrade") and req.method == "GET"


# --- the server ---------------------------------------------------------------

class Server:
    def __init__(self, inp, app):
        self.inp = inp
        self.app = app
        self.mode = inp["AppMode"]
        self.secret = (inp.get("SharedSecret") or "").encode()
        self.secret_header = SECRET_HEADERS.get(self.mode, DEFAULT_SECRET_HEADER)
        self.root_path = root_path(inp.get("Prefix") or "")
        self.host = inp.get("Host") or "127.0.0.1"
        self.port = int(inp.get("Port") or 0)
        self.pool = concurrent.futures.ThreadPoolExecutor(max_workers=32)
        self.websockets = set()
        self.tasks = set()
        self.server = None
        self.lifespan = None

    def split_target(self, target):
        path, _, query = target.partition("?")
        raw = path
        path = urllib.parse.unquote(path)
        rp = self.root_path
        if rp and (path == rp or path.startswith(rp + "/")):
            path = path[len(rp):] or "/"
            raw = raw[len(rp):] or "/"
        return path, raw, query

    async def handle(self, reader, writer):
        task = asyncio.current_task()
        self.tasks.add(task)
        try:
            while True:
                try:
                    req = await timed_head(reader, self.secret_header)
                except HTTPError as e:
                    await simple_response(writer, e.status)
                    break
                if req is None:
                    break
                # Its body is not read: a client without the secret gets
                # nothing more of this process.
                if not secret_ok(req, self.secret):
                    await simple_response(writer, 403)
                    break
                if is_websocket_request(req):
                    if self.mode in ASGI_MODES:
                        await self.asgi_websocket(req, reader, writer)
                        break
                if not await self.serve_http(req, reader, writer):
                    break
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        except Exception as e:  # noqa: BLE001 - one bad connection must not stop the server
            log("connection error: %r" % (e,))
        finally:
            self.tasks.discard(task)
            try:
                writer.close()
            except Exception:  # noqa: BLE001
                pass

    async def serve_http(self, req, reader, writer):
        """Serves one request; False when the connection must close."""
        try:
            body = BodyReader(reader, writer, req)
        except HTTPError as e:
            await simple_response(writer, e.status)
            return False
        resp = ResponseWriter(writer, req)
        try:
            if self.mode in ASGI_MODES:
                await self.asgi_http(req, body, resp)
            else:
                await self.wsgi_http(req, body, resp)
        except (ConnectionError, asyncio.IncompleteReadError):
            return False
        except Exception as e:  # noqa: BLE001
            if not body.failed:
                log("application error: %r" % (e,))
            if not resp.sent:
                await simple_response(writer, 400 if body.failed else 500)
            return False
        if body.failed:
            if not resp.sent:
                await simple_response(writer, 400)
            return False
        if not resp.keep_alive:
            return False
        try:
            return await body.drain()
        except HTTPError:
            return False

    # ASGI

    def asgi_scope(self, kind, req, writer):
        path, raw, query = self.split_target(req.target)
        peer = writer.get_extra_info("peername")
        peer = tuple(peer[:2]) if peer else None
        scope = {
            "type": kind,
            "asgi": {"version": "3.0", "spec_version": "2.3"},
            "http_version": req.version[5:],
            "path": path,
            "raw_path": raw.encode("latin-1"),
            "query_string": query.encode("latin-1"),
            "root_path": self.root_path,
            "headers": list(req.headers),
            "server": (self.host, self.port),
            "client": peer,
            "state": dict(self.lifespan_state),
        }
        if kind == "http":
            scope["method"] = req.method
            scope["scheme"] = "http"
        else:
            scope["scheme"] = "ws"
            scope["subprotocols"] = [
                p.strip().decode("latin-1") for p in (req.get(b"sec-websocket-protocol") or b"").split(b",")
                if p.strip()]
        return scope

    async def asgi_http(self, req, body, resp):
        scope = self.asgi_scope("http", req, resp.writer)
        state = {"sent_last": False}
        ended = asyncio.get_running_loop().create_future()

        async def receive():
            # After the body, receive waits for the exchange to end, as apps
            # that watch for a disconnect expect.
            if state["sent_last"]:
                await asyncio.shield(ended)
                return {"type": "http.disconnect"}
            data = await body.read() if not body.done else b""
            state["sent_last"] = body.done
            return {"type": "http.request", "body": data, "more_body": not body.done}

        async def send(msg):
            t = msg["type"]
            if t == "http.response.start":
                if resp.started:
                    raise RuntimeError("response already started")
                await resp.start(msg["status"], [(bytes(k), bytes(v)) for k, v in msg.get("headers", [])])
            elif t == "http.response.body":
                if not resp.started:
                    raise RuntimeError("response not started")
                await resp.write(msg.get("body", b""), last=not msg.get("more_body", False))

        try:
            await self.app(scope, receive, send)
        finally:
            if not ended.done():
                ended.set_result(None)
        if not resp.started:
            raise RuntimeError("application sent no response")
        if not resp.ended:
            await resp.end()

    async def asgi_websocket(self, req, reader, writer):
        key = req.get(b"sec-websocket-key")
        if not key or req.get(b"sec-websocket-version") != b"13":
            await simple_response(writer, 400)
            return
        scope = self.asgi_scope("websocket", req, writer)
        ws = WebSocket(reader, writer)
        state = {"accepted": False, "connected": False}
        closed_by_peer = asyncio.Event()

        async def receive():
            if not state["connected"]:
                state["connected"] = True
                return {"type": "websocket.connect"}
            try:
                kind, data = await ws.receive()
            except WSClosed as e:
                if e.code in (1002, 1007, 1009):
                    await ws.close(e.code, e.reason)
                closed_by_peer.set()
                return {"type": "websocket.disconnect", "code": e.code}
            except (ConnectionError, asyncio.IncompleteReadError):
                closed_by_peer.set()
                return {"type": "websocket.disconnect", "code": 1006}
            return {"type": "websocket.receive", kind: data}

        async def send(msg):
            t = msg["type"]
            if t == "websocket.accept":
                extra = []
                if msg.get("subprotocol"):
                    extra.append((b"Sec-WebSocket-Protocol", msg["subprotocol"].encode()))
                extra += [(bytes(k), bytes(v)) for k, v in msg.get("headers", [])]
                check_headers(extra)
                out = [b"HTTP/1.1 101 Switching Protocols\r\n", b"Upgrade: websocket\r\n",
                       b"Connection: Upgrade\r\n", b"Sec-WebSocket-Accept: " + ws_accept_key(key) + b"\r\n"]
                for k, v in extra:
                    out.append(k + b": " + v + b"\r\n")
                out.append(b"\r\n")
                writer.write(b"".join(out))
                await writer.drain()
                state["accepted"] = True
                self.websockets.add(ws)
            elif t == "websocket.send":
                if not state["accepted"]:
                    raise RuntimeError("websocket not accepted")
                if msg.get("text") is not None:
                    await ws.send_frame(0x1, msg["text"].encode("utf-8"))
                else:
                    await ws.send_frame(0x2, bytes(msg.get("bytes") or b""))
            elif t == "websocket.close":
                if not state["accepted"]:
                    await simple_response(writer, 403)
                    ws.close_sent = True
                    return
                await ws.close(msg.get("code", 1000), msg.get("reason") or "")

        try:
            await self.app(scope, receive, send)
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        except Exception as e:  # noqa: BLE001
            log("application error: %r" % (e,))
            if not state["accepted"]:
                await simple_response(writer, 500)
                return
            await ws.close(1011)
        finally:
            self.websockets.discard(ws)
        if not state["accepted"]:
            if not ws.close_sent:
                await simple_response(writer, 403)
            return
        if not ws.close_sent:
            await ws.close(1000)
        if not closed_by_peer.is_set():
            # Wait briefly for the peer's close frame before dropping the TCP link.
            try:
                await asyncio.wait_for(self.drain_ws(ws), 2)
            except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
                pass

    async def drain_ws(self, ws):
        while True:
            _, opcode, _ = await ws.read_frame()
            if opcode == 0x8:
                return

    # WSGI

    def wsgi_environ(self, req, body_file):
        path, _, query = self.split_target(req.target)
        env = {
            "REQUEST_METHOD": req.method,
            "SCRIPT_NAME": self.root_path,
            "PATH_INFO": path.encode("utf-8").decode("latin-1"),
            "QUERY_STRING": query,
            "SERVER_NAME": self.host,
            "SERVER_PORT": str(self.port),
            "SERVER_PROTOCOL": req.version,
            "wsgi.version": (1, 0),
            "wsgi.url_scheme": "http",
            "wsgi.input": body_file,
            "wsgi.errors": sys.stderr,
            "wsgi.multithread": True,
            "wsgi.multiprocess": False,
            "wsgi.run_once": False,
        }
        for k, v in req.headers:
            name = k.decode("latin-1").upper().replace("-", "_")
            value = v.decode("latin-1")
            if name == "CONTENT_TYPE" or name == "CONTENT_LENGTH":
                env[name] = value
                continue
            key = "HTTP_" + name
            env[key] = env[key] + "," + value if key in env else value
        return env

    async def wsgi_http(self, req, body, resp):
        loop = asyncio.get_running_loop()

        def call(coro):
            return asyncio.run_coroutine_threadsafe(coro, loop).result()

        body_file = WSGIInput(lambda: call(body.read()))
        env = self.wsgi_environ(req, body_file)
        pending = {}

        def start_response(status, headers, exc_info=None):
            if exc_info and resp.started:
                raise exc_info[1].with_traceback(exc_info[2])
            pending["status"] = int(status.split(" ", 1)[0])
            pending["headers"] = [(k.encode("latin-1"), v.encode("latin-1")) for k, v in headers]
            return write

        def ensure_started():
            if not resp.started:
                if "status" not in pending:
                    raise RuntimeError("start_response was not called")
                call(resp.start(pending["status"], pending["headers"]))

        def write(data):
            ensure_started()
            call(resp.write(data))

        def run():
            result = self.app(env, start_response)
            try:
                if isinstance(result, (list, tuple)):
                    # A body known in full leaves with the head, in one write.
                    ensure_started()
                    call(resp.write(b"".join(result), last=True))
                    return
                for data in result:
                    if data:
                        write(data)
                ensure_started()
                call(resp.end())
            finally:
                if hasattr(result, "close"):
                    result.close()

        await loop.run_in_executor(self.pool, run)

    # lifespan

    async def lifespan_startup(self):
        self.lifespan_state = {}
        if self.mode not in ASGI_MODES:
            return
        inbox = asyncio.Queue()
        started = asyncio.get_running_loop().create_future()
        self.lifespan_inbox = inbox
        self.lifespan_done = asyncio.get_running_loop().create_future()

        async def receive():
            return await inbox.get()

        async def send(msg):
            t = msg["type"]
            if t == "lifespan.startup.complete" and not started.done():
                started.set_result(None)
            elif t == "lifespan.startup.failed" and not started.done():
                started.set_exception(StartError(1, "application start-up failed: %s" % msg.get("message", "")))
            elif t in ("lifespan.shutdown.complete", "lifespan.shutdown.failed"):
                if not self.lifespan_done.done():
                    self.lifespan_done.set_result(None)

        scope = {"type": "lifespan", "asgi": {"version": "3.0", "spec_version": "2.0"},
                 "state": self.lifespan_state}

        async def run():
            try:
                await self.app(scope, receive, send)
            except Exception as e:  # noqa: BLE001 - apps without lifespan raise here
                if not started.done():
                    started.set_result("unsupported")
                else:
                    log("lifespan error: %r" % (e,))
            finally:
                if not started.done():
                    started.set_result("unsupported")
                if not self.lifespan_done.done():
                    self.lifespan_done.set_result(None)

        self.lifespan = asyncio.ensure_future(run())
        await inbox.put({"type": "lifespan.startup"})
        if await started == "unsupported":
            self.lifespan = None

    async def lifespan_shutdown(self):
        if self.lifespan is None:
            return
        await self.lifespan_inbox.put({"type": "lifespan.shutdown"})
        try:
            await asyncio.wait_for(asyncio.shield(self.lifespan_done), 10)
        except asyncio.TimeoutError:
            pass

    async def run(self):
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        await self.lifespan_startup()
        self.server = await loop.create_server(
            lambda: ReadIntoProtocol(asyncio.StreamReader(limit=MAX_HEADER_BYTES), self.handle),
            self.host, self.port, reuse_address=True)
        log("listening on %s:%d" % (self.host, self.port))
        await stop.wait()
        self.server.close()
        for ws in list(self.websockets):
            try:
                await ws.close(1001, "server shutting down")
            except Exception:  # noqa: BLE001
                pass
        if self.tasks:
            await asyncio.wait(list(self.tasks), timeout=2)
        for t in list(self.tasks):
            t.cancel()
        await self.lifespan_shutdown()
        self.pool.shutdown(wait=False, cancel_futures=True)


class ReadIntoProtocol(asyncio.StreamReaderProtocol, asyncio.BufferedProtocol):
    """A stream protocol that reads into one buffer: the default reads make a
    256 KiB object per read, which the C allocator may map and unmap every
    time. The loop fills the buffer and hands it on in one step, so all
    connections of the loop can share it."""

    view = memoryview(bytearray(READ_BUFFER_BYTES))

    def get_buffer(self, sizehint):
        return self.view

    def buffer_updated(self, nbytes):
        self.data_received(bytes(self.view[:nbytes]))


class WSGIInput(io.RawIOBase):
    """wsgi.input over the streamed request body."""

    def __init__(self, read_piece):
        super().__init__()
        self.read_piece = read_piece
        self.buf = b""
        self.eof = False

    def readable(self):
        return True

    def _fill(self):
        if not self.eof:
            data = self.read_piece()
            if data:
                self.buf += data
            else:
                self.eof = True

    def read(self, size=-1):
        while not self.eof and (size is None or size < 0 or len(self.buf) < size):
            self._fill()
        if size is None or size < 0:
            size = len(self.buf)
        out, self.buf = self.buf[:size], self.buf[size:]
        return out

    def readinto(self, b):
        data = self.read(len(b))
        b[:len(data)] = data
        return len(data)

    def readline(self, size=-1):
        while b"\n" not in self.buf and not self.eof:
            self._fill()
        i = self.buf.find(b"\n")
        end = len(self.buf) if i < 0 else i + 1
        if size is not None and size >= 0:
            end = min(end, size)
        out, self.buf = self.buf[:end], self.buf[end:]
        return out


# --- launchers ----------------------------------------------------------------

def serve_app(inp, adapt=None):
    """Serves the entry point's application in this process."""
    entrypoint = inp.get("Entrypoint")
    try:
        obj = load_entrypoint(entrypoint, "app")
    except Exception as e:  # noqa: BLE001
        log("cannot load entry point %s: %r" % (entrypoint, e))
        return 1
    app = adapt(obj) if adapt else obj
    if not callable(app):
        log("entry point %s is not an application: %r" % (entrypoint, obj))
        return 1
    return run_until_stopped(inp, Server(inp, app).run())


def run_until_stopped(inp, serving):
    """Runs the serving coroutine to its end; the exit status."""
    try:
        return asyncio.run(serving) or 0
    except StartError as e:
        log(str(e))
        return e.code
    except OSError as e:
        log("cannot serve on %s:%s: %s" % (inp.get("Host"), inp.get("Port"), e))
        return 1


def launch_asgi_or_wsgi(inp, env):
    return serve_app(inp)


def launch_dash(inp, env):
    # The framework reads its prefixes when the application is built, at
    # import. The browser asks under the public prefix; the server's proxy
    # takes it off, so the routes lie at the root.
    os.environ["DASH_REQUESTS_PATHNAME_PREFIX"] = base_path(inp.get("Prefix"))
    os.environ["DASH_ROUTES_PATHNAME_PREFIX"] = "/"
    # The entry point names the dash application (its WSGI server is
    # "server") or that server itself.
    return serve_app(inp, adapt=lambda obj: getattr(obj, "server", obj))


def first_value(value):
    """The first of a header's comma-separated values, stripped."""
    return (value or b"").split(b",")[0].strip()


def visitor_address(req):
    """(scheme, host) of the page the visitor opened: the forwarded ones
    the server sets on every request, else this request's own Host."""
    host = first_value(req.get(b"x-forwarded-host")) or (req.get(b"host") or b"").strip()
    scheme = first_value(req.get(b"x-forwarded-proto")).lower().decode("latin-1") or "http"
    host = host.decode("latin-1")
    # A browser's Origin never spells its scheme's port, and the frameworks
    # compare it with the Host as text.
    port = ":%d" % DEFAULT_PORTS.get(scheme, 0)
    if host.endswith(port) and not host.endswith("]"):
        host = host[:-len(port)]
    return scheme, host


DEFAULT_PORTS = {"http": 80, "https": 443, "ws": 80, "wss": 443}


def origin_key(url):
    """(scheme, host, port) of an origin, with the scheme's port spelt out;
    None for anything but an http(s) origin."""
    try:
        u = urllib.parse.urlsplit(url.strip().lower())
        port = u.port
    except ValueError:
        return None
    if u.scheme not in ("http", "https") or not u.hostname:
        return None
    return u.scheme, u.hostname, port or DEFAULT_PORTS[u.scheme]


def same_origin(origin, scheme, host):
    """Whether a websocket's Origin is the visitor's page: frameworks that
    get the relay's own address cannot tell, and their own rules differ."""
    have = origin_key(origin.decode("latin-1"))
    return have is not None and have == origin_key("%s://%s" % (scheme, host))


# Each command builder gets the input, the entry file and the child's
# address, and gives the arguments after the interpreter and the variables
# to add to the child's environment. The address is a Unix socket path for
# the frameworks that serve on one, else (host, port) inside the child's
# private network.

def streamlit_command(inp, entry, address):
    # lib/streamlit/web/server/server.py: an address "unix://PATH" binds that socket.
    return ["-m", "streamlit", "run", entry, "--server.address=unix://" + address,
            "--server.baseUrlPath=" + root_path(inp.get("Prefix") or ""), "--server.headless=true",
            "--browser.gatherUsageStats=false"], {}


def serve_command(framework):
    def command(inp, entry, address):
        # On a Unix socket the framework allows no websocket origin of its
        # own accord (src/bokeh/server/server.py); the relay checks them.
        args = ["-m", framework, "serve", entry, "--unix-socket", address, "--allow-websocket-origin", "*"]
        prefix = root_path(inp.get("Prefix") or "")
        if prefix:
            args += ["--prefix", prefix]
        return args, {}
    return command


def voila_command(inp, entry, address):
    host, port = address
    return ["-m", "voila", entry, "--Voila.port=%d" % port, "--Voila.ip=" + host, "--Voila.port_retries=0",
            "--no-browser", "--Voila.base_url=" + base_path(inp.get("Prefix"))], {}


def gradio_command(inp, entry, address):
    host, port = address
    return [entry], {"GRADIO_SERVER_NAME": host, "GRADIO_SERVER_PORT": str(port), "GRADIO_NUM_PORTS": "1",
                     "GRADIO_ANALYTICS_ENABLED": "False", "GRADIO_ROOT_PATH": root_path(inp.get("Prefix") or "")}


def exit_status(code):
    return 128 - code if code < 0 else code


CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1
IFREQ = "16sH22x"
CHILD_PORT = 8000


def enter_private_network():
    """Moves this process, and so the child it starts, into a network of
    its own with only a loopback, through an unprivileged user namespace.
    Sockets opened before stay where they were. It must run while the
    process has one thread."""
    uid, gid = os.geteuid(), os.getegid()
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0:
        raise StartError(1, "cannot give the framework a network of its own: %s" %
                         os.strerror(ctypes.get_errno()))
    try:
        for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                           ("gid_map", "%d %d 1" % (gid, gid))):
            with open("/proc/self/" + name, "w") as f:
                f.write(text)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            _, flags = struct.unpack(IFREQ, fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack(IFREQ, b"lo", 0)))
            fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack(IFREQ, b"lo", flags | IFF_UP))
    except OSError as e:
        raise StartError(1, "cannot give the framework a network of its own: %s" % e)


def bound_listener(inp):
    """The relay's socket on Host:Port, bound now and listening only once
    the framework answers, as the server polls it until it answers."""
    host, port = inp.get("Host") or "127.0.0.1", int(inp.get("Port") or 0)
    family, kind, proto, _, addr = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                      flags=socket.AI_PASSIVE)[0]
    s = socket.socket(family, kind, proto)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(addr)
    except OSError:
        s.close()
        raise
    return s


class Child:
    """A framework that serves itself, from a child process that only this
    script reaches, with this script in front of it on Host:Port checking
    the shared secret, which the framework knows nothing of. The child
    serves on a Unix socket in a private folder of the job's temporary
    directory (mounted for this job alone) where the framework can, else on
    loopback inside a network of its own: no other process, of this
    account or another, can reach it past the server's access rules."""

    def __init__(self, command, under_prefix, unix_socket):
        self.command = command
        # Whether the framework's routes lie under the prefix, which the
        # server's proxy takes off and this script puts back.
        self.under_prefix = under_prefix
        self.unix_socket = unix_socket

    def __call__(self, inp, env):
        entry = inp.get("Entrypoint") or ""
        if not entry or not os.path.exists(entry):
            log("cannot load entry point %s: no such file in the bundle" % (entry or '""'))
            return 1
        python = os.path.join(env, "bin", "python") if env else ""
        if not os.path.exists(python):
            python = sys.executable
        try:
            listener = bound_listener(inp)
        except OSError as e:
            log("cannot serve on %s:%s: %s" % (inp.get("Host"), inp.get("Port"), e))
            return 1
        folder = None
        try:
            if self.unix_socket:
                folder = tempfile.mkdtemp(prefix="app-")
                address = os.path.join(folder, "app.sock")
            else:
                enter_private_network()
                address = ("127.0.0.1", CHILD_PORT)
            args, extra = self.command(inp, entry, address)
            child_env = dict(os.environ)
            child_env.update(extra)
            supervisor = Supervisor(inp, [python] + args, child_env, address, listener, self.under_prefix, entry)
            return run_until_stopped(inp, supervisor.run())
        except StartError as e:
            log(str(e))
            return e.code
        finally:
            listener.close()
            if folder:
                shutil.rmtree(folder, ignore_errors=True)


class Supervisor:
    def __init__(self, inp, argv, env, child_address, listener, under_prefix, entry):
        self.argv = argv
        self.env = env
        self.child_address = child_address
        self.listener = listener
        self.entry = entry
        self.secret = (inp.get("SharedSecret") or "").encode()
        self.prefix = root_path(inp.get("Prefix") or "") if under_prefix else ""
        self.child = None

    def connect_child(self):
        if isinstance(self.child_address, str):
            return asyncio.open_unix_connection(self.child_address)
        return asyncio.open_connection(*self.child_address)

    def start_child(self):
        libc = ctypes.CDLL(None, use_errno=True)
        parent = os.getpid()

        def die_with_parent():
            # Killed with this script, however it ends.
            libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
            if os.getppid() != parent:
                os._exit(1)

        try:
            self.child = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                          preexec_fn=die_with_parent)
        except OSError as e:
            raise StartError(1, "cannot start %s: %s" % (" ".join(self.argv[:3]), e))

    def stop(self, sig):
        if self.child.poll() is not None:
            return
        self.child.send_signal(sig)
        asyncio.get_running_loop().call_later(CHILD_STOP_SECONDS, self.kill)

    def kill(self):
        if self.child.poll() is None:
            self.child.kill()

    async def child_listens(self):
        try:
            _, writer = await self.connect_child()
        except OSError:
            return False
        writer.close()
        return True

    async def run(self):
        loop = asyncio.get_running_loop()
        self.start_child()
        exited = loop.run_in_executor(None, self.child.wait)
        served = False
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                loop.add_signal_handler(sig, self.stop, sig)
            while not exited.done() and not await self.child_listens():
                await asyncio.wait([exited], timeout=0.05)
            if not exited.done():
                server = await asyncio.start_server(self.relay, sock=self.listener, limit=MAX_HEADER_BYTES)
                served = True
                host, port = self.listener.getsockname()[:2]
                log("listening on %s:%d" % (host, port))
                await exited
                server.close()
        finally:
            self.kill()
            await exited
        if not served and self.child.returncode == 0:
            # A script that never starts its server ends cleanly and says nothing.
            log("the entry file %s ended without serving the application" % self.entry)
        return exit_status(self.child.returncode)

    async def relay(self, reader, writer):
        upstream = None
        try:
            try:
                req = await timed_head(reader, DEFAULT_SECRET_HEADER)
            except HTTPError as e:
                await simple_response(writer, e.status)
                return
            if req is None:
                return
            if not secret_ok(req, self.secret):
                await simple_response(writer, 403)
                return
            scheme, host = visitor_address(req)
            upgrade = b"upgrade" in req.tokens(b"connection")
            origin = req.get(b"origin")
            if upgrade and origin is not None and not same_origin(origin, scheme, host):
                await simple_response(writer, 403)
                return
            target = req.target
            if self.prefix and target.startswith("/"):
                target = self.prefix + target
            head = [("%s %s %s" % (req.method, target, req.version)).encode("latin-1")]
            for k, v in req.headers:
                if k in (b"host", b"x-forwarded-host", b"x-forwarded-proto"):
                    continue
                # One exchange per connection, so that each request is
                # checked here.
                if upgrade or k not in (b"connection", b"keep-alive"):
                    head.append(k + b": " + v)
            # The framework builds its links and checks origins against the
            # host the visitor used, not this script's.
            host_bytes = host.encode("latin-1")
            head += [b"host: " + host_bytes, b"x-forwarded-host: " + host_bytes,
                     b"x-forwarded-proto: " + scheme.encode("latin-1")]
            if not upgrade:
                head.append(b"connection: close")
            child_reader, upstream = await self.connect_child()
            upstream.write(b"\r\n".join(head) + b"\r\n\r\n")
            sending = asyncio.ensure_future(pipe(reader, upstream))
            # The client's end of sending ends only the child's input: its
            # answer may still be on the way.
            sending.add_done_callback(lambda _: half_close(upstream))
            try:
                await pipe(child_reader, writer)
            finally:
                sending.cancel()
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            for w in (upstream, writer):
                if w is not None:
                    w.close()


def half_close(writer):
    try:
        if not writer.is_closing() and writer.can_write_eof():
            writer.write_eof()
    except OSError:
        pass


async def pipe(reader, writer):
    """Copies until the reader's end or either side's failure."""
    try:
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                return
            writer.write(data)
            await writer.drain()
    except ConnectionError:
        pass


Launcher = collections.namedtuple("Launcher", "package start")

# The framework package a mode's application is written with (none for the
# plain ASGI and WSGI modes), and how the mode starts.
LAUNCHERS = {
    "python-api": Launcher(None, launch_asgi_or_wsgi),
    "python-fastapi": Launcher(None, launch_asgi_or_wsgi),
    "python-brisca": Launcher("brisca", launch_asgi_or_wsgi),
    "python-dash": Launcher("dash", launch_dash),
    "python-streamlit": Launcher("streamlit", Child(streamlit_command, under_prefix=True, unix_socket=True)),
    "python-bokeh": Launcher("bokeh", Child(serve_command("bokeh"), under_prefix=True, unix_socket=True)),
    "python-panel": Launcher("panel", Child(serve_command("panel"), under_prefix=True, unix_socket=True)),
    # Neither serves on a Unix socket: their own port retries and the
    # server they start take a host and a port only.
    "jupyter-voila": Launcher("voila", Child(voila_command, under_prefix=True, unix_socket=False)),
    # Its root path is for a proxy that takes the prefix off.
    "python-gradio": Launcher("gradio", Child(gradio_command, under_prefix=False, unix_socket=False)),
}


def main():
    try:
        inp = json.loads(sys.stdin.read())
    except ValueError as e:
        log("cannot read the application input: %s" % e)
        return 1
    mode = inp.get("AppMode") or ""
    launcher = LAUNCHERS.get(mode)
    if launcher is None:
        log("framework not supported: %s" % mode)
        return 1
    try:
        env = check_environment(inp)
        check_python_version(inp)
    except StartError as e:
        log(str(e))
        return e.code
    app_dir = inp.get("AppDir") or "."
    if env:
        env = os.path.abspath(env)
    os.chdir(app_dir)
    if env:
        add_site_packages(env)
    sys.path.insert(0, os.getcwd())
    if launcher.package and importlib.util.find_spec(launcher.package) is None:
        log("the %s package is not installed for this content; list it in %s" % (launcher.package,
                                                                              requirements_file()))
        return 1
    return launcher.start(inp, env)


if __name__ == "__main__":
    sys.exit(main())
