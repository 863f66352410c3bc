#!/bin/sh
# Runs each libFuzzer target for a bounded time.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS] [TARGET...]
# BUILD_DIR is a build configured with -DZEL_BUILD_FUZZ=ON (clang) and built
# with the target fuzz_targets. New inputs go to BUILD_DIR/fuzz/corpus/TARGET
# (the seeds in the repository are only read); a crash, leak or time-out
# leaves its input in BUILD_DIR/fuzz/artifacts/ and fails the run. Copy such an
# input to tests/fuzz/regressions/TARGET/ once it is fixed: the unit test
# TARGET_replay_test then replays it in every build.
set -eu
build=${1:?usage: run.sh BUILD_DIR [SECONDS] [TARGET...]}
seconds=${2:-60}
[ $# -ge 2 ] && shift 2 || shift $#
targets=${*:-"command_event task_records ledger_text setter_results status_texts"}
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in $targets; do
  bin="$build/bin/${target}_fuzz"
  [ -x "$bin" ] || bin="$build/tests/fuzz/${target}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "run.sh: no $target fuzzer in $build (configure with -DZEL_BUILD_FUZZ=ON, build fuzz_targets)" >&2
    exit 2
  fi
  corpus="$build/fuzz/corpus/$target"
  artifacts="$build/fuzz/artifacts"
  mkdir -p "$corpus" "$artifacts"
  echo "run.sh: $target for ${seconds}s"
  # Tasks run on threads of their own; a slow input is one that hangs.
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" "$bin" \
      -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" \
      "$corpus" "$here/corpus/$target" "$here/regressions/$target"; then
    echo "run.sh: $target failed; its input is in $artifacts" >&2
    status=1
  fi
done
exit $status
