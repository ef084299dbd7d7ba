#!/usr/bin/env bash
# The Windows feeder under Wine sends 1,000 synthetic RTP packets over
# loopback in each RTP framing, to the Linux receiver (the feeder listens,
# the receiver connects) and to the Windows receiver (the receiver listens,
# the feeder connects and retries until it does). Each run: both sides end
# with status 0, the feeder by its count, the receiver by its count with
# every packet in sequence and every payload the feeder's (lost=0
# duplicated=0 reordered=0 payload_errors=0). And a port already taken is
# refused.
#   windows_feeder_test.sh WINE FEEDER_EXE LINUX_RECEIVER RECEIVER_EXE WORK_DIR
set -euo pipefail
wine=$1
feeder=$2
linux_receiver=$3
receiver=$4
work=$5
mkdir -p "$work"
failures=0
feeder_args=(--count 1000 --size-range 12:1400 --seed 11)

# Waits for a background process, ending it when it is still there 15 s
# after the other side has finished (a peer that never came).
wait_or_end() {
  local pid=$1 status
  (sleep 15 && kill "$pid" 2>/dev/null) &
  local watchdog_pid=$!
  set +e
  wait "$pid"
  status=$?
  kill "$watchdog_pid" 2>/dev/null
  wait "$watchdog_pid" 2>/dev/null
  set -e
  return "$status"
}

# Checks one run: the receiver's status and summary, the feeder's status and
# summary.
check_run() {
  local name=$1 receiver_status=$2 receiver_out=$3 feeder_status=$4 feeder_out=$5
  echo "$name: $(tr -d '\r' <"$receiver_out" | grep 'qw-stream-receiver: packets=' || true)"
  if [ "$receiver_status" -ne 0 ] ||
     ! tr -d '\r' <"$receiver_out" | grep -q 'packets=1000 .* rtp_packets=1000 .* lost=0 duplicated=0 reordered=0 payload_errors=0 stopped=count'; then
    echo "FAIL ($name): receiver status $receiver_status"; cat "$receiver_out" "$feeder_out"
    failures=$((failures + 1)); return
  fi
  if [ "$feeder_status" -ne 0 ] || ! tr -d '\r' <"$feeder_out" | grep -q 'frames=1000 .*stopped=count'; then
    echo "FAIL ($name): feeder status $feeder_status"; cat "$feeder_out"
    failures=$((failures + 1))
  fi
}

for framing in dollar rfc4571; do
  # To the Linux receiver: the Windows feeder listens on a free port and
  # prints it; the receiver connects.
  feeder_out=$work/feeder-linux-$framing.txt
  receiver_out=$work/receiver-linux-$framing.txt
  rm -f "$feeder_out" "$receiver_out"
  "$wine" "$feeder" --listen 127.0.0.1:0 --framing "$framing" "${feeder_args[@]}" >"$feeder_out" 2>&1 &
  feeder_pid=$!
  port=""
  for _ in $(seq 1 6000); do  # up to 60 s for Wine to start the feeder and for it to print its port
    port=$(tr -d '\r' <"$feeder_out" | sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p')
    [ -n "$port" ] && break
    kill -0 "$feeder_pid" 2>/dev/null || break
    sleep 0.01
  done
  if [ -z "$port" ]; then
    echo "FAIL (linux $framing): the feeder printed no port"; cat "$feeder_out"; failures=$((failures + 1))
    kill "$feeder_pid" 2>/dev/null || true; wait "$feeder_pid" 2>/dev/null || true
    continue
  fi
  set +e
  timeout 300 "$linux_receiver" --client "127.0.0.1:$port" --count 1000 --duration 120 --quiet \
    --check-payload >"$receiver_out" 2>&1
  receiver_status=$?
  set -e
  feeder_status=0
  wait_or_end "$feeder_pid" || feeder_status=$?
  check_run "linux receiver, $framing" "$receiver_status" "$receiver_out" "$feeder_status" "$feeder_out"

  # To the Windows receiver: it listens on a port that was free a moment
  # ago; the feeder connects, retrying until the receiver is up under Wine.
  feeder_out=$work/feeder-windows-$framing.txt
  receiver_out=$work/receiver-windows-$framing.txt
  rm -f "$feeder_out" "$receiver_out"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  timeout 300 "$wine" "$receiver" --server "127.0.0.1:$port" --count 1000 --duration 120 --quiet \
    --check-payload >"$receiver_out" 2>&1 &
  receiver_pid=$!
  set +e
  timeout 300 "$wine" "$feeder" --connect "127.0.0.1:$port" --framing "$framing" "${feeder_args[@]}" \
    >"$feeder_out" 2>&1
  feeder_status=$?
  set -e
  receiver_status=0
  wait_or_end "$receiver_pid" || receiver_status=$?
  check_run "windows receiver, $framing" "$receiver_status" "$receiver_out" "$feeder_status" "$feeder_out"
done

# A port another program listens on is no port to listen on: status 1 and
# the reason on stderr, at once. (Windows would let SO_REUSEADDR share the
# port; Wine's Linux sockets refuse it either way, so here this checks the
# failure's report.)
python3 - "$wine" "$feeder" <<'PY' || failures=$((failures + 1))
import socket, subprocess, sys
holder = socket.socket()
holder.bind(('127.0.0.1', 0))
holder.listen(1)
port = holder.getsockname()[1]
run = subprocess.run([sys.argv[1], sys.argv[2], '--listen', '127.0.0.1:%d' % port, '--count', '10'],
                     capture_output=True, timeout=300)
err = run.stderr.decode(errors='replace').replace('\r', '')
expected = 'qw-stream-feeder: cannot listen on 127.0.0.1:%d: ' % port
if run.returncode != 1 or not any(line.startswith(expected) for line in err.splitlines()):
    sys.exit('FAIL (port in use): status %d, stderr %r' % (run.returncode, err))
print('port in use: ' + next(line for line in err.splitlines() if line.startswith(expected)))
PY
[ "$failures" -eq 0 ]
