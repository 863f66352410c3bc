#!/usr/bin/env bash
# Two builds of the committed tree in two different directories must give a
# byte-identical stripped plug-in, and no build or source path may appear in
# the library, stripped or not.
#   scripts/check-reproducible.sh [host] [armhf]   (default: host)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(host)

scratch=$(mktemp -d /tmp/zch-repro.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# Different lengths too, so that nothing can hide in padding.
dirs=("$scratch/one" "$scratch/a-second-and-longer-directory")
for dir in "${dirs[@]}"; do
  git clone -q . "$dir"
done
echo "commit $(git -C "${dirs[0]}" rev-parse --short HEAD), built in ${dirs[*]}"

for target in "${targets[@]}"; do
  case "$target" in
    host) args=(); strip=strip ;;
    armhf) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake)
           strip=arm-linux-gnueabihf-strip ;;
    *) echo "usage: $0 [host] [armhf]" >&2; exit 2 ;;
  esac
  sums=()
  for dir in "${dirs[@]}"; do
    (cd "$dir" &&
     cmake -S . -B "build/$target" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON \
       -DZEL_BUILD_TESTS=OFF -DZEL_BUILD_BENCH=OFF "${args[@]}" >/dev/null &&
     cmake --build "build/$target" --target zelcommandshandler -j "$jobs" >/dev/null)
    so=$dir/build/$target/lib/libzelcommandshandler.so
    "$strip" -o "$so.stripped" "$so"
    for file in "$so" "$so.stripped"; do
      if strings -a "$file" | grep -F -e "$scratch" >/dev/null; then
        echo "$target: $file names a build or source path:" >&2
        strings -a "$file" | grep -F -e "$scratch" | head -n 5 >&2
        exit 1
      fi
    done
    sums+=("$(sha256sum < "$so.stripped" | cut -d' ' -f1)")
    echo "$target: $(stat -c %s "$so.stripped") bytes stripped, sha256 ${sums[-1]}"
  done
  if [ "${sums[0]}" != "${sums[1]}" ]; then
    echo "$target: the two stripped libraries differ" >&2
    cmp -l "${dirs[0]}/build/$target/lib/libzelcommandshandler.so.stripped" \
           "${dirs[1]}/build/$target/lib/libzelcommandshandler.so.stripped" | head -n 10 >&2
    exit 1
  fi
  echo "$target: byte-identical, no build path"
done
