#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example host outside
# the source tree against the installed package only, and streams through it
# from the installed feeder. With --deb (as root) also builds the Debian
# package, installs it, runs the example against /usr, and removes it.
#
#   tests/install/install_test.sh BUILD_DIR [--deb]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
with_deb=${2:-}
work=$(mktemp -d)
feeder_pid=""
cleanup() {
  [ -n "$feeder_pid" ] && kill "$feeder_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok: $name"; passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Streams COUNT RFC 4571 packets from FEEDER to the host binary HOST.
stream_through() {
  local feeder=$1 host=$2 count=200 port
  port=$(free_port)
  "$feeder" --listen 127.0.0.1:"$port" --framing rfc4571 --size 1000 --count "$count" --quiet &
  feeder_pid=$!
  "$host" 127.0.0.1 "$port" "$count"
  local rc=$?
  wait "$feeder_pid" || true
  feeder_pid=""
  return $rc
}

build_example() {  # build_example PREFIX_PATH OUT_DIR
  cp -r "$root/examples/minimal_host" "$2.src"
  cmake -S "$2.src" -B "$2" -DCMAKE_PREFIX_PATH="$1" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null &&
    cmake --build "$2" >/dev/null
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "plug-in installed as a module" test -f "$prefix/lib/qw_tcp_source/qw_tcp_source.so"
check "platform libraries carry a soname" \
  sh -c "objdump -p '$prefix/lib/libqelm.so.1' | grep -q 'SONAME *libqelm.so.1' && objdump -p '$prefix/lib/libqwlog.so.1' | grep -q 'SONAME *libqwlog.so.1'"
check "plug-in has no soname" sh -c "! objdump -p '$prefix/lib/qw_tcp_source/qw_tcp_source.so' | grep -q SONAME"
check "example host builds against the installed package" build_example "$prefix" "$work/host"
check "example host names no build-tree path" sh -c "! strings '$work/host/minimal_host' | grep -q '$build'"
check "packets arrive through the installed plug-in" stream_through "$prefix/bin/qw-stream-feeder" "$work/host/minimal_host"
check "pkg-config names the plug-in" \
  sh -c "test -f \"\$(PKG_CONFIG_PATH='$prefix/lib/pkgconfig' pkg-config --variable=plugin qw-tcp-source)\""
cat > "$work/pc.cpp" <<'CPP'
#include <qw_tcp_source/filter_exports.h>
#include <qw_tcp_source/qw_write_log.h>
int main() { CQWWriteLog::setMinLevel(QW_LOG_ERROR); return 0; }
CPP
check "pkg-config compiles and links a host" sh -c \
  "c++ -std=c++17 '$work/pc.cpp' -o '$work/pc' \$(PKG_CONFIG_PATH='$prefix/lib/pkgconfig' pkg-config --cflags --libs qw-tcp-source) -Wl,-rpath,'$prefix/lib' && '$work/pc'"

if [ "$with_deb" = "--deb" ]; then
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls "$build"/qw-tcp-source_*.deb | head -n 1)
  check "Debian package declares its dependencies" sh -c "dpkg-deb -f '$deb' Depends | grep -q libace && dpkg-deb -f '$deb' Depends | grep -q libspdlog"
  check "Debian package installs" dpkg -i "$deb"
  check "example host builds against /usr" build_example /usr "$work/host-usr"
  check "packets arrive through the packaged plug-in" stream_through /usr/bin/qw-stream-feeder "$work/host-usr/minimal_host"
  check "Debian package removes cleanly" sh -c "dpkg -r qw-tcp-source >/dev/null && ! test -e /usr/lib/*/qw_tcp_source/qw_tcp_source.so && ! test -e /usr/lib/qw_tcp_source/qw_tcp_source.so"
fi

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
