#!/usr/bin/env bash
# What sending every change on a fresh connection costs: the same PATCH of a
# cardholder's customized fields with libcurl on a kept connection and on a
# fresh one, straight to castwell-sim; then updateCardHolderSignatures (a
# change) and getSecurityGroups (a read on kept connections) through
# visitor-server, measured in the same run.
#
#   bench/castwell_writes.sh   (CALLS=2000 LAT_REQUESTS=2000 TP_REQUESTS=5000 TP_CONC=16)
source "$(dirname "$0")/lib.sh"

CALLS=${CALLS:-2000}
LAT_REQUESTS=${LAT_REQUESTS:-2000}
TP_REQUESTS=${TP_REQUESTS:-5000}
TP_CONC=${TP_CONC:-16}
CURL_CALLS="$BUILD/bench-curl-calls"

bench_build >&2
if [ ! -x "$CURL_CALLS" ] || [ "$BENCH_DIR/curl_calls.cpp" -nt "$CURL_CALLS" ]; then
    g++ -std=c++20 -O2 -Wall -Wextra -o "$CURL_CALLS" "$BENCH_DIR/curl_calls.cpp" -lcurl
fi
start_sim
BENCH_GUEST_OPS=renewToken,getSecurityGroups,updateCardHolderSignatures start_server true "$SIM_PORT"
sp=$SERVER_PORT

token_of() { "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])'; }
bearer=$(curl -fsS -X POST "http://127.0.0.1:$SIM_PORT/api/Token" -H 'Content-Type: application/json' \
    -d '{"username": "kiosk", "password": "kioskpw"}' | token_of) || die "the stand-in gave no token"
session=$(curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' \
    -d '{"operation": "getToken", "username": "guest", "password": "x"}' | token_of) ||
    { cat "$WORK/server.log" >&2; die "getToken through visitor-server failed"; }
uid=$(curl -fsS "http://127.0.0.1:$SIM_PORT/odata/API_Cardholders?\$top=1&\$select=uid" \
    -H "authorization: Bearer $bearer" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["value"][0]["uid"])') ||
    die "the stand-in listed no cardholder"
patch_url="http://127.0.0.1:$SIM_PORT/odata/API_CardholderCustomizedFields($uid)"
patch_body='{"visitor_sig": "QUJD", "host_sig": "REVG", "nda_agreed": true}'
read_url="http://127.0.0.1:$SIM_PORT/odata/api_SecurityGroups?\$select=uid,%20name&\$filter=name%20ne%20'Anytime%20Anywhere'"

curl_rows="$WORK/curl_rows"
: >"$curl_rows"
# curl_measure LABEL METHOD URL CONNECTION [BODY] -> row; sets C_P50
curl_measure() {
    local label=$1 method=$2 url=$3 conn=$4 body=${5:-} out="$WORK/curl.json" cond s0 s1 t0 t1 secs
    local args=(--url "$url" --method "$method" --bearer "$bearer" --connection "$conn" --requests "$CALLS")
    [ -n "$body" ] && args+=(--body "$body")
    cond=$(conditions)
    s0=$(cpu_ticks "$SIM_PID"); t0=$(now_s)
    "$CURL_CALLS" "${args[@]}" >"$out" || { cat "$out" >&2; die "$label failed"; }
    t1=$(now_s); s1=$(cpu_ticks "$SIM_PID"); secs=$(elapsed "$t0" "$t1")
    C_P50=$(json_get "$out" p50_ms)
    echo "| $label | $conn | $(json_get "$out" ok) | $(json_get "$out" failed) | $(json_get "$out" connects) |" \
        "$(json_get "$out" rps) | $C_P50 | $(json_get "$out" p90_ms) | $(json_get "$out" p99_ms) |" \
        "$(cpu_percent "$s0" "$s1" "$secs")% | $cond |" >>"$curl_rows"
}

note "warm-up"
CALLS=200 curl_measure warm PATCH "$patch_url" kept "$patch_body" && : >"$curl_rows"
note "PATCH and GET with libcurl, kept and fresh connections"
curl_measure "PATCH customized fields" PATCH "$patch_url" kept "$patch_body"; pk=$C_P50
curl_measure "PATCH customized fields" PATCH "$patch_url" fresh "$patch_body"; pf=$C_P50
curl_measure "GET security groups" GET "$read_url" kept; gk=$C_P50
curl_measure "GET security groups" GET "$read_url" fresh; gf=$C_P50

write_body="{\"operation\": \"updateCardHolderSignatures\", \"token\": \"$session\", \"uid\": \"$uid\", \"visitorSignature\": \"QUJD\", \"hostSignature\": \"REVG\", \"ndaAgreed\": true}"
read_body="{\"operation\": \"getSecurityGroups\", \"token\": \"$session\"}"
for kind in write read; do
    [ "$kind" = write ] && b=$write_body || b=$read_body
    printf 'POST /api HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
        "$sp" "${#b}" "$b" >"$WORK/$kind.req"
done
curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' -d "$write_body" >/dev/null ||
    { cat "$WORK/server.log" >&2; die "updateCardHolderSignatures through visitor-server failed"; }

via_rows="$WORK/via_rows"
: >"$via_rows"
# via_measure KIND(write|read) CONCURRENCY REQUESTS -> row; sets V_P50 V_RPS
via_measure() {
    local kind=$1 conc=$2 n=$3 out="$WORK/via.json" cond s0 s1 m0 m1 t0 t1 secs label
    [ "$kind" = write ] && label="updateCardHolderSignatures (PATCH, fresh connection)" ||
        label="getSecurityGroups (GET, kept connection)"
    cond=$(conditions)
    s0=$(cpu_ticks "$SERVER_PID"); m0=$(cpu_ticks "$SIM_PID"); t0=$(now_s)
    "$LOADCLIENT" --port "$sp" --request "$WORK/$kind.req" --concurrency "$conc" --requests "$n" \
        --max-seconds 30 >"$out" || { cat "$out" >&2; die "$label failed"; }
    t1=$(now_s); s1=$(cpu_ticks "$SERVER_PID"); m1=$(cpu_ticks "$SIM_PID"); secs=$(elapsed "$t0" "$t1")
    V_P50=$(json_get "$out" p50_ms)
    V_RPS=$(json_get "$out" rps)
    echo "| $label | $conc | $(json_get "$out" ok) | $(json_get "$out" failed) | $V_RPS | $V_P50 |" \
        "$(json_get "$out" p90_ms) | $(json_get "$out" p99_ms) | $(cpu_percent "$s0" "$s1" "$secs")% |" \
        "$(cpu_percent "$m0" "$m1" "$secs")% | $cond |" >>"$via_rows"
}
note "through visitor-server"
"$LOADCLIENT" --port "$sp" --request "$WORK/write.req" --concurrency 4 --requests 300 >/dev/null
via_measure write 1 "$LAT_REQUESTS"; w50=$V_P50
via_measure read 1 "$LAT_REQUESTS"; r50=$V_P50
via_measure write "$TP_CONC" "$TP_REQUESTS"; wrps=$V_RPS
via_measure read "$TP_CONC" "$TP_REQUESTS"; rrps=$V_RPS

calc() { "$PY" -c "import sys; a=[float(x) if x else 0.0 for x in sys.argv[1:]]; print($1)" "${@:2}"; }
cost=$(calc '"%.3f" % (a[0]-a[1])' "$pf" "$pk")
cost_get=$(calc '"%.3f" % (a[0]-a[1])' "$gf" "$gk")

emit <<MD
## Castwell changes on a fresh connection: what it costs

Every call that changes something on the Castwell server (POST, PATCH, DELETE, the token calls) goes
out on a fresh connection, so that libcurl never sends it a second time on a kept connection the
server closed; reads keep using pooled connections. All on 127.0.0.1 (plain HTTP), castwell-sim
with the demo data.

Straight to castwell-sim with libcurl, one easy handle and the client's options, one call at a
time, $CALLS calls per row (\`bench-curl-calls\`, from \`bench/curl_calls.cpp\`; "connects" is the
number of connections libcurl opened):

| call | connection | ok | failed | connects | calls/s | p50 ms | p90 ms | p99 ms | castwell-sim CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$curl_rows")

Through visitor-server (multi_threaded = true), \`bench-loadclient\`, one request per new
connection to visitor-server, latency from connect() to the last byte of the reply:

| API call | concurrency | ok | failed | req/s | p50 ms | p90 ms | p99 ms | visitor-server CPU | castwell-sim CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$via_rows")

| figure | value |
|---|---|
| median cost of a fresh connection per change (PATCH, libcurl) | $cost ms ($pf − $pk) |
| the same for a read, for comparison (GET, libcurl) | $cost_get ms ($gf − $gk) |
| change through visitor-server, median at concurrency 1 | $w50 ms (read on a kept connection: $r50 ms) |
| change through visitor-server, req/s at concurrency $TP_CONC | $wrps (read: $rrps) |

MD
