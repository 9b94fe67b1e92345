#!/usr/bin/env bash
# Request bodies as an attacker sends them: stalled 8 MiB bodies and absurd
# JSON, against visitor-server with its default request memory budget, while
# its resident memory is sampled and a normal request with a 900000-character
# photo is sent from another address.
#
#   bench/request_memory.sh
source "$(dirname "$0")/lib.sh"

bench_build
start_sim
# The attackers and the normal client all come from loopback addresses: make
# the per-address limits apply to them as to outside clients.
SERVER_LIMITS=$'exempt_loopback = false\nrequest_memory = 256M' start_server true "$SIM_PORT"
sleep 1
rss_idle=$(rss_mb "$SERVER_PID")
budget_mb=256

rows="$WORK/rows"
: >"$rows"
run() {
    local label=$1 mode=$2 count=$3 sources=$4 hold=$5 out cond
    out="$WORK/attack.$RANDOM.json"
    cond=$(conditions)
    note "$label"
    "$PY" "$BENCH_DIR/body_attack.py" "$SERVER_PORT" "$SERVER_PID" "$mode" "$count" "$sources" "$hold" >"$out" ||
        die "the attack script failed ($label)"
    echo "| $label | $(json_get "$out" answers) | $(json_get "$out" peak_rss_mb) |" \
        "$(json_get "$out" photo_status) in $(json_get "$out" photo_ms) ms | $cond |" >>"$rows"
    sleep 3  # the stalled connections close; memory settles
}

many=$(seq -s, -f '127.0.0.%g' 1 50)
forty=$(seq -s, -f '127.0.1.%g' 1 40)
run "200 connections from one address, 8 MiB - 1 of an 8 MiB body each, stalled" stall 200 127.0.0.1 12
run "200 connections from 50 addresses, 8 MiB - 1 of an 8 MiB body each, stalled" stall 200 "$many" 12
run "40 complete 8 MB bodies of 4 million numbers, from 40 addresses" absurd 40 "$forty" 60
rss_after=$(rss_mb "$SERVER_PID")

emit <<MD
## Request memory under attack

visitor-server (multi_threaded = true, \`request_memory = 256M\`, default limits:
\`request_memory_per_address = 64M\`, \`max_connections_per_address = 64\`, with
\`exempt_loopback = false\` so the loopback attackers count as outside clients) on
127.0.0.1, castwell-sim behind it. \`bench/body_attack.py\` sends the bodies from
the given loopback source addresses, samples the server's VmRSS every 0.1 s, and
3 s in sends a normal request with a 900000-character photo (a guest getToken
carrying a \`photo\` member, 900 KB) from 127.0.0.200. Answers: HTTP status per
connection ("held": admitted and waiting for its last byte; "closed": refused at
accept before the status line could be read, over the per-address connection limit).

| attack | answers | peak VmRSS MB | photo request | conditions at start |
|---|---|---|---|---|
$(cat "$rows")

Resident memory idle before the attacks: $rss_idle MB; after them: $rss_after MB.
Target: the peak stays under the budget ($budget_mb MiB) plus a fixed margin, and
the photo request succeeds when the attack comes from one address (a budget
filled from many addresses refuses new bodies with 503 until it frees).

MD
