#!/usr/bin/env bash
# The API operations through visitor-server at 1, 10 and 100 concurrent
# clients (a new connection per call, as browsers of HTTP/1.0 servers do):
# median and 99th-percentile latency, throughput, and the server's own share
# of a call's time (its CPU per call against the single-client median). Runs
# against castwell-sim, a local STARTTLS mail catcher and the local request
# store. Writes a table and bench/api_latency.png (latency against clients).
#
#   bench/api_matrix.sh   (MATRIX_SECONDS=6 MATRIX_CLIENTS="1 10 100" MATRIX_OPS="getToken ...")
source "$(dirname "$0")/lib.sh"

MATRIX_SECONDS=${MATRIX_SECONDS:-6}
MATRIX_CLIENTS=${MATRIX_CLIENTS:-"1 10 100"}
MATRIX_OPS=${MATRIX_OPS:-"getToken getSecurityGroups getCardHolders genCardHolderQR newVisitorRequest getVisitorRequests"}

bench_build

# The stand-in with a kiosk and an admin account, a STARTTLS mail catcher
# the server trusts, and the server on a fresh local request store.
SIM_ACCOUNTS=admin:adminpw start_sim
start_smtp_catcher
rm -f "$BUILD/localDatabase.db"
BENCH_GUEST_OPS=renewToken,newVisitorRequest,getSecurityGroups,emailSearchCardHolder,updateCardHolderSignatures,genCardHolderQR,getCardHolderPhoto \
BENCH_ADMIN_OPS=getOnsiteCount,getOffsiteCount,getOnsiteCardholders,getOffsiteCardholders,getCardHolders,createCardHolder,deleteCardHolder,getVisitorRequest,getVisitorRequests,emailCardHolder \
SERVER_ENV=LOCAL_SERVER=1 SERVER_SECTIONS="[SMTP]
server = 127.0.0.1
port = $SMTP_PORT
username = mailer@example.com
password = mailpw
ca_file = bench-smtp-ca.pem
[Admin]
emails = security@example.com
host = http://127.0.0.1:{port}
[RequestDatabase]
max_records = 49
[Badge]
name = Bench Site" start_server true "$SIM_PORT"
sp=$SERVER_PORT

api() { curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' -d "$1"; }
token_of() { "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])'; }
guest=$(api '{"operation": "getToken", "username": "guest", "password": "x"}' | token_of) || die "guest login failed"
admin=$(api '{"operation": "getToken", "username": "admin", "password": "adminpw"}' | token_of) || die "admin login failed"
uid=$(api "{\"operation\": \"getCardHolders\", \"token\": \"$admin\", \"offset\": 0, \"limit\": 1}" |
      "$PY" -c 'import json,sys; print(json.load(sys.stdin)[0]["uid"])') || die "no cardholder to render"

# A visitor request as the kiosk files it: a 900000-character photo and a
# 100000-character signature (base64 of random bytes; the store keeps text).
"$PY" - "$WORK" <<'PYEOF'
import base64, json, os, sys
work = sys.argv[1]
photo = base64.b64encode(os.urandom(675000)).decode()        # 900000 characters
signature = base64.b64encode(os.urandom(75000)).decode()     # 100000 characters
body = {"firstName": "Ada", "lastName": "Lovelace", "company": "Analytical Engines",
        "email": "ada@example.com", "fromDateTimeValid": "", "toDateTimeValid": "",
        "photo": photo, "signature": signature}
json.dump(body, open(os.path.join(work, "visitor.json"), "w"))
PYEOF

body_for() {  # operation -> request body (JSON)
    case "$1" in
        getToken) echo '{"operation": "getToken", "username": "guest", "password": "x"}' ;;
        getSecurityGroups) echo "{\"operation\": \"getSecurityGroups\", \"token\": \"$guest\"}" ;;
        getCardHolders) echo "{\"operation\": \"getCardHolders\", \"token\": \"$admin\", \"offset\": 0, \"limit\": 10}" ;;
        genCardHolderQR) echo "{\"operation\": \"genCardHolderQR\", \"token\": \"$admin\", \"uid\": \"$uid\"}" ;;
        newVisitorRequest) "$PY" -c 'import json,sys; b=json.load(open(sys.argv[1])); b.update(operation="newVisitorRequest", token=sys.argv[2]); print(json.dumps(b))' "$WORK/visitor.json" "$guest" ;;
        getVisitorRequests) echo "{\"operation\": \"getVisitorRequests\", \"token\": \"$admin\"}" ;;
        *) die "no body for $1" ;;
    esac
}

# Fill the store (max_records 49 keeps 50) before listing it.
fill_store() {
    local b
    b=$(body_for newVisitorRequest)
    for _ in $(seq 1 50); do
        printf '%s' "$b" | curl -fsS -o /dev/null -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' \
            --data-binary @- || die "newVisitorRequest failed while filling the store"
    done
}

rows="$WORK/rows"
plot="$WORK/plot.dat"
: >"$rows"
: >"$plot"
for op in $MATRIX_OPS; do
    b=$(body_for "$op")
    probe=$(printf '%s' "$b" | curl -sS -o "$WORK/probe.out" -w '%{http_code}' -X POST "http://127.0.0.1:$sp/api" \
        -H 'Content-Type: application/json' --data-binary @-)
    if [ "$probe" != 200 ]; then
        note "$op answers $probe ($(head -c 200 "$WORK/probe.out")): skipped"
        echo "| \`$op\` | - | - | - | - | - | - | not measured: answered $probe |" >>"$rows"
        continue
    fi
    [ "$op" = getVisitorRequests ] && fill_store
    printf 'POST /api HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
        "$sp" "${#b}" "$b" >"$WORK/$op.req"
    base_p50=
    for conc in $MATRIX_CLIENTS; do
        out="$WORK/$op.$conc.json"
        cond=$(conditions)
        s0=$(cpu_ticks "$SERVER_PID")
        "$LOADCLIENT" --port "$sp" --request "$WORK/$op.req" --concurrency "$conc" --requests 1000000 \
            --max-seconds "$MATRIX_SECONDS" --timeout-ms 30000 --expect 200 >"$out" || { cat "$out" >&2; die "$op at $conc clients failed"; }
        s1=$(cpu_ticks "$SERVER_PID")
        p50=$(json_get "$out" p50_ms); p99=$(json_get "$out" p99_ms); rps=$(json_get "$out" rps)
        ok=$(json_get "$out" ok); failed=$(json_get "$out" failed)
        [ -n "$base_p50" ] || base_p50=$p50
        read -r cpu_ms share < <("$PY" -c '
import sys
ticks, hz, ok, p50 = float(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
cpu_ms = ticks / hz * 1000 / max(ok, 1)
print("%.3f %d%%" % (cpu_ms, min(100, round(100 * cpu_ms / p50)) if p50 > 0 else 0))' \
            "$((s1 - s0))" "$CLK_TCK" "$ok" "$base_p50")
        errs=$(json_get "$out" errors)
        [ "$errs" = "{}" ] && errs= || errs=" $(printf '%s' "$errs" | tr -d '{}"')"
        peak=$(awk '/^VmHWM:/ {printf "%.0f", $2/1024}' "/proc/$SERVER_PID/status")
        echo "| \`$op\` | $conc | $rps | $p50 | $p99 | $cpu_ms | $share | $ok ok, $failed failed$errs; peak RSS so far $peak MB; $cond |" >>"$rows"
        echo "$op $conc $p50 $p99" >>"$plot"
    done
done

rss=$(rss_mb "$SERVER_PID")

{
    cat <<MD
## API operations at 1, 10 and 100 clients

\`bench/api_matrix.sh\`: each operation for ${MATRIX_SECONDS} s per row, a new connection per call, through
visitor-server (Release, multi_threaded) against castwell-sim, the local request store
(\`LOCAL_SERVER\`, \`max_records\` 49) and a local STARTTLS mail catcher, all on the same 2 cores as the
load client. \`newVisitorRequest\` carries a 900000-character photo and a 100000-character signature
and includes the administrators' mail; \`getVisitorRequests\` lists a full store (50 such requests,
about 50 MB). "Server CPU" is visitor-server's CPU time per call; "own share" is that CPU time
against the single-client median, i.e. the part of a call's time the server itself computes (the
rest is the Castwell stand-in, the mail exchange, the client and the network). The server makes and
sends at most four lists of visitor requests at once and refuses further ones at once with 503
"Server busy" (bounded memory); the load client sends its next call straight away, so a refused
call is counted again and again ("status 503" in the notes). "Peak RSS so far" is the server's
VmHWM after the row.

| operation | clients | calls/s | p50 ms | p99 ms | server CPU ms/call | own share | notes |
|---|---|---|---|---|---|---|---|
MD
    cat "$rows"
    echo
    echo "Resident memory of visitor-server after the runs: ${rss} MB."
    echo
    echo "![Median latency against concurrent clients](api_latency.png)"
} | emit

# The plot: median latency (log scale) against clients, one line per operation.
if command -v gnuplot >/dev/null && [ -s "$plot" ]; then
    ops=$(cut -d' ' -f1 "$plot" | awk '!seen[$0]++' | tr '\n' ' ')
    {
        echo "set terminal pngcairo size 900,520 font 'sans,11'"
        echo "set output '$REPO/bench/api_latency.png'"
        echo "set title 'visitor-server: median latency against concurrent clients (2 shared cores)'"
        echo "set xlabel 'concurrent clients'; set ylabel 'median latency (ms)'"
        echo "set logscale xy; set grid; set key outside right"
        echo "set xtics (1, 10, 100)"
        printf 'plot '
        sep=
        for op in $ops; do
            printf "%s'< grep \"^%s \" %s' using 2:3 with linespoints lw 2 title '%s'" "$sep" "$op" "$plot" "$op"
            sep=', '
        done
        echo
    } >"$WORK/plot.gp"
    gnuplot "$WORK/plot.gp" || note "gnuplot failed; no plot"
fi
