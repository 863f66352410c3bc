#!/usr/bin/env bash
# Installs the Debian 12 packages a make target needs, once: packages already
# present are skipped, so running it again costs a dpkg query. Root uses
# apt-get directly, anyone else sudo; without either it prints the line to
# run as root and exits with 2.
#   scripts/install-deps.sh              host build, demo and tests with g++ (python3:
#                                        zelhost's tests read its JUnit files with its XML parser)
#   scripts/install-deps.sh clang        also clang++ (PRESET=clang)
#   scripts/install-deps.sh sanitizers   also clang's ASan/UBSan/TSan runtimes
#   scripts/install-deps.sh fuzz         also clang's libFuzzer (the same runtimes)
#   scripts/install-deps.sh armhf        also the armhf cross build and qemu-user
#   scripts/install-deps.sh memcheck     also valgrind
#   scripts/install-deps.sh format       also clang-format (make format, make format-check)
# Groups can be combined: scripts/install-deps.sh armhf memcheck
# --print shows the commands it would run instead of running them ("nothing to
# install" when nothing is missing).
set -euo pipefail

host_pkgs=(cmake ninja-build make g++ pkg-config
           libjansson-dev libfmt-dev libsqlite3-dev sqlite3
           libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev python3)
clang_pkgs=(clang)
# Multiarch :armhf -dev packages sit beside the host's; CLI11 is header-only
# and arch-independent, so the host copy serves both.
armhf_pkgs=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
            libjansson-dev:armhf libfmt-dev:armhf libsqlite3-dev:armhf
            libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf)
# The runtimes (libFuzzer's too) are not pulled in by clang without
# recommends; llvm provides llvm-symbolizer for readable sanitizer stacks.
sanitizer_pkgs=(clang libclang-rt-dev llvm)
memcheck_pkgs=(valgrind)
format_pkgs=(clang-format)

usage() {
  echo "usage: $0 [--print] [clang] [sanitizers] [fuzz] [armhf] [memcheck] [format]"
  echo "Installs the Debian 12 packages a make target needs; packages already present are"
  echo "skipped. With no group: the host build, the demo and the tests with g++."
  echo "  clang       also clang++ (PRESET=clang)"
  echo "  sanitizers  also clang's ASan/UBSan/TSan runtimes"
  echo "  fuzz        also clang's libFuzzer (the same runtimes)"
  echo "  armhf       also the armhf cross build and qemu-user"
  echo "  memcheck    also valgrind"
  echo "  format      also clang-format"
  echo "  --print     show the commands it would run instead of running them"
}

want=("${host_pkgs[@]}")
armhf=
print=
for arg in "$@"; do
  case "$arg" in
    clang) want+=("${clang_pkgs[@]}") ;;
    armhf) want+=("${armhf_pkgs[@]}"); armhf=1 ;;
    sanitizers | fuzz) want+=("${sanitizer_pkgs[@]}") ;;
    memcheck) want+=("${memcheck_pkgs[@]}") ;;
    format) want+=("${format_pkgs[@]}") ;;
    --print) print=1 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done

# sudo passes on only the variables named on its command line, so apt's
# frontend is given there; root gets the same through env.
if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo DEBIAN_FRONTEND=noninteractive)
else
  as_root=()
fi

add_armhf=
if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  add_armhf=1
fi

# Once armhf is added, a bare name matches both copies of a multiarch
# package: a bare name counts as installed only for the native or "all"
# architecture, a name:arch only for that architecture.
native=$(dpkg --print-architecture)
installed() {
  local name=${1%%:*} want_arch=${1#*:} status arch
  [ "$want_arch" = "$1" ] && want_arch=
  while read -r status arch; do
    [ "$status" = installed ] || continue
    if [ -n "$want_arch" ]; then
      [ "$arch" = "$want_arch" ] && return 0
    elif [ "$arch" = "$native" ] || [ "$arch" = all ]; then
      return 0
    fi
  done < <(dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null || true)
  return 1
}
missing=()
declare -A seen=()
for p in "${want[@]}"; do
  [ -n "${seen[$p]:-}" ] && continue
  seen[$p]=1
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ] && [ -z "$add_armhf" ]; then
  # Silent for make; --print is asked a question, so it answers.
  [ -n "$print" ] && echo "nothing to install"
  exit 0
fi

# Always refresh before installing: a new architecture has no package lists
# yet, and stale lists name versions the mirror no longer has.
steps=()
[ -n "$add_armhf" ] && steps+=("dpkg --add-architecture armhf")
steps+=("apt-get update")
[ ${#missing[@]} -gt 0 ] && steps+=("apt-get install -y --no-install-recommends ${missing[*]}")

if [ ${#as_root[@]} -eq 0 ]; then
  {
    echo "These packages are missing: ${missing[*]:-none (only the armhf architecture)}"
    echo "Installing them needs root, and sudo is not installed. As root, run:"
    line=
    for step in "${steps[@]}"; do line+="${line:+ && }$step"; done
    echo "  $line"
    echo "then run make again."
  } >&2
  exit 2
fi

echo "Installing: ${missing[*]:-nothing; adding the armhf architecture}"
for step in "${steps[@]}"; do
  read -r -a words <<<"$step"
  if [ -n "$print" ]; then
    echo "${as_root[*]} ${words[*]}"
    continue
  fi
  # Progress stays visible: a bare machine fetches several hundred MB.
  "${as_root[@]}" "${words[@]}" </dev/null
done
