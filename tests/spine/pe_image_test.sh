#!/usr/bin/env bash
# The Windows build's images as objdump reads them: the plug-in exports its
# two entry points and nothing else; the logging DLL exports the logging and
# clock classes only; every DLL and program is relocatable (ASLR) with data
# not executable (DEP), and with the high-entropy address range on 64-bit;
# none needs a compiler runtime DLL (they are linked statically), and the
# plug-in imports the two platform DLLs.
#   pe_image_test.sh OBJDUMP BIN_DIR i686|x86_64
set -uo pipefail
objdump=$1
bin=$2
arch=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

exports() {  # the names in the export table
  "$objdump" -p "$1" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p'
}

plugin=$bin/qw_tcp_source.dll
got=$(exports "$plugin" | sort | tr '\n' ' ')
[ "$got" = "createSourceFilter deleteSourceFilter " ] || fail "plug-in exports: '$got'"

others=$(exports "$bin/qwlog.dll" | grep -v -e '^_ZN11CQWWriteLog' -e '^_ZN7CQWTime')
[ -z "$others" ] || fail "qwlog.dll exports more than its classes: $others"
[ -n "$(exports "$bin/qwlog.dll")" ] || fail "qwlog.dll exports nothing"
others=$(exports "$bin/qelm.dll" | grep -v -e '^QELM_')
[ -z "$others" ] || fail "qelm.dll exports more than its functions: $others"

imports=$("$objdump" -p "$plugin" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
for dll in qelm.dll qwlog.dll; do
  grep -qx "$dll" <<<"$imports" || fail "plug-in does not import $dll: $imports"
done

checked=0
for image in "$bin"/*.dll "$bin"/*.exe; do
  [ -e "$image" ] || continue
  checked=$((checked + 1))
  header=$("$objdump" -p "$image")
  for flag in DYNAMIC_BASE NX_COMPAT; do
    grep -qw "$flag" <<<"$header" || fail "$(basename "$image") lacks $flag"
  done
  if [ "$arch" = x86_64 ]; then
    grep -qw HIGH_ENTROPY_VA <<<"$header" || fail "$(basename "$image") lacks HIGH_ENTROPY_VA"
  fi
  runtime=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$header" |
    grep -i -e 'libstdc++' -e 'libgcc' -e 'libwinpthread' -e 'libssp')
  [ -z "$runtime" ] || fail "$(basename "$image") needs the runtime DLL $runtime"
done
[ "$checked" -ge 3 ] || fail "only $checked images in $bin"

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "pe_image_test: $checked images checked"
