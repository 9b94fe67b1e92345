#!/usr/bin/env bash
# Static GET of a 1 KB file, a new connection per request: visitor-server
# (multi_threaded = true) against nginx (worker_processes auto, access_log
# off) serving the same file, both measured in the same run.
#
#   bench/static_get.sh            (ROUNDS=3 REQUESTS=20000 CONC=50 WRK_SECONDS=8)
source "$(dirname "$0")/lib.sh"

ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-20000}
CONC=${CONC:-50}
WRK_SECONDS=${WRK_SECONDS:-8}
[ "$(id -u)" = 0 ] || die "nginx is run as root by this script: run it as root"

bench_build
file=bench-1k.html
head -c 1024 /dev/zero | tr '\0' 'x' | fold -w 63 >"$BUILD/www/$file"
truncate -s 1024 "$BUILD/www/$file"

start_server true
our_port=$SERVER_PORT

# nginx with its own minimal configuration in a temporary prefix.
nginx_port=$(free_port)
ngx="$WORK/nginx"
mkdir -p "$ngx/logs" "$ngx/tmp"
cat >"$ngx/nginx.conf" <<CONF
user root;
worker_processes auto;
pid $ngx/nginx.pid;
error_log $ngx/logs/error.log warn;
events { worker_connections 4096; }
http {
    types { text/html html; }
    access_log off;
    sendfile on;
    tcp_nodelay on;
    keepalive_timeout 0;
    client_body_temp_path $ngx/tmp/body;
    proxy_temp_path $ngx/tmp/proxy;
    fastcgi_temp_path $ngx/tmp/fastcgi;
    uwsgi_temp_path $ngx/tmp/uwsgi;
    scgi_temp_path $ngx/tmp/scgi;
    server {
        listen 127.0.0.1:$nginx_port backlog=4096;
        root $BUILD/www;
    }
}
CONF
nginx -p "$ngx" -c "$ngx/nginx.conf" -g 'daemon off;' 2>"$ngx/logs/stderr" &
nginx_pid=$!
track "$nginx_pid"
wait_port "$nginx_port"
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid" || true); }

# Both must serve the same bytes.
curl -fsS "http://127.0.0.1:$our_port/$file" -o "$WORK/ours.html" || die "visitor-server did not serve $file"
curl -fsS "http://127.0.0.1:$nginx_port/$file" -o "$WORK/nginx.html" || die "nginx did not serve $file"
cmp -s "$WORK/ours.html" "$BUILD/www/$file" && cmp -s "$WORK/nginx.html" "$BUILD/www/$file" ||
    die "the two servers do not serve the same file"

# One measured run: run_one NAME PORT TOOL -> sets R_RPS R_FAILED R_P50 R_P99 R_SRV_CPU R_CLI_CPU
run_one() {
    local name=$1 port=$2 tool=$3 pids out t0 t1 c0 c1 secs
    if [ "$name" = ours ]; then pids=$SERVER_PID; else pids=$(nginx_pids); fi
    out="$WORK/$name.$tool.out"
    c0=$(cpu_ticks $pids)
    t0=$(now_s)
    if [ "$tool" = ab ]; then
        "$PY" "$BENCH_DIR/cpu_of.py" "$WORK/cli.cpu" \
            ab -q -r -s 10 -n "$REQUESTS" -c "$CONC" "http://127.0.0.1:$port/$file" >"$out" 2>&1 || true
        R_RPS=$(awk '/^Requests per second:/ {print $4}' "$out")
        R_FAILED=$(awk '/^Failed requests:/ {f=$3} /^Non-2xx responses:/ {n=$3} END {print f+n}' "$out")
        R_P50=$(awk '$1 == "50%" {print $2}' "$out")
        R_P99=$(awk '$1 == "99%" {print $2}' "$out")
    else
        "$PY" "$BENCH_DIR/cpu_of.py" "$WORK/cli.cpu" \
            wrk -t2 -c "$CONC" -d "${WRK_SECONDS}s" -H "Connection: close" "http://127.0.0.1:$port/$file" \
            >"$out" 2>&1 || true
        R_RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
        # wrk counts a reply whose body ends at connection close (one without
        # a Content-Length) as a read error although it counts the request
        # too: shown apart.
        R_FAILED=$(awk '/Socket errors:/ {gsub(",", ""); s=$4+$8+$10; r=$6} /Non-2xx/ {n=$NF}
            END {printf "%d%s", s+n, (r ? " (+" r " read)" : "")}' "$out")
        R_P50=-
        R_P99=-
    fi
    t1=$(now_s)
    c1=$(cpu_ticks $pids)
    secs=$(elapsed "$t0" "$t1")
    R_SRV_CPU=$(cpu_percent "$c0" "$c1" "$secs")
    R_CLI_CPU=$("$PY" -c 'import sys; print("%.0f" % (100*float(open(sys.argv[1]).read())/float(sys.argv[2])))' \
        "$WORK/cli.cpu" "$secs")
    [ -n "$R_RPS" ] || { cat "$out" >&2; die "$tool against $name gave no figure"; }
}

note "warm-up"
ab -q -n 2000 -c "$CONC" "http://127.0.0.1:$our_port/$file" >/dev/null 2>&1 || true
ab -q -n 2000 -c "$CONC" "http://127.0.0.1:$nginx_port/$file" >/dev/null 2>&1 || true

rows="$WORK/rows"
: >"$rows"
ours_ab=()
nginx_ab=()
ours_wrk=()
nginx_wrk=()
for round in $(seq 1 "$ROUNDS"); do
    for tool in ab wrk; do
        # Alternate which server goes first so neither always gets the quieter slot.
        if [ $((round % 2)) = 1 ]; then order="ours nginx"; else order="nginx ours"; fi
        for name in $order; do
            if [ "$name" = ours ]; then port=$our_port; else port=$nginx_port; fi
            note "round $round: $tool -> $name"
            cond=$(conditions)
            run_one "$name" "$port" "$tool"
            label=visitor-server
            [ "$name" = nginx ] && label=nginx
            echo "| $round | $tool | $label | $R_RPS | $R_P50 | $R_P99 | $R_FAILED | $R_SRV_CPU% | $R_CLI_CPU% | $cond |" >>"$rows"
            eval "${name}_${tool}+=(\"$R_RPS\")"
        done
    done
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
m_ours_ab=$(median "${ours_ab[@]}")
m_nginx_ab=$(median "${nginx_ab[@]}")
m_ours_wrk=$(median "${ours_wrk[@]}")
m_nginx_wrk=$(median "${nginx_wrk[@]}")
ratio() { "$PY" -c 'import sys; print("%.2f" % (float(sys.argv[1])/float(sys.argv[2])))' "$1" "$2"; }
r_ab=$(ratio "$m_ours_ab" "$m_nginx_ab")
r_wrk=$(ratio "$m_ours_wrk" "$m_nginx_wrk")
verdict() { "$PY" -c 'import sys; print("met" if float(sys.argv[1]) >= 1.0 else "MISSED (%.0f%% below nginx)" % (100*(1-float(sys.argv[1]))))' "$1"; }

emit <<MD
## Static GET, new connection per request: visitor-server vs nginx

File: \`www/$file\` (1,024 bytes), served by visitor-server (multi_threaded = true) and by nginx
$(nginx -v 2>&1 | sed 's/.*\///') (\`worker_processes auto\`, \`access_log off\`, \`sendfile on\`, run as root from its own
configuration in a temporary directory), both on 127.0.0.1 in the same run; $ROUNDS rounds, the order
alternating.

Commands (ports chosen at run time):
- \`ab -q -r -s 10 -n $REQUESTS -c $CONC http://127.0.0.1:PORT/$file\` (no keep-alive)
- \`wrk -t2 -c $CONC -d ${WRK_SECONDS}s -H "Connection: close" http://127.0.0.1:PORT/$file\`

| round | tool | server | req/s | p50 ms | p99 ms | failed | server CPU | client CPU | conditions at start |
|---|---|---|---|---|---|---|---|---|---|
$(cat "$rows")

CPU is in % of one core over the run (nginx: master + workers); the machine has $(nproc) cores, so the
client and the server share them. Both servers send a Content-Length and close the connection after
the reply. "(+N read)", if shown: wrk's read errors, which it reports for a reply whose body ends at
connection close without a Content-Length; such requests were answered and are counted in req/s.

| tool | visitor-server req/s (median) | nginx req/s (median) | ratio ours/nginx | target ours ≥ nginx |
|---|---|---|---|---|
| ab | $m_ours_ab | $m_nginx_ab | $r_ab | $(verdict "$r_ab") |
| wrk | $m_ours_wrk | $m_nginx_wrk | $r_wrk | $(verdict "$r_wrk") |

MD
