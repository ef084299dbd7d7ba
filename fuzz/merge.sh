#!/usr/bin/env bash
# Grows a target's corpus in the tree from the corpora of fuzzing runs: the
# tree corpus and the given folders are minimised together with libFuzzer's
# -merge=1 (the fewest inputs that keep every feature), and the result
# replaces the tree corpus's grown inputs, each named by its SHA-1. The seeds
# of fuzz/seeds.py stay as they are.
#
#   fuzz/merge.sh TARGET DIR...     TARGET: fuzz_parser or fuzz_source
#
# Uses the targets built by fuzz/run.sh (QW_FUZZ_BUILD_DIR, default
# build-fuzz in the tree).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QW_FUZZ_BUILD_DIR:-$root/build-fuzz}
target=${1:?target}
shift
declare -A corpus=([fuzz_parser]=parser [fuzz_source]=source)
tree=$root/fuzz/corpus/${corpus[$target]:?unknown target $target}
is_grown() { [[ $(basename "$1") =~ ^[0-9a-f]{40}$ ]]; }

merged=$(mktemp -d)
trap 'rm -rf "$merged"' EXIT
"$build/fuzz/$target" -merge=1 -max_len=4200 "$merged" "$tree" "$@" >"$build/$target-merge.log" 2>&1
declare -A seeds=()
for f in "$tree"/*; do
  if ! is_grown "$f"; then seeds[$(sha1sum <"$f" | cut -c1-40)]=1; fi
done
for f in "$tree"/*; do
  if is_grown "$f"; then rm -f "$f"; fi
done
for f in "$merged"/*; do
  sum=$(sha1sum <"$f" | cut -c1-40)
  if [ -z "${seeds[$sum]:-}" ]; then cp "$f" "$tree/$sum"; fi
done
echo "$target: $(ls "$tree" | wc -l) inputs, $(du -sh "$tree" | cut -f1) in $tree"
