# The reverse proxy's back end in the proxy end-to-end tests: a threading
# HTTP/1.1 server on 127.0.0.1 that writes its port to the file named by its
# one argument (through a rename, so the test never reads half a number).
#   /big?n=N  N bytes of the pattern the test computes too
#   /missing  404;  /custom  299 with a reason of its own and two cookies
#   /echo     the request line and headers as the back end saw them
#   /slow     answers after 4 s;  POST/PUT  the length and FNV-1a of the body
import sys, time
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

def fnv(data):
    h = 1469598103934665603
    for b in data:
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h

def pattern(n):
    return bytes(((i * 7 + i // 251) % 256) for i in range(n))

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def send(self, code, body, extra=()):
        self.send_response(code, "Custom Reason" if code == 299 else None)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Backend", "relay-test")
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_GET(self):
        path, _, query = self.path.partition("?")
        if path == "/big":
            n = int(query.split("=")[1])
            self.send(200, pattern(n), [("Content-Type", "application/octet-stream")])
        elif path == "/missing":
            self.send(404, b"not here", [("X-Why", "missing")])
        elif path == "/custom":
            self.send(299, b"custom", [("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        elif path == "/echo":
            body = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            self.send(200, ("%s %s\n" % (self.command, self.path) + body).encode())
        elif path == "/slow":
            time.sleep(4)
            self.send(200, b"late")
        else:
            self.send(200, b"backend root")
    do_HEAD = do_GET
    do_OPTIONS = do_GET
    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        data = b""
        while len(data) < n:
            chunk = self.rfile.read(n - len(data))
            if not chunk:
                break
            data += chunk
        self.send(201, ("len=%d fnv=%d method=%s" % (len(data), fnv(data), self.command)).encode())
    do_PUT = do_POST

class Server(ThreadingHTTPServer):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass  # clients that leave mid-answer are part of the tests

srv = Server(("127.0.0.1", 0), H)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
srv.serve_forever()
