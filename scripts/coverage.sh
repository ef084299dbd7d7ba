#!/usr/bin/env bash
# Line and branch coverage of the product's code by the test suites: a build
# with gcc --coverage (unoptimised, so that lines and branches map to the
# source), every suite run once, then one line per product file (plug-in,
# source object, connection, platform libraries) with gcovr.
#
#   scripts/coverage.sh [BUILD_DIR]   default: build-cov in the tree
#
# Environment: QW_COV_JOBS (build and test jobs, default nproc, at most 8),
# QW_COV_HTML=1 (also write <build>/coverage/index.html, file by file).
# Branches the compiler adds for exceptions and branches it proves
# unreachable are left out of the branch figures. The Valgrind suite is not
# run (it measures nothing more), and the load suite streams for 5 s.
# Prints figures only: no percentage fails the run; a failing test does.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-$root/build-cov}
nproc_jobs=$(nproc)
jobs=${QW_COV_JOBS:-$(( nproc_jobs > 8 ? 8 : nproc_jobs ))}

if ! command -v gcovr >/dev/null; then
  echo "coverage: gcovr not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi

# Atomic counters: the suites drive sources from several threads at once.
cov_flags="--coverage -fprofile-update=atomic"
echo "=== coverage: build in $build ==="
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQW_BUILD_BENCH=OFF -DQW_BUILD_MAN=OFF \
  -DCMAKE_C_FLAGS="$cov_flags" -DCMAKE_CXX_FLAGS="$cov_flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DCMAKE_MODULE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j"$jobs"
# Counters of an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete

echo "=== coverage: tests ==="
test_rc=0
(cd "$build" && QW_LOAD_SECONDS=5 ctest -j"$jobs" --output-on-failure -LE valgrind) || test_rc=$?

echo "=== coverage: product files (lines and branches executed) ==="
gcovr_args=(--root "$root" --object-directory "$build"
  --filter "$root/plugin/" --filter "$root/source/" --filter "$root/connection/"
  --filter "$root/platform/"
  --exclude-directories "$build/CMakeFiles"
  --exclude-unreachable-branches --exclude-throw-branches)
summary=$build/coverage-summary.json
gcovr "${gcovr_args[@]}" --json-summary "$summary" >/dev/null
python3 - "$summary" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
def pct(covered, total):
    return f"{100.0 * covered / total:6.1f} %" if total else "     - "
rows = sorted(data["files"], key=lambda f: f["filename"])
width = max([len(f["filename"]) for f in rows] + [5])
print(f"{'file':<{width}}  {'lines':>8} {'':>13}  {'branches':>8} {'':>13}")
for f in rows:
    print(f"{f['filename']:<{width}}  {pct(f['line_covered'], f['line_total'])} "
          f"{f['line_covered']:>5}/{f['line_total']:<6}  "
          f"{pct(f['branch_covered'], f['branch_total'])} {f['branch_covered']:>5}/{f['branch_total']:<6}")
print(f"{'total':<{width}}  {pct(data['line_covered'], data['line_total'])} "
      f"{data['line_covered']:>5}/{data['line_total']:<6}  "
      f"{pct(data['branch_covered'], data['branch_total'])} {data['branch_covered']:>5}/{data['branch_total']:<6}")
PY
if [ "${QW_COV_HTML:-0}" = 1 ]; then
  mkdir -p "$build/coverage"
  gcovr "${gcovr_args[@]}" --html-details "$build/coverage/index.html"
  echo "coverage: file by file in $build/coverage/index.html"
fi
if [ "$test_rc" -ne 0 ]; then
  echo "coverage: some tests failed (ctest exit status $test_rc); the figures count what ran" >&2
fi
exit "$test_rc"
