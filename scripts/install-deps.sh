#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, once: packages already
# present are skipped, so running it again costs a dpkg query. Root uses
# apt-get directly, anyone else through sudo.
#   scripts/install-deps.sh              host build and tests (g++ and clang)
#   scripts/install-deps.sh armhf        also the armhf cross build and qemu-user
#   scripts/install-deps.sh sanitizers   also clang's ASan/UBSan/TSan runtimes
#   scripts/install-deps.sh memcheck     also valgrind
# Groups can be combined: scripts/install-deps.sh armhf memcheck
set -euo pipefail

host_pkgs=(cmake ninja-build make g++ clang pkg-config
           libjansson-dev libfmt-dev libsqlite3-dev sqlite3
           libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev)
# Multiarch :armhf -dev packages sit beside the host's; CLI11 is header-only
# and arch-independent, so the host copy serves both.
armhf_pkgs=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf qemu-user
            libjansson-dev:armhf libfmt-dev:armhf libsqlite3-dev:armhf
            libgtest-dev:armhf libgmock-dev:armhf libbenchmark-dev:armhf)
# The runtimes are not pulled in by clang without recommends; llvm provides
# llvm-symbolizer for readable sanitizer stacks.
sanitizer_pkgs=(clang libclang-rt-dev llvm)
memcheck_pkgs=(valgrind)

want=("${host_pkgs[@]}")
armhf=
for arg in "$@"; do
  case "$arg" in
    armhf) want+=("${armhf_pkgs[@]}"); armhf=1 ;;
    sanitizers) want+=("${sanitizer_pkgs[@]}") ;;
    memcheck) want+=("${memcheck_pkgs[@]}") ;;
    *) echo "usage: $0 [armhf] [sanitizers] [memcheck]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

if [ -n "$armhf" ] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  echo "Adding the armhf architecture to dpkg"
  "${as_root[@]}" dpkg --add-architecture armhf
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
for p in "${want[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Always refresh before installing: a new architecture has no package lists
# yet, and stale lists name versions the mirror no longer has.
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
