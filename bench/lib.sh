# Shared helpers for the benchmark scripts; sourced, not run.
# Everything runs on 127.0.0.1; every process started here is recorded by
# PID and stopped by PID when the script exits.

set -euo pipefail

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(cd "$BENCH_DIR/.." && pwd)
BUILD="$REPO/build-bench"
PY=/usr/bin/python3
LOADCLIENT="$BUILD/bench-loadclient"
CLK_TCK=$(getconf CLK_TCK)
WORK=$(mktemp -d /tmp/krl-bench.XXXXXX)
STARTED_PIDS=()

# SIGTERM, then SIGKILL after 5 s; reaps the process.
terminate_pid() {
    local pid=$1
    kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

bench_cleanup() {
    local i
    for ((i = ${#STARTED_PIDS[@]} - 1; i >= 0; i--)); do
        terminate_pid "${STARTED_PIDS[i]}"
    done
    STARTED_PIDS=()
    rm -rf "$WORK"
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

track() { STARTED_PIDS+=("$1"); }

# Stops one started process now and forgets it.
stop_pid() {
    local pid=$1 i
    terminate_pid "$pid"
    for i in "${!STARTED_PIDS[@]}"; do
        [ "${STARTED_PIDS[i]}" = "$pid" ] && unset 'STARTED_PIDS[i]'
    done
    STARTED_PIDS=("${STARTED_PIDS[@]}")
}

die() { echo "bench: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

# Release build of the server, the stand-in and the load client. Skipped when
# scripts/bench has already done it (BENCH_BUILT=1).
bench_build() {
    [ "${BENCH_BUILT:-0}" = 1 ] && return 0
    "$REPO/scripts/install-deps" --bench
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKRL_TESTS=OFF >/dev/null
    cmake --build "$BUILD" -j2 --target visitor-server castwell-sim program_files
    if [ ! -x "$LOADCLIENT" ] || [ "$BENCH_DIR/loadclient.cpp" -nt "$LOADCLIENT" ]; then
        g++ -std=c++20 -O2 -Wall -Wextra -pthread -o "$LOADCLIENT" "$BENCH_DIR/loadclient.cpp"
    fi
    # A throwaway certificate keeps the start-up check quiet (Https stays off).
    if [ ! -f "$BUILD/cert.pem" ] || [ ! -f "$BUILD/key.pem" ]; then
        openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
            -keyout "$BUILD/key.pem" -out "$BUILD/cert.pem" 2>/dev/null
    fi
    export BENCH_BUILT=1
}

free_port() {
    "$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Waits (at most 10 s) until something accepts on 127.0.0.1:$1.
wait_port() {
    local port=$1
    for _ in $(seq 1 100); do
        if "$PY" -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),0.2).close()' \
            "$port" 2>/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    die "nothing listens on 127.0.0.1:$port"
}

# The port a child announces in its output file ("listening on port N"),
# waited for up to 10 s; empty when it never came.
announced_port() {
    local port=
    for _ in $(seq 1 100); do
        port=$(sed -n 's/.*listening on port \([0-9]*\).*/\1/p' "$1" | head -1)
        [ -n "$port" ] && break
        sleep 0.1
    done
    echo "$port"
}

# Starts the Castwell stand-in with the demo data; sets SIM_PID and SIM_PORT.
start_sim() {
    local out="$WORK/sim.out"
    # SIM_ACCOUNTS: more "user:password" accounts besides kiosk:kioskpw.
    local accounts=(--account kiosk:kioskpw) account
    for account in ${SIM_ACCOUNTS:-}; do accounts+=(--account "$account"); done
    "$BUILD/castwell-sim" --port 0 --data "$REPO/tools/castwell_sim/demo_data.json" \
        "${accounts[@]}" >"$out" 2>"$WORK/sim.log" &
    SIM_PID=$!
    track "$SIM_PID"
    SIM_PORT=$(announced_port "$out")
    [ -n "$SIM_PORT" ] || { cat "$WORK/sim.log" >&2; die "castwell-sim did not start"; }
}

# Starts a STARTTLS mail catcher (tests/support/smtp_catcher.py) with a
# throwaway certificate, saved as bench-smtp-ca.pem in the program directory
# for [SMTP] ca_file; mails land in $WORK/mail. Sets SMTP_PID and SMTP_PORT.
# $@: more arguments for the catcher.
start_smtp_catcher() {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
        -keyout "$WORK/smtp-key.pem" -out "$WORK/smtp-cert.pem" 2>/dev/null
    mkdir -p "$WORK/mail"
    "$PY" "$REPO/tests/support/smtp_catcher.py" --cert "$WORK/smtp-cert.pem" --key "$WORK/smtp-key.pem" \
        --out "$WORK/mail" --account mailer@example.com:mailpw "$@" >"$WORK/smtp.out" 2>"$WORK/smtp.log" &
    SMTP_PID=$!
    track "$SMTP_PID"
    SMTP_PORT=$(announced_port "$WORK/smtp.out")
    [ -n "$SMTP_PORT" ] || { cat "$WORK/smtp.log" >&2; die "the mail catcher did not start"; }
    cp "$WORK/smtp-cert.pem" "$BUILD/bench-smtp-ca.pem"
}

# Writes config.ini into the program directory and starts visitor-server
# there (it serves www/ from its working directory); sets SERVER_PID/PORT.
# $1: multi_threaded (true|false), $2: Castwell port (may be unused);
# SERVER_LIMITS: lines for a [Limits] section; BENCH_GUEST_OPS and
# BENCH_ADMIN_OPS: the role lists; SERVER_SECTIONS: more sections, in which
# {port} stands for the server's port; SERVER_ENV: "NAME=value" words for
# the server's environment.
start_server() {
    local multi=$1 sim_port=${2:-9}
    SERVER_PORT=$(free_port)
    cat >"$BUILD/config.ini" <<INI
[DEFAULT]
port = $SERVER_PORT
Https = false
Debug = false
multi_threaded = $multi
[Https]
cert_file = cert.pem
key_file = key.pem
[CW10]
base_url = http://127.0.0.1:$sim_port
token_pwd = bench-token-secret-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
guest_user = kiosk
guest_pwd = kioskpw
[Operations]
guest = ${BENCH_GUEST_OPS:-renewToken,getSecurityGroups}
admin = ${BENCH_ADMIN_OPS:-getOnsiteCount}
[Custom_Fields]
visitor_sig_field = visitor_sig
host_sig_field = host_sig
nda_aggree_field = nda_agreed
INI
    # Extra [Limits] keys for one benchmark: SERVER_LIMITS="key = value".
    if [ -n "${SERVER_LIMITS:-}" ]; then printf '[Limits]\n%s\n' "$SERVER_LIMITS" >>"$BUILD/config.ini"; fi
    if [ -n "${SERVER_SECTIONS:-}" ]; then printf '%s\n' "${SERVER_SECTIONS//\{port\}/$SERVER_PORT}" >>"$BUILD/config.ini"; fi
    chmod 600 "$BUILD/config.ini"
    # shellcheck disable=SC2086  # SERVER_ENV is a list of words
    (cd "$BUILD" && exec env ${SERVER_ENV:-} ./visitor-server >"$WORK/server.out" 2>"$WORK/server.log") &
    SERVER_PID=$!
    track "$SERVER_PID"
    wait_port "$SERVER_PORT"
}

# Sum of user+system CPU ticks of the given PIDs (0 for a PID that is gone).
cpu_ticks() {
    local total=0 pid f
    for pid in "$@"; do
        f=$(cut -d' ' -f14,15 "/proc/$pid/stat" 2>/dev/null || echo "0 0")
        total=$((total + ${f% *} + ${f#* }))
    done
    echo "$total"
}

# CPU use in % of one core: cpu_percent TICKS_BEFORE TICKS_AFTER SECONDS
cpu_percent() {
    "$PY" -c 'import sys; a,b,t,s=map(float,sys.argv[1:]); print("%.0f" % (100*(b-a)/t/s if s>0 else 0))' \
        "$1" "$2" "$CLK_TCK" "$3"
}

now_s() { date +%s.%N; }
elapsed() { "$PY" -c 'import sys; print("%.3f" % (float(sys.argv[2])-float(sys.argv[1])))' "$1" "$2"; }

rss_mb() {
    awk '/^VmRSS:/ {printf "%.1f", $2/1024}' "/proc/$1/status"
}

load1() { cut -d' ' -f1 /proc/loadavg; }

# Compilers and linkers running now (teammates building on this machine).
busy_builds() { { pgrep -c -x cc1plus || true; } | head -1; }

# A field of the load client's JSON answer: json_get FILE KEY
json_get() {
    "$PY" -c 'import json,sys; v=json.load(open(sys.argv[1]))[sys.argv[2]]; print(v if not isinstance(v,dict) else json.dumps(v))' "$1" "$2"
}

# Markdown goes to $BENCH_OUT when scripts/bench collects it, else to stdout.
emit() {
    if [ -n "${BENCH_OUT:-}" ]; then cat >>"$BENCH_OUT"; else cat; fi
}

# The conditions a figure was taken under: load average and running compilers.
conditions() {
    echo "load average (1 min) $(load1), cc1plus processes running: $(busy_builds)"
}
