#!/usr/bin/python3
"""Visitor request figures: newVisitorRequest's own time on the local store,
and getVisitorRequests over a full local store and over 200 requests in
dynalite (every page): time to the whole reply and the server's peak
resident memory while sending it. Everything runs on 127.0.0.1; every
process started here is stopped by its PID.

    bench/visitor_requests.py BUILD_DIR [--parts new,local,cloud] [--perf DIR] > figures.md

--parts picks what to measure (default all three); --perf DIR records the
server with `perf record -g` during each measured part (DIR/PART.data).
"""
import argparse, base64, http.client, json, os, signal, socket, statistics, subprocess, sys, tempfile, threading, time, urllib.error, urllib.request

ARGS = argparse.ArgumentParser()
ARGS.add_argument("build")
ARGS.add_argument("--parts", default="new,local,cloud")
ARGS.add_argument("--perf")
ARGS.add_argument("--keep", action="store_true", help="keep the work folder (logs) and say where")
ARGS = ARGS.parse_args()
PARTS = set(ARGS.parts.split(","))
BUILD = os.path.abspath(ARGS.build)
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
WORK = tempfile.mkdtemp(prefix="krl-bench-requests.")
PROCS = []


def start(argv, out, err, env=None, cwd=None):
    p = subprocess.Popen(argv, stdout=open(out, "w"), stderr=open(err, "w"), env=env, cwd=cwd)
    PROCS.append(p)
    return p


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def port_from(path, proc):
    for _ in range(200):
        with open(path) as f:
            for line in f:
                if "listening on port" in line:
                    return int(line.split("listening on port")[1].split()[0])
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit("did not start: " + path)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port):
    for _ in range(400):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit("port %d never opened" % port)


def api(port, body):
    """One POST /api over a new connection, HTTP/1.0; (seconds, status, body bytes)."""
    data = json.dumps(body).encode()
    head = ("POST /api HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(data)).encode()
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(head + data)
    chunks = []
    while True:
        c = s.recv(1 << 20)
        if not c:
            break
        chunks.append(c)
    t1 = time.perf_counter()
    s.close()
    raw = b"".join(chunks)
    status = int(raw.split(b" ", 2)[1]) if raw else 0
    return t1 - t0, status, raw[raw.find(b"\r\n\r\n") + 4:]


def cpu_ticks(pid):
    f = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])


def hwm_mb(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def reset_hwm(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def conditions():
    builds = subprocess.run(["pgrep", "-c", "-x", "cc1plus"], capture_output=True, text=True).stdout.strip() or "0"
    return "load average (1 min) %s, cc1plus processes running: %s" % (open("/proc/loadavg").read().split()[0], builds)


def server_config(port, sim_port, smtp_port):
    return f"""[DEFAULT]
port = {port}
Https = false
Debug = false
multi_threaded = true
[Https]
cert_file = cert.pem
key_file = key.pem
[CW10]
base_url = http://127.0.0.1:{sim_port}
token_pwd = bench-token-secret-{os.urandom(8).hex()}
guest_user = kiosk
guest_pwd = kioskpw
[Operations]
guest = renewToken,newVisitorRequest
admin = getVisitorRequest,getVisitorRequests
[Custom_Fields]
visitor_sig_field = visitor_sig
host_sig_field = host_sig
nda_aggree_field = nda_agreed
[SMTP]
server = 127.0.0.1
port = {smtp_port}
username = mailer@example.com
password = mailpw
ca_file = {WORK}/smtp-cert.pem
[Admin]
emails = security@example.com
host = http://127.0.0.1:{port}
[RequestDatabase]
max_records = 49
"""


def start_server(sim_port, smtp_port, env_extra, tag):
    port = free_port()
    with open(os.path.join(BUILD, "config.ini"), "w") as f:
        f.write(server_config(port, sim_port, smtp_port))
    env = {k: v for k, v in os.environ.items() if k != "LOCAL_SERVER" and not k.startswith("AWS_")}
    env.update(env_extra)
    p = start([os.path.join(BUILD, "visitor-server")], f"{WORK}/server-{tag}.out", f"{WORK}/server-{tag}.log",
              env=env, cwd=WORK)
    wait_port(port)
    return p, port


def token(port, user, password):
    _, status, body = api(port, {"operation": "getToken", "username": user, "password": password})
    assert status == 200, body[:200]
    return json.loads(body)["token"]


def perf_start(pid, part):
    if not ARGS.perf:
        return None
    os.makedirs(ARGS.perf, exist_ok=True)
    p = subprocess.Popen(["perf", "record", "-g", "-o", os.path.join(ARGS.perf, part + ".data"), "-p", str(pid)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return p


def perf_stop(p):
    if p is not None:
        p.send_signal(signal.SIGINT)
        p.wait(60)


def median_ms(values):
    return statistics.median(values) * 1000


def main():
    rows = []
    photo = base64.b64encode(os.urandom(675000)).decode()      # 900000 characters
    signature = base64.b64encode(os.urandom(75000)).decode()   # 100000 characters
    visitor = {"operation": "newVisitorRequest", "firstName": "Ada", "lastName": "Lovelace",
               "company": "Analytical Engines", "email": "ada@example.com", "fromDateTimeValid": "",
               "toDateTimeValid": "", "photo": photo, "signature": signature}

    sim = start([os.path.join(BUILD, "castwell-sim"), "--port", "0", "--data",
                 os.path.join(REPO, "tools/castwell_sim/demo_data.json"), "--account", "kiosk:kioskpw",
                 "--account", "admin:adminpw"], f"{WORK}/sim.out", f"{WORK}/sim.log")
    sim_port = port_from(f"{WORK}/sim.out", sim)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", f"{WORK}/smtp-key.pem", "-out",
                    f"{WORK}/smtp-cert.pem"], check=True, capture_output=True)
    os.makedirs(f"{WORK}/mail")
    smtp = start(["/usr/bin/python3", os.path.join(REPO, "tests/support/smtp_catcher.py"), "--cert",
                  f"{WORK}/smtp-cert.pem", "--key", f"{WORK}/smtp-key.pem", "--out", f"{WORK}/mail", "--account",
                  "mailer@example.com:mailpw", "--raw-only", "--timing", f"{WORK}/smtp-times"],
                 f"{WORK}/smtp.out", f"{WORK}/smtp.log")
    smtp_port = port_from(f"{WORK}/smtp.out", smtp)

    # --- newVisitorRequest on the local store, one client.
    server, port = start_server(sim_port, smtp_port, {"LOCAL_SERVER": "1"}, "local")
    guest = token(port, "guest", "x")
    admin = token(port, "admin", "adminpw")
    visitor["token"] = guest
    def file_requests(count):
        """`count` calls; each one's latency, the catcher's record of its mail
        exchange (from the server's connection to its QUIT), and server CPU ticks."""
        out = []
        for _ in range(count):
            t0 = cpu_ticks(server.pid)
            seconds, status, body = api(port, visitor)
            ticks = cpu_ticks(server.pid) - t0
            assert status == 200, body[:300]
            exchange = float(open(f"{WORK}/smtp-times").read().split()[-1])
            out.append((seconds, exchange, ticks))
        return out

    # While the store fills up to its limit (the first calls warm up caches),
    # then on the full store, where each call also removes the oldest request.
    cond_filling = conditions()
    filling = file_requests(50)[5:]
    cond = conditions()
    perf = perf_start(server.pid, "new") if "new" in PARTS else None
    full = file_requests(45)
    perf_stop(perf)
    latencies = [r[0] for r in full]
    exchanges = [r[1] for r in full]
    owns = [r[0] - r[1] for r in full]
    ticks = [r[2] for r in full]
    filling_owns = [r[0] - r[1] for r in filling]
    # The same request refused at its last field test (the e-mail address):
    # receiving and parsing the megabyte and every field test, no store, no mail.
    refused = []
    for i in range(25):
        seconds, status, body = api(port, dict(visitor, email="not-an-address"))
        assert status == 400, body[:300]
        if i >= 5:
            refused.append(seconds)
    # The mail exchange alone: the same submission (STARTTLS, login, a message
    # of the notice's size) made by libcurl's command-line client to the same server.
    message = open(sorted(os.path.join(f"{WORK}/mail", n) for n in os.listdir(f"{WORK}/mail") if n.endswith(".json"))[-1]).read()
    raw = json.loads(message)["raw"].encode("latin-1")
    with open(f"{WORK}/message.eml", "wb") as f:
        f.write(raw)
    mail_times = []
    for _ in range(20):
        t0 = time.perf_counter()
        subprocess.run(["curl", "-sS", f"smtp://127.0.0.1:{smtp_port}", "--ssl-reqd", "--cacert",
                        f"{WORK}/smtp-cert.pem", "--user", "mailer@example.com:mailpw", "--mail-from",
                        "no-reply@example.com", "--mail-rcpt", "security@example.com", "--upload-file",
                        f"{WORK}/message.eml"], check=True)
        mail_times.append(time.perf_counter() - t0)
    hz = os.sysconf("SC_CLK_TCK")
    cpu_ms = statistics.median(ticks) * 1000 / hz
    rows.append(("new", median_ms(latencies), median_ms(mail_times), median_ms(owns), cpu_ms, len(raw), cond,
                 median_ms(exchanges), sorted(owns)[int(len(owns) * 0.9)] * 1000, median_ms(refused),
                 median_ms(filling_owns), cond_filling))

    # --- getVisitorRequests over the full local store (50 requests).
    lists = []
    perf = perf_start(server.pid, "local") if "local" in PARTS else None

    def local_lists(tag, count):
        for _ in range(count if "local" in PARTS else 0):
            reset_hwm(server.pid)
            base = hwm_mb(server.pid)
            cond = conditions()
            seconds, status, body = api(port, {"operation": "getVisitorRequests", "token": admin})
            assert status == 200, body[:300]
            lists.append((seconds, len(body), hwm_mb(server.pid), base, cond, tag))
            assert len(json.loads(body)) == 50

    local_lists("local store, 50 requests, after the 50 intakes", 5)
    perf_stop(perf)
    stop(server)
    if "local" in PARTS:
        # The same lists from a server started afresh on the same file.
        server, port = start_server(sim_port, smtp_port, {"LOCAL_SERVER": "1"}, "local-fresh")
        admin = token(port, "admin", "adminpw")
        local_lists("local store, 50 requests, fresh server", 3)
        stop(server)
    if "cloud" not in PARTS:
        return report(rows, lists, [])

    # --- getVisitorRequests over 200 such requests in dynalite, all pages.
    dyn_port = free_port()
    dyn = start(["node", os.path.join(REPO, "tests/support/dynalite/node_modules/dynalite/cli.js"), "--host",
                 "127.0.0.1", "--port", str(dyn_port), "--createTableMs", "0", "--maxItemSizeKb", "1100"],
                f"{WORK}/dynalite.out", f"{WORK}/dynalite.log")
    wait_port(dyn_port)

    def dynamo(target, payload):
        req = urllib.request.Request(f"http://127.0.0.1:{dyn_port}/", data=json.dumps(payload).encode(), headers={
            "Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": "DynamoDB_20120810." + target,
            "X-Amz-Date": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()),
            "Authorization": "AWS4-HMAC-SHA256 Credential=AKIDBENCH/20260101/us-east-1/dynamodb/aws4_request, "
                             "SignedHeaders=host, Signature=0"})
        try:
            return urllib.request.urlopen(req).read()
        except urllib.error.HTTPError as e:
            sys.exit("dynalite refused %s: %s" % (target, e.read()[:300]))

    dynamo("CreateTable", {"TableName": "visitor_requests", "BillingMode": "PAY_PER_REQUEST",
                           "AttributeDefinitions": [{"AttributeName": "uid", "AttributeType": "N"},
                                                    {"AttributeName": "timestamp", "AttributeType": "N"}],
                           "KeySchema": [{"AttributeName": "uid", "KeyType": "HASH"},
                                         {"AttributeName": "timestamp", "KeyType": "RANGE"}]})
    for i in range(200):
        dynamo("PutItem", {"TableName": "visitor_requests", "Item": {
            "uid": {"N": str(12345678901234567890 + i)}, "timestamp": {"N": str(1765000000 + i)},
            "firstName": {"S": "Ada"}, "lastName": {"S": "Lovelace"}, "company": {"S": "Analytical Engines"},
            "email": {"S": "ada@example.com"}, "photo": {"S": photo}, "signature": {"S": signature}}})
    def bare_scan(segments):
        """Every page of the table straight from dynalite, `segments` parallel
        segments on connections of their own: (seconds, items)."""
        counts = [0] * segments

        def one(segment):
            conn = http.client.HTTPConnection("127.0.0.1", dyn_port)
            start_key = None
            while True:
                payload = {"TableName": "visitor_requests"}
                if segments > 1:
                    payload.update(Segment=segment, TotalSegments=segments)
                if start_key:
                    payload["ExclusiveStartKey"] = start_key
                conn.request("POST", "/", json.dumps(payload), {
                    "Content-Type": "application/x-amz-json-1.0", "X-Amz-Target": "DynamoDB_20120810.Scan",
                    "Authorization": "AWS4-HMAC-SHA256 Credential=AKIDBENCH/20260101/us-east-1/dynamodb/aws4_request, "
                                     "SignedHeaders=host, Signature=0", "X-Amz-Date": time.strftime("%Y%m%dT%H%M%SZ")})
                page = json.loads(conn.getresponse().read())
                counts[segment] += len(page["Items"])
                start_key = page.get("LastEvaluatedKey")
                if not start_key:
                    break
            conn.close()

        t0 = time.perf_counter()
        threads = [threading.Thread(target=one, args=(k,)) for k in range(segments)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - t0, sum(counts)

    bare = []
    for segments in (1, 2, 4):
        cond = conditions()
        t0 = cpu_ticks(dyn.pid)
        seconds, items = bare_scan(segments)
        assert items == 200, items
        bare.append((segments, seconds, (cpu_ticks(dyn.pid) - t0) * 1000 / os.sysconf("SC_CLK_TCK"), cond))

    server, port = start_server(sim_port, smtp_port, {
        "AWS_ENDPOINT_URL_DYNAMODB": f"http://127.0.0.1:{dyn_port}", "AWS_REGION": "us-east-1",
        "AWS_ACCESS_KEY_ID": "AKIDBENCH", "AWS_SECRET_ACCESS_KEY": "bench-secret",
        "AWS_EC2_METADATA_DISABLED": "true"}, "cloud")
    admin = token(port, "admin", "adminpw")
    cloud = []
    perf = perf_start(server.pid, "cloud")
    for _ in range(3):
        reset_hwm(server.pid)
        base = hwm_mb(server.pid)
        cond = conditions()
        t0 = (cpu_ticks(server.pid), cpu_ticks(dyn.pid))
        seconds, status, body = api(port, {"operation": "getVisitorRequests", "token": admin})
        assert status == 200, body[:300]
        assert len(json.loads(body)) == 200
        ms = [(cpu_ticks(p.pid) - t) * 1000 / os.sysconf("SC_CLK_TCK") for p, t in ((server, t0[0]), (dyn, t0[1]))]
        cloud.append((seconds, len(body), hwm_mb(server.pid), base, cond, ms[0], ms[1]))
    perf_stop(perf)
    report(rows, lists, cloud, bare)


def report(rows, lists, cloud, bare=()):
    new = rows[0]
    print("## Visitor requests: intake and listing\n")
    print("`bench/visitor_requests.py BUILD`: visitor-server (Release, multi_threaded) with castwell-sim, a local")
    print("STARTTLS mail catcher (`tests/support/smtp_catcher.py`) and, for the cloud store, dynalite")
    print("(`--maxItemSizeKb 1100`: DynamoDB itself refuses items over 400 KB), all on 127.0.0.1 and the")
    print("same 2 cores as the client. Requests carry a 900000-character photo and a 100000-character")
    print("signature. Latency is from connect() to the reply's last byte, one client, a new connection per call.\n")
    print("newVisitorRequest is measured on the full local store (max_records 49: 50 requests kept, each call")
    print("also removes the oldest), after 50 calls that filled it.\n")
    print("| newVisitorRequest, local store | figure |")
    print("|---|---|")
    print("| reply latency, median of 45 calls | %.1f ms |" % new[1])
    print("| the mail exchange as the catcher saw it (connection to QUIT), median | %.1f ms |" % new[7])
    print("| the same exchange made by curl's command-line client (a %d-byte message), median of 20 | %.1f ms |" % (new[5], new[2]))
    print("| server's own time: each call's latency less its mail exchange, median (90th percentile) | **%.1f ms** (%.1f ms; target ≤ 10 ms: %s) |" % (
        new[3], new[8], "met" if new[3] <= 10 else "MISSED"))
    print("| of which receiving and testing the request: the same request refused at its last field test (\"Invalid Email\"), median of 20 | %.1f ms |" % new[9])
    print("| server CPU per call (all threads, includes the TLS of the mail) | %.1f ms |" % new[4])
    print("| conditions | %s |" % new[6])
    print("| for comparison, the server's own time while the store was still filling (calls 6 to 50), median | %.1f ms (%s) |\n" % (
        new[10], new[11]))
    print("| getVisitorRequests | reply bytes | whole reply | peak RSS while sending (before) | peak / reply | conditions |")
    print("|---|---|---|---|---|---|")
    for name, runs in ((None, lists), ("dynalite, 200 requests (all pages)", cloud)):
        for seconds, size, peak, base, cond, *rest in runs:
            print("| %s | %d | %.0f ms | %.0f MB (%.0f MB) | %.2f | %s |" % (
                name or rest[0], size, seconds * 1000, peak, base, peak * 1048576 / size, cond))
    if cloud:
        print("\nCPU during each cloud list: %s." % "; ".join(
            "server %.0f ms, dynalite %.0f ms" % (r[5], r[6]) for r in cloud))
    if bare:
        print("\nThe server reads the table as four parallel Scan segments. Its floor is dynalite itself, which spends")
        print("about 25 ms of CPU on each 1 MB page; the same items read by a bare client, with no server between:")
        print("\n| the same 200 items read straight from dynalite (Python client, every page) | whole scan | dynalite CPU | conditions |")
        print("|---|---|---|---|")
        for segments, seconds, cpu, cond in bare:
            print("| %s | %.0f ms | %.0f ms | %s |" % (
                "one Scan after another" if segments == 1 else "%d parallel segments" % segments, seconds * 1000, cpu, cond))
    print("\nPeak RSS is the server's VmHWM, reset just before each list: it includes what the server")
    print("held before the list (in brackets). Heap memory freed after earlier requests stays with the handler")
    print("thread's malloc arena that served them (start-up keeps up to 32 MB per arena), so a server that has")
    print("filed megabyte requests on many threads starts a list higher than a fresh one.")
    print("\n| target | figure | verdict |")
    print("|---|---|---|")
    print("| newVisitorRequest, server's own time, median ≤ 10 ms | %.1f ms | %s |" % (
        new[3], "met" if new[3] <= 10 else "MISSED"))
    groups = [("local list", [r for r in lists if "after" in r[5]]),
              ("local list, fresh server", [r for r in lists if "fresh" in r[5]]), ("cloud list", cloud)]
    for name, runs in groups:
        if not runs:
            continue
        med = statistics.median(r[0] for r in runs) * 1000
        worst = max(r[2] * 1048576 / r[1] for r in runs)
        print("| %s, whole reply ≤ 1000 ms (median) | %.0f ms | %s |" % (name, med, "met" if med <= 1000 else "MISSED"))
        print("| %s, peak RSS ≤ 3 × reply (highest) | %.2f × | %s |" % (name, worst, "met" if worst <= 3 else "MISSED"))

try:
    main()
finally:
    for p in reversed(PROCS):
        stop(p)
    if ARGS.keep:
        print("work folder kept: " + WORK, file=sys.stderr)
    else:
        subprocess.run(["rm", "-rf", WORK])
