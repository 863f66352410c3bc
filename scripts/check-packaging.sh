#!/usr/bin/env bash
# The example packaging recipes, checked without their build systems: the
# plug-in's sdk build against check-sdk's mock SDK (host) is configured with
# each recipe's CMake arguments plus those its build system adds itself, and
# installed as the recipe installs it into a staging folder; the files there
# are checked against what the recipe packages, the library's NEEDED entries
# against the recipe's dependencies, and the recipe's version against the
# release's. No network, one compile per recipe.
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

version=$(sed -n 's/^project(zelcommandshandler VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"

# The package that provides each library the plug-in links, in each build
# system's names: OpenWrt's DEPENDS, BitBake's DEPENDS ("-": implied, the C
# library in OpenWrt, the toolchain's libraries in BitBake).
needed_table='
libc.so.*         -               -
libm.so.*         -               -
libgcc_s.so.*     libgcc          -
libstdc++.so.*    libstdcpp       -
libfmt.so.*       libfmt          fmt
libjansson.so.*   jansson         jansson
libzelutils.so.*  vendor-zelutils vendor-zelutils
libcommands.so.*  vendor-commands vendor-commands
'

# Every NEEDED entry of a library is provided by one of the dependencies
# given: $1 the library, $2 the table's column (2 OpenWrt, 3 BitBake), $3 the
# recipe, then the dependencies.
needed_in() {
  local so=$1 column=$2 recipe=$3 soname pattern package found
  shift 3
  for soname in $(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    found=
    while read -r pattern openwrt bitbake; do
      [ -n "$pattern" ] || continue
      # shellcheck disable=SC2053 # the table's patterns are globs
      [[ $soname == $pattern ]] || continue
      package=$([ "$column" = 2 ] && echo "$openwrt" || echo "$bitbake")
      found=$package
      break
    done <<<"$needed_table"
    [ -n "$found" ] ||
      fail "$so needs $soname, which the table in $0 does not know: add its packages"
    [ "$found" = - ] && continue
    printf '%s\n' "$@" | grep -Fx -- "$found" >/dev/null ||
      fail "$recipe: the plug-in needs $soname, but its dependencies ($*) lack $found"
  done
}

no_runpath() {  # file
  if readelf -d "$1" | grep -E '\((RPATH|RUNPATH)\)' >/dev/null; then
    fail "$1 has a RUNPATH, though its recipe gives -DCMAKE_INSTALL_RPATH="
  fi
}

rm -rf "$build"

# BitBake: cmake.bbclass gives the prefix and a relative libdir; do_install
# installs the plug-in's component.
# The file name gives the version.
bbs=(examples/packaging/yocto/zelcommandshandler_*.bb)
[ "${#bbs[@]}" -eq 1 ] || fail "not one recipe in examples/packaging/yocto: ${bbs[*]}"
bb=${bbs[0]}
[ "$bb" = "examples/packaging/yocto/zelcommandshandler_$version.bb" ] ||
  fail "$bb is not of the release $version (CMakeLists.txt's project())"
grep -E '^inherit .*\bpkgconfig\b' "$bb" >/dev/null ||
  fail "$bb does not inherit pkgconfig, through which the build finds jansson"
mapfile -t args < <(cmake_args "$bb" '^EXTRA_OECMAKE = ')
[ "${#args[@]}" -gt 0 ] || fail "no EXTRA_OECMAKE in $bb"
grep -F "cmake --install '\${B}' --component plugin" "$bb" >/dev/null ||
  fail "$bb does not install the plug-in's component"
install_args=(--component plugin)
# With the maps of BitBake's DEBUG_PREFIX_MAP in the flags, as cmake.bbclass
# passes them: the sources, the build and the sysroot.
src_map=/usr/src/debug/zelcommandshandler/$version-r0
debug_maps="-fdebug-prefix-map=$PWD=$src_map -fdebug-prefix-map=$PWD/$build=$src_map"
debug_maps+=" -fdebug-prefix-map=$sysroot="
stage yocto -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib \
  "-DCMAKE_C_FLAGS=$debug_maps" "-DCMAKE_CXX_FLAGS=$debug_maps" "${args[@]}"
bpn=$(basename "$bb" .bb)
bpn=${bpn%%_*}
[ "$files" = "usr/lib/$bpn/libzelcommandshandler.so" ] ||
  fail "the recipe installs '$files', not the one file \${libdir}/\${BPN}/ that FILES:\${PN} takes"
so=$staging/usr/lib/$bpn/libzelcommandshandler.so
no_runpath "$so"
mapfile -t deps < <(sed -n 's/^DEPENDS = "\(.*\)"/\1/p' "$bb" | tr ' ' '\n' | grep -v '^$')
needed_in "$so" 3 "$bb" "${deps[@]}"
# The -dbg and -src packages find the sources where the map put them: the
# project's own maps, applied first, would leave "./libs/..." with comp_dir ".".
dwarf=$(readelf --debug-dump=info "$so" | grep -E 'DW_AT_(name|comp_dir)' || true)
grep -F "$src_map/libs/zelcommandshandler/src/" <<<"$dwarf" >/dev/null ||
  fail "$bb: the debug information does not name the sources below $src_map"
if grep -E ': \.?(/libs/|$)|: \./' <<<"$dwarf" | head -n 3 | grep . >&2; then
  fail "$bb: the debug information names sources relative to '.', not by BitBake's maps"
fi

# OpenWrt: cmake.mk gives the prefix and installs everything into
# PKG_INSTALL_DIR; Package/install copies from there.
mk=examples/packaging/openwrt/Makefile
grep -x "PKG_VERSION:=$version" "$mk" >/dev/null ||
  fail "$mk: $(grep '^PKG_VERSION' "$mk" || echo 'no PKG_VERSION'), not the release $version"
for variable in PKG_LICENSE PKG_LICENSE_FILES PKG_MAINTAINER; do
  grep -E "^$variable:=." "$mk" >/dev/null || fail "$mk has no $variable"
done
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
# +pkg and +CONDITION:pkg, as OpenWrt's DEPENDS gives them.
mapfile -t deps < <(sed -n 's/^ *DEPENDS:=//p' "$mk" | tr ' ' '\n' | sed -n 's/^+\(.*:\)\{0,1\}//p')
needed_in "$staging/$copied" 2 "$mk" "${deps[@]}"
strings -a "$staging/$copied" | grep -x 'zelcommandshandler commit 0123456789ab' >/dev/null ||
  fail "ZEL_COMMIT from the recipe is not in the library"
echo "packaging: both recipes of $version install the one plug-in file they package, without" \
  "RUNPATH, and depend on every library it needs"
