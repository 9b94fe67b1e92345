#!/usr/bin/python3
"""Request bodies as an attacker sends them, while the server's memory is watched.

    body_attack.py PORT SERVER_PID MODE COUNT SOURCES HOLD_SECONDS

MODE "stall": COUNT connections each declare an 8 MiB body, send all of it but
the last byte and stall until HOLD_SECONDS have passed. MODE "absurd": COUNT
connections each send a complete 8 MB body holding a JSON array of 4 million
numbers. SOURCES: comma-separated loopback addresses the connections come
from, in turn. Meanwhile the server's resident memory is sampled every 0.1 s,
and 3 s in, a normal request with a 900000-character photo (a guest getToken
carrying a "photo" member) is sent from 127.0.0.200. Prints one JSON object.
"""
import json
import resource
import socket
import sys
import threading
import time

BODY = 8 * 1024 * 1024


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def connect(port, source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(60)
    s.connect(("127.0.0.1", port))
    return s


def status_of(s, timeout):
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except OSError:
        pass
    line = data.split(b"\r\n", 1)[0].split()
    return line[1].decode() if len(line) >= 2 else "closed"


def main():
    if len(sys.argv) != 7:
        sys.exit(__doc__)
    port, pid, mode, count = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    sources, hold = sys.argv[5].split(","), float(sys.argv[6])
    if mode not in ("stall", "absurd") or not 1 <= count <= 2000:
        sys.exit("MODE must be stall or absurd, COUNT 1-2000")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, count + 64)), hard))

    head = b"POST /api HTTP/1.0\r\nContent-Length: %d\r\n\r\n"
    if mode == "stall":
        payload = head % BODY + b"a" * (BODY - 1)
    else:
        numbers = b"[" + b"1," * (4 * 1000 * 1000 - 1) + b"1]"
        payload = head % len(numbers) + numbers
    statuses = {}
    lock = threading.Lock()
    held = []
    start = time.monotonic()

    def attacker(i):
        try:
            s = connect(port, sources[i % len(sources)])
        except OSError:
            result = "connect failed"
        else:
            try:
                s.sendall(payload)
                # A stalled body gets no answer unless it was refused.
                result = status_of(s, 1.0 if mode == "stall" else 60.0)
                if result == "closed" and mode == "stall":
                    result = "held (no answer)"
            except OSError:
                result = status_of(s, 1.0)
            with lock:
                held.append(s)
        with lock:
            statuses[result] = statuses.get(result, 0) + 1

    threads = [threading.Thread(target=attacker, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()

    peak = 0.0
    photo = {}

    def normal_request():
        body = json.dumps({"operation": "getToken", "username": "guest", "password": "",
                           "photo": "A" * 899996 + "QQ=="}).encode()
        t0 = time.monotonic()
        try:
            s = connect(port, "127.0.0.200")
            s.sendall(b"POST /api HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            photo["status"] = status_of(s, 30.0)
            s.close()
        except OSError as e:
            photo["status"] = "failed: %s" % e
        photo["ms"] = round((time.monotonic() - t0) * 1000, 1)

    photo_thread = None
    while time.monotonic() - start < hold:
        peak = max(peak, rss_mb(pid))
        if photo_thread is None and time.monotonic() - start >= 3:
            photo_thread = threading.Thread(target=normal_request, daemon=True)
            photo_thread.start()
        if mode == "absurd" and photo_thread and not photo_thread.is_alive() and \
                not any(t.is_alive() for t in threads):
            break
        time.sleep(0.1)
    if photo_thread:
        photo_thread.join(30)
    peak = max(peak, rss_mb(pid))
    for t in threads:
        t.join(0.1)
    with lock:
        for s in held:
            s.close()
        answers = dict(statuses)
    print(json.dumps({"answers": answers, "peak_rss_mb": round(peak, 1), "photo_status": photo.get("status"),
                      "photo_ms": photo.get("ms"), "seconds": round(time.monotonic() - start, 1)}))


if __name__ == "__main__":
    main()
