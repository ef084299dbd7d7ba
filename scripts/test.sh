#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test suite: a plain build,
# the same under AddressSanitizer and UndefinedBehaviorSanitizer, the
# threaded suites under ThreadSanitizer, and the Windows builds under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# QW_JOBS caps build and test jobs (on a machine shared with others).
jobs=${QW_JOBS:-$(nproc)}
ctest_jobs=$(( jobs > 8 ? 8 : jobs ))

"$root/scripts/install-deps.sh"

build_and_test() {
  local dir=$1 sanitize=$2 label=${3:-}
  echo "=== build $dir (sanitize: ${sanitize:-none}) ==="
  cmake -S "$root" -B "$root/$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQW_SANITIZE="$sanitize" -DQW_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/$dir" -j"$jobs"
  echo "=== test $dir ==="
  (cd "$root/$dir" && ctest -j"$ctest_jobs" --output-on-failure ${label:+-L "$label"})
}

build_and_test build ""
echo "=== install and package test ==="
deb_flag=""
if [ "$(id -u)" -eq 0 ] && [ "${CI:-}" = "true" ]; then
  deb_flag="--deb"  # installs and removes the .deb on this machine
fi
bash "$root/tests/install/install_test.sh" "$root/build" $deb_flag
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan "address,undefined" ""
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  build_and_test build-tsan "thread" "threaded"
# The Windows build: the 32-bit DLL and its suites under Wine, then the
# 64-bit one built and given a smoke run.
echo "=== Windows build (i686) and its suites under Wine ==="
QW_LINUX_FEEDER="$root/build/tools/qw-stream-feeder" QW_LINUX_RECEIVER="$root/build/tools/qw-stream-receiver" bash "$root/scripts/build-windows.sh" build-win32 i686
bash "$root/scripts/test-windows.sh" build-win32
bash "$root/tests/install/windows_zip_test.sh" "$root/build-win32"
echo "=== Windows build (x86_64) and a smoke run under Wine ==="
bash "$root/scripts/build-windows.sh" build-win64 x86_64
bash "$root/scripts/test-windows.sh" build-win64 -R 'smoke_test|spine_pe_image_test|connection_plugin_test|platform_qelm_test|tools_windows_receiver_test|tools_windows_feeder_test'
echo "=== all test suites passed ==="
