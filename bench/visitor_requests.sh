#!/usr/bin/env bash
# Visitor requests through visitor-server: newVisitorRequest's own time on the
# local store (a 900000-character photo, a 100000-character signature, the
# notice to a local STARTTLS catcher), and getVisitorRequests over a full
# local store and over 200 such requests in dynalite: the whole reply's time
# and the server's peak resident memory while sending it. The measuring is
# bench/visitor_requests.py's; this runs it on the Release build.
#
#   bench/visitor_requests.sh
source "$(dirname "$0")/lib.sh"

bench_build
note "visitor requests: intake, local list, cloud list (a few minutes)"
"$PY" "$BENCH_DIR/visitor_requests.py" "$BUILD" | emit
