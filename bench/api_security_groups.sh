#!/usr/bin/env bash
# getSecurityGroups through visitor-server against the same query sent
# straight to castwell-sim, a new connection per request on both sides,
# measured in the same run.
#
#   bench/api_security_groups.sh   (LAT_REQUESTS=2000 TP_REQUESTS=10000 TP_CONC=16 WRK_SECONDS=8)
source "$(dirname "$0")/lib.sh"

LAT_REQUESTS=${LAT_REQUESTS:-2000}
TP_REQUESTS=${TP_REQUESTS:-10000}
TP_CONC=${TP_CONC:-16}
WRK_SECONDS=${WRK_SECONDS:-8}

bench_build
start_sim
start_server true "$SIM_PORT"
sp=$SERVER_PORT

token_of() { "$PY" -c 'import json,sys; print(json.load(sys.stdin)["token"])'; }
is_array() { "$PY" -c 'import json,sys; v=json.load(sys.stdin); assert isinstance(v,list) and v, v; print(len(v))'; }

# Session token from visitor-server; Castwell bearer token straight from the stand-in.
session=$(curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' \
    -d '{"operation": "getToken", "username": "guest", "password": "x"}' | token_of) ||
    { cat "$WORK/server.log" >&2; die "getToken through visitor-server failed"; }
bearer=$(curl -fsS -X POST "http://127.0.0.1:$SIM_PORT/api/Token" -H 'Content-Type: application/json' \
    -d '{"username": "kiosk", "password": "kioskpw"}' | token_of) || die "the stand-in gave no token"

body="{\"operation\": \"getSecurityGroups\", \"token\": \"$session\"}"
query="/odata/api_SecurityGroups?\$select=uid,%20name&\$filter=name%20ne%20'Anytime%20Anywhere'"
groups_via=$(curl -fsS -X POST "http://127.0.0.1:$sp/api" -H 'Content-Type: application/json' -d "$body" | is_array) ||
    die "getSecurityGroups through visitor-server did not answer a list"
groups_direct=$(curl -fsS "http://127.0.0.1:$SIM_PORT$query" -H "authorization: Bearer $bearer" |
    "$PY" -c 'import json,sys; v=json.load(sys.stdin); v=v.get("value",v) if isinstance(v,dict) else v; print(len(v))') ||
    die "the stand-in did not answer the security-group query"
note "groups: $groups_via through visitor-server, $groups_direct direct"

printf 'POST /api HTTP/1.0\r\nHost: 127.0.0.1:%s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
    "$sp" "${#body}" "$body" >"$WORK/via.req"
printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nauthorization: Bearer %s\r\nConnection: close\r\n\r\n' \
    "$query" "$SIM_PORT" "$bearer" >"$WORK/direct.req"

rows="$WORK/rows"
: >"$rows"
# measure PATH(via|direct) CONCURRENCY REQUESTS -> row; sets M_P50 M_RPS
measure() {
    local path=$1 conc=$2 n=$3 port out cond s0 s1 m0 m1 t0 t1 secs label
    if [ "$path" = via ]; then port=$sp; label="through visitor-server"; else port=$SIM_PORT; label="direct to castwell-sim"; fi
    out="$WORK/$path.$conc.json"
    cond=$(conditions)
    s0=$(cpu_ticks "$SERVER_PID")
    m0=$(cpu_ticks "$SIM_PID")
    t0=$(now_s)
    "$PY" "$BENCH_DIR/cpu_of.py" "$WORK/cli.cpu" "$LOADCLIENT" --port "$port" --request "$WORK/$path.req" \
        --concurrency "$conc" --requests "$n" --max-seconds 30 >"$out" || { cat "$out" >&2; die "$label failed"; }
    t1=$(now_s)
    s1=$(cpu_ticks "$SERVER_PID")
    m1=$(cpu_ticks "$SIM_PID")
    secs=$(elapsed "$t0" "$t1")
    M_P50=$(json_get "$out" p50_ms)
    M_RPS=$(json_get "$out" rps)
    local srv_cpu="-"
    [ "$path" = via ] && srv_cpu="$(cpu_percent "$s0" "$s1" "$secs")%"
    echo "| $label | $conc | $(json_get "$out" ok) | $(json_get "$out" failed)$(errs=$(json_get "$out" errors); [ "$errs" = "{}" ] || echo " $errs") | $M_RPS |" \
        "$M_P50 | $(json_get "$out" p90_ms) | $(json_get "$out" p99_ms) | $(json_get "$out" max_ms) |" \
        "$srv_cpu | $(cpu_percent "$m0" "$m1" "$secs")% |" \
        "$("$PY" -c 'import sys; print("%.0f" % (100*float(open(sys.argv[1]).read())/float(sys.argv[2])))' "$WORK/cli.cpu" "$secs")% |" \
        "$cond |" >>"$rows"
}

note "warm-up"
"$LOADCLIENT" --port "$sp" --request "$WORK/via.req" --concurrency 4 --requests 300 >/dev/null
"$LOADCLIENT" --port "$SIM_PORT" --request "$WORK/direct.req" --concurrency 4 --requests 300 >/dev/null

note "latency, one request at a time"
measure direct 1 "$LAT_REQUESTS"; d50=$M_P50
measure via 1 "$LAT_REQUESTS"; v50=$M_P50
note "throughput, $TP_CONC at once"
measure direct "$TP_CONC" "$TP_REQUESTS"; drps=$M_RPS
measure via "$TP_CONC" "$TP_REQUESTS"; vrps=$M_RPS

# The same throughput measured with wrk (its latency excludes connect()).
wrk_rows="$WORK/wrk_rows"
: >"$wrk_rows"
wrk_run() {
    local label=$1 out="$WORK/wrk.$2.out"
    shift 2
    local cond
    cond=$(conditions)
    "$@" >"$out" 2>&1 || true
    echo "| $label | $(awk '/^Requests\/sec:/ {print $2}' "$out") | $(awk '/^    Latency/ {print $2}' "$out") |" \
        "$(awk '/Socket errors:/ {gsub(",", ""); s=$4+$8+$10; r=$6} /Non-2xx/ {n=$NF}
            END {printf "%d%s", s+n, (r ? " (+" r " read)" : "")}' "$out") | $cond |" >>"$wrk_rows"
    awk '/^Requests\/sec:/ {print $2}' "$out"
}
note "wrk cross-check"
wrk_direct=$(wrk_run "direct to castwell-sim" direct wrk -t2 -c "$TP_CONC" -d "${WRK_SECONDS}s" \
    -H "authorization: Bearer $bearer" -H "Connection: close" "http://127.0.0.1:$SIM_PORT$query")
wrk_via=$(BENCH_TOKEN=$session wrk_run "through visitor-server" via wrk -t2 -c "$TP_CONC" -d "${WRK_SECONDS}s" \
    -s "$BENCH_DIR/security_groups.lua" "http://127.0.0.1:$sp/api")

calc() { "$PY" -c "import sys; a=[float(x) if x else 0.0 for x in sys.argv[1:]]; print($1)" "${@:2}"; }
added=$(calc '"%.3f" % (a[0]-a[1])' "$v50" "$d50")
keep=$(calc '"%.0f" % (100*a[0]/a[1]) if a[1] else "n/a"' "$vrps" "$drps")
keep_wrk=$(calc '"%.0f" % (100*a[0]/a[1]) if a[1] else "n/a"' "$wrk_via" "$wrk_direct")
v_added=$(calc '"met" if a[0] <= 0.5 else "MISSED by %.3f ms" % (a[0]-0.5)' "$added")
v_keep=$(calc '"met" if a[0] >= 70 else "MISSED by %.0f points" % (70-a[0])' "$keep")
v_keep_wrk=$(calc '"met" if a[0] >= 70 else "MISSED by %.0f points" % (70-a[0])' "$keep_wrk")

emit <<MD
## getSecurityGroups: through visitor-server vs straight to castwell-sim

Both on 127.0.0.1, a new connection per request on both paths. Through visitor-server:
\`POST /api\` (HTTP/1.0) with \`{"operation": "getSecurityGroups", "token": SESSION}\` ($groups_via groups
answered); direct: \`GET $query\` with \`authorization: Bearer TOKEN\` and \`Connection: close\`
($groups_direct groups). visitor-server runs multi_threaded = true against castwell-sim (demo data).

Commands (ports and request files made at run time):
- \`bench-loadclient --port PORT --request via.req|direct.req --concurrency 1 --requests $LAT_REQUESTS\`
- \`bench-loadclient --port PORT --request via.req|direct.req --concurrency $TP_CONC --requests $TP_REQUESTS\`

Latency runs from connect() to the last byte of the reply. CPU is in % of one core over the run
($(nproc) cores in all); "client" is the load client.

| path | concurrency | ok | failed | req/s | p50 ms | p90 ms | p99 ms | max ms | visitor-server CPU | castwell-sim CPU | client CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|---|---|---|
$(cat "$rows")

Cross-check with wrk (\`wrk -t2 -c $TP_CONC -d ${WRK_SECONDS}s -H "Connection: close" ...\`; through
visitor-server with \`-s bench/security_groups.lua\`):

visitor-server's replies carry a Content-Length and the connection closes after each. "(+N read)",
if shown: wrk's read errors, which it reports for a reply whose body ends at connection close
without a Content-Length; such requests were answered and are counted in req/s.

| path | req/s | mean latency | errors | conditions at start |
|---|---|---|---|---|
$(cat "$wrk_rows")

| figure | value | target |
|---|---|---|
| median added by visitor-server (concurrency 1) | $added ms ($v50 − $d50) | ≤ 0.5 ms: $v_added |
| throughput kept, load client (concurrency $TP_CONC) | $keep % ($vrps / $drps req/s) | ≥ 70 %: $v_keep |
| throughput kept, wrk | $keep_wrk % ($wrk_via / $wrk_direct req/s) | ≥ 70 %: $v_keep_wrk |

MD
