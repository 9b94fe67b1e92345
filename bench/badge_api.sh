#!/usr/bin/env bash
# genCardHolderQR through visitor-server against castwell-sim: the whole
# request (session check, cardholder fetch, badge render, PNG, base64, JSON
# reply) with one client, then with 4 clients at once.
#
#   bench/badge_api.sh   (REQUESTS=2000: a run of several seconds at each concurrency;
#   400 took under a second at 4 clients and swung with any other process)
source "$(dirname "$0")/lib.sh"

REQUESTS=${REQUESTS:-2000}
bench_build
start_sim
# The common server configuration, with the badge row open to the kiosk.
BENCH_GUEST_OPS=renewToken,genCardHolderQR SERVER_SECTIONS="[Badge]
name = Brenwick Labs" start_server true "$SIM_PORT"
sp=$SERVER_PORT

session=$(curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' \
    -d '{"operation": "getToken", "username": "guest", "password": "x"}' |
    "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])') ||
    { cat "$WORK/server.log" >&2; die "getToken failed"; }
# Ann Lee of the demo data: a visitor card, a small PNG photo.
body="{\"operation\": \"genCardHolderQR\", \"token\": \"$session\", \"uid\": \"d23f0824-128b-4f33-8c5c-7fd0a6a3a450\"}"
size=$(curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' -d "$body" |
    "$PY" -c 'import json,sys; v=json.load(sys.stdin); assert v["cardCode"]=="992F902B"; print(len(v["qr"]))') ||
    { cat "$WORK/server.log" >&2; die "genCardHolderQR failed"; }
note "badge PNG: $size characters of base64"
printf 'POST /api HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
    "$sp" "${#body}" "$body" >"$WORK/qr.req"

rows="$WORK/rows"
: >"$rows"
measure() {
    local conc=$1 out="$WORK/qr.$1.json" cond s0 s1 m0 m1 t0 t1 secs
    cond=$(conditions)
    s0=$(cpu_ticks "$SERVER_PID"); m0=$(cpu_ticks "$SIM_PID"); t0=$(now_s)
    "$LOADCLIENT" --port "$sp" --request "$WORK/qr.req" --concurrency "$conc" --requests "$REQUESTS" \
        --max-seconds 60 >"$out" || { cat "$out" >&2; die "load client failed"; }
    t1=$(now_s); s1=$(cpu_ticks "$SERVER_PID"); m1=$(cpu_ticks "$SIM_PID")
    secs=$(elapsed "$t0" "$t1")
    M_P50=$(json_get "$out" p50_ms)
    M_RPS=$(json_get "$out" rps)
    echo "| $conc | $(json_get "$out" ok) | $(json_get "$out" failed) | $M_RPS | $M_P50 | $(json_get "$out" p90_ms) |" \
        "$(json_get "$out" p99_ms) | $(cpu_percent "$s0" "$s1" "$secs")% | $(cpu_percent "$m0" "$m1" "$secs")% | $cond |" >>"$rows"
}
note "warm-up"
"$LOADCLIENT" --port "$sp" --request "$WORK/qr.req" --concurrency 2 --requests 50 >/dev/null
measure 1; p50_1=$M_P50; rps_1=$M_RPS
measure 4; rps_4=$M_RPS

calc() { "$PY" -c "import sys; a=[float(x) for x in sys.argv[1:]]; print($1)" "${@:2}"; }
ratio=$(calc '"%.2f" % (a[1]/a[0])' "$rps_1" "$rps_4")
v_p50=$(calc '"met" if a[0] <= 6 else "MISSED by %.2f ms" % (a[0]-6)' "$p50_1")
v_ratio=$(calc '"met" if a[0] >= 1.6 else "MISSED by %.2f" % (1.6-a[0])' "$ratio")

emit <<MD
## genCardHolderQR through visitor-server against castwell-sim

\`POST /api\` (HTTP/1.0, a new connection per request) with \`{"operation": "genCardHolderQR", "token": ...,
"uid": ...}\` for a demo visitor (card 992F902B, a small PNG photo); each request verifies the session,
fetches the cardholder from castwell-sim, renders the badge and returns it as base64 PNG ($size
characters). visitor-server runs multi_threaded = true.

Command: \`bench-loadclient --port PORT --request qr.req --concurrency 1|4 --requests $REQUESTS\`.
CPU is in % of one core over the run ($(nproc) cores in all).

| clients | ok | failed | req/s | p50 ms | p90 ms | p99 ms | visitor-server CPU | castwell-sim CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|
$(cat "$rows")

| figure | value | target |
|---|---|---|
| median, one client | $p50_1 ms | ≤ 6 ms: $v_p50 |
| throughput 4 clients / 1 client | $ratio ($rps_4 / $rps_1 req/s) | ≥ 1.6: $v_ratio |

MD
