#!/usr/bin/env bash
# `cmake --install` gives another host all it needs: the installed headers
# build a small host, which finds the installed module through its RUNPATH,
# and the installed fatprobe runs from the installed tree.
#   install_test.sh BUILD_DIR SOURCE_DIR CXX
set -euo pipefail
build=$1 source=$2 cxx=$3
prefix=$(mktemp -d /tmp/fatprobe-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
"$cxx" -std=c++20 -Wall -Wextra -Werror -I "$source/include" -I "$source/module" -I "$source/fat" \
  "$source/tests/tools/TinyHost.cpp" -o "$prefix/bin/tinyhost" \
  -Wl,--enable-new-dtags -Wl,-rpath,'$ORIGIN/../lib' -ldl

mkfs.fat -C -n TINYHOST -i 7117AB01 "$prefix/floppy.img" 1440 >/dev/null
got=$(cd / && "$prefix/bin/tinyhost" "$prefix/floppy.img")
[[ $got == "1 TINYHOST 7117AB01" ]] || { echo "tiny host printed '$got'" >&2; exit 1; }

table=$(cd / && "$prefix/bin/fatprobe" "$prefix/floppy.img")
grep -q 'FAT12 *TINYHOST *7117-AB01' <<<"$table" || { echo "$table" >&2; exit 1; }
echo "installed module, headers and fatprobe work from $prefix"
