#!/usr/bin/env bash
# The badge renderer alone (Google Benchmark, bench/badge_render.cpp): a full
# badge built and encoded as PNG, the PDF card, and the parts of a render,
# with the font cache the server uses and without it.
#
#   bench/badge_render.sh   (REPETITIONS=7)
source "$(dirname "$0")/lib.sh"

REPETITIONS=${REPETITIONS:-7}
bench_build
cmake --build "$BUILD" -j2 --target bench-badge >/dev/null
cond=$(conditions)
"$BUILD/bench-badge" --benchmark_repetitions="$REPETITIONS" \
    --benchmark_report_aggregates_only=true --benchmark_format=json >"$WORK/badge.json" 2>"$WORK/badge.err" ||
    { cat "$WORK/badge.err" >&2; die "bench-badge failed"; }

rows=$("$PY" - "$WORK/badge.json" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
by = {}
for r in runs:
    by.setdefault(r["run_name"].replace("/real_time", ""), {})[r["aggregate_name"]] = (r["real_time"], r["cpu_time"])
for name, agg in by.items():
    print("| %s | %.3f | %.3f | %.3f | %.3f |" % (name, agg["median"][0], agg["mean"][0], agg["stddev"][0], agg["median"][1]))
PY
)
median() { "$PY" -c 'import json,sys; print("%.3f" % next(r["real_time"] for r in json.load(open(sys.argv[1]))["benchmarks"] if r["run_name"].replace("/real_time", "")==sys.argv[2] and r["aggregate_name"]=="median"))' "$WORK/badge.json" "$1"; }
median_cpu() { "$PY" -c 'import json,sys; print("%.3f" % next(r["cpu_time"] for r in json.load(open(sys.argv[1]))["benchmarks"] if r["run_name"].replace("/real_time", "")==sys.argv[2] and r["aggregate_name"]=="median"))' "$WORK/badge.json" "$1"; }
png=$(median "full_png/font_cache:1")
pdf=$(median "pdf_card/font_cache:1")
verdict() { "$PY" -c 'import sys; v,t=float(sys.argv[1]),float(sys.argv[2]); print("met" if v<=t else "MISSED by %.3f ms" % (v-t))' "$1" "$2"; }

emit <<MD
## Badge renderer: full badge as PNG and the PDF card

\`bench-badge --benchmark_repetitions=$REPETITIONS\` (Google Benchmark, Release build, one thread), each
iteration a new \`Badge\` from a cardholder record with a 640 × 480 JPEG photo (quality 85) and card
code 992F902B. \`font_cache:1\` keeps parsed fonts between renders (as the server does: a font
file replaced on disk is reloaded at the next render); \`font_cache:0\` opens and parses both font files on
every render. The parts: \`build_only\` draws the image (photo included), \`png_encode_only\` is the
PNG writer (src/badge/image_writer.cpp), \`photo_only\` decodes the JPEG for its 196-pixel square
(libjpeg at a reduced size) and scales it in. Conditions at start: $cond.

| benchmark | median ms | mean ms | stddev ms | median CPU ms (this thread) |
|---|---|---|---|---|
$rows

| figure | value | target |
|---|---|---|
| full badge + PNG, median | $png ms | ≤ 4 ms: $(verdict "$png" 4) |
| PDF card, median | $pdf ms | ≤ 6 ms: $(verdict "$pdf" 6) |
| full badge + PNG, median CPU time | $(median_cpu "full_png/font_cache:1") ms | (the same target, without waiting for a core) |
| PDF card, median CPU time | $(median_cpu "pdf_card/font_cache:1") ms | |

MD
