#!/usr/bin/env bash
# The stripped size of the plug-in for the host, for armhf and for the
# header-only fmt 6 build (the newest fmt-6.* copy in $FMT6_DIR, by default
# beside the project), with
# the highest symbol version of each kind it needs: the floor the device's
# glibc, libgcc, libstdc++ and jansson must meet. Fails when the stripped armhf plug-in exceeds
# the limit (default 58 KiB), or when it needs a GLIBCXX version newer than
# the device's. Builds only the plug-in, in build/default,
# build/armhf and build/fmt-6.x (configured as check-fmt6 configures it).
#   scripts/sizes.sh [armhf-limit-bytes]
set -euo pipefail
cd "$(dirname "$0")/.."
limit=${1:-59392}
jobs=${JOBS:-$(nproc)}
copies=${FMT6_DIR:-../shared/third_party}
. scripts/fmt6-copies.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zch-sizes.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The highest version it needs of each version node family (GLIBC, GLIBCXX,
# CXXABI, CXXABI_ARM, GCC, jansson's own), from the version-needs section.
floor() {  # readelf so
  "$1" -V --wide "$2" | sed -n '/\.gnu\.version_r/,$p' | awk '/Name:/ {print $3}' |
    sort -V | awk '{family = $1; sub(/_[0-9.]+$/, "", family); top[family] = $1}
                   END {for (f in top) print top[f]}' | sort | tr '\n' ' '
}

measure() {  # name build-dir strip readelf: prints a row, sets size and needs
  local so=$2/lib/libzelcommandshandler.so
  cmake --build "$2" --target zelcommandshandler -j "$jobs" >/dev/null
  "$3" -o "$scratch/$1.so" "$so"
  size=$(stat -c %s "$scratch/$1.so")
  needs=$(floor "$4" "$so")
  printf '%-22s %8d bytes stripped   needs %s\n' "$1" "$size" "$needs"
}

# The device's libstdc++ has symbol versions up to this one.
glibcxx_floor=GLIBCXX_3.4.22
above_floor() {  # needs: prints the GLIBCXX version it needs above the floor
  local v
  v=$(tr ' ' '\n' <<<"$1" | grep '^GLIBCXX_' || true)
  if [ -n "$v" ] && [ "$(printf '%s\n%s\n' "$v" "$glibcxx_floor" | sort -V | tail -n 1)" != "$glibcxx_floor" ]; then
    echo "$v"
  fi
}

echo "commit $(git rev-parse --short HEAD), $(g++ -dumpfullversion 2>/dev/null | sed 's/^/g++ /'), RelWithDebInfo"
measure host build/default strip readelf
measure armhf build/armhf arm-linux-gnueabihf-strip arm-linux-gnueabihf-readelf
armhf_size=$size
armhf_above=$(above_floor "$needs")

fmt6=$(ls -d "$copies"/fmt-6.*/include 2>/dev/null | sort -V | tail -n 1 || true)
if [ -n "$fmt6" ] && [ -f "$fmt6/fmt/format.h" ]; then
  version=$(basename "$(dirname "$fmt6")")
  fmt6_verify "$fmt6" "$version"
  build=build/$version
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DZEL_FMT_INCLUDE_DIR="$(cd "$fmt6" && pwd)" -DZEL_BUILD_BENCH=OFF \
      -DZEL_WERROR="${WERROR:-ON}" >/dev/null
  fi
  measure "host, $version only" "$build" strip readelf
else
  echo "host, fmt 6: skipped, no fmt-6.*/include in $copies"
  echo "warning: the fmt 6 size was not measured: give the copies' folder with FMT6_DIR=..." >&2
fi

if [ -n "$armhf_above" ]; then
  echo "sizes: the armhf plug-in needs $armhf_above, newer than the device's $glibcxx_floor" >&2
  exit 1
fi
if [ "$armhf_size" -gt "$limit" ]; then
  echo "sizes: the stripped armhf plug-in is $armhf_size bytes, over the limit of $limit" >&2
  exit 1
fi
echo "sizes: armhf $armhf_size bytes, within the limit of $limit"
