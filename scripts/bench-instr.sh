#!/usr/bin/env bash
# Instruction counts of each path and its raw baseline under callgrind, one
# process per path, then the table by object.
#   scripts/bench-instr.sh BUILD_DIR [ITERATIONS]
# ITERATIONS (default 20) counted iterations per path; recovery takes a
# quarter of them (10 records each), the recovery of 1,000 records two, and
# course_waiting runs its course among 1,000 tasks that wait for an answer.
# Warm-up iterations are not counted; the direct paths warm up past the
# ledger's bound, so that it is full.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [ITERATIONS]}
iterations=${2:-20}
out="$build/instr"
rm -rf "$out"
mkdir -p "$out"
for path in direct direct_reboot direct_raw direct_fair_raw direct_runner_raw course course_raw course_waiting recovery \
    recovery_raw recovery_many recovery_many_raw; do
  n=$iterations
  case "$path" in
    recovery_many*) n=2 ;;
    recovery*) n=$(( (iterations + 3) / 4 )) ;;
  esac
  valgrind --tool=callgrind --instr-atstart=no --separate-threads=yes \
      --collect-systime=yes --callgrind-out-file="$out/$path.out" \
      "$build/bin/zch_instr" run "$path" "$n" 2>"$out/$path.log" ||
    { echo "zch_instr $path failed under callgrind:" >&2; cat "$out/$path.log" >&2; exit 1; }
done
"$build/bin/zch_instr" table "$out"
