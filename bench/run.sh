#!/usr/bin/env bash
# Builds the benchmarks in their own Release build directory and runs them:
# the framing-parser and logging benchmarks (Google Benchmark) and the
# end-to-end suite qw-bench (camera-like burst streams included: the plug-in
# with the new and the old read pattern, qwtcpsrc, tcpclientsrc ! rtpstreamdepay;
# system calls need perf), then plots frames/s by frame size with gnuplot, and
# the GStreamer element qwtcpsrc against tcpclientsrc ! rtpstreamdepay (qw-gst-bench);
# in the full run also what resynchronisation recovers (qw_resync_recovery).
#
#   bench/run.sh            full run: every figure the median of several runs
#   bench/run.sh --short    about a second per case, a few minutes in all (CI)
#   bench/run.sh --out DIR  where results go (default: <build>/bench-results)
#
# QW_BENCH_BUILD (build directory, default build-bench) and QW_BENCH_JOBS
# (parallel build jobs, default 4) can be set in the environment. Exits
# non-zero when a benchmark fails to run, a receiver loses or garbles a frame
# or hands over less than was sent, the plug-in logs a record its case does
# not provoke on purpose, or a figure falls far below the one kept in
# bench/reference.tsv (the figures of a run are in <out>/figures.tsv); goals
# that are missed are reported, not failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
short=0
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=1 ;;
    --out) out=$2; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "usage: bench/run.sh [--short] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
build=${QW_BENCH_BUILD:-$root/build-bench}
jobs=${QW_BENCH_JOBS:-4}
out=${out:-$build/bench-results}

if [ -x "$root/scripts/install-deps.sh" ]; then
  "$root/scripts/install-deps.sh"
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQW_SANITIZE= \
  -DQW_BUILD_TESTS=OFF -DQW_BUILD_FUZZ=OFF -DQW_BUILD_TOOLS=ON -DQW_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs" --target qw_tcp_source qw-stream-feeder qw_parser_bench qw-bench
mkdir -p "$out"
rm -f "$out"/figures-*.tsv "$out/figures.tsv"

{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), kernel $(uname -r)"
  echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "command: bench/run.sh $([ "$short" = 1 ] && echo --short)"
  echo "commit: $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
} | tee "$out/machine.txt"

echo "=== parser benchmark ==="
if [ "$short" = 1 ]; then
  parser_args=(--benchmark_min_time=0.05 --benchmark_repetitions=3)
else
  parser_args=(--benchmark_min_time=0.5 --benchmark_repetitions=7)
fi
"$build/bench/qw_parser_bench" "${parser_args[@]}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/parser.json" --benchmark_out_format=json | tee "$out/parser.txt"
# A case that found the parser delivering other bytes than it was fed stops
# with an error (Google Benchmark still exits 0).
parser_failed=0
if grep -q '"error_occurred": true' "$out/parser.json"; then
  echo "FAILURE: a parser benchmark case stopped with an error (see $out/parser.json)"
  parser_failed=1
fi

echo "=== logging benchmark ==="
cmake --build "$build" -j"$jobs" --target qw_log_bench
"$build/bench/qw_log_bench" "${parser_args[@]}" --benchmark_report_aggregates_only=true \
  --benchmark_out="$out/log.json" --benchmark_out_format=json | tee "$out/log.txt"

echo "=== end-to-end benchmark ==="
bench_args=(--out "$out")
[ "$short" = 1 ] && bench_args+=(--short)
set +e
"$build/bench/qw-bench" "${bench_args[@]}" | tee "$out/qw-bench.txt"
status=${PIPESTATUS[0]}
set -e
[ "$parser_failed" = 0 ] || status=1

echo "=== GStreamer element benchmark ==="
if cmake --build "$build" -j"$jobs" --target qw-gst-bench >/dev/null 2>&1; then
  gst_args=(--out "$out")
  [ "$short" = 1 ] && gst_args+=(--short)
  set +e
  "$build/bench/qw-gst-bench" "${gst_args[@]}" | tee "$out/gst-element.txt"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  set -e
else
  echo "qw-gst-bench not built (no GStreamer development packages): skipped"
fi

# What resynchronisation recovers and at what cost (docs/reliability.md):
# tables of figures, no gate; about half a minute, so not in the short mode.
if [ "$short" = 0 ]; then
  echo "=== resynchronisation recovery ==="
  cmake --build "$build" -j"$jobs" --target qw_resync_recovery >/dev/null
  "$build/bench/qw_resync_recovery" | tee "$out/resync-recovery.txt"
fi

# A benchmark whose figure fell far below the last one kept in
# bench/reference.tsv measured something broken: each figure says which way
# is better and how far it may move on another or a busier machine.
echo "=== figures against bench/reference.tsv ==="
cat "$out"/figures-*.tsv > "$out/figures.tsv" 2>/dev/null || true
if [ -s "$root/bench/reference.tsv" ]; then
  if ! awk -F'\t' '
      NR == FNR { if ($0 !~ /^#/ && NF >= 2) ref[$1] = $2; next }
      ($1 in ref) {
        r = ref[$1] + 0; v = $2 + 0; f = $4 + 0
        if ($3 == "higher" && v < r / f) { printf "FIGURE FELL: %s: %g, last %g (at most %gx lower)\n", $1, v, r, f; bad = 1 }
        if ($3 == "lower" && v > r * f) { printf "FIGURE FELL: %s: %g, last %g (at most %gx higher)\n", $1, v, r, f; bad = 1 }
        n++
      }
      END { printf "%d figures compared\n", n; exit bad }' "$root/bench/reference.tsv" "$out/figures.tsv"; then
    status=1
  fi
else
  echo "no bench/reference.tsv: nothing compared"
fi

if command -v gnuplot >/dev/null 2>&1 && [ -s "$out/throughput.tsv" ]; then
  gnuplot -e "tsv='$out/throughput.tsv'; png='$out/frames_per_second.png'; subtitle='$(nproc) cores, kernel $(uname -r)$([ "$short" = 1 ] && echo ', short mode')'" \
    "$root/bench/plot.gp"
  echo "plot: $out/frames_per_second.png"
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out/machine.txt"
echo "results: $out"
exit "$status"
