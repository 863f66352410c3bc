#!/usr/bin/env bash
# Installs the Debian packages the build needs, once: packages already present
# are skipped, so running it again costs a dpkg query. Root uses apt-get
# directly, anyone else through sudo.
#   scripts/install-deps.sh            host build and tests
#   scripts/install-deps.sh armhf      also the armhf cross build and qemu-user
set -euo pipefail

host_pkgs=(cmake ninja-build make g++ clang pkg-config
           libjansson-dev libfmt-dev libsqlite3-dev sqlite3
           libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev)
armhf_pkgs=(g++-arm-linux-gnueabihf qemu-user
            libjansson-dev:armhf libfmt-dev:armhf libsqlite3-dev:armhf
            libgtest-dev:armhf libgmock-dev:armhf)

want=("${host_pkgs[@]}")
for arg in "$@"; do
  case "$arg" in
    armhf) want+=("${armhf_pkgs[@]}") ;;
    *) echo "usage: $0 [armhf]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -eq 0 ]; then as_root=(); else as_root=(sudo); fi

if [[ " $* " == *" armhf "* ]] && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${as_root[@]}" dpkg --add-architecture armhf
  need_update=1
fi

missing=()
for p in "${want[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ] && [ -z "${need_update:-}" ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
