#!/usr/bin/python3
"""A websocket peer for the client's framing tests.

Per connection, by path: /script pings, sends one message in three
fragments, unmasks the client's next message and echoes it reversed, then
closes; /refuse answers 403 with a body; /badkey answers 101 with a wrong
accept key. Prints "PORT <n>"; ends when its standard input closes.
"""
import base64
import hashlib
import socket
import struct
import sys
import threading

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC11B85"


def frame(opcode, payload, fin=True):
    head = bytes([(0x80 if fin else 0) | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 65536:
        head += bytes([126]) + struct.pack(">H", n)
    else:
        head += bytes([127]) + struct.pack(">Q", n)
    return head + payload


def exact(f, n):
    data = b""
    while len(data) < n:
        chunk = f.read(n - len(data))
        if not chunk:
            raise EOFError()
        data += chunk
    return data


def read_frame(f):
    b0, b1 = exact(f, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(f, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(f, 8))[0]
    masked = bool(b1 & 0x80)
    mask = exact(f, 4) if masked else b"\0\0\0\0"
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(exact(f, n)))
    return b0 & 0x0F, masked, payload


def serve(conn):
    f = conn.makefile("rb")
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        head += f.read(1)
    lines = head.decode().split("\r\n")
    path = lines[0].split(" ")[1]
    headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
    if path == "/refuse":
        body = b'{"kind":"Status","message":"no"}'
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        return
    accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + GUID).encode()).digest()).decode()
    if path == "/badkey":
        accept = "AAAA" + accept[4:]
    offered = [p.strip() for p in headers.get("sec-websocket-protocol", "").split(",")]
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\nSec-WebSocket-Protocol: %s\r\n\r\n" % (accept, offered[-1])).encode())
    if path != "/script":
        return
    conn.sendall(frame(9, b"are you there"))
    op, masked, payload = read_frame(f)
    pong_ok = op == 10 and masked and payload == b"are you there"
    conn.sendall(frame(2, b"\x01hel", fin=False) + frame(0, b"lo ", fin=False) + frame(0, b"world"))
    big = b"x" * 70000
    conn.sendall(frame(2, big))
    op, masked, payload = read_frame(f)
    conn.sendall(frame(2, (b"pong-ok " if pong_ok else b"pong-missing ") + (b"masked " if masked else b"unmasked ") + payload[::-1]))
    conn.sendall(frame(8, struct.pack(">H", 1000)))
    read_frame(f)  # the client's answering close
    conn.close()


def main():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    print("PORT %d" % s.getsockname()[1], flush=True)

    def accept():
        while True:
            c, _ = s.accept()
            threading.Thread(target=lambda: (serve(c), None), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
