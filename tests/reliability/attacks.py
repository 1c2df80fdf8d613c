#!/usr/bin/env python3
"""Hostile clients for tests/reliability/hostile_load.sh: one attack, run against one server
over loopback for a bounded time.

    attacks.py ATTACK --port P --seconds S [--cookie C] [--file NAME]

Each attack uses nothing but HTTP (raw sockets, so that bodies can be declared and not sent,
trickled, or never read). It prints one line of key=value figures: `sent` requests or
connections, `answers` with their statuses as `status_NNN=count`, and `problems` (answers the
attack did not expect, such as a script-running type for an upload). Exit status 0 unless the
attack could not be set up at all.
"""

import argparse
import collections
import json
import socket
import threading
import time

HOST = "127.0.0.1"


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.problems = []

    def add(self, key, n=1):
        with self.lock:
            self.counts[key] += n

    def problem(self, text):
        with self.lock:
            if len(self.problems) < 5:
                self.problems.append(text)
            self.counts["problems"] += 1

    def line(self):
        parts = [f"{k}={v}" for k, v in sorted(self.counts.items())]
        if self.problems:
            parts.append("e.g.=" + json.dumps(self.problems[0]))
        return " ".join(parts)


def connect(port, timeout=30):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_answer(s, limit=1 << 20):
    """The status of the answer on `s` and its head; None when the connection ended first."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < limit:
        try:
            chunk = s.recv(65536)
        except (socket.timeout, OSError):
            return None, data
        if not chunk:
            return None, data
        data += chunk
    try:
        return int(data.split(b" ", 2)[1]), data
    except (IndexError, ValueError):
        return None, data


def request(method, target, body=b"", headers=None, cookie=None, port=0):
    head = f"{method} {target} HTTP/1.1\r\nHost: {HOST}\r\nContent-Length: {len(body)}\r\n"
    if cookie:
        head += f"Cookie: session_token={cookie}\r\n"
    for k, v in (headers or {}).items():
        head += f"{k}: {v}\r\n"
    return head.encode() + b"\r\n" + body


def simple(port, method, target, body=b"", cookie=None, timeout=120):
    """One request on a fresh connection: (status, whole answer); the status is "reset" when
    the server closed the connection before answering."""
    data = b""
    try:
        with connect(port, timeout) as s:
            s.sendall(request(method, target, body, cookie=cookie,
                              headers={"Connection": "close"}))
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                data += chunk
    except (socket.timeout, OSError):
        if not data:
            return "reset", data
    try:
        return int(data.split(b" ", 2)[1]), data
    except (IndexError, ValueError):
        return None, data


def until(seconds):
    end = time.monotonic() + seconds
    return lambda: time.monotonic() < end


def in_threads(n, fn):
    threads = [threading.Thread(target=fn, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def repeated(element, size, open_=b"[", close=b"]"):
    count = max(1, (size - len(open_) - len(close)) // (len(element) + 1))
    return open_ + b",".join([element] * count) + close


def post_in_loops(a, tally, clients, target, body):
    """`clients` threads post `body` to `target` with the attacker's cookie until time is up."""
    more = until(a.seconds)

    def run(_):
        while more():
            status, _ = simple(a.port, "POST", target, body, a.cookie)
            tally.add("sent")
            tally.add(f"status_{status}")

    in_threads(clients, run)


# ---- the attacks -------------------------------------------------------------------------------


def amplification(a, tally):
    """Bodies of tiny list elements that each decode to a large record."""
    bodies = [
        ("POST", "/api/v1/auth/friend_request/qr_code", repeated(b"0", 9 << 20)),
        ("POST", "/api/v1/auth/message", repeated(b"{}", 15 << 20)),
        ("PUT", "/api/v1/auth/conversations", repeated(b"0", 3 << 20, b'{"users":[', b"]}")),
        ("POST", "/api/v1/signup", repeated(b'""', 8 << 20, b'{"username":"x","users":[', b"]}")),
    ]
    more = until(a.seconds)

    def run(i):
        k = i
        while more():
            method, target, body = bodies[k % len(bodies)]
            k += 1
            status, _ = simple(a.port, method, target, body, a.cookie)
            tally.add("sent")
            tally.add(f"status_{status}")

    in_threads(4, run)


def uploads(a, tally):
    """16 clients upload 32 MiB profile images, again and again."""
    import base64
    import os

    body = json.dumps({"data": base64.b64encode(os.urandom(32 << 20)).decode(),
                       "mimetype": "image/png", "extension": "png"}).encode()
    post_in_loops(a, tally, 16, "/api/v1/auth/image", body)


def nested(a, tally):
    """60 MB of arrays nested to the reader's depth limit, which take long to parse."""
    one = b"[" * 9000 + b"]" * 9000
    body = b"[" + b",".join([one] * ((60 << 20) // (len(one) + 1))) + b"]"
    post_in_loops(a, tally, 4, "/api/v1/auth/message", body)


def declared(a, tally):
    """200 connections declare 64 MiB bodies, send 2 bytes and wait."""
    socks = []
    for i in range(200):
        try:
            s = connect(a.port, timeout=2)
        except OSError:
            tally.add("refused")
            continue
        target = "/api/v1/auth/message" if i % 2 else "/api/v1/signup"
        s.sendall(
            f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {64 << 20}\r\n"
            "Expect: 100-continue\r\n\r\n{[".encode()
        )
        socks.append(s)
        tally.add("sent")
    deadline = time.monotonic() + a.seconds
    for s in socks:
        s.settimeout(max(0.01, deadline - time.monotonic()))
        status, _ = read_answer(s)
        tally.add(f"status_{status}")
    for s in socks:
        s.close()


def handlers(a, tally):
    """Thousands of logins at once: each holds a handler until its password is hashed."""
    body = json.dumps({"username": "nobody-here", "password": "x"}).encode()
    more = until(a.seconds)

    def run(_):
        while more():
            status, _ = simple(a.port, "POST", "/api/v1/login", body, timeout=a.seconds + 30)
            tally.add("sent")
            tally.add(f"status_{status}")

    in_threads(2000, run)


def descriptors(a, tally):
    """Idle connections up to the descriptor limit."""
    import resource

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = []
    more = until(a.seconds)
    while more() and len(socks) < min(hard - 100, 60000):
        try:
            socks.append(connect(a.port, timeout=1))
            tally.add("sent")
        except OSError:
            tally.add("refused")
            time.sleep(0.05)
    # A real login while they are held, on a descriptor of this process's own freed for it.
    for s in socks[-8:]:
        s.close()
    del socks[-8:]
    login = json.dumps({"username": a.user, "password": a.password}).encode()
    status, _ = simple(a.port, "POST", "/api/v1/login", login, timeout=30) if a.user else (0, b"")
    tally.add(f"login_status_{status}")
    while more():
        time.sleep(0.2)
    for s in socks:
        s.close()


def header_fields(a, tally):
    """100 connections, each sending 200,000 header fields (1 MiB)."""

    def run(_):
        try:
            with connect(a.port, timeout=a.seconds + 10) as s:
                s.sendall(b"GET /api/v1/auth/check HTTP/1.1\r\nHost: x\r\n" + b"a:b\r\n" * 200000 +
                          b"\r\n")
                status, _ = read_answer(s)
        except OSError:
            status = "reset"
        tally.add("sent")
        tally.add(f"status_{status}")

    in_threads(100, run)


def trickle(a, tally):
    """100 bodies trickled a byte every two seconds."""
    more = until(a.seconds)

    def run(_):
        try:
            with connect(a.port, timeout=a.seconds + 10) as s:
                s.sendall(b"POST /api/v1/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n")
                status = None
                s.settimeout(2)
                while more():
                    s.sendall(b" ")
                    try:
                        data = s.recv(4096)
                        if data:
                            status = int(data.split(b" ", 2)[1])
                        break
                    except socket.timeout:
                        continue
        except (OSError, ValueError):
            status = "reset"
        tally.add("sent")
        tally.add(f"status_{status}")

    in_threads(100, run)


def unread_answers(a, tally):
    """200 connections ask for two ranges of an 8 MiB file and four for a page of 40 MB of `<`,
    and none of them reads."""
    socks = []
    for _ in range(200):
        s = connect(a.port, timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request("GET", f"/files/{a.file}",
                          headers={"Range": "bytes=0-4194303,4194304-8388607"}))
        socks.append(s)
        tally.add("sent")
    for _ in range(4):
        s = connect(a.port, timeout=5)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.sendall(request("GET", f"/api/v1/auth/messages/{a.key}", cookie=a.cookie))
        socks.append(s)
        tally.add("sent")
    time.sleep(a.seconds)
    for s in socks:
        s.close()


def script_upload(a, tally):
    """Uploads whose bytes are HTML and SVG, then fetches them as a browser would."""
    for content in (b"<!DOCTYPE html><script>alert(document.cookie)</script>",
                    b'<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>'):
        import base64

        body = json.dumps({"data": base64.b64encode(content).decode(), "mimetype": "image/png",
                           "extension": "png"}).encode()
        status, _ = simple(a.port, "POST", "/api/v1/auth/image", body, a.cookie)
        tally.add(f"upload_status_{status}")
        login = json.dumps({"username": a.user, "password": a.password}).encode()
        _, answer = simple(a.port, "POST", "/api/v1/login", login)
        name = json.loads(answer.split(b"\r\n\r\n", 1)[1])["image_link"]
        _, got = simple(a.port, "GET", f"/files/{name}")
        head = got.split(b"\r\n\r\n", 1)[0].decode().lower()
        tally.add("sent")
        if "content-type: text/plain; charset=utf-8" not in head or \
                "x-content-type-options: nosniff" not in head or \
                "content-security-policy: sandbox" not in head:
            tally.problem(head.replace("\r\n", " | "))


ATTACKS = {
    "amplification": amplification,
    "uploads": uploads,
    "nested": nested,
    "declared": declared,
    "handlers": handlers,
    "descriptors": descriptors,
    "headers": header_fields,
    "trickle": trickle,
    "unread": unread_answers,
    "script": script_upload,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("attack", choices=sorted(ATTACKS))
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--cookie", default="")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--file", default="")
    p.add_argument("--key", default="")
    a = p.parse_args()
    tally = Tally()
    ATTACKS[a.attack](a, tally)
    print(f"attack={a.attack} {tally.line()}", flush=True)


if __name__ == "__main__":
    main()
