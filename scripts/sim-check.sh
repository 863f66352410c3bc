#!/usr/bin/env bash
# The simulation's reach: applies each kept seeded fault (tests/sim/faults/*.patch)
# to a scratch copy of the working tree, builds what the simulation runs and
# runs it with --stop for a bounded time. One line per fault: found or not
# found, the lowest failing seed, when the first failure was found, and the
# check that found it. Exit status 1 when a fault was not found.
#
#   scripts/sim-check.sh [BUILD_DIR] [SECONDS] [JOBS] [PATCH...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=${1:-$root/build/sim-check}
seconds=${2:-60}
jobs=${3:-2}
shift $(($# < 3 ? $# : 3))
patches=("$@")
if [ ${#patches[@]} -eq 0 ]; then
  patches=("$root"/tests/sim/faults/*.patch)
fi

src=$scratch/src
mkdir -p "$scratch"
# Absolute: the build below runs from inside the copy.
scratch=$(cd "$scratch" && pwd)
src=$scratch/src
rm -rf "$src"
mkdir -p "$src"
# The working tree as it is, tracked and new files, without build output.
git -C "$root" ls-files -z -co --exclude-standard |
  tar -C "$root" --null -T - -cf - | tar -C "$src" -xf -
(cd "$src" && cmake --preset default >"$scratch/configure.log" 2>&1) || {
  echo "sim-check: configure failed, see $scratch/configure.log" >&2
  exit 2
}
bin=$src/build/default/bin

printf '%-44s %-9s %-8s %-9s %s\n' fault result seed "after s" "found by"
missed=0
for patch in "${patches[@]}"; do
  name=$(basename "$patch" .patch)
  log=$scratch/$name.log
  if ! patch -d "$src" -p1 -s --dry-run <"$patch" >/dev/null; then
    printf '%-44s %s\n' "$name" "does not apply"
    missed=$((missed + 1))
    continue
  fi
  patch -d "$src" -p1 -s <"$patch"
  if cmake --build "$src/build/default" -j "$jobs" --target sim_targets >"$log" 2>&1; then
    "$bin/zch_sim" --seconds "$seconds" --jobs "$jobs" --stop --no-shrink \
      --out "$scratch/$name-failures" >>"$log" 2>&1 || true
    seed=$(sed -n 's/.*the lowest failing seed is \([0-9]*\);.*/\1/p' "$log" || true)
    after=$(sed -n 's/.*the first failure was found after \([0-9.]*\) s.*/\1/p' "$log")
    # The first problem of the first failure: "start N: what" or "end: what".
    by=$(grep -m1 -A1 '^FAIL seed' "$log" | sed -n -e '2s/^ *start [0-9]*: //p' -e '2s/^ *end: //p' | cut -c1-60 || true)
    if [ -n "$seed" ]; then
      printf '%-44s %-9s %-8s %-9s %s\n' "$name" found "$seed" "$after" "$by"
    else
      printf '%-44s %-9s %-8s %-9s\n' "$name" "not found" - -
      missed=$((missed + 1))
    fi
  else
    printf '%-44s %s (see %s)\n' "$name" "does not build" "$log"
    missed=$((missed + 1))
  fi
  patch -d "$src" -p1 -s -R <"$patch"
done
[ "$missed" -eq 0 ]
