#!/usr/bin/env bash
# A host author's road: install the build, then build the example hosts
# against the installed tree alone (the C++ one through find_package, the
# C one through pkg-config) and read a real FAT32 volume through the
# installed module. With "windows", the Windows install instead: the C host
# cross-built against it by the build's own C compiler (CC) and run under
# Wine by RUNNER... (scripts/wine-run.sh and the architecture). Either way a
# threaded C host then has eight threads load the installed module at once.
#   sdk_install_test.sh BUILD_DIR
#   sdk_install_test.sh BUILD_DIR windows CC RUNNER...
set -euo pipefail
build=$1 target=${2:-native}
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d /tmp/kvfat-sdk-XXXXXX)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
mkfs.fat -C -F 32 -n SDKHOST32 -i 5D4C3B2A "$prefix/fat32.img" 66000 >/dev/null
expected=$'type 3\nlabel "SDKHOST32"\nserial 5D4C3B2A\ntotal sectors 132000'
# The same volume with an escape byte in the root directory's label: the
# examples print the disk's bytes escaped, never as a control character.
python3 - "$prefix/fat32.img" "$prefix/escape.img" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
entry = data.index(b"SDKHOST32  \x08")
data[entry + 2] = 0x1B
open(sys.argv[2], "wb").write(data)
PY
escaped=$'label "SD\\x1BHOST32"'

check() {  # check NAME OUTPUT [ESCAPE-IMAGE OUTPUT]
  local head
  head=$(head -4 <<<"$2" | tr -d '\r')
  [[ $head == "$expected" ]] || { printf '%s printed:\n%s\n' "$1" "$2" >&2; exit 1; }
  echo "$1: label, serial and size read through the installed module"
  if (($# > 2)); then
    grep -qxF "$escaped" <<<"$(tr -d '\r' <<<"$3")" ||
      { printf '%s printed for the escape label:\n%s\n' "$1" "$3" | cat -v >&2; exit 1; }
    echo "$1: a control byte in the label is printed escaped"
  fi
}

# check_threads NAME COMMAND...: the threaded host agrees with itself and
# with the volume.
check_threads() {
  local name=$1 out status=0
  shift
  out=$("$@") || status=$?
  check "$name" "$out"
  grep -qx '8 threads: 8 with the first thread.s module object and answers' <<<"$(tr -d '\r' <<<"$out")" &&
    ((status == 0)) || { printf '%s printed (status %d):\n%s\n' "$name" "$status" "$out" >&2; exit 1; }
  echo "$name: 8 threads at once, one module object, the same answers"
}

[[ -f $prefix/include/KvFatAnalyser.h ]] || { echo "no include/KvFatAnalyser.h" >&2; exit 1; }
examples=$prefix/share/kvfatanalyser/examples

if [[ $target == windows ]]; then
  cc=$3
  runner=("${@:4}")
  ((${#runner[@]})) || { echo "usage: sdk_install_test.sh BUILD_DIR windows CC RUNNER..." >&2; exit 2; }
  "$cc" -std=c99 -Wall -Wextra -Werror -I "$prefix/include" "$examples/host.c" \
    -o "$prefix/bin/example-host-c.exe"
  out=$(cd "$prefix" && "${runner[@]}" bin/example-host-c.exe \
    'bin\KvFATFileSystemAnalyser.dll' fat32.img)
  escape=$(cd "$prefix" && "${runner[@]}" bin/example-host-c.exe \
    'bin\KvFATFileSystemAnalyser.dll' escape.img)
  check "C host under Wine" "$out" "$escape"
  "$cc" -std=c99 -Wall -Wextra -Werror -I "$prefix/include" "$here/ThreadedHost.c" \
    -o "$prefix/bin/threaded-host.exe"
  cd "$prefix"
  check_threads "threaded C host under Wine" "${runner[@]}" bin/threaded-host.exe \
    'bin\KvFATFileSystemAnalyser.dll' fat32.img
  exit 0
fi

# The modules lie in their private folder of the library folder, and none of
# them, under its generic name, in the library folder itself.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
for name in KvFATFileSystemAnalyser Error Thread KvCommon; do
  [[ -f $prefix/$libdir/kvfatanalyser/$name.dll ]] || { echo "no $libdir/kvfatanalyser/$name.dll" >&2; exit 1; }
  [[ ! -e $prefix/$libdir/$name.dll && ! -e $prefix/lib/$name.dll ]] ||
    { echo "$name.dll installed on the library search path" >&2; exit 1; }
done
module=$prefix/$libdir/kvfatanalyser/KvFATFileSystemAnalyser.dll
cmake -S "$examples" -B "$prefix/examples-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$prefix/examples-build" >/dev/null
check "C++11 host (find_package)" "$("$prefix/examples-build/example-host" "$module" "$prefix/fat32.img")" \
  "$("$prefix/examples-build/example-host" "$module" "$prefix/escape.img")"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[[ $(pkg-config --variable=moduledir kvfatanalyser) -ef $prefix/$libdir/kvfatanalyser ]] ||
  { echo "pkg-config moduledir $(pkg-config --variable=moduledir kvfatanalyser)" >&2; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror $(pkg-config --cflags kvfatanalyser) \
  "$examples/host.c" -o "$prefix/example-host-c" $(pkg-config --libs kvfatanalyser) -ldl
check "C99 host (pkg-config)" "$("$prefix/example-host-c" "$module" "$prefix/fat32.img")" \
  "$("$prefix/example-host-c" "$module" "$prefix/escape.img")"
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -pthread $(pkg-config --cflags kvfatanalyser) \
  "$here/ThreadedHost.c" -o "$prefix/threaded-host" $(pkg-config --libs kvfatanalyser) -ldl
check_threads "threaded C99 host" "$prefix/threaded-host" "$module" "$prefix/fat32.img"

table=$(cd / && "$prefix/bin/fatprobe" "$prefix/fat32.img")
grep -q 'FAT32 *SDKHOST32 *5D4C-3B2A' <<<"$table" || { echo "$table" >&2; exit 1; }
echo "installed fatprobe reads it too"

# README's host-author lines as written, with this install in place of
# /opt/kvfat, in a folder holding the volume as disk.img.
if [[ $libdir == lib/x86_64-linux-gnu ]]; then
  lines=$(python3 "$here/readme_block.py" "$here/../../README.md" 'Build a host against the installed tree')
  mkdir "$prefix/readme"
  cp "$prefix/fat32.img" "$prefix/readme/disk.img"
  out=$(cd "$prefix/readme" && env -u PKG_CONFIG_PATH bash -euo pipefail -c "${lines//\/opt\/kvfat/$prefix}" 2>&1) ||
    { printf 'README lines failed:\n%s\n' "$out" >&2; exit 1; }
  [[ $(grep -c '^label "SDKHOST32"$' <<<"$out") == 2 ]] ||
    { printf 'README lines printed:\n%s\n' "$out" >&2; exit 1; }
  echo "README's host-author lines build and run both hosts"
fi
