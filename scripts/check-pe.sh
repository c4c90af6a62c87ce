#!/usr/bin/env bash
# Checks that each module library is a 32-bit Windows DLL that a host can
# load on a bare system: it imports only system DLLs (libgcc, libstdc++ and
# winpthread linked in, not imported) and exports GetModule undecorated.
#   check-pe.sh OBJDUMP [--only-get-module] DLL...
# --only-get-module: the DLLs that follow export GetModule and nothing else.
set -uo pipefail

objdump=$1
shift
# Present on every Windows installation.
allowed='^(kernel32|msvcrt|ntdll|advapi32|user32)\.dll$'
only=0
failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

for arg in "$@"; do
  if [ "$arg" = "--only-get-module" ]; then only=1; continue; fi
  dll=$arg
  name=$(basename "$dll")
  if ! dump=$("$objdump" -p "$dll" 2>&1); then
    fail "$name" "objdump cannot read it: $dump"
    continue
  fi
  grep -q 'file format pei-i386' <<<"$dump" || fail "$name" "not a 32-bit PE file"
  grep -qE '^[[:space:]]+DLL$' <<<"$dump" || fail "$name" "not marked as a DLL"
  grep -qE "^Name[[:space:]]+[0-9a-f]+ ${name}\$" <<<"$dump" ||
    fail "$name" "export directory does not carry the name $name"

  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort -u)
  echo "$name imports: $(tr '\n' ' ' <<<"$imports")"
  while read -r imported; do
    [ -n "$imported" ] || continue
    grep -qiE "$allowed" <<<"$imported" || fail "$name" "imports non-system DLL $imported"
  done <<<"$imports"

  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$dump")
  echo "$name exports: $(tr '\n' ' ' <<<"$exports")"
  grep -qx 'GetModule' <<<"$exports" || fail "$name" "no undecorated GetModule export"
  grep -qE '^_?GetModule@[0-9]+$|^_GetModule$' <<<"$exports" &&
    fail "$name" "GetModule exported with a decorated name"
  if ((only)) && [ "$exports" != "GetModule" ]; then
    fail "$name" "exports more than GetModule"
  fi
done

((failures == 0)) && echo "all PE checks passed"
((failures == 0))
