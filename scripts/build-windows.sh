#!/usr/bin/env bash
# Cross-builds the plug-in, its platform DLLs and the test suites for
# Windows with Debian's MinGW-w64 compilers:
#   scripts/build-windows.sh [BUILD_DIR] [i686|x86_64]
# (default build-win32, i686: the 32-bit Windows of the hosts). ACE's mutex
# is built from Debian's ACE source package into BUILD_DIR first. Then
#   scripts/test-windows.sh BUILD_DIR
# runs the suites under Wine (or: ctest --test-dir BUILD_DIR, with Wine's
# server started as that script does).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build_dir=${1:-build-win32}
arch=${2:-i686}
case "$arch" in
  i686 | x86_64) ;;
  *) echo "build-windows: the architecture is i686 or x86_64, not '$arch'" >&2; exit 2 ;;
esac
case "$build_dir" in
  /*) ;;
  *) build_dir=$root/$build_dir ;;
esac
jobs=${QW_JOBS:-$(nproc)}
# The Linux feeder that the Windows receiver's test takes its stream from:
# QW_LINUX_FEEDER, else the one of a Linux build in build/, if any.
linux_feeder=${QW_LINUX_FEEDER:-$root/build/tools/qw-stream-feeder}
[ -x "$linux_feeder" ] || linux_feeder=""
# The Linux receiver that the Windows feeder's test sends to, the same way.
linux_receiver=${QW_LINUX_RECEIVER:-$root/build/tools/qw-stream-receiver}
[ -x "$linux_receiver" ] || linux_receiver=""

bash "$root/scripts/build-windows-deps.sh" "$build_dir" "$arch"
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-$arch.cmake" \
  -DQW_BUILD_TESTS=ON -DQW_BUILD_TOOLS=ON -DQW_BUILD_BENCH=OFF -DQW_BUILD_GST=OFF \
  -DQW_LINUX_FEEDER="$linux_feeder" -DQW_LINUX_RECEIVER="$linux_receiver" >/dev/null
cmake --build "$build_dir" -j"$jobs"
echo "build-windows: $arch build in $build_dir (DLLs, programs and tests in $build_dir/bin)"
