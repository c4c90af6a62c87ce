#!/usr/bin/env bash
# Builds the shipped Windows files from clean in a folder of its own and
# checks that they are byte-identical, with their separate debug
# information, to those of another build of the same sources elsewhere.
#   scripts/reproducible-check.sh [BUILD_DIR]
# BUILD_DIR: an existing Windows build to compare with (its build type and
# toolchain file are taken); without it, two fresh RelWithDebInfo builds
# with KV_TOOLCHAIN (default cmake/mingw-i686.cmake) are compared.
# Fresh builds go to build-repro/ARCH/. KV_JOBS: parallel jobs (default nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-$(nproc)}
shipped=(KvFATFileSystemAnalyser.dll Error.dll Thread.dll KvCommon.dll fatprobe.exe)

fresh() {
  rm -rf "$1"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE="$2" -DKV_BUILD_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
  cmake --build "$1" -j "$jobs" --target KvFATFileSystemAnalyser Error Thread KvCommon fatprobe >/dev/null
}

if (($#)); then
  reference=$1
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$reference/CMakeCache.txt")
  toolchain=$(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$reference/CMakeCache.txt")
  [ -n "$toolchain" ] || { echo "reproducible-check: $reference is no cross build" >&2; exit 2; }
else
  type=RelWithDebInfo
  toolchain=${KV_TOOLCHAIN:-cmake/mingw-i686.cmake}
fi
# One folder of fresh builds per architecture, so that both can be checked
# side by side.
arch=$(basename "$toolchain" .cmake)
arch=${arch#mingw-}
if ((! $#)); then
  reference=build-repro/$arch/one
  fresh "$reference" "$type"
fi
again=build-repro/$arch/at/another/depth
fresh "$again" "$type"

status=0
for file in "${shipped[@]}"; do
  for f in "$file" "$file.debug"; do
    if cmp -s "$reference/bin/$f" "$again/bin/$f"; then
      echo "identical  $f ($(stat -c %s "$reference/bin/$f") bytes)"
    else
      echo "DIFFERENT  $f ($reference/bin and $again/bin)"
      status=1
    fi
  done
done
((status == 0)) && echo "the $type $arch Windows files of two builds in two folders are byte-identical"
exit $status
