#!/usr/bin/env bash
# Builds the Windows ZIP of a MinGW-w64 build (scripts/build-windows.sh) with
# CPack and checks what it holds: the plug-in where the pkg-config file and
# the CMake package say it is, the DLLs a host needs beside it, a logging
# library without the tests' clock hook, the documentation in one folder.
#
#   tests/install/windows_zip_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}

(cd "$build" && cpack -G ZIP >/dev/null)
zip=$(ls "$build"/qw-tcp-source-*-windows-*.zip | head -n 1)
echo "windows-zip: $zip"
(cd "$work" && python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(".")' "$zip")
top=$(ls -d "$work"/*/ | head -n 1)
top=${top%/}
objdump=$(sed -n 's/^CMAKE_OBJDUMP:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$objdump" ] || objdump=$(ls /usr/bin/*-w64-mingw32-objdump | head -n 1)

plugin_of_pc() {
  local plugin
  plugin=$(PKG_CONFIG_PATH="$top/lib/pkgconfig" pkg-config --variable=plugin qw-tcp-source) &&
    [ "$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")" = "$top/bin/qw_tcp_source.dll" ] &&
    test -f "$plugin" || { echo "  pkg-config names ${plugin:-nothing}"; return 1; }
}
check "the pkg-config file names the plug-in the ZIP holds" plugin_of_pc
check "the CMake package names the plug-in the ZIP holds" sh -c \
  "grep -q 'bin/qw_tcp_source.dll' '$top/lib/cmake/QwTcpSource/QwTcpSourceConfig.cmake' && test -f '$top/bin/qw_tcp_source.dll'"
check "the plug-in's DLLs and both tools are beside it" sh -c \
  "cd '$top/bin' && test -f qelm.dll && test -f qwlog.dll && test -f qw-stream-receiver.exe && test -f qw-stream-feeder.exe"
# The build tree's qwlog.dll has the hook, so a check that no longer finds
# the name at all fails.
exports() { "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p'; }
no_clock_hook() {
  local built shipped
  built=$(exports "$build/bin/qwlog.dll") && shipped=$(exports "$top/bin/qwlog.dll") || return 1
  grep -q setClockForTest <<<"$built" && ! grep -q setClockForTest <<<"$shipped" && grep -q getCurrentTime <<<"$shipped"
}
check "the shipped qwlog.dll exports no test clock hook" no_clock_hook
check "all documentation in one folder, named after the package" sh -c \
  "test \"\$(ls '$top/share/doc')\" = qw-tcp-source && test -f '$top/share/doc/qw-tcp-source/README.md'"

echo "windows-zip: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
