#!/usr/bin/env bash
# Runs one reliability suite (the fault matrix by default) under Valgrind
# memcheck and fails on any invalid access, use of uninitialised memory or
# leak. The fault matrix takes about 20 s: it mostly waits on its sockets.
#   tests/reliability/valgrind.sh [build-dir] [suite]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
suite=${2:-reliability_fault_test}
exe=$build/tests/reliability/$suite
if [ ! -x "$exe" ]; then
  echo "valgrind.sh: $exe not built" >&2
  exit 2
fi
# Memcheck slows the calls down; the tests' deadlines stretch accordingly.
export QW_TEST_TIME_SCALE=${QW_TEST_TIME_SCALE:-5}
exec valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --track-origins=yes "$exe"
