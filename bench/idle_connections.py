#!/usr/bin/python3
"""Holds idle connections open to a server for the benchmark of kestry serve: a third silent,
a third with half a request head sent, a third kept alive with a HEAD every 4 s, from 200 at
most per loopback address (127.0.1.1, 127.0.1.2, ...), as many clients would hold them. Any the
server closes (a deadline, or room made for others) is opened again, so that the count holds.
Prints "holding N" once all are open, then runs until its standard input closes, and then
"reopened N".

    idle_connections.py HOST PORT COUNT
"""

import resource
import selectors
import socket
import sys
import time


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    head = f"HEAD / HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode()
    half = f"GET / HTTP/1.1\r\nHost: {host}:{port}\r\nX-Wait: ".encode()
    selector = selectors.DefaultSelector()
    selector.register(sys.stdin, selectors.EVENT_READ, "stdin")
    kinds = {}  # socket -> kind
    next_head = {}  # kept-alive socket -> when it asks again
    reopened = 0

    def open_one(kind, index):
        source = f"127.0.{1 + index // 200 // 250}.{1 + index // 200 % 250}"
        s = socket.create_connection((host, port), source_address=(source, 0))
        s.setblocking(False)
        if kind == "half":
            s.send(half)
        elif kind == "alive":
            s.send(head)
            next_head[s] = time.monotonic() + 4
        kinds[s] = (kind, index)
        selector.register(s, selectors.EVENT_READ, "conn")

    for i in range(count):
        open_one(("silent", "half", "alive")[i % 3], i)
    print(f"holding {count}", flush=True)

    while True:
        for key, _ in selector.select(timeout=0.5):
            if key.data == "stdin":
                if not sys.stdin.readline():
                    print(f"reopened {reopened}", flush=True)
                    return 0
                continue
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            if data:
                continue
            kind, index = kinds.pop(s)
            next_head.pop(s, None)
            selector.unregister(s)
            s.close()
            reopened += 1
            open_one(kind, index)
        now = time.monotonic()
        for s, when in list(next_head.items()):
            if when <= now:
                try:
                    s.send(head)
                except OSError:
                    pass
                next_head[s] = now + 4


if __name__ == "__main__":
    sys.exit(main())
