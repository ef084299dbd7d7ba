#!/usr/bin/env bash
# Builds the plug-in and the fleet run and runs it:
#   tests/fleet/run.sh [--short] [SECONDS [STREAMS [SEED]]]
# Default (long form): 600 s, 64 streams. --short: 20 s, 64 streams.
# QW_FLEET_BUILD_DIR (default build in the tree), QW_JOBS (default 4). The
# plug-in's log goes to <build>/fleet.log; the summary to stdout. Exits 1
# when a source wedged.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${QW_FLEET_BUILD_DIR:-$root/build}
seconds=600
if [ "${1:-}" = --short ]; then
  seconds=20
  shift
fi
seconds=${1:-$seconds}
streams=${2:-64}
seed=${3:-1}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${QW_JOBS:-4}" --target qw-fleet-run
exec "$build/tests/fleet/qw-fleet-run" "$seconds" "$streams" "$seed" 2>"$build/fleet.log"
