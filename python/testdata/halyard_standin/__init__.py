"""What the framework stand-ins of the tests share: one small HTTP/1.1 server
that answers every GET under a path prefix with a page and, when asked to,
echoes each text message of a websocket opened under that prefix ("echo:"
and the text), answering the subprotocol its framework picks and naming
the extensions it was offered in X-Standin-Extensions, so that a test sees
whether the relays in front of it carried them. A request outside the prefix gets 404, so a launcher that
gives a framework the wrong prefix fails. One request per connection.
Standard library only."""

import asyncio
import base64
import hashlib
import os
import signal
import struct
import sys
import urllib.parse

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def normalise_prefix(prefix):
    """"/a/b/" for "a/b", "/a/b" or "/a/b/"; "/" for an empty one."""
    inner = (prefix or "").strip("/")
    return "/" + inner + "/" if inner else "/"


def under(path, prefix):
    return path == prefix.rstrip("/") or path.startswith(prefix)


def log(msg):
    print(msg, file=sys.stderr, flush=True)


async def _head(reader):
    data = await reader.readuntil(b"\r\n\r\n")
    lines = data[:-4].decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return method, target, headers


def _answer(writer, status, reason, ctype, body, extra=()):
    head = ["HTTP/1.1 %d %s" % (status, reason), "Content-Type: " + ctype,
            "Content-Length: %d" % len(body), "Connection: close"] + list(extra)
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)


async def _echo(reader, writer):
    while True:
        b1, b2 = await reader.readexactly(2)
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack("!H", await reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await reader.readexactly(8))[0]
        mask = await reader.readexactly(4) if b2 & 0x80 else b"\0\0\0\0"
        data = bytes(c ^ mask[i % 4] for i, c in enumerate(await reader.readexactly(n)))
        opcode = b1 & 0x0F
        if opcode == 0x8:
            writer.write(b"\x88" + bytes([len(data[:2])]) + data[:2])
            await writer.drain()
            return
        if opcode == 0x9:
            writer.write(b"\x8a" + bytes([len(data)]) + data)
        elif opcode == 0x1:
            out = b"echo:" + data
            head = struct.pack("!BB", 0x81, len(out)) if len(out) < 126 else struct.pack("!BBH", 0x81, 126, len(out))
            writer.write(head + out)
        await writer.drain()


def first_subprotocol(offered):
    """What most frameworks answer: the first subprotocol offered."""
    return offered[0] if offered else None


class Refused(Exception):
    """A websocket the framework refuses, with its reason."""


def serve(host, port, prefix, page, websocket=False, routes=None, origin_ok=None, unix_socket=None,
          subprotocol=first_subprotocol, cors=None):
    """Serves until SIGINT or SIGTERM, on host:port or, given one, on the
    Unix socket path. page: the HTML text of every GET under prefix, or a
    function of the request's headers giving it; routes: answers of their
    own, path below the prefix -> (content type, text or function of the
    headers); origin_ok(origin, headers): whether a websocket with that
    Origin is accepted (403 otherwise), as each real framework decides;
    cors(headers): the header lines of the framework's own cross-origin
    answer to a page or route."""
    prefix = normalise_prefix(prefix)
    routes = routes or {}

    def text(value, headers):
        return value(headers) if callable(value) else value

    async def handle(reader, writer):
        try:
            method, target, headers = await _head(reader)
            path = urllib.parse.unquote(target.partition("?")[0])
            upgrade = headers.get("upgrade", "").lower() == "websocket"
            if not under(path, prefix):
                _answer(writer, 404, "Not Found", "text/plain", b"not under " + prefix.encode())
            elif upgrade and websocket:
                origin = headers.get("origin")
                if origin_ok is not None and origin is not None and not origin_ok(origin, headers):
                    _answer(writer, 403, "Forbidden", "text/plain", b"origin not allowed: " + origin.encode())
                else:
                    offered = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",") if p.strip()]
                    try:
                        chosen = subprotocol(offered)
                    except Refused as e:
                        _answer(writer, 400, "Bad Request", "text/plain", str(e).encode())
                    else:
                        accept = base64.b64encode(hashlib.sha1(headers["sec-websocket-key"].encode() + WS_GUID).digest())
                        head = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" \
                               b"Sec-WebSocket-Accept: " + accept + b"\r\n"
                        if chosen:
                            head += b"Sec-WebSocket-Protocol: " + chosen.encode("latin-1") + b"\r\n"
                        extensions = headers.get("sec-websocket-extensions")
                        if extensions:
                            head += b"X-Standin-Extensions: " + extensions.encode("latin-1") + b"\r\n"
                        writer.write(head + b"\r\n")
                        await _echo(reader, writer)
            elif path[len(prefix):] in routes:
                ctype, value = routes[path[len(prefix):]]
                _answer(writer, 200, "OK", ctype, text(value, headers).encode("utf-8"), cors(headers) if cors else ())
            elif method in ("GET", "HEAD"):
                _answer(writer, 200, "OK", "text/html; charset=utf-8", text(page, headers).encode("utf-8"),
                        cors(headers) if cors else ())
            else:
                _answer(writer, 405, "Method Not Allowed", "text/plain", b"")
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, ValueError, KeyError):
            pass
        finally:
            writer.close()

    async def main():
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        for sig in (signal.SIGINT, signal.SIGTERM):
            loop.add_signal_handler(sig, stop.set)
        if unix_socket:
            server = await asyncio.start_unix_server(handle, unix_socket)
            os.chmod(unix_socket, 0o600)
            log("serving on %s under %s" % (unix_socket, prefix))
        else:
            server = await asyncio.start_server(handle, host, port)
            log("serving on %s:%d under %s" % (host, port, prefix))
        await stop.wait()
        server.close()

    asyncio.run(main())
