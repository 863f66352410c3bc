#!/usr/bin/env bash
# Runs the unit tests (and any test labelled memcheck) of a build directory
# under valgrind memcheck through ctest. Any memory error, and any definite
# leak, makes valgrind exit 1, which fails the test and this script; the
# valgrind log of each failed test is printed.
#   scripts/memcheck.sh BUILD_DIR [extra ctest arguments]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [ctest args]}
shift
valgrind=$(command -v valgrind) || { echo "valgrind not found (scripts/install-deps.sh memcheck)" >&2; exit 1; }

opts="--error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite --num-callers=30"
supp="$(cd "$(dirname "$0")/.." && pwd)/cmake/valgrind.supp"
[ -f "$supp" ] && opts+=" --suppressions=$supp"

tmp="$build/Testing/Temporary"
rm -f "$tmp"/MemoryChecker.*.log
rc=0
ctest --test-dir "$build" -L '^(unit|memcheck)$' -T memcheck --no-tests=error \
  --timeout 600 --output-on-failure \
  --overwrite MemoryCheckCommand="$valgrind" \
  --overwrite MemoryCheckCommandOptions="$opts" "$@" || rc=$?

if [ "$rc" -ne 0 ]; then
  for log in "$tmp"/MemoryChecker.*.log; do
    [ -f "$log" ] || continue
    if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]' "$log"; then
      echo "===== $log"
      cat "$log"
    fi
  done
fi
exit "$rc"
