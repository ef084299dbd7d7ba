#!/usr/bin/env bash
# Runs the suites of a Windows build (scripts/build-windows.sh) under Wine:
#   scripts/test-windows.sh BUILD_DIR [ctest arguments...]
# Wine gets a prefix of its own in the build tree; its server is started
# persistent and the prefix made once before ctest, so that no test waits
# for Wine's background processes to end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:?build directory}
shift
case "$build_dir" in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac
jobs=${QW_JOBS:-$(nproc)}
ctest_jobs=$(( jobs > 4 ? 4 : jobs ))

export WINEPREFIX=$build_dir/wine-prefix
export WINEDEBUG=-all
# The load suite streams for 60 s by default; 5 s under Wine, as under a
# sanitizer (64 sources at 4 Mbit/s are more than Wine keeps up with).
export QW_LOAD_SECONDS=${QW_LOAD_SECONDS:-5}
# No Mono or Gecko installer dialogs while the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
wineserver -p 2>/dev/null || true   # already running for this prefix: kept
wine cmd /c exit >/dev/null 2>&1
trap 'wineserver -k || true' EXIT
(cd "$build_dir" && ctest -j"$ctest_jobs" --output-on-failure "$@")
