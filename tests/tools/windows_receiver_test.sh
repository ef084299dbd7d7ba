#!/usr/bin/env bash
# The Windows receiver under Wine takes a stream of 1,000 RTP packets from
# the Linux feeder over loopback, in each RTP framing: it ends by its count
# with status 0, and the packets it wrote are the feeder's, in order (RTP
# sequence numbers one after another, the sizes the feeder drew). Against a
# port where nobody listens it gives the system's own text of the Winsock
# error.
#   windows_receiver_test.sh WINE RECEIVER_EXE LINUX_FEEDER WORK_DIR
set -euo pipefail
wine=$1
receiver=$2
feeder=$3
work=$4
mkdir -p "$work"
failures=0

for framing in dollar rfc4571; do
  out=$work/feeder-$framing.txt
  rm -f "$out" "$work/packets-$framing.bin"
  # The feeder listens on a free port and prints it; the receiver connects.
  "$feeder" --listen 127.0.0.1:0 --framing "$framing" --count 1000 --size-range 12:1400 \
    --seed 7 >"$out" 2>&1 &
  feeder_pid=$!
  port=""
  for _ in $(seq 1 3000); do  # up to 30 s for the feeder to print its port
    port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out")
    [ -n "$port" ] && break
    kill -0 "$feeder_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$port" ]; then
    echo "FAIL ($framing): the feeder printed no port"; cat "$out"; failures=$((failures + 1)); continue
  fi
  set +e
  summary=$(timeout 300 "$wine" "$receiver" --client "127.0.0.1:$port" --count 1000 --duration 120 --quiet \
            --out "$work/packets-$framing.bin" 2>&1)
  status=$?
  # The feeder ends once the receiver has closed; one still waiting 15 s
  # later (for a receiver that never came) is ended.
  (sleep 15 && kill "$feeder_pid" 2>/dev/null) &
  watchdog_pid=$!
  wait "$feeder_pid"
  kill "$watchdog_pid" 2>/dev/null
  wait "$watchdog_pid" 2>/dev/null
  set -e
  echo "$framing: $summary"
  if [ "$status" -ne 0 ] || ! grep -q 'packets=1000 .*stopped=count' <<<"$summary"; then
    echo "FAIL ($framing): receiver status $status"; cat "$out"; failures=$((failures + 1)); continue
  fi
  python3 - "$work/packets-$framing.bin" <<'PY' || failures=$((failures + 1))
import struct, sys
data = open(sys.argv[1], 'rb').read()
at, seqs, sizes = 0, [], []
while at < len(data):
    (n,) = struct.unpack_from('>I', data, at)
    packet = data[at + 4:at + 4 + n]
    at += 4 + n
    if len(packet) != n or n < 12 or packet[0] >> 6 != 2:
        sys.exit('FAIL: record %d is no whole RTP packet' % len(seqs))
    seqs.append(struct.unpack_from('>H', packet, 2)[0])
    sizes.append(n)
if len(seqs) != 1000:
    sys.exit('FAIL: %d records, not 1000' % len(seqs))
for i in range(1, len(seqs)):
    if seqs[i] != (seqs[i - 1] + 1) & 0xFFFF:
        sys.exit('FAIL: sequence %d follows %d at record %d' % (seqs[i], seqs[i - 1], i))
if len(set(sizes)) < 100:
    sys.exit('FAIL: only %d different sizes' % len(set(sizes)))
PY
done
# A port where nobody listens: a free one, closed again at once.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
set +e
reason=$(timeout 300 "$wine" "$receiver" --client "127.0.0.1:$port" --connect-timeout 1 --quiet 2>&1 >/dev/null |
         tr -d '\r' | grep '^qw-stream-receiver: no packet')
set -e
echo "refused: $reason"
# The text before the number is the system's (FormatMessage), not the C
# library's "Unknown error" for a number it does not know.
if ! grep -Eq "\(--connect-timeout\): [A-Za-z][^(]* \(system error 10061\)\$" <<<"$reason" ||
   grep -q "Unknown error" <<<"$reason"; then
  echo "FAIL (refused): the reason is not the system's text of 10061"; failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
