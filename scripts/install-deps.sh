#!/usr/bin/env bash
# Installs what building, testing, fuzzing and benchmarking need, from
# Debian's packages. Safe to run again: installed packages are kept.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  clang libclang-rt-14-dev
  libace-dev libspdlog-dev libfmt-dev libcli11-dev libpcap-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-ugly
  gstreamer1.0-plugins-bad gstreamer1.0-libav
  ffmpeg tshark gnuplot-nox valgrind binutils dpkg-dev file
  nftables iproute2 linux-perf
  help2man man-db gcovr lintian
  # The Windows build: MinGW-w64 cross compilers (posix thread model),
  # GoogleTest's sources, and Wine to run the suites.
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix googletest
  wine wine32 wine64
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

# wine32 is an i386 package; ACE's source package (apt-get source) needs
# a deb-src entry.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi
src_list=/etc/apt/sources.list.d/qw-deb-src.sources
if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
  # The source twin of the machine's own first Debian entry.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    awk 'BEGIN { RS = ""; ORS = "\n" } NR == 1 { sub(/Types: deb/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | grep -v '^#' | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    src_list=/etc/apt/sources.list.d/qw-deb-src.list
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  fi
  need_update=1
fi
if [ -n "${need_update:-}" ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
