"""A small content worker for the proxy tests: prints its port, then serves
a few paths that show what arrived and how answers travel back."""

import asyncio
import socket
import hashlib
import json
import sys


async def read_body(reader, headers):
    if headers.get("transfer-encoding", "").lower() == "chunked":
        body = b""
        while True:
            size = int((await reader.readline()).split(b";")[0], 16)
            if size == 0:
                await reader.readline()
                return body
            body += await reader.readexactly(size)
            await reader.readexactly(2)
    n = int(headers.get("content-length", "0"))
    return await reader.readexactly(n)


async def handle(reader, writer):
    try:
        head = await reader.readuntil(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ")
        pairs = [l.split(":", 1) for l in lines[1:] if l]
        pairs = [[k, v.strip()] for k, v in pairs]
        headers = {k.lower(): v for k, v in pairs}
        path = target.split("?")[0]
        if path == "/silent":
            await asyncio.sleep(30)
            return
        if path == "/early":
            first = await reader.readexactly(5)
            out = b"early:" + first
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(out), out))
            await writer.drain()
            return
        if path == "/stream":
            writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n"
                         b"Date: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n")
            for part in (b"part0", b"part1"):
                writer.write(b"%x\r\n%s\r\n" % (len(part), part))
                await writer.drain()
                await asyncio.sleep(0.5)
            writer.write(b"0\r\n\r\n")
            await writer.drain()
            return
        if path == "/bytewise":
            # The framing arrives a byte at a time, the last chunk too.
            sock = writer.get_extra_info("socket")
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            writer.write(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
            for b in b"3\r\nabc\r\n0\r\n\r\n":
                writer.write(bytes([b]))
                await writer.drain()
                await asyncio.sleep(0.01)
            return
        if path == "/bigfield":
            writer.write(b"HTTP/1.1 200 OK\r\nX-Big: %s\r\nContent-Length: 2\r\n\r\nok" % (b"a" * 70000))
            await writer.drain()
            return
        if path == "/bighead":
            # Each field is short; together they pass 1 MiB.
            fields = b"".join(b"X-F%d: %s\r\n" % (i, b"b" * 1000) for i in range(1100))
            writer.write(b"HTTP/1.1 200 OK\r\n%sContent-Length: 2\r\n\r\nok" % fields)
            await writer.drain()
            return
        if path == "/unframed":
            writer.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil-close")
            await writer.drain()
            return
        if path == "/tunnel":
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n"
                         b"X-Seen-Upgrade: %s\r\n\r\nhello" % headers.get("upgrade", "").encode())
            await writer.drain()
            while True:
                data = await reader.read(4096)
                if not data:
                    return
                if data == b"bye":
                    return
                writer.write(b"echo:" + data)
                await writer.drain()
        if path == "/cookies":
            # Content setting the server's own cookies beside one of its own.
            writer.write(b"HTTP/1.1 200 OK\r\nSet-Cookie: halyard-device=x; Path=/\r\n"
                         b"Set-Cookie: halyard-device-legacy=x; Path=/\r\nSet-Cookie: dockhand=planted; Path=/\r\n"
                         b"Set-Cookie: HLX-XSRF=y; Path=/\r\nSet-Cookie: app=1; Path=/\r\n"
                         b"Content-Length: 2\r\n\r\nok")
            await writer.drain()
            return
        if path == "/pipe":
            # Every byte back as it came, nothing added.
            writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n")
            await writer.drain()
            while True:
                data = await reader.read(65536)
                if not data:
                    return
                writer.write(data)
                await writer.drain()
        body = await read_body(reader, headers)
        out = json.dumps({"method": method, "target": target, "headers": pairs, "body_len": len(body),
                          "body_sha": hashlib.sha256(body).hexdigest()}).encode()
        # A framework's own cross-origin answer: any Origin, with credentials.
        cors = b""
        if path == "/cors":
            cors = (b"Access-Control-Allow-Origin: %s\r\naccess-control-allow-credentials: true\r\n"
                    b"Access-Control-Allow-Methods: GET\r\nAccess-Control-Expose-Headers: X-Kind\r\n" %
                    headers.get("origin", "*").encode("latin-1"))
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                     b"Connection: close\r\nKeep-Alive: timeout=5\r\n%s\r\n%s" % (len(out), cors, out))
        await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError, ValueError):
        pass  # a client cut off mid-body
    finally:
        writer.close()


async def main():
    if len(sys.argv) > 1:
        # A Unix socket path: the port printed is 0.
        server = await asyncio.start_unix_server(handle, sys.argv[1])
        print(0, flush=True)
    else:
        server = await asyncio.start_server(handle, "127.0.0.1", 0)
        print(server.sockets[0].getsockname()[1], flush=True)
    # The test closes our standard input when it is done with us.
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
