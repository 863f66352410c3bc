#!/usr/bin/env bash
# The plug-in built as an integrator builds it (ZEL_PLATFORM=sdk), against a
# mock device SDK: the stand-ins and the interface headers installed into a
# scratch sysroot, with their versioned sonames. Checks that the plug-in
# records the sysroot's sonames, exports exactly what the host looks up, and
# (host only) that zelhost from the default build runs every bundled scenario
# against it. Needs the default build (and build/armhf for armhf) first.
#   scripts/check-sdk.sh host armhf
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
werror=${WERROR:-ON}
top=$PWD

fail() { echo "check-sdk: $*" >&2; exit 1; }

check_binary() {  # so readelf nm
  local so=$1 readelf=$2 nm=$3 needed exports
  needed=$("$readelf" -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "NEEDED: $needed"
  for soname in libzelutils.so.1 libcommands.so.1; do
    case " $needed " in *" $soname "*) ;; *) fail "$so does not record $soname" ;; esac
  done
  exports=$("$nm" -D --defined-only --format=posix "$so" | awk '{print $1}' | sort | tr '\n' ' ')
  echo "exports: $exports"
  [ "$exports" = "g_handler_api g_zelcloud_api get_handler_api " ] ||
    fail "$so exports more or less than the three symbols the host looks up"
}

mock_sdk() {  # build-dir sysroot
  rm -rf "$2"
  cmake --install "$1" --prefix "$2/usr" --component standins >/dev/null
  [ -f "$2/usr/include/zel_cloud_api.h" ] && [ -f "$2/usr/include/zel/commands.h" ] ||
    fail "the interface headers are not installed as include/zel_*.h and include/zel/*.h"
  ls "$2"/usr/lib*/libzelutils.so.1 "$2"/usr/lib*/libcommands.so.1 >/dev/null
}

for target in "$@"; do
  echo "--- sdk build, $target"
  case "$target" in
    host)
      from=build/default; tool_args=(); readelf=readelf; nm=nm ;;
    armhf)
      from=build/armhf
      tool_args=(-DCMAKE_TOOLCHAIN_FILE="$top/cmake/toolchains/arm-linux-gnueabihf.cmake")
      readelf=arm-linux-gnueabihf-readelf; nm=arm-linux-gnueabihf-nm ;;
    *) fail "usage: $0 host|armhf ..." ;;
  esac
  [ -f "$from/build.ninja" ] || fail "$from is not built: run make test (or make test-armhf) first"
  cmake --build "$from" --target zelutils zelcommands zelhost >/dev/null
  sysroot=$top/build/mock-sdk/$target
  mock_sdk "$from" "$sysroot"

  build=build/sdk-$target
  rm -rf "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_PLATFORM=sdk \
    -DCMAKE_FIND_ROOT_PATH="$sysroot" -DZEL_WERROR="$werror" "${tool_args[@]}" |
    grep -E 'Device (library|interface)' || fail "configure did not report the device libraries"
  cmake --build "$build" -j "$jobs" >/dev/null
  so=$build/lib/libzelcommandshandler.so
  check_binary "$so" "$readelf" "$nm"

  # An integrator's RUNPATH, given on the command line, is what gets installed.
  cmake "$build" -DCMAKE_INSTALL_RPATH=/opt/zel/lib >/dev/null
  cmake --build "$build" >/dev/null
  rm -rf "$build/installed"
  cmake --install "$build" --prefix "$build/installed" --component plugin >/dev/null
  installed=$(ls "$build"/installed/lib*/libzelcommandshandler.so)
  runpath=$("$readelf" -d "$installed" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = /opt/zel/lib ] || fail "installed RUNPATH is '$runpath', not the /opt/zel/lib asked for"
  echo "installed: $installed, RUNPATH $runpath"

  if [ "$target" = host ]; then
    for scenario in examples/*.jsonl; do
      if ! out=$("$from/bin/zelhost" --plugin "$so" --scenario "$scenario" 2>&1); then
        printf '%s\n' "$out" | tail -n 20 >&2
        fail "zelhost on $scenario failed against $so"
      fi
      echo "zelhost $scenario: ok against the sdk build"
    done
  fi
done

# A missing SDK stops configure and says what is missing and where it looked.
empty=$top/build/mock-sdk/empty
rm -rf "$empty" build/sdk-empty
mkdir -p "$empty"
if out=$(cmake -S . -B build/sdk-empty -G Ninja -DZEL_PLATFORM=sdk -DCMAKE_FIND_ROOT_PATH="$empty" \
         -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY 2>&1); then
  fail "configure against an empty sysroot succeeded"
fi
printf "%s\n" "$out" | grep "zel_cloud_api.h was not found" >/dev/null ||
  { printf '%s\n' "$out" >&2; fail "the error does not name the missing header"; }
echo "empty sysroot: configure stops and names zel_cloud_api.h"
echo "check-sdk: all passed"
