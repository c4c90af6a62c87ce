#!/usr/bin/env bash
# Checks the Linux files the packages ship, as built.
#   check-elf.sh [--fortified] FILE...
#     each file is hardened: a read-only relocation table (GNU_RELRO), every
#     symbol bound at load (BIND_NOW), the stack protector compiled in
#     (__stack_chk_fail), an executable position-independent (PIE); and its
#     RUNPATH has only $ORIGIN-relative entries: none empty (the current
#     directory) and no folder of the build.
#     --fortified: _FORTIFY_SOURCE reached the compiler: at least one of the
#     files calls a checked function (__*_chk).
set -uo pipefail

fortified=0
if [[ ${1:-} == --fortified ]]; then
  fortified=1
  shift
fi
failures=0
checked=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

for file in "$@"; do
  name=$(basename "$file")
  if ! header=$(readelf -hW "$file" 2>&1); then
    fail "$name" "not an ELF file: $header"
    continue
  fi
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  symbols=$(readelf --dyn-syms -W "$file")

  grep -qE '^[[:space:]]*GNU_RELRO[[:space:]]' <<<"$segments" || fail "$name" "no GNU_RELRO segment"
  grep -qE '\(FLAGS\)[[:space:]].*BIND_NOW|\(FLAGS_1\)[[:space:]].*NOW' <<<"$dynamic" ||
    fail "$name" "not bound at load (no BIND_NOW)"
  grep -qE '[[:space:]]__stack_chk_fail(@|$)' <<<"$symbols" || fail "$name" "no stack protector"
  if grep -qE '^[[:space:]]*Type:[[:space:]]+EXEC' <<<"$header"; then
    fail "$name" "an executable that is not position-independent"
  fi
  if grep -qE '^[[:space:]]*Type:[[:space:]]+DYN' <<<"$header" &&
     grep -qE '^[[:space:]]*INTERP[[:space:]]' <<<"$segments"; then
    grep -qE '\(FLAGS_1\)[[:space:]].*PIE' <<<"$dynamic" || fail "$name" "an executable without the PIE flag"
  fi

  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
  ! grep -q '(RPATH)' <<<"$dynamic" || fail "$name" "an RPATH, which outranks LD_LIBRARY_PATH"
  IFS=: read -r -a entries <<<"$runpath"
  [[ $runpath != *: && $runpath != :* && $runpath != *::* ]] ||
    fail "$name" "an empty RUNPATH entry (the current directory): '$runpath'"
  for entry in "${entries[@]}"; do
    [[ $entry == '$ORIGIN' || $entry == '$ORIGIN/'* ]] ||
      fail "$name" "RUNPATH entry '$entry' is not relative to \$ORIGIN"
  done

  if grep -qE '[[:space:]]__[a-z_]+_chk(@|$)' <<<"$(grep -v __stack_chk_fail <<<"$symbols")"; then
    checked=$((checked + 1))
  fi
  echo "$name: RELRO, BIND_NOW, stack protector; RUNPATH '${runpath}'"
done

if ((fortified && checked == 0)); then
  fail "all" "no checked (__*_chk) function in any file: _FORTIFY_SOURCE did not apply"
fi
((failures == 0)) && echo "$# files hardened; $checked of them call checked functions"
exit $((failures != 0))
