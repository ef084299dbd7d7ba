#!/usr/bin/env bash
# The fuzz oracle's modes, through the parser target's replay build:
#   oracle_test.sh REPLAY CORPUS
# The tree corpus passes in fatal mode. With a fault planted between product
# and oracle (QW_FUZZ_PLANT), a wrong delivery fails the input unless report
# mode is asked for by name, whatever else the environment holds; report
# mode counts it, goes on, and keeps the recipe only in the folder named.
set -uo pipefail
replay=$(realpath "$1")
corpus=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL $1: $2" >&2
  sed 's/^/    /' "$work/err" >&2
  failures=$((failures + 1))
}

# case NAME STATUS(0|fail) STDERR-TEXT INPUT [VAR=VALUE...]
# Runs in an empty folder of its own, with only the variables given.
case_() {
  local name=$1 want=$2 text=$3 input=$4
  shift 4
  local dir=$work/$name
  mkdir -p "$dir/findings"
  local rc=0
  # The subshell's own stderr (its note of the target's abort) is dropped.
  (cd "$dir" && env -u QW_FUZZ_ORACLE -u QW_FUZZ_ORACLE_DIR -u QW_FUZZ_PLANT "$@" \
     "$replay" "$input" >"$work/out" 2>"$work/err"; exit $?) 2>/dev/null || rc=$?
  if [ "$want" = 0 ] && [ "$rc" -ne 0 ]; then fail "$name" "exit $rc, want 0"; return; fi
  if [ "$want" = fail ] && [ "$rc" -eq 0 ]; then fail "$name" "exit 0, want a failure"; return; fi
  if ! grep -qF -- "$text" "$work/err"; then fail "$name" "no \"$text\" on stderr"; return; fi
  # Nothing is written beside the run; findings go to the folder named only.
  if [ -n "$(find "$dir" -maxdepth 1 -type f)" ]; then
    fail "$name" "files written in the working folder: $(ls "$dir")"; return
  fi
  echo "ok $name"
}

findings() { find "$work/$1/findings" -type f -name 'oracle-*' | wc -l; }

dollar=$corpus/oracle_dollar_gaps
rfc=$corpus/oracle_rfc4571_gaps
ps=$corpus/oracle_ps_gaps
lost='oracle: frame 9 of 10 lost'
made='oracle: made-up packet at delivery 10 (4 bytes'
fatal='fuzz check failed: strWrong.empty()'

case_ corpus_fatal 0 'fuzz oracle: ' "$corpus"
grep -q '^replay: [0-9]* inputs passed' "$work/out" || fail corpus_fatal "no count of inputs"
case_ dollar_lose fail "$lost" "$dollar" QW_FUZZ_PLANT=lose
grep -qF "$fatal" "$work/err" || fail dollar_lose "not the oracle's check"
case_ rfc4571_lose fail "$lost" "$rfc" QW_FUZZ_PLANT=lose
case_ program_lose fail 'oracle: pass-through short by' "$ps" QW_FUZZ_PLANT=lose
case_ dollar_make_up fail "$made" "$dollar" QW_FUZZ_PLANT=make-up
case_ program_make_up fail 'oracle: pass-through differs from the stream' "$ps" QW_FUZZ_PLANT=make-up
# A result that depends on how the bytes were cut into receives.
case_ dollar_other_cut fail 'oracle: the cuts give other packets from delivery' "$dollar" QW_FUZZ_PLANT=other-cut
case_ program_other_cut fail 'oracle: the cuts pass other bytes through from byte' "$ps" QW_FUZZ_PLANT=other-cut
# What the fuzz stage used to pass: an empty folder is no report mode.
case_ empty_dir_is_fatal fail "$lost" "$dollar" QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE_DIR=
case_ dir_alone_is_fatal fail "$lost" "$dollar" QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE_DIR="$work/dir_alone_is_fatal/findings"
[ "$(findings dir_alone_is_fatal)" -eq 0 ] || fail dir_alone_is_fatal "a finding was kept"
case_ other_value_is_fatal fail "$lost" "$dollar" QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE=1
case_ report_keeps_finding 0 'fuzz oracle: 1 wrong deliveries (report mode)' "$dollar" \
  QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE=report QW_FUZZ_ORACLE_DIR="$work/report_keeps_finding/findings"
[ "$(findings report_keeps_finding)" -eq 1 ] || fail report_keeps_finding "want 1 finding kept"
grep -qF "$lost" "$work/err" || fail report_keeps_finding "the finding is not printed"
case_ report_without_dir 0 'fuzz oracle: 1 wrong deliveries (report mode)' "$dollar" \
  QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE=report
case_ report_empty_dir 0 'fuzz oracle: 1 wrong deliveries (report mode)' "$dollar" \
  QW_FUZZ_PLANT=lose QW_FUZZ_ORACLE=report QW_FUZZ_ORACLE_DIR=
case_ unknown_plant fail 'fuzz: unknown QW_FUZZ_PLANT "drop"' "$dollar" QW_FUZZ_PLANT=drop

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed" >&2
  exit 1
fi
echo "all cases passed"
