#!/usr/bin/env bash
# Prepares what the Windows build takes from Debian besides the compilers,
# inside the build tree: ACE's mutex built from Debian's ACE source package
# (apt-get source, which needs a deb-src entry; see install-deps.sh), and
# copies of the header-only spdlog, fmt and CLI11, so that the cross build
# never searches /usr/include.
#   scripts/build-windows-deps.sh BUILD_DIR i686|x86_64
set -euo pipefail

build_dir=$(realpath -m "${1:?build directory}")
arch=${2:?i686 or x86_64}
triplet=${arch}-w64-mingw32
deps=$build_dir/windows-deps
mkdir -p "$deps"

# ACE: only ace/Thread_Mutex.cpp is needed (the rest the plug-in uses is
# inline or templates), with ACE's own Windows configuration.
src_root=$deps/ace-source
if [ ! -f "$src_root/.unpacked" ]; then
  rm -rf "$src_root"
  mkdir -p "$src_root"
  (cd "$src_root" && apt-get source -qq libace-dev >/dev/null)
  touch "$src_root/.unpacked"
fi
ace_dir=$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'ace-*' | head -n 1)
[ -f "$ace_dir/ace/Thread_Mutex.cpp" ] || { echo "build-windows-deps: no ACE source in $src_root" >&2; exit 1; }
echo '#include "ace/config-win32.h"' > "$ace_dir/ace/config.h"

ace_out=$deps/ace-$arch
mkdir -p "$ace_out/lib"
rm -f "$ace_out/include"
ln -s "$ace_dir" "$ace_out/include"
if [ ! -f "$ace_out/lib/libACE.a" ] || [ "$ace_dir/ace/Thread_Mutex.cpp" -nt "$ace_out/lib/libACE.a" ]; then
  "$triplet-g++-posix" -std=c++17 -O2 -DACE_AS_STATIC_LIBS -D_WIN32_WINNT=0x0601 \
    -I"$ace_dir" -c "$ace_dir/ace/Thread_Mutex.cpp" -o "$ace_out/Thread_Mutex.o"
  rm -f "$ace_out/lib/libACE.a"
  "$triplet-ar" rcs "$ace_out/lib/libACE.a" "$ace_out/Thread_Mutex.o"
fi

# Header-only libraries, copied from Debian's packages.
headers=$deps/include
mkdir -p "$headers"
for dir in spdlog fmt CLI; do
  [ -d "/usr/include/$dir" ] || { echo "build-windows-deps: /usr/include/$dir missing (run scripts/install-deps.sh)" >&2; exit 1; }
  rm -rf "${headers:?}/$dir"
  cp -r "/usr/include/$dir" "$headers/$dir"
done
echo "build-windows-deps: ACE in $ace_out, headers in $headers"
