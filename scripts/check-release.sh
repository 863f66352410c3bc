#!/usr/bin/env bash
# One version in one place: the project() line of CMakeLists.txt. The library
# carries it, zelhost --version prints it, CHANGELOG.md starts with it, and the
# packaging examples give it (the BitBake recipe's file name, OpenWrt's
# PKG_VERSION).
#   scripts/check-release.sh [build-dir]   default: build/default
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
version=$(sed -n 's/^project(zelcommandshandler VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "no version in CMakeLists.txt's project()" >&2; exit 1; }

first=$(grep -m 1 '^## ' CHANGELOG.md || true)
case "$first" in
  "## $version"*) ;;
  *) echo "CHANGELOG.md starts with '$first', not with the release $version" >&2; exit 1 ;;
esac
bbs=(examples/packaging/yocto/zelcommandshandler_*.bb)
[ "${bbs[*]}" = "examples/packaging/yocto/zelcommandshandler_$version.bb" ] ||
  { echo "the BitBake example is ${bbs[*]}, not of the release $version" >&2; exit 1; }
grep -x "PKG_VERSION:=$version" examples/packaging/openwrt/Makefile >/dev/null ||
  { echo "examples/packaging/openwrt/Makefile's PKG_VERSION is not $version" >&2; exit 1; }
so=$build/lib/libzelcommandshandler.so
# No grep -q in a pipe: under pipefail its early exit would fail strings.
strings -a "$so" | grep -x "zelcommandshandler $version" >/dev/null ||
  { echo "$so does not carry 'zelcommandshandler $version'" >&2; exit 1; }
if "$build/bin/zelhost" --version >/dev/null 2>&1; then
  "$build/bin/zelhost" --version | grep -F "$version" >/dev/null ||
    { echo "zelhost --version does not print $version" >&2; exit 1; }
fi
echo "release $version: CMakeLists.txt, CHANGELOG.md, the library and the packaging examples agree"
