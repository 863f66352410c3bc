#!/usr/bin/env bash
# The device has fmt's version 6 interface: builds the plug-in's objects and the
# unit tests against each header-only fmt 6 copy and runs the unit label. The
# stand-ins and tools stay on the system's fmt, should they use it; the two
# could meet in one binary only under different inline namespaces (fmt::v6,
# fmt::v9). Checked: the plug-in's fmt::v6 code is its own, none is imported.
# Each copy's headers are checked against their checksum first (docs/BUILDING.md
# says where to get them). A skip is a warning line on stderr, not a pass.
#   scripts/check-fmt6.sh [copies-dir]   default: $FMT6_DIR, else ../shared/third_party
set -euo pipefail
cd "$(dirname "$0")/.."
copies=${1:-${FMT6_DIR:-../shared/third_party}}
jobs=${JOBS:-$(nproc)}
werror=${WERROR:-ON}
. scripts/fmt6-copies.sh

if [ ! -d "$copies" ]; then
  echo "warning: fmt 6 check skipped: no copies of fmt 6 at $copies; give their folder with" \
    "FMT6_DIR=... (make) or as an argument" >&2
  exit 0
fi

found=0
for include in "$copies"/fmt-6.*/include; do
  [ -f "$include/fmt/format.h" ] || continue
  found=1
  version=$(basename "$(dirname "$include")")
  fmt6_verify "$include" "$version"
  build=build/$version
  echo "--- $version: plug-in objects and unit tests, header-only"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_FMT_INCLUDE_DIR="$(cd "$include" && pwd)" -DZEL_BUILD_BENCH=OFF \
    -DZEL_WERROR="$werror" >/dev/null
  cmake --build "$build" --target unit_tests -j "$jobs"
  ctest --test-dir "$build" -L unit -j "$jobs" --output-on-failure --no-tests=error

  # Both fmts in one test binary, apart: the plug-in's fmt::v6 is defined in
  # it, the stand-ins bring libfmt's own namespace.
  bin=$build/bin/command_utils_test
  [ -x "$bin" ] || bin=$(find "$build" -name command_utils_test -type f -perm -u+x | head -n 1)
  v6=$(nm -C --defined-only "$bin" | grep -c 'fmt::v6::' || true)
  if [ "$v6" -eq 0 ]; then
    echo "$version: no fmt::v6 code in $bin: the plug-in did not use the header-only copy" >&2
    exit 1
  fi
  if nm -C --undefined-only "$bin" | grep 'fmt::v6::' >/dev/null; then
    echo "$version: $bin expects fmt::v6 symbols from a library" >&2
    exit 1
  fi
  libfmt=$(ldd "$bin" | grep -o 'libfmt[^ ]*' | head -n 1 || true)
  plugin=$build/lib/libzelcommandshandler.so
  if [ -f "$plugin" ] && readelf -d "$plugin" | grep 'NEEDED.*libfmt' >/dev/null; then
    echo "$version: $plugin still needs a libfmt" >&2
    exit 1
  fi
  echo "$version: $v6 fmt::v6 symbols defined in $(basename "$bin"), none imported;" \
    "system libfmt loaded beside it: ${libfmt:-none}"
done
if [ "$found" -eq 0 ]; then
  echo "warning: fmt 6 check skipped: $copies holds no fmt-6.*/include folder" >&2
fi
