#!/usr/bin/env bash
# The dynamic symbols a Linux module library defines are exactly its entry
# points: everything else binds inside the library.
#   check_exports.sh NM NAME,... LIBRARY... [NAME,... LIBRARY...]
# An argument without a '/' is the comma-separated list for the libraries
# after it.
set -uo pipefail
nm=$1
shift
expected="" failures=0
for arg in "$@"; do
  if [[ $arg != */* ]]; then
    expected=$(tr ',' '\n' <<<"$arg" | sort)
    continue
  fi
  defined=$("$nm" -D --defined-only "$arg" | awk '{print $NF}' | sort)
  name=$(basename "$arg")
  if [[ $defined == "$expected" ]]; then
    echo "$name exports: $(tr '\n' ' ' <<<"$defined")"
  else
    echo "FAIL $name exports: $(tr '\n' ' ' <<<"$defined")rather than: $(tr '\n' ' ' <<<"$expected")"
    failures=$((failures + 1))
  fi
done
((failures == 0))
