#!/usr/bin/env bash
# The product's main job on one machine: installs the dependencies, builds,
# starts the stream feeder and the receiver (which loads the plug-in the way
# a host does) on 127.0.0.1, and shows 10 s of a 4 Mbit/s RFC 4571 RTP
# stream arriving, with the receiver's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target qw_tcp_source qw-stream-feeder qw-stream-receiver

port=${QW_DEMO_PORT:-29554}
out=${QW_DEMO_OUT:-$root/build/demo.pcap}
echo "feeder: 4 Mbit/s of 1400-byte RTP, RFC 4571 framing, listening on 127.0.0.1:$port"
"$root/build/tools/qw-stream-feeder" --listen 127.0.0.1:"$port" --framing rfc4571 \
  --size 1400 --rate 4000000 --duration 11 &
feeder=$!
trap 'kill $feeder 2>/dev/null || true' EXIT
echo "receiver: client role, 10 s, packets written to $out"
"$root/build/tools/qw-stream-receiver" --client 127.0.0.1:"$port" --duration 10 --out "$out"
wait $feeder || true
