#!/usr/bin/env python3
"""A scripted WebSocket server for the client tests: one connection, one scenario.

usage: ws_peer.py PORT_FILE RESULT_FILE SCENARIO   (SCENARIO "path=/p": only /p is served)

Listens on 127.0.0.1 (a port the kernel picks, written to PORT_FILE), answers the upgrade as the
scenario says, sends its frames, and writes what it saw from the client to RESULT_FILE, one fact
a line ("REQUEST GET / HTTP/1.1", "HEADER Host: ...", "MASKED 1", "PONG abc", "CLOSE 03e8",
"DATA hex", "KEY ...")."""
import base64
import hashlib
import os
import socket
import struct
import sys
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload, fin=True, length_form=None):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if length_form == 127 or (length_form is None and n > 0xFFFF):
        head = struct.pack("!BBQ", b0, 127, n)
    elif length_form == 126 or (length_form is None and n > 125):
        head = struct.pack("!BBH", b0, 126, n)
    else:
        head = struct.pack("!BB", b0, n)
    return head + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_frame(conn):
    b0, b1 = read_exact(conn, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", read_exact(conn, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", read_exact(conn, 8))[0]
    mask = read_exact(conn, 4) if b1 & 0x80 else b"\0\0\0\0"
    data = bytearray(read_exact(conn, n))
    for i in range(n):
        data[i] ^= mask[i % 4]
    return b0 & 0x0F, bool(b1 & 0x80), mask, bytes(data)


def read_control(conn):
    """The client's next control frame. Data frames before it are skipped: once data has arrived
    the client may send its deferred telnet negotiation first."""
    for _ in range(64):
        frame_ = read_frame(conn)
        if frame_[0] >= 8:
            return frame_
    return frame_


def main():
    port_file, result_file, scenario = sys.argv[1], sys.argv[2], sys.argv[3]
    out = open(result_file, "w", buffering=1)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.settimeout(20)
    conn, _ = srv.accept()
    conn.settimeout(10)
    req = b""
    while b"\r\n\r\n" not in req:
        chunk = conn.recv(4096)
        if not chunk:
            return
        req += chunk
    head = req.split(b"\r\n\r\n")[0].decode()
    key = ""
    for line in head.split("\r\n")[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "sec-websocket-key":
            key = value.strip()
    out.write("REQUEST %s\n" % head.split("\r\n")[0])
    for line in head.split("\r\n")[1:]:
        out.write("HEADER %s\n" % line)
    out.write("KEY %s\n" % key)
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    if scenario == "refused":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        time.sleep(0.5)
        return
    if scenario == "bad_accept":
        conn.sendall((ok + "Sec-WebSocket-Accept: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n").encode())
        time.sleep(0.5)
        return
    if scenario == "no_accept":
        conn.sendall((ok + "\r\n").encode())
        time.sleep(0.5)
        return
    if scenario == "many_headers":
        conn.sendall((ok + "X-Filler: 1\r\n" * 200 + "Sec-WebSocket-Accept: " + accept + "\r\n\r\n").encode())
        time.sleep(0.5)
        return
    reply = (ok + "sec-websocket-accept: \t" + accept + " \r\n\r\n").encode()
    first = frame(2, b"hello")
    if scenario == "split":
        # The answer and the first three bytes of the first frame in one segment.
        conn.sendall(reply + first[:3])
        time.sleep(0.2)
        conn.sendall(first[3:])
    elif scenario == "text_and_fragments":
        conn.sendall(reply)
        conn.sendall(frame(1, b"text|"))
        conn.sendall(frame(1, b"frag1", fin=False) + frame(9, b"") + frame(0, b"frag2|"))
        conn.sendall(frame(2, b"x" * 200, length_form=126) + frame(2, b"y" * 7, length_form=127))
    elif scenario == "ping":
        conn.sendall(reply)
        conn.sendall(frame(9, b"abc"))
        op, masked, mask, data = read_control(conn)
        out.write("MASKED %d\n" % masked)
        out.write("%s %s\n" % ("PONG" if op == 10 else "OP%d" % op, data.decode(errors="replace")))
        conn.sendall(frame(2, b"after-ping"))
    elif scenario == "close":
        conn.sendall(reply)
        conn.sendall(frame(2, b"bye") + frame(8, b"\x03\xe8done"))
        op, masked, mask, data = read_control(conn)
        out.write("%s %s\n" % ("CLOSE" if op == 8 else "OP%d" % op, data.hex()))
    elif scenario == "max_frame":
        conn.sendall(reply)
        conn.sendall(frame(2, b"m" * 1048576, length_form=127))
        conn.sendall(frame(2, b"tail"))
    elif scenario in ("oversize", "long_control", "fragmented_control", "bad_opcode"):
        conn.sendall(reply)
        conn.sendall(frame(2, b"before|"))
        if scenario == "oversize":
            conn.sendall(struct.pack("!BBQ", 0x82, 127, 1048577))
        elif scenario == "long_control":
            conn.sendall(frame(9, b"p" * 126))
        elif scenario == "fragmented_control":
            conn.sendall(frame(9, b"p", fin=False))
        else:
            conn.sendall(frame(3, b"?"))
    elif scenario.startswith("path="):
        # A server that serves one path only, as a front that routes by path does.
        if head.split("\r\n")[0] != "GET %s HTTP/1.1" % scenario[5:]:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            time.sleep(0.5)
            return
        conn.sendall(reply + frame(2, b"path-ok"))
    elif scenario == "echo":
        # Reads the client's frames and answers each with the same bytes; records the masks.
        conn.sendall(reply)
        masks = set()
        deadline = time.time() + 5
        got = b""
        while time.time() < deadline and len(got) < 6:
            op, masked, mask, data = read_frame(conn)
            if op == 2:
                out.write("MASKED %d\n" % masked)
                masks.add(mask)
                got += data
        out.write("DATA %s\n" % got.hex())
        out.write("MASKS %d\n" % len(masks))
        conn.sendall(frame(2, got))
    else:
        out.write("UNKNOWN SCENARIO\n")
    # Keeps the connection open until the client goes away.
    try:
        conn.settimeout(5)
        while conn.recv(4096):
            pass
    except (OSError, EOFError):
        pass


if __name__ == "__main__":
    try:
        main()
    except (OSError, EOFError) as e:
        sys.stderr.write("ws_peer: %s\n" % e)
