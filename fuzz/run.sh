#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) and runs each
# for a bounded time from a fresh copy of its seed corpus.
#
#   fuzz/run.sh [SECONDS]   seconds per target (default 60)
#
# Environment: QW_FUZZ_BUILD_DIR (default build-fuzz in the tree),
# QW_FUZZ_JOBS (build jobs, default 4), QW_FUZZ_TARGETS (default
# "fuzz_parser fuzz_source"), QW_FUZZ_FORKS (processes per target, side by
# side with libFuzzer's -fork; default 1), QW_FUZZ_EXTRA (more libFuzzer
# options for every target), QW_FUZZ_COVERAGE=1 (afterwards, replay the
# corpora through a coverage build in <build>-cov and print the line and
# branch coverage of source/ and connection/).
#
# Each target starts from the corpus in the tree (fuzz/corpus/<name>: the
# seeds of fuzz/seeds.py and what long runs added, see fuzz/merge.sh); what
# a run adds stays in <build>/fuzz-work. fuzz_source runs over the in-memory
# network, so no input waits and no result depends on timing or on the load
# of the machine. The summary gives each target's stream bytes the oracle
# checked, in all and per second (every cut of a stream that is fed counts),
# beside its executions.
#
# Exits non-zero when a target finds a crash, a leak, a time-out or a broken
# invariant; the input is kept under <build>/fuzz-artifacts and printed in
# base64 with the target's report.
#
# QW_FUZZ_ORACLE=report (for long runs): a wrong delivery the oracle finds (a
# made-up packet, a lost frame) is counted, its first recipes kept under
# <build>/fuzz-artifacts/oracle-<target> and printed, and the target goes on
# fuzzing, so that a long run collects every such finding and goes on
# searching for crashes, leaks and sanitizer findings, which still fail it.
# Replay a recipe with fuzz_parser. Without it (as CI runs), a wrong
# delivery fails the run; before fuzzing, each target is run once on an
# oracle seed with a fault planted between product and oracle
# (QW_FUZZ_PLANT), in the environment the run uses, and must fail, so a
# run that could not fail on a wrong delivery stops here.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
build=${QW_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${QW_FUZZ_JOBS:-4}
targets=${QW_FUZZ_TARGETS:-"fuzz_parser fuzz_source"}

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found (scripts/install-deps.sh installs clang and libclang-rt-14-dev)" >&2
  exit 2
fi

echo "=== fuzz: build in $build ==="
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQW_BUILD_FUZZ=ON -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF -DQW_BUILD_TOOLS=OFF \
  -DQW_SANITIZE=address,undefined >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

# Per target: corpus, extra libFuzzer options.
declare -A corpus=([fuzz_parser]=parser [fuzz_source]=source)
# An input takes milliseconds; only a hang comes near the time-out, so a slow
# or loaded machine cannot fail a run with it.
declare -A options=(
  [fuzz_parser]="-max_len=4200 -timeout=120 -use_value_profile=1 -dict=$root/fuzz/parser.dict"
  [fuzz_source]="-max_len=4200 -timeout=120"
)
forks=${QW_FUZZ_FORKS:-1}
fork_options=""
if [ "$forks" -gt 1 ]; then
  fork_options="-fork=$forks -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0"
fi

work=$build/fuzz-work
artifacts=$build/fuzz-artifacts
rm -rf "$work" "$artifacts"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target with the oracle in the mode this run asks for: the oracle's
# variables are set here only (report mode for a report run, a planted fault
# for the check below), so that nothing left in the environment turns its
# checks off or plants a fault in a real run.
run_target() {
  local t=$1 oracle_dir=$2 planted=$3
  shift 3
  local vars=()
  if [ "${QW_FUZZ_ORACLE:-}" = report ]; then
    vars+=(QW_FUZZ_ORACLE=report QW_FUZZ_ORACLE_DIR="$oracle_dir")
  fi
  [ -n "$planted" ] && vars+=(QW_FUZZ_PLANT="$planted")
  env -u QW_FUZZ_ORACLE -u QW_FUZZ_ORACLE_DIR -u QW_FUZZ_PLANT "${vars[@]}" "$build/fuzz/$t" "$@"
}

# Seeds that the oracle checks and that deliver packets, so that a planted
# fault shows in each target.
declare -A plant_seed=([fuzz_parser]=oracle_dollar_gaps [fuzz_source]=client_oracle_dollar_gaps)

status=0
summary=()
if [ "${QW_FUZZ_ORACLE:-}" != report ]; then
  for t in $targets; do
    check_dir=$build/fuzz-check
    rm -rf "$check_dir"
    mkdir -p "$check_dir"
    rc=0
    run_target "$t" "" lose -runs=1 -artifact_prefix="$check_dir/" \
      "$root/fuzz/corpus/${corpus[$t]}/${plant_seed[$t]}" >"$build/$t-check.log" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ] || ! grep -q '^oracle: ' "$build/$t-check.log"; then
      echo "fuzz: $t does not fail on a planted wrong delivery (exit $rc); its log:" >&2
      tail -20 "$build/$t-check.log" >&2
      exit 1
    fi
    echo "fuzz: $t fails on a planted wrong delivery (exit $rc), as it must"
  done
fi

for t in $targets; do
  dir=$work/${corpus[$t]}
  mkdir -p "$dir"
  cp "$root/fuzz/corpus/${corpus[$t]}/"* "$dir/"
  log=$build/$t.log
  echo "=== fuzz: $t for ${seconds}s ==="
  oracle_dir=""
  if [ "${QW_FUZZ_ORACLE:-}" = report ]; then
    oracle_dir=$artifacts/oracle-$t
    mkdir -p "$oracle_dir"
  fi
  rc=0
  # shellcheck disable=SC2086
  run_target "$t" "$oracle_dir" "" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" ${options[$t]} $fork_options ${QW_FUZZ_EXTRA:-} "$dir" >"$log" 2>&1 || rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  if [ -z "$runs" ]; then  # fork mode: the last status line counts all processes
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    rate=$(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))
  fi
  cov=$(grep -o 'cov: [0-9]* ft: [0-9]*' "$log" | tail -1 || true)
  # The oracle prints its total as the target exits (one process; in fork
  # mode the children's totals stay in their own logs).
  checked=$(sed -n 's/^fuzz oracle: \([0-9]*\) stream bytes checked.*/\1/p' "$log" | tail -1)
  checked_text="stream bytes checked: not reported (fork mode)"
  if [ -n "$checked" ]; then
    checked_text="$(awk -v b="$checked" -v s="$seconds" 'BEGIN {
      printf "%.1f MB of stream checked, %.2f MB/s", b / 1e6, b / 1e6 / (s > 0 ? s : 1) }')"
  fi
  # In fork mode a seed that crashes is only set aside (its input is still
  # written out), so a kept input fails the run whatever the exit code.
  found=$(find "$artifacts" -maxdepth 1 -name "$t-*" -type f | sort)
  wrong=""
  if [ -n "$oracle_dir" ]; then
    wrong=$(sed -n 's/^fuzz oracle: \([0-9]*\) wrong deliveries.*/\1/p' "$log" | tail -1)
    if [ "$forks" -gt 1 ]; then  # the children's counts stay in their own logs
      wrong="at least $(find "$oracle_dir" -type f | wc -l)"
    fi
    grep '^oracle: ' "$log" | head -5 || true
    for f in $(find "$oracle_dir" -type f | sort | head -5); do
      echo "fuzz: $t oracle finding (report mode, not fatal; replay: $build/fuzz/fuzz_parser $f):"
      base64 -w 76 "$f"
    done
  fi
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    status=1
    echo "fuzz: $t FAILED (exit $rc); its report:" >&2
    grep -v -E '^#[0-9]+|NEW_FUNC' "$log" | tail -60 >&2
    for f in $(echo "$found" | head -3); do
      echo "fuzz: input $f (base64; replay: $build/fuzz/$t $f):" >&2
      base64 -w 76 "$f" >&2
    done
    summary+=("$t: FAILED after ${runs:-?} executions (${rate:-?}/s)")
  else
    summary+=("$t: $checked_text; ${runs:-?} executions, ${rate:-?}/s, ${cov:-no coverage line}, corpus $(ls "$dir" | wc -l) inputs${wrong:+, $wrong wrong deliveries found by the oracle (report mode)}")
  fi
done

if [ "${QW_FUZZ_COVERAGE:-0}" = 1 ] && [ "$status" -eq 0 ]; then
  cov_build=$build-cov
  echo "=== fuzz: coverage build in $cov_build ==="
  CC=clang CXX=clang++ cmake -S "$root" -B "$cov_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQW_BUILD_FUZZ=ON -DQW_FUZZ_COVERAGE=ON -DQW_BUILD_TESTS=OFF -DQW_BUILD_BENCH=OFF \
    -DQW_BUILD_TOOLS=OFF -DQW_SANITIZE= >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$cov_build" -j"$jobs" --target $targets
  profiles=()
  objects=()
  for t in $targets; do
    rm -f "$cov_build/$t.profraw"
    LLVM_PROFILE_FILE="$cov_build/$t.profraw" "$cov_build/fuzz/$t" -runs=0 -max_len=4200 \
      "$work/${corpus[$t]}" >"$cov_build/$t.log" 2>&1
    profiles+=("$cov_build/$t.profraw")
    objects+=(-object "$cov_build/fuzz/$t")
  done
  llvm-profdata merge -sparse "${profiles[@]}" -o "$cov_build/fuzz.profdata"
  llvm-cov report "${objects[@]:1}" -instr-profile="$cov_build/fuzz.profdata" \
    "$root/source" "$root/connection"
fi

echo "=== fuzz: summary ==="
printf '%s\n' "${summary[@]}"
exit $status
