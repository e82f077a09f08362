# A back end that answers with bytes of its own making, one scripted answer
# per path, to try the proxy's reading of the back end's framing. Writes its
# port to the file named by its one argument, like proxy_backend.py.
import socket, sys, threading, time, os

ANSWERS = {
    # chunk extensions and a trailer; the connection stays
    "/chunked": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Backend: relay-test\r\n\r\n"
                 b"5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n"],
    # HTTP/1.0 without a length: the body ends with the connection
    "/close10": [b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nX-Backend: relay-test\r\n\r\nuntil close", None],
    # an interim answer before the real one
    "/interim": [b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Backend: relay-test\r\n\r\nok"],
    # the head in pieces
    "/split": [b"HTTP/1.1 200 OK\r\n", b"Content-Le", b"ngth: 5\r\nX-Backend: relay-test\r", b"\n\r\nhel", b"lo"],
    # a head larger than the section allows
    "/bighead": [b"HTTP/1.1 200 OK\r\nX-Big: " + b"b" * 10000 + b"\r\nContent-Length: 1\r\n\r\nx"],
    # a chunk size that is no number
    "/badchunk": [b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n"],
    # header lines that could split the client's answer are dropped
    "/splitting": [b"HTTP/1.1 200 OK\r\nX-Backend: relay-test\r\nX-Evil: a\rSet-Cookie: x=1\r\n"
                   b" folded: line\r\nBad Name: v\r\nContent-Length: 2\r\n\r\nok"],
    # two lengths that disagree
    "/twolengths": [b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"],
    # a whole answer, then the back end drops the kept connection
    "/dropafter": [b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Backend: relay-test\r\n\r\ndrop", None],
}

def serve(conn):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, _, buf = buf.partition(b"\r\n\r\n")
            path = head.split(b" ")[1].decode().split("?")[0]
            answer = ANSWERS.get(path, [b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Backend: relay-test\r\n\r\nroot"])
            for part in answer:
                if part is None:
                    conn.shutdown(socket.SHUT_WR)
                    time.sleep(0.2)
                    return
                conn.sendall(part)
                time.sleep(0.05)
    except OSError:
        pass
    finally:
        conn.close()

srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(64)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(srv.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
