#!/usr/bin/env bash
# Runs one fuzz target: first every kept case (seeds and fixed crashes) once,
# then new inputs for a bounded time. Fails on any crash, leak or time-out and
# leaves the crashing input in the printed artifact path.
# usage: run.sh NAME FUZZ_BUILD_DIR SECONDS
set -euo pipefail
name=$1 build=$2 seconds=$3
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/fuzz_$name"
[ -x "$bin" ] || { echo "fuzz target $bin is not built (scripts/test builds it with clang++)"; exit 1; }
kept="$here/corpus/$name"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$bin" -runs=0 "$kept"            # every kept case once
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -artifact_prefix="$build/crash-$name-" -print_final_stats=1 "$work" "$kept"
