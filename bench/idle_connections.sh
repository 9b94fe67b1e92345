#!/usr/bin/env bash
# 1,000 idle TCP connections held open against visitor-server while normal
# GETs are measured; resident memory idle and with the connections open.
#
#   bench/idle_connections.sh      (IDLE=1000 GETS=2000)
source "$(dirname "$0")/lib.sh"

IDLE=${IDLE:-1000}
GETS=${GETS:-2000}
# The server drops a connection that sends no request head within
# header_timeout (10 s by default): raise it to 30 s for this measurement of
# what idle connections cost, hold them for less, and take every measurement
# inside that window.
HOLD_SECONDS=25

bench_build
SERVER_LIMITS="header_timeout = 30" start_server true
port=$SERVER_PORT
printf 'GET /index.html HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$port" >"$WORK/get.req"

sleep 1
rss_idle=$(rss_mb "$SERVER_PID")
note "idle RSS $rss_idle MB"

# measure LABEL CONCURRENCY -> one table row
rows="$WORK/rows"
: >"$rows"
measure() {
    local label=$1 conc=$2 cond c0 c1 t0 t1
    local out="$WORK/lat.$RANDOM.json"
    cond=$(conditions)
    c0=$(cpu_ticks "$SERVER_PID")
    t0=$(now_s)
    "$LOADCLIENT" --port "$port" --request "$WORK/get.req" --concurrency "$conc" --requests "$GETS" \
        --max-seconds 15 >"$out" || { cat "$out" >&2; die "GETs failed ($label)"; }
    t1=$(now_s)
    c1=$(cpu_ticks "$SERVER_PID")
    echo "| $label | $conc | $(json_get "$out" ok) | $(json_get "$out" failed) | $(json_get "$out" rps) |" \
        "$(json_get "$out" p50_ms) | $(json_get "$out" p90_ms) | $(json_get "$out" p99_ms) | $(json_get "$out" max_ms) |" \
        "$(cpu_percent "$c0" "$c1" "$(elapsed "$t0" "$t1")")% | $cond |" >>"$rows"
    P99=$(json_get "$out" p99_ms)
}

note "GETs without idle connections"
measure "no idle connections" 1
measure "no idle connections" 4

note "opening $IDLE idle connections"
"$PY" "$BENCH_DIR/hold_connections.py" "$port" "$IDLE" "$HOLD_SECONDS" >"$WORK/hold.out" 2>"$WORK/hold.err" &
holder=$!
track "$holder"
for _ in $(seq 1 300); do
    grep -q '^holding' "$WORK/hold.out" && break
    kill -0 "$holder" 2>/dev/null || { cat "$WORK/hold.err" >&2; die "the connection holder stopped"; }
    sleep 0.1
done
held=$(sed -n 's/^holding //p' "$WORK/hold.out")
[ -n "$held" ] || die "the connections were not opened in time"
hold_start=$(now_s)
sleep 1  # let the server accept the last of them
accepted=$(ss -Htn state established "( sport = :$port )" | wc -l)
rss_open=$(rss_mb "$SERVER_PID")
note "$held held, $accepted established on the server side, RSS $rss_open MB"

measure "$IDLE idle connections open" 1
p99_seq=$P99
measure "$IDLE idle connections open" 4
p99_conc=$P99
rss_after=$(rss_mb "$SERVER_PID")
accepted_after=$(ss -Htn state established "( sport = :$port )" | wc -l)
within=$(elapsed "$hold_start" "$(now_s)")

stop_pid "$holder"
still_open=$(sed -n 's/^still open //p' "$WORK/hold.out")
sleep 1
rss_released=$(rss_mb "$SERVER_PID")

check() { "$PY" -c 'import sys; v,t=float(sys.argv[1]),float(sys.argv[2]); print("met" if v < t else "MISSED by %.1f %s" % (v-t, sys.argv[3]))' "$@"; }

emit <<MD
## Idle connections: GET latency and memory

visitor-server (multi_threaded = true) on 127.0.0.1. \`bench/hold_connections.py PORT $IDLE $HOLD_SECONDS\` opens
$IDLE TCP connections that send nothing; $held were opened, $accepted were established on the server side
one second later and $accepted_after after the measurements ($within s after opening; \`header_timeout = 30\`
for this run, so the server drops a silent connection after 30 s); $still_open were still open when released.
Each GET row: \`bench-loadclient --port PORT --request get.req --concurrency C --requests $GETS\`, one
\`GET /index.html HTTP/1.0\` per new connection, latency from connect() to the last byte of the reply.

| idle connections | concurrency | ok | failed | req/s | p50 ms | p90 ms | p99 ms | max ms | server CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$rows")

Memory (VmRSS from /proc/PID/status):

| state | VmRSS MB | target |
|---|---|---|
| idle, before any connection | $rss_idle | < 30 MB: $(check "$rss_idle" 30 MB) |
| $held idle connections open | $rss_open | < 150 MB: $(check "$rss_open" 150 MB) |
| same, after the GET runs | $rss_after | < 150 MB: $(check "$rss_after" 150 MB) |
| connections released | $rss_released | |

p99 with $IDLE idle connections open: $p99_seq ms sequential, $p99_conc ms at concurrency 4; target
< 50 ms: $(check "$p99_seq" 50 ms) (sequential), $(check "$p99_conc" 50 ms) (concurrency 4).

MD
