#!/usr/bin/env bash
# Every ELF file below the given directories: no DT_RPATH, and no RUNPATH entry
# that is empty or relative, for either makes the loader search the directory
# the host runs from, so that a library planted there would be loaded. Only
# absolute directories and ones that start with $ORIGIN pass.
#   scripts/check-runpath.sh build/default build/armhf ...   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || dirs=(build)

checked=0
bad=0
while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  checked=$((checked + 1))
  dynamic=$(readelf -d "$file" 2>/dev/null || true)
  if grep -F '(RPATH)' <<<"$dynamic" >/dev/null; then
    echo "$file: has a DT_RPATH (want RUNPATH): $(sed -n 's/.*(RPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")"
    bad=$((bad + 1))
  fi
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  [ -n "$runpath" ] || continue
  # A trailing ":" is an empty last entry: keep it for the split.
  IFS=: read -r -a entries <<<"$runpath:"
  for entry in "${entries[@]}"; do
    case "$entry" in
      /* | '$ORIGIN' | '$ORIGIN/'* | '${ORIGIN}' | '${ORIGIN}/'*) ;;
      *) echo "$file: RUNPATH [$runpath] has an empty or cwd-relative entry '$entry'"
         bad=$((bad + 1)); break ;;
    esac
  done
done < <(find "${dirs[@]}" -type f -print0)

[ "$checked" -gt 0 ] || { echo "check-runpath: no ELF file below ${dirs[*]}" >&2; exit 1; }
if [ "$bad" -gt 0 ]; then
  echo "check-runpath: $bad of $checked ELF files carry an unsafe RUNPATH" >&2
  exit 1
fi
echo "check-runpath: $checked ELF files below ${dirs[*]}, every RUNPATH absolute or \$ORIGIN-relative"
