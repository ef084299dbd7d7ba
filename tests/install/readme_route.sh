#!/usr/bin/env bash
# The README's install-from-source route, run as a new user runs it: in a
# fresh clone of the committed tree, the commands of the README's "From
# source" block as they stand (Release, tests built), with two changes only:
# the prefix is a temporary folder instead of /usr/local, and sudo is dropped
# when already root. Then the install test runs against that installation,
# building examples/minimal_host outside the tree and streaming through it.
#
#   tests/install/readme_route.sh
#
# Environment: QW_ROUTE_JOBS replaces the README's -j"$(nproc)" (on a shared
# machine).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
clone=$work/clone
prefix=$work/prefix

git clone -q --no-hardlinks "$root" "$clone"
echo "readme route: fresh clone of $(git -C "$clone" rev-parse --short HEAD)"

# The indented lines that follow "From source" up to the next paragraph.
commands=$(awk '/^From source/ { on = 1; next }
                on && /^    / { print substr($0, 5); next }
                on && NF { exit }' "$clone/README.md")
if ! grep -q 'CMAKE_BUILD_TYPE=Release' <<<"$commands" || ! grep -q 'cmake --install build' <<<"$commands"; then
  echo "readme route: README.md has no Release build and install commands under \"From source\":" >&2
  echo "$commands" >&2
  exit 1
fi
commands=${commands//--prefix \/usr\/local/--prefix \"$prefix\"}
if [ "$(id -u)" -eq 0 ]; then
  commands=$(sed 's/^sudo //' <<<"$commands")
fi
if [ -n "${QW_ROUTE_JOBS:-}" ]; then
  commands=${commands//-j\"\$(nproc)\"/-j$QW_ROUTE_JOBS}
fi
echo "readme route: running in the clone:"
sed 's/^/    /' <<<"$commands"
(cd "$clone" && bash -euo pipefail -c "$commands")

tests=$(cd "$clone/build" && ctest -N | sed -n 's/^Total Tests: //p')
echo "readme route: the Release build holds ${tests:-0} test suites"
[ "${tests:-0}" -gt 0 ]
bash "$clone/tests/install/install_test.sh" "$clone/build" --prefix "$prefix"
echo "readme route: passed"
