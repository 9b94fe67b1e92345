#!/usr/bin/python3
"""Opens COUNT idle TCP connections to 127.0.0.1:PORT and holds them.

    hold_connections.py PORT COUNT HOLD_SECONDS

Sends nothing. Prints "holding N" once all are connected, then waits until
HOLD_SECONDS have passed or SIGTERM arrives, and prints "still open N"
(connections the server has not closed) before closing them all.
"""
import resource
import select
import signal
import socket
import sys
import time


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: hold_connections.py PORT COUNT HOLD_SECONDS")
    port, count, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    if not 1 <= count <= 20000 or not 0 < hold <= 600:
        sys.exit("COUNT must be 1-20000 and HOLD_SECONDS in (0, 600]")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, count + 64))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))

    conns = []
    deadline = time.monotonic() + 30
    for _ in range(count):
        if time.monotonic() > deadline:
            break
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        conns.append(s)
    print("holding %d" % len(conns), flush=True)

    end = time.monotonic() + hold
    while not stop and time.monotonic() < end:
        time.sleep(0.05)

    # A readable idle socket means the server closed it (EOF) or reset it.
    still_open = 0
    for s in conns:
        s.setblocking(False)
        poller = select.poll()  # select() cannot take descriptors above 1023
        poller.register(s, select.POLLIN)
        if not poller.poll(0):
            still_open += 1
            continue
        try:
            if s.recv(1, socket.MSG_PEEK):
                still_open += 1
        except OSError:
            pass
    print("still open %d" % still_open, flush=True)
    for s in conns:
        s.close()


if __name__ == "__main__":
    main()
