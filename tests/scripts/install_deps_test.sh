#!/usr/bin/env bash
# Guards scripts/install-deps.sh without installing anything: dpkg, apt-get,
# id and sudo are stand-ins on a PATH of their own that log what they are
# asked. The sudo stand-in resets the environment as sudo's env_reset does.
set -uo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

host_pkgs="cmake ninja-build make g++ pkg-config libjansson-dev libfmt-dev libsqlite3-dev
           sqlite3 libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev python3"

# Each case gets a fresh bin dir: with_sudo=1 adds the sudo stand-in.
setup() {
  local with_sudo=$1
  bin=$work/bin
  rm -rf "$bin" && mkdir -p "$bin"
  for tool in bash grep env; do ln -s "$(command -v "$tool")" "$bin/$tool"; done
  cat >"$bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$FAKE_UID"
STUB
  cat >"$bin/dpkg" <<'STUB'
#!/usr/bin/env bash
case "$1" in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) [ -n "${FAKE_FOREIGN:-}" ] && echo "$FAKE_FOREIGN" ;;
  *) echo "dpkg $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$LOG" ;;
esac
exit 0
STUB
  cat >"$bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
name=${!#}
for p in $FAKE_INSTALLED; do
  if [ "$p" = "$name" ]; then echo "installed amd64"; exit 0; fi
  if [ "$p" = "$name:armhf" ]; then echo "installed armhf"; exit 0; fi
done
exit 1
STUB
  cat >"$bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >>"$LOG"
STUB
  if [ "$with_sudo" = 1 ]; then
    cat >"$bin/sudo" <<'STUB'
#!/usr/bin/env bash
echo "sudo $*" >>"$LOG"
exec env -i PATH="$PATH" LOG="$LOG" FAKE_UID=0 FAKE_INSTALLED="$FAKE_INSTALLED" "$@"
STUB
  fi
  chmod +x "$bin"/*
}

# run NAME UID SUDO INSTALLED ARGS...: runs the script, sets rc, log, err.
run() {
  name=$1 uid=$2 sudo=$3 installed=$4
  shift 4
  setup "$sudo"
  : >"$work/log"
  env -i PATH="$bin" LOG="$work/log" FAKE_UID="$uid" FAKE_INSTALLED="$installed" \
    FAKE_FOREIGN="${FOREIGN:-}" bash "$script" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  log=$(cat "$work/log")
  err=$(cat "$work/err")
  out=$(cat "$work/out")
}
fail() {
  echo "FAIL $name: $*"
  echo "  rc=$rc"; echo "  log: $log"; echo "  out: $out"; echo "  err: $err"
  failures=$((failures + 1))
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "exit code $rc, wanted $1"; }
expect_log() { grep -qF -- "$1" <<<"$log" || fail "log lacks: $1"; }
expect_no_log() { ! grep -qF -- "$1" <<<"$log" || fail "log has: $1"; }

all_but_cmake=${host_pkgs/cmake /}

run NothingMissing 1000 0 "$host_pkgs"
expect_rc 0
[ -z "$log" ] || fail "ran something with everything installed"
[ -z "$out" ] || fail "printed '$out' with everything installed"

run DefaultNeedsNoClang 0 0 "$all_but_cmake"
expect_rc 0
expect_log "apt-get update DEBIAN_FRONTEND=noninteractive"
expect_log "apt-get install -y --no-install-recommends cmake DEBIAN_FRONTEND=noninteractive"
expect_no_log "clang"
expect_no_log "llvm"
expect_no_log "-qq"

run SudoKeepsTheFrontend 1000 1 "$all_but_cmake"
expect_rc 0
expect_log "sudo DEBIAN_FRONTEND=noninteractive apt-get install"
expect_log "apt-get install -y --no-install-recommends cmake DEBIAN_FRONTEND=noninteractive"

run NoRootNoSudo 1000 0 "$all_but_cmake" sanitizers
expect_rc 2
[ -z "$log" ] || fail "ran something without root"
grep -qF "apt-get update && apt-get install -y --no-install-recommends cmake clang libclang-rt-dev llvm" \
  <<<"$err" || fail "no exact line to run as root"
grep -q "sudo: command not found" <<<"$err" && fail "sudo was called"

run ClangGroup 0 0 "$host_pkgs" clang
expect_rc 0
expect_log "apt-get install -y --no-install-recommends clang DEBIAN_FRONTEND"
expect_no_log "llvm"

run FuzzGroup 0 0 "$host_pkgs clang" fuzz
expect_rc 0
expect_log "apt-get install -y --no-install-recommends libclang-rt-dev llvm DEBIAN_FRONTEND"

run FormatGroup 0 0 "$host_pkgs" format
expect_rc 0
expect_log "apt-get install -y --no-install-recommends clang-format DEBIAN_FRONTEND"
expect_no_log "llvm"

FOREIGN= run ArmhfAddsTheArchitecture 0 0 "$host_pkgs" armhf
expect_rc 0
expect_log "dpkg --add-architecture armhf DEBIAN_FRONTEND=noninteractive"
expect_log "libjansson-dev:armhf"

run PrintRunsNothing 0 0 "$all_but_cmake" --print memcheck
expect_rc 0
[ -z "$log" ] || fail "--print ran something"
grep -qF "env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends cmake valgrind" \
  <<<"$out" || fail "--print does not show the install"

run PrintNothingMissing 0 0 "$host_pkgs" --print
expect_rc 0
[ -z "$log" ] || fail "--print ran something"
[ "$out" = "nothing to install" ] || fail "--print with nothing missing says '$out'"

run UnknownGroup 0 0 "$host_pkgs" gcc
expect_rc 2
grep -qF "usage: " <<<"$err" || fail "an unknown group does not show the usage on stderr"

for flag in --help -h; do
  run "Help$flag" 1000 0 "" "$flag"
  expect_rc 0
  [ -z "$log" ] || fail "$flag ran something"
  grep -qF "usage: " <<<"$out" || fail "$flag does not print the usage on stdout"
  grep -qF "  armhf " <<<"$out" || fail "$flag does not name the groups"
done

[ "$failures" -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
