#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the example host outside
# the source tree against the installed package only, and streams through it
# from the installed feeder. Checks what is installed: only what a host builds
# against, hardened binaries, manual pages, documentation whose links work.
# With --deb (as root) also builds the Debian package, installs it, runs the
# example against /usr, and removes it. With --prefix PREFIX the build is
# taken as installed there already (by the README's own commands, say).
#
#   tests/install/install_test.sh BUILD_DIR [--deb] [--prefix PREFIX]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
shift
with_deb=""
prefix=""
while [ $# -gt 0 ]; do
  case $1 in
    --deb) with_deb=--deb ;;
    --prefix) prefix=$2; shift ;;
    *) echo "install_test: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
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

# Waits (up to 20 s) until something listens on 127.0.0.1:PORT, without
# connecting: a feeder serves its first connection only. The example host
# and the receiver take a refused connect as a failed read.
wait_listening() {
  local i
  for i in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.1
  done
  return 1
}

# Streams COUNT RFC 4571 packets from FEEDER to the host binary HOST.
stream_through() {
  local feeder=$1 host=$2 count=200 port
  port=$(free_port)
  "$feeder" --listen 127.0.0.1:"$port" --framing rfc4571 --size 1000 --count "$count" --quiet &
  feeder_pid=$!
  wait_listening "$port"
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

if [ -z "$prefix" ]; then
  prefix=$work/prefix
  cmake --install "$build" --prefix "$prefix" >/dev/null
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
build_type=$(cache_value CMAKE_BUILD_TYPE)
sanitize=$(cache_value QW_SANITIZE)
check "plug-in installed as a module" test -f "$prefix/lib/qw_tcp_source/qw_tcp_source.so"
check "platform libraries carry a soname" \
  sh -c "objdump -p '$prefix/lib/libqelm.so.1' | grep -q 'SONAME *libqelm.so.1' && objdump -p '$prefix/lib/libqwlog.so.1' | grep -q 'SONAME *libqwlog.so.1'"
check "plug-in has no soname" sh -c "! objdump -p '$prefix/lib/qw_tcp_source/qw_tcp_source.so' | grep -q SONAME"
check "example host builds against the installed package" build_example "$prefix" "$work/host"
check "example host names no build-tree path" sh -c "! strings '$work/host/minimal_host' | grep -q '$build'"
for host in minimal_host minimal_host_raw; do
  check "packets arrive through the installed plug-in ($host)" stream_through "$prefix/bin/qw-stream-feeder" "$work/host/$host"
done
# The README's sample of the plug-in's notice is the record the installed
# receiver logs (from "INFO" on: the time stamp differs).
readme_notice_matches() {
  local port want got
  want=$(grep -o 'INFO code=0 .*already receive one packet\.' "$root/README.md" | head -n 1)
  port=$(free_port)
  "$prefix/bin/qw-stream-feeder" --listen 127.0.0.1:"$port" --framing rfc4571 --size 1000 --count 20 --quiet &
  feeder_pid=$!
  wait_listening "$port"
  got=$("$prefix/bin/qw-stream-receiver" --client 127.0.0.1:"$port" --count 20 2>&1 |
        grep -o 'INFO code=0 .*already receive one packet\.' | head -n 1)
  wait "$feeder_pid" || true
  feeder_pid=""
  [ -n "$want" ] && [ "$want" = "$got" ] || { echo "  README: $want"; echo "  logged: $got"; return 1; }
}
check "the README's sample log record is the one the plug-in writes" readme_notice_matches
check "pkg-config names the plug-in" \
  sh -c "test -f \"\$(PKG_CONFIG_PATH='$prefix/lib/pkgconfig' pkg-config --variable=plugin qw-tcp-source)\""
cat > "$work/pc.cpp" <<'CPP'
#include <qw_tcp_source/filter_exports.h>
#include <qw_tcp_source/qw_write_log.h>
int main() { CQWWriteLog::setMinLevel(QW_LOG_ERROR); return 0; }
CPP
check "pkg-config compiles and links a host" sh -c \
  "c++ -std=c++17 '$work/pc.cpp' -o '$work/pc' \$(PKG_CONFIG_PATH='$prefix/lib/pkgconfig' pkg-config --cflags --libs qw-tcp-source) -Wl,-rpath,'$prefix/lib' && '$work/pc'"

check "host-facing headers only: no porting-layer header" sh -c \
  "test -f '$prefix/include/qw_tcp_source/source_filter.h' && ! ls '$prefix/include/qw_tcp_source' | grep -q qelm"
# The host wrapper stands on the installed headers alone.
cat > "$work/wrap.cpp" <<'CPP'
#include <qw_tcp_source/plugin_host.h>
int main(int, char** argv) { qwhost::PluginLibrary objLib(argv[1]); return objLib.loaded() && objLib.createSource(1, "x") ? 0 : 1; }
CPP
# (A sanitized plug-in loads only into a sanitized program: then it is built, not run.)
wrap_run="'$work/wrap' '$prefix/lib/qw_tcp_source/qw_tcp_source.so'"
[ -n "$sanitize" ] && wrap_run=true
check "the host wrapper is installed and builds on the installed headers alone" sh -c \
  "c++ -std=c++17 -Wall -Wextra -Werror -I'$prefix/include' '$work/wrap.cpp' -o '$work/wrap' -ldl && $wrap_run"
check "the plug-in's system-service library is installed for it, with no link name for hosts" sh -c \
  "test -f '$prefix/lib/libqelm.so.1' && ! test -e '$prefix/lib/libqelm.so'"
check "pkg-config and the CMake package hand a host nothing of the system-service library" sh -c \
  "! grep -q qelm '$prefix/lib/pkgconfig/qw-tcp-source.pc' && ! grep -rq 'QwTcpSource::qelm' '$prefix/lib/cmake/QwTcpSource'"
# The tests' clock hook is in the build tree's logging library only (the
# check reads the build's own library too, so that it cannot pass on a name
# that no longer exists).
no_clock_hook() {
  local built installed header
  built=$(nm -D --defined-only "$build/platform/libqwlog.so.1") &&
    installed=$(nm -D --defined-only "$prefix/lib/libqwlog.so.1") &&
    header=$(c++ -std=c++17 -E -x c++ "$prefix/include/qw_tcp_source/qw_time.h") || return 1
  grep -q setClockForTest <<<"$built" && ! grep -q setClockForTest <<<"$installed" &&
    grep -q getCurrentTime <<<"$installed" && ! grep -q setClockForTest <<<"$header"
}
check "the installed logging library and its header have no test clock hook" no_clock_hook

# Hardening of every installed binary: immediate binding, read-only
# relocations, stack protection, and fortified calls where the build
# optimises (each of these makes at least one).
hardened() {  # hardened FILE FORTIFIED(yes|no)
  local dyn segs syms
  dyn=$(readelf -dW "$1") && segs=$(readelf -lW "$1") && syms=$(readelf -sW --dyn-syms "$1") || return 1
  grep -Eq 'FLAGS.*BIND_NOW|FLAGS_1.*NOW' <<<"$dyn" && grep -q GNU_RELRO <<<"$segs" &&
    grep -q '__stack_chk_fail' <<<"$syms" &&
    { [ "$2" = no ] || grep -Eq '__[a-z]+_chk@' <<<"$syms"; }
}
fortify_expected=yes
if [ "$build_type" = Debug ] || [ -n "$sanitize" ]; then fortify_expected=no; fi
for f in lib/qw_tcp_source/qw_tcp_source.so lib/libqelm.so.1 lib/libqwlog.so.1 \
         bin/qw-stream-receiver bin/qw-stream-feeder; do
  fortified=$fortify_expected
  # The plug-in's code calls no function that has a fortified variant.
  [ "$f" = lib/qw_tcp_source/qw_tcp_source.so ] && fortified=no
  what="BIND_NOW, GNU_RELRO, stack protector"
  [ "$fortified" = yes ] && what="$what, fortified calls"
  check "$f: $what" hardened "$prefix/$f" "$fortified"
done

# Manual pages, made from --help at build time.
man_page_complete() {  # man_page_complete TOOL
  local text
  text=$(MANWIDTH=200 man -l "$prefix/share/man/man1/$1.1.gz" 2>/dev/null) || return 1
  grep -q '^NAME' <<<"$text" && grep -q -- "--quiet" <<<"$text" &&
    grep -Eq 'Exit +status: +0' <<<"$text" && grep -q "^$1 1\." <<<"$text"
}
for tool in qw-stream-receiver qw-stream-feeder; do
  check "manual page of $tool renders with its options, exit status and version" man_page_complete "$tool"
done

# Every relative link of the installed documentation, and the receiver's
# sources the host guide points to, exist in the installed tree.
doc=$prefix/share/doc/qw-tcp-source
doc_links_resolve() {
  local md target missing=0
  for md in "$doc"/README.md "$doc"/docs/*.md; do
    while IFS= read -r target; do
      target=${target%%#*}
      [ -z "$target" ] && continue
      if ! [ -e "$(dirname "$md")/$target" ]; then
        echo "  $md links to missing $target"; missing=1
      fi
    done < <(grep -o '](\([^)]*\))' "$md" | sed 's/^](//; s/)$//' | grep -v '^[a-z]*:')
  done
  [ "$missing" -eq 0 ]
}
check "the copyright file is installed" test -s "$doc/copyright"
# One identity: the copyright file's contact and source are the installed
# element's author and origin (and, with --deb, the package's maintainer and
# home page).
copyright_field() { sed -n "s/^$1: //p" "$doc/copyright"; }
element_field() {
  GST_PLUGIN_PATH=$(dirname "$gst_element") gst-inspect-1.0 qwtcpsrc 2>/dev/null | sed -n "s/^ *$1  *//p"
}
gst_element=$(ls "$prefix"/lib/*/gstreamer-1.0/libgstqwtcpsrc.so 2>/dev/null | head -n 1 || true)
one_identity() {
  local contact source
  contact=$(copyright_field Upstream-Contact) && source=$(copyright_field Source) || return 1
  [ -n "$contact" ] && [ -n "$source" ] || return 1
  if [ -n "$gst_element" ] && [ -z "$sanitize" ]; then
    [ "$(element_field Author)" = "$contact" ] && [ "$(element_field 'Origin URL')" = "$source" ] ||
      { echo "  copyright: $contact, $source; element: $(element_field Author), $(element_field 'Origin URL')"; return 1; }
  fi
}
check "the copyright file and the element name one maintainer and home page" one_identity
check "all documentation in one folder, named after the package" sh -c \
  "test \"\$(ls '$prefix/share/doc')\" = qw-tcp-source && test -f '$doc/README.md'"
check "installed documentation: every relative link resolves" doc_links_resolve
check "installed documentation: the host guide's complete host is there" sh -c \
  "grep -q 'tools/stream_receiver/' '$doc/docs/host-guide.md' && test -f '$doc/tools/stream_receiver/main.cpp' &&
   test -f '$doc/examples/minimal_host/main.cpp'"

if [ "$with_deb" = "--deb" ]; then
  (cd "$build" && cpack -G DEB >/dev/null)
  deb=$(ls "$build"/qw-tcp-source_*.deb | head -n 1)
  check "Debian package names the maintainer and home page of the copyright file" sh -c \
    "test \"\$(dpkg-deb -f '$deb' Maintainer)\" = '$(copyright_field Upstream-Contact)' &&
     test \"\$(dpkg-deb -f '$deb' Homepage)\" = '$(copyright_field Source)'"
  check "Debian package declares its dependencies" sh -c "dpkg-deb -f '$deb' Depends | grep -q libace && dpkg-deb -f '$deb' Depends | grep -q libspdlog"
  check "Debian package carries the manual pages" sh -c \
    "dpkg-deb -c '$deb' | grep -q 'usr/share/man/man1/qw-stream-receiver.1.gz' && dpkg-deb -c '$deb' | grep -q 'usr/share/man/man1/qw-stream-feeder.1.gz'"
  check "Debian package carries its copyright file and changelog where policy puts them" sh -c \
    "dpkg-deb -c '$deb' | grep ' ./usr/share/doc/qw-tcp-source/copyright\$' >/dev/null &&
     dpkg-deb -c '$deb' | grep ' ./usr/share/doc/qw-tcp-source/changelog.gz\$' >/dev/null"
  lintian_out=$(lintian --tag-display-limit 0 "$deb" 2>&1) || true
  lintian_clean() {
    if grep -q '^E:' <<<"$lintian_out"; then grep '^E:' <<<"$lintian_out" | sed 's/^/  /'; return 1; fi
  }
  check "lintian finds no error in the Debian package" lintian_clean
  # Each warning left has its reason in the packaging notes: a row of the
  # table of lintian's warnings there, the tag in backticks.
  lintian_warnings_explained() {
    local tag missing=0 table
    table=$(sed -n '/^## What lintian says/,/^## /p' "$root/docs/packaging.md")
    for tag in $(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' <<<"$lintian_out" | sort -u); do
      if ! grep -q "^| \`$tag\` |" <<<"$table"; then echo "  lintian warns $tag, which docs/packaging.md does not explain"; missing=1; fi
    done
    [ "$missing" -eq 0 ]
  }
  check "every lintian warning is explained in the packaging notes" lintian_warnings_explained
  check "Debian package installs" dpkg -i "$deb"
  check "man finds the packaged manual page" sh -c "man -w qw-stream-receiver | grep -q '^/usr/share/man/man1/qw-stream-receiver.1.gz'"
  check "example host builds against /usr" build_example /usr "$work/host-usr"
  for host in minimal_host minimal_host_raw; do
    check "packets arrive through the packaged plug-in ($host)" stream_through /usr/bin/qw-stream-feeder "$work/host-usr/$host"
  done
  # Removed (not purged), as apt remove does, it leaves nothing: no file and
  # no config-files state in dpkg's database.
  removed_completely() {
    dpkg -r qw-tcp-source >/dev/null || return 1
    local state
    state=$(dpkg-query -W -f='${db:Status-Abbrev}' qw-tcp-source 2>/dev/null) || true
    if [ -n "$state" ] && [ "${state:0:2}" != "un" ]; then
      echo "  dpkg keeps the package as '$state'"; dpkg -P qw-tcp-source >/dev/null; return 1
    fi
    ! test -e /usr/lib/*/qw_tcp_source/qw_tcp_source.so && ! test -e /usr/lib/qw_tcp_source/qw_tcp_source.so
  }
  check "Debian package removes completely" removed_completely
fi

echo "install: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
