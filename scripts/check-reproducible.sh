#!/usr/bin/env bash
# Two builds of the committed tree in two different directories must give a
# byte-identical stripped plug-in, and no build or source path may appear in
# the library, stripped or not. The same for the sdk build, whose two copies
# also use two copies of the mock SDK at two different paths: no sysroot path
# either. Scratch space is below $TMPDIR (default /tmp).
#   scripts/check-reproducible.sh [host] [armhf]   (default: host)
# The mock SDKs are check-sdk's (build/mock-sdk/<target>): make check-sdk first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(host)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zch-repro.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# Different lengths too, so that nothing can hide in padding.
dirs=("$scratch/one" "$scratch/a-second-and-longer-directory")
sdks=("$scratch/sdk" "$scratch/the-sdk-unpacked-somewhere-else")
for dir in "${dirs[@]}"; do
  git clone -q . "$dir"
done
echo "commit $(git -C "${dirs[0]}" rev-parse --short HEAD), built in ${dirs[*]}"

# build-name strip cmake-args...: builds the plug-in in both clones ({sdk} in
# an argument is the clone's copy of the mock SDK), checks, compares.
compare() {
  local name=$1 strip=$2 i so sums=()
  shift 2
  for i in 0 1; do
    local dir=${dirs[$i]}
    (cd "$dir" &&
     cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON \
       "${@//\{sdk\}/${sdks[$i]}}" >/dev/null &&
     cmake --build "build/$name" --target zelcommandshandler -j "$jobs" >/dev/null)
    so=$dir/build/$name/lib/libzelcommandshandler.so
    "$strip" -o "$so.stripped" "$so"
    for file in "$so" "$so.stripped"; do
      if strings -a "$file" | grep -F -e "$scratch" >/dev/null; then
        echo "$name: $file names a build, source or sysroot path:" >&2
        strings -a "$file" | grep -F -e "$scratch" | head -n 5 >&2
        exit 1
      fi
    done
    sums+=("$(sha256sum < "$so.stripped" | cut -d' ' -f1)")
    echo "$name: $(stat -c %s "$so.stripped") bytes stripped, sha256 ${sums[-1]}"
  done
  if [ "${sums[0]}" != "${sums[1]}" ]; then
    echo "$name: the two stripped libraries differ" >&2
    cmp -l "${dirs[0]}/build/$name/lib/libzelcommandshandler.so.stripped" \
           "${dirs[1]}/build/$name/lib/libzelcommandshandler.so.stripped" | head -n 10 >&2
    exit 1
  fi
  echo "$name: byte-identical, no build path"
}

for target in "${targets[@]}"; do
  case "$target" in
    host) args=(); strip=strip ;;
    armhf) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake)
           strip=arm-linux-gnueabihf-strip ;;
    *) echo "usage: $0 [host] [armhf]" >&2; exit 2 ;;
  esac
  compare "$target" "$strip" -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF "${args[@]}"

  mock=build/mock-sdk/$target
  if [ ! -f "$mock/toolchain.cmake" ]; then
    echo "$target: no mock SDK at $mock: run make check-sdk first" >&2
    exit 1
  fi
  for i in 0 1; do
    rm -rf "${sdks[$i]}"
    cp -a "$mock" "${sdks[$i]}"
  done
  compare "sdk-$target" "$strip" -DZEL_PLATFORM=sdk \
    "-DCMAKE_TOOLCHAIN_FILE={sdk}/toolchain.cmake"
done
scripts/check-runpath.sh "$scratch"
