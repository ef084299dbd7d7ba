#!/usr/bin/env bash
# The product's main job on one machine: installs the dependencies, builds,
# starts the stream feeder and the receiver (which loads the plug-in the way
# a host does) on 127.0.0.1, and shows 10 s of a 4 Mbit/s RFC 4571 RTP
# stream arriving, with both tools' summaries. The feeder sends a fixed
# number of frames and the receiver stops when it has them all, so the run
# ends with no broken connection; each tool's exit status is checked.
# It builds in a folder of its own, build-demo/ (QW_DEMO_BUILD), so that it
# leaves the README's build/ as that was configured; QW_JOBS caps the build
# jobs, as for scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QW_DEMO_BUILD:-$root/build-demo}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${QW_JOBS:-$(nproc)}" --target qw_tcp_source qw-stream-feeder qw-stream-receiver

port=${QW_DEMO_PORT:-29554}
out=${QW_DEMO_OUT:-$build/demo.pcap}
# 10 s at 4 Mbit/s: 1400-byte packets, each with its 2-byte length, are
# 11,216 bits on the wire, 356.6 a second.
frames=3566
echo "feeder: $frames RTP packets of 1400 bytes at 4 Mbit/s, RFC 4571 framing, listening on 127.0.0.1:$port"
"$build/tools/qw-stream-feeder" --listen 127.0.0.1:"$port" --framing rfc4571 \
  --size 1400 --rate 4000000 --count "$frames" &
feeder=$!
trap 'kill $feeder 2>/dev/null || true' EXIT
echo "receiver: client role, until $frames packets have come (at most 30 s), packets written to $out"
receiver_rc=0
"$build/tools/qw-stream-receiver" --client 127.0.0.1:"$port" --count "$frames" --duration 30 \
  --out "$out" || receiver_rc=$?
feeder_rc=0
wait $feeder || feeder_rc=$?
trap - EXIT
if [ "$receiver_rc" -ne 0 ] || [ "$feeder_rc" -ne 0 ]; then
  echo "demo: FAILED (receiver exit status $receiver_rc, feeder exit status $feeder_rc)" >&2
  exit 1
fi
echo "demo: passed: $frames packets sent and received, both tools exited with status 0"
