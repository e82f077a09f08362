#!/usr/bin/env python3
"""Sends one request N times over a kept connection (reopened when the server
closes it) and prints the answers: "status:count ... reconnects:N", a block
page marked "(block page)". The callgrind scripts drive the web host with it.

  keepalive_client.py PORT COUNT PATH [--form FILE] [--user-agent UA]

With --form the request is a POST of FILE as an urlencoded form; without, a
GET. Every request carries the headers of a browser session: User-Agent,
Accept, Accept-Language and three cookies.
"""
import argparse
import collections
import socket

FIREFOX = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
BLOCK_MARKER = b"Intercepts Tips"


def build_request(path, form, user_agent):
    head = ("Host: localhost\r\nUser-Agent: %s\r\n"
            "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
            "Accept-Language: en-US,en;q=0.5\r\n"
            "Cookie: session=abcdef0123456789; theme=dark; consent=yes\r\n" % user_agent)
    if form is None:
        return ("GET %s HTTP/1.1\r\n%s\r\n" % (path, head)).encode()
    return ("POST %s HTTP/1.1\r\n%sContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: %d\r\n\r\n" % (path, head, len(form))).encode() + form


def run(port, count, req):
    seen, reopened, s, buf = collections.Counter(), 0, None, b""
    for _ in range(count):
        if s is None:
            s, buf = socket.create_connection(("127.0.0.1", port), timeout=120), b""
        s.sendall(req)
        while b"\r\n\r\n" not in buf:
            c = s.recv(65536)
            if not c:
                raise SystemExit("connection closed before an answer")
            buf += c
        head, buf = buf.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length, close = 0, False
        for line in lines[1:]:
            k, _, v = line.partition(":")
            if k.lower() == "content-length":
                length = int(v)
            if k.lower() == "connection" and v.strip().lower() == "close":
                close = True
        while len(buf) < length:
            c = s.recv(65536)
            if not c:
                break
            buf += c
        seen[lines[0].split()[1] + ("(block page)" if BLOCK_MARKER in buf[:length] else "")] += 1
        buf = buf[length:]
        if close:
            s.close()
            s, reopened = None, reopened + 1
    return " ".join("%s:%d" % kv for kv in sorted(seen.items())) + " reconnects:%d" % reopened


def main():
    p = argparse.ArgumentParser()
    p.add_argument("port", type=int)
    p.add_argument("count", type=int)
    p.add_argument("path")
    p.add_argument("--form", help="POST this file's bytes as an urlencoded form")
    p.add_argument("--user-agent", default=FIREFOX)
    a = p.parse_args()
    form = open(a.form, "rb").read() if a.form else None
    print(run(a.port, a.count, build_request(a.path, form, a.user_agent)))


if __name__ == "__main__":
    main()
