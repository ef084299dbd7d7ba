#!/usr/bin/env bash
# The installed element: installs the build tree into a fresh prefix, finds
# the element there through GST_PLUGIN_PATH and checks that it loads the
# plug-in installed beside it (not the build tree's) and that the plug-in's
# records reach the qwtcpsrc debug category.
#
#   installed_element_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
element=$(find "$prefix" -name libgstqwtcpsrc.so)
[ -n "$element" ] || { echo "FAIL: libgstqwtcpsrc.so not installed"; exit 1; }
case "$element" in
  "$prefix"/lib/*-linux-gnu/gstreamer-1.0/libgstqwtcpsrc.so) ;;
  *) echo "FAIL: installed as $element, not in lib/<multiarch>/gstreamer-1.0"; exit 1 ;;
esac
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export GST_PLUGIN_PATH=$(dirname "$element") GST_REGISTRY=$prefix/registry.bin GST_DEBUG=qwtcpsrc:5 GST_DEBUG_NO_COLOR=1
out=$(gst-launch-1.0 qwtcpsrc host=127.0.0.1 port="$port" connect-attempts=1 ! fakesink 2>&1 || true)
loaded=$(printf '%s\n' "$out" | grep -o 'with [^ ]*qw_tcp_source\.so' | head -1)
case "$loaded" in
  "with $prefix"/*) ;;
  *) echo "FAIL: the element did not load the installed plug-in: '$loaded'"; printf '%s\n' "$out" | head -20; exit 1 ;;
esac
printf '%s\n' "$out" | grep -q 'the connection attempts are used up' || { echo "FAIL: no attempts error"; exit 1; }
printf '%s\n' "$out" | grep -q 'ERROR.*qwtcpsrc.*\[PortID: [0-9]*\] failed to read data packet' || {
  echo "FAIL: no plug-in record in the qwtcpsrc category"; printf '%s\n' "$out" | head -20; exit 1; }
echo "installed element: $element loads ${loaded#with }"
