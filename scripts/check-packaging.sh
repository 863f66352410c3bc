#!/usr/bin/env bash
# The example packaging recipes, checked without their build systems: the
# plug-in's sdk build against check-sdk's mock SDK (host) is configured with
# each recipe's CMake arguments plus those its build system adds itself, and
# installed as the recipe installs it into a staging folder; the files there
# are checked against what the recipe packages. No network, one compile.
#   scripts/check-packaging.sh     (after make check-sdk HOST_ONLY=1)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
werror=${WERROR:-ON}
sysroot=$PWD/build/mock-sdk/host
build=build/packaging
fail() { echo "check-packaging: $*" >&2; exit 1; }
[ -f "$sysroot/toolchain.cmake" ] || fail "no mock SDK in $sysroot: run make check-sdk HOST_ONLY=1"

# The -D arguments of a recipe's block that starts at the line matching
# $2 and ends at the first line without a continuation; make's and
# BitBake's variables read as a fixed commit.
cmake_args() {  # file start-pattern
  awk -v start="$2" '$0 ~ start {on = 1} on {print; if ($0 !~ /\\$/) exit}' "$1" |
    grep -o -- '-D[A-Za-z_]*=[^ "\\]*' |
    sed -e 's/\$[({][A-Z_]*[)}]/0123456789ab/g'
}

# configure, build and install one recipe's way: $1 a name, then the args.
stage() {
  local name=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$sysroot/toolchain.cmake" \
    -DZEL_WERROR="$werror" "$@" >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  staging=$build/staging-$name
  rm -rf "$staging"
  DESTDIR=$PWD/$staging cmake --install "$build" "${install_args[@]}" >/dev/null
  files=$(cd "$staging" && find . -type f -o -type l | sed 's|^\./||' | sort)
  echo "$name: $(tr '\n' ' ' <<<"$files")"
}

no_runpath() {  # file
  if readelf -d "$1" | grep -E '\((RPATH|RUNPATH)\)' >/dev/null; then
    fail "$1 has a RUNPATH, though its recipe gives -DCMAKE_INSTALL_RPATH="
  fi
}

rm -rf "$build"

# BitBake: cmake.bbclass gives the prefix and a relative libdir; do_install
# installs the plug-in's component.
bb=examples/packaging/yocto/zelcommandshandler_0.3.0.bb
mapfile -t args < <(cmake_args "$bb" '^EXTRA_OECMAKE = ')
[ "${#args[@]}" -gt 0 ] || fail "no EXTRA_OECMAKE in $bb"
grep -F "cmake --install '\${B}' --component plugin" "$bb" >/dev/null ||
  fail "$bb does not install the plug-in's component"
install_args=(--component plugin)
stage yocto -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib "${args[@]}"
bpn=$(basename "$bb" .bb)
bpn=${bpn%%_*}
[ "$files" = "usr/lib/$bpn/libzelcommandshandler.so" ] ||
  fail "the recipe installs '$files', not the one file \${libdir}/\${BPN}/ that FILES:\${PN} takes"
no_runpath "$staging/usr/lib/$bpn/libzelcommandshandler.so"

# OpenWrt: cmake.mk gives the prefix and installs everything into
# PKG_INSTALL_DIR; Package/install copies from there.
mk=examples/packaging/openwrt/Makefile
mapfile -t args < <(cmake_args "$mk" '^CMAKE_OPTIONS \+= ')
[ "${#args[@]}" -gt 0 ] || fail "no CMAKE_OPTIONS in $mk"
install_args=()
stage openwrt -DCMAKE_INSTALL_PREFIX=/usr "${args[@]}"
copied=$(grep -o '\$(PKG_INSTALL_DIR)/[^ ]*' "$mk" | sed 's|^\$(PKG_INSTALL_DIR)/||')
[ -n "$copied" ] || fail "$mk copies nothing from \$(PKG_INSTALL_DIR)"
for file in $copied; do
  [ -f "$staging/$file" ] || fail "$mk copies $file, which the install did not make: $files"
  no_runpath "$staging/$file"
done
[ "$files" = "$copied" ] || fail "the install makes '$files'; $mk packages only '$copied'"
strings -a "$staging/$copied" | grep -x 'zelcommandshandler commit 0123456789ab' >/dev/null ||
  fail "ZEL_COMMIT from the recipe is not in the library"
echo "packaging: both recipes install the one plug-in file they package, without RUNPATH"
