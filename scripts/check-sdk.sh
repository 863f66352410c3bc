#!/usr/bin/env bash
# The plug-in built as an integrator builds it (ZEL_PLATFORM=sdk), against a
# mock device SDK: a scratch sysroot holding the stand-ins and the interface
# headers (installed with their versioned sonames), the target's jansson and
# fmt from Debian's packages, and a toolchain file written as vendors write
# theirs, with every CMAKE_FIND_ROOT_PATH_MODE_* but PROGRAM set to ONLY.
# Checks what configure reports, that the plug-in records the sysroot's
# sonames and no sysroot path, exports exactly what the host looks up, and
# (host only) that zelhost from the default build runs every bundled scenario
# against it. Then configures against broken copies of the host SDK (no
# jansson, no fmt, no development links, nothing) and checks each error.
# Needs build/default configured (and build/armhf for armhf).
#   scripts/check-sdk.sh host armhf
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
werror=${WERROR:-ON}
top=$PWD

fail() { echo "check-sdk: $*" >&2; exit 1; }

check_binary() {  # so readelf nm sysroot
  local so=$1 readelf=$2 nm=$3 sysroot=$4 needed exports runpath
  needed=$("$readelf" -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "NEEDED: $needed"
  for soname in libzelutils.so.1 libcommands.so.1 libjansson.so.4; do
    case " $needed " in *" $soname "*) ;; *) fail "$so does not record $soname" ;; esac
  done
  exports=$("$nm" -D --defined-only --format=posix "$so" | awk '{print $1}' | sort | tr '\n' ' ')
  echo "exports: $exports"
  [ "$exports" = "g_handler_api g_zelcloud_api get_handler_api " ] ||
    fail "$so exports more or less than the three symbols the host looks up"
  # The build tree carries the install RUNPATH, never the sysroot's directories.
  runpath=$("$readelf" -d "$so" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = '$ORIGIN/../lib:$ORIGIN' ] || fail "$so has the build RUNPATH '$runpath'"
  if strings -a "$so" | grep -F "$sysroot" >/dev/null; then
    strings -a "$so" | grep -F "$sysroot" | head -n 5 >&2
    fail "$so (unstripped) names the sysroot $sysroot"
  fi
}

# The Debian packages of jansson and fmt for one architecture, copied into the
# sysroot as a vendor SDK carries them.
copy_packages() {  # sysroot arch
  local pkg file
  for pkg in libjansson-dev libjansson4 libfmt-dev libfmt9; do
    dpkg -L "$pkg:$2" | while read -r file; do
      case "$file" in /usr/share/*) continue ;; esac
      if [ -L "$file" ] || [ -f "$file" ]; then
        mkdir -p "$1${file%/*}" && cp -a "$file" "$1$file"
      fi
    done
  done
}

mock_sdk() {  # build-dir sysroot arch cross-prefix
  rm -rf "$2"
  cmake --install "$1" --prefix "$2/usr" --component standins >/dev/null
  [ -f "$2/usr/include/zel_cloud_api.h" ] && [ -f "$2/usr/include/zel/commands.h" ] ||
    fail "the interface headers are not installed as include/zel_*.h and include/zel/*.h"
  ls "$2"/usr/lib*/libzelutils.so.1 "$2"/usr/lib*/libcommands.so.1 >/dev/null
  copy_packages "$2" "$3"
  {
    echo "# The mock SDK's toolchain file: its compiler, and every find below this sysroot only."
    echo "set(CMAKE_SYSTEM_NAME Linux)"
    if [ -n "$4" ]; then
      echo "set(CMAKE_SYSTEM_PROCESSOR arm)"
      echo "set(CMAKE_C_FLAGS_INIT \"-D_FILE_OFFSET_BITS=64\")"
      echo "set(CMAKE_CXX_FLAGS_INIT \"-D_FILE_OFFSET_BITS=64\")"
    fi
    echo "set(CMAKE_C_COMPILER ${4}gcc)"
    echo "set(CMAKE_CXX_COMPILER ${4}g++)"
    echo 'set(CMAKE_FIND_ROOT_PATH ${CMAKE_CURRENT_LIST_DIR})'
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)"
    echo "set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)"
  } >"$2/toolchain.cmake"
}

sdk_configure() {  # build-dir sysroot: configure's output in $out, its status returned
  rm -rf "$1"
  out=$(cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_PLATFORM=sdk \
          -DCMAKE_TOOLCHAIN_FILE="$2/toolchain.cmake" -DZEL_WERROR="$werror" 2>&1)
}

expect_out() {  # what pattern
  grep -E -- "$2" <<<"$out" >/dev/null || { printf '%s\n' "$out" >&2; fail "$1: no line matches '$2'"; }
}

for target in "$@"; do
  echo "--- sdk build, $target"
  case "$target" in
    host)
      from=build/default; arch=$(dpkg --print-architecture); cross=; readelf=readelf; nm=nm ;;
    armhf)
      from=build/armhf; arch=armhf; cross=arm-linux-gnueabihf-
      readelf=arm-linux-gnueabihf-readelf; nm=arm-linux-gnueabihf-nm ;;
    *) fail "usage: $0 host|armhf ..." ;;
  esac
  [ -f "$from/build.ninja" ] || fail "$from is not configured: run make configure (PRESET=armhf) first"
  cmake --build "$from" -j "$jobs" --target zelutils zelcommands zelhost >/dev/null
  sysroot=$top/build/mock-sdk/$target
  mock_sdk "$from" "$sysroot" "$arch" "$cross"

  build=build/sdk-$target
  sdk_configure "$build" "$sysroot" || { printf '%s\n' "$out" >&2; fail "configure failed"; }
  printf '%s\n' "$out" | grep -E '^-- (Platform|jansson|fmt|Device)'
  expect_out "$target" "^-- Platform: sdk, .* below $sysroot\$"
  expect_out "$target" "^-- jansson [0-9.]+: $sysroot/"
  expect_out "$target" "^-- fmt [0-9.]+: $sysroot/"
  expect_out "$target" "^-- Device library libzelutils: $sysroot/.*\.so, libzelutils.so.1 \(soname libzelutils.so.1\)\$"
  expect_out "$target" "^-- Device library libcommands: $sysroot/.*\.so, libcommands.so.1 \(soname libcommands.so.1\)\$"
  # The plug-in alone: no test or benchmark option shows as ON.
  if cmake -N -L "$build" | grep -E '^ZEL_BUILD_(TESTS|BENCH)[:=].*ON$'; then
    fail "the sdk build lists a test or benchmark option as ON"
  fi
  cmake --build "$build" -j "$jobs" >/dev/null
  so=$build/lib/libzelcommandshandler.so
  check_binary "$so" "$readelf" "$nm" "$sysroot"

  # An integrator's RUNPATH, given on the command line, is what gets installed.
  cmake "$build" -DCMAKE_INSTALL_RPATH=/opt/zel/lib >/dev/null
  cmake --build "$build" >/dev/null
  rm -rf "$build/installed"
  cmake --install "$build" --prefix "$build/installed" --component plugin >/dev/null
  installed=$(ls "$build"/installed/lib*/zelcommandshandler/libzelcommandshandler.so)
  runpath=$("$readelf" -d "$installed" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [ "$runpath" = /opt/zel/lib ] || fail "installed RUNPATH is '$runpath', not the /opt/zel/lib asked for"
  echo "installed: $installed, RUNPATH $runpath"

  if [ "$target" = host ]; then
    pair=$(mktemp -d)
    for scenario in examples/*.jsonl; do
      extra=()
      case "$scenario" in
        # One pair on one store: part 1's runner outlives it (its time-out is
        # the point), part 2 waits for what the next start sends.
        */reboot_once_1.jsonl)
          "$from/bin/zelhost" --plugin "$so" --store "$pair/store.db" \
            --commands examples/reboot_once.commands.json --idle-timeout-ms 200 \
            --scenario "$scenario" >/dev/null 2>&1 || true
          echo "zelhost $scenario: ran against the sdk build (part 1 of 2)"
          continue
          ;;
        */reboot_once_2.jsonl)
          extra=(--store "$pair/store.db" --commands examples/reboot_once.commands.json) ;;
      esac
      if ! run=$("$from/bin/zelhost" --plugin "$so" "${extra[@]}" --scenario "$scenario" 2>&1); then
        printf '%s\n' "$run" | tail -n 20 >&2
        fail "zelhost on $scenario failed against $so"
      fi
      echo "zelhost $scenario: ok against the sdk build"
    done
    rm -rf "$pair"
  fi
done

# Broken copies of the host SDK: configure only. name | what is removed (globs
# below the sysroot) | configure succeeds (0) or stops (1) | what it must say.
# The build machine's own jansson and fmt are installed, so each case would
# pass silently if configure looked outside the sysroot.
host_sdk=$top/build/mock-sdk/host
[ -f "$host_sdk/toolchain.cmake" ] || { echo "check-sdk: all passed"; exit 0; }
pkg-config --exists jansson || fail "the build machine's pkg-config has no jansson: the cases prove nothing"
cases=(
  "no-jansson|usr/include/jansson*.h usr/lib/*/libjansson* usr/lib/*/pkgconfig/jansson.pc|1|jansson not found below the sysroot .*no jansson.pc in $top/build/mock-sdk/no-jansson/usr/lib/"
  "no-fmt|usr/include/fmt usr/lib/*/libfmt* usr/lib/*/cmake/fmt usr/lib/*/pkgconfig/fmt.pc|1|-DZEL_FMT_INCLUDE_DIR="
  "no-dev-links|usr/lib/libzelutils.so usr/lib/libcommands.so|0|libzelutils: no development link libzelutils.so .*linking the versioned file .*/libzelutils.so.1"
  "empty|*|1|zel_cloud_api.h was not found"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name remove status pattern <<<"$case"
  sysroot=$top/build/mock-sdk/$name
  rm -rf "$sysroot"
  cp -a "$host_sdk" "$sysroot"
  (cd "$sysroot" && for glob in $remove; do rm -rf $glob; done)
  cp "$host_sdk/toolchain.cmake" "$sysroot/"
  rc=0
  sdk_configure "build/sdk-$name" "$sysroot" || rc=1
  [ "$rc" = "$status" ] || { printf '%s\n' "$out" >&2; fail "$name: configure exited $rc, wanted $status"; }
  # CMake wraps long messages: join the lines before matching.
  out=$(tr '\n' ' ' <<<"$out" | sed 's/  */ /g')
  expect_out "$name" "$pattern"
  echo "sysroot $name: configure $([ "$rc" = 0 ] && echo succeeds || echo stops) and says so"
done
echo "check-sdk: all passed"
