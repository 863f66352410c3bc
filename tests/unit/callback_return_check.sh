#!/bin/sh
# Guards the unload of the plug-in under an agent thread that is returning
# from its callback: once the callback has counted itself back, no
# instruction of the plug-in may run. Each agent callback must end in a jump
# to pthread_mutex_unlock (the lock that guards the count), and contain no
# return instruction and no call of that unlock, in the built file.
# Usage: callback_return_check.sh OBJDUMP LIBRARY BUILD_TYPE
objdump=$1
library=$2
build_type=$3
case "$build_type" in
  Debug | "")
    echo "an unoptimised build makes no tail calls: the check is for optimised builds"
    exit 77
    ;;
esac
# GNU objdump names one symbol with --disassemble=, llvm-objdump with
# --disassemble-symbols=.
select=--disassemble=
if "$objdump" --help 2>/dev/null | grep -q -- '--disassemble-symbols'; then
  select=--disassemble-symbols=
fi
status=0
for symbol in _Z14zelnc_callbackPN3zel5zelnc8ResponseEPv \
              _Z21task_handler_zelnc_cbPN3zel5zelnc8ResponseEPv; do
  body=$("$objdump" -d --no-show-raw-insn "$select$symbol" "$library" 2>/dev/null)
  cold=$("$objdump" -d --no-show-raw-insn "$select$symbol.cold" "$library" 2>/dev/null)
  code=$(printf '%s\n%s\n' "$body" "$cold" | grep -E '^ +[0-9a-f]+:')
  if [ -z "$(printf '%s\n' "$body" | grep -E '^ +[0-9a-f]+:')" ]; then
    echo "$symbol: not found in $library"
    status=1
    continue
  fi
  # x86-64: ret; ARM: bx lr, or a pop or load of pc.
  returns=$(printf '%s\n' "$code" |
    grep -E '[[:space:]](ret|retq|repz ret)([[:space:]]|$)|[[:space:]]bx[a-z.]*[[:space:]]+lr|(pop|ldm)[a-z.]*[[:space:]].*pc\}|ldr[a-z.]*[[:space:]]+pc,')
  if [ -n "$returns" ]; then
    echo "$symbol returns into the plug-in:"
    printf '%s\n' "$returns"
    status=1
  fi
  # x86-64: jmp; ARM: b, b.w (not bl, blx).
  jumps=$(printf '%s\n' "$code" |
    grep -E '[[:space:]](jmp|jmpq|b|b\.w|b\.n)[[:space:]].*<pthread_mutex_unlock(@plt)?>')
  calls=$(printf '%s\n' "$code" |
    grep -E '[[:space:]](call|callq|bl|blx)[[:space:]].*<pthread_mutex_unlock(@plt)?>')
  if [ -z "$jumps" ] || [ -n "$calls" ]; then
    echo "$symbol does not end in a jump to pthread_mutex_unlock:"
    printf '%s\n' "$code" | grep -E 'pthread_mutex_unlock|callback_returning'
    status=1
  fi
done
[ $status -eq 0 ] && echo "both callbacks end in a jump to pthread_mutex_unlock"
exit $status
