#!/usr/bin/env bash
# Builds the shipped Linux files from clean in a folder of its own and checks
# that, stripped, they are byte-identical to those of another build of the
# same sources elsewhere, and that the Debian packages cpack makes of the two
# with the same SOURCE_DATE_EPOCH are byte-identical too.
#   scripts/reproducible-check-linux.sh [BUILD_DIR]
# BUILD_DIR: an existing native build to compare with (its build type is
# taken); without it, two fresh RelWithDebInfo builds are compared.
# Fresh builds go to build-repro-linux/. KV_JOBS: parallel jobs (default
# nproc). SOURCE_DATE_EPOCH: the packages' time (default: the date of the
# top entry of cmake/debian/changelog).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-$(nproc)}
shipped=(KvFATFileSystemAnalyser.dll Error.dll Thread.dll KvCommon.dll fatprobe)
trailer=$(sed -n 's/^ -- .*>  //p' cmake/debian/changelog | head -1)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(date -d "$trailer" +%s)}

# Only what the packages hold is built: no tests.
fresh() {
  rm -rf "$1"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE="$2" -DKV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$1" -j "$jobs" >/dev/null
}

# packages DIR: the .deb files of the build in DIR, in DIR/repro-debs.
packages() {
  rm -rf "$1/repro-debs"
  (cd "$1" && cpack -B "$PWD/repro-debs" >repro-cpack.log 2>&1) || { cat "$1/repro-cpack.log" >&2; exit 1; }
  rm -rf "$1/repro-debs/_CPack_Packages"
}

if (($#)); then
  reference=$1
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$reference/CMakeCache.txt")
else
  type=RelWithDebInfo
  reference=build-repro-linux/one
  fresh "$reference" "$type"
fi
again=build-repro-linux/at/another/depth
fresh "$again" "$type"

scratch=$(mktemp -d /tmp/kv-repro-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0
same() {  # same WHAT FILE_A FILE_B
  if cmp -s "$2" "$3"; then
    echo "identical  $1 ($(stat -c %s "$2") bytes)"
  else
    echo "DIFFERENT  $1 ($2 and $3)"
    status=1
  fi
}
for file in "${shipped[@]}"; do
  mkdir -p "$scratch/a" "$scratch/b"
  strip -o "$scratch/a/$file" "$reference/bin/$file"
  strip -o "$scratch/b/$file" "$again/bin/$file"
  same "$file, stripped" "$scratch/a/$file" "$scratch/b/$file"
done

packages "$reference"
packages "$again"
count=0
for deb in "$reference"/repro-debs/*.deb; do
  name=$(basename "$deb")
  same "$name" "$deb" "$again/repro-debs/$name"
  count=$((count + 1))
done
((count == 3)) || { echo "cpack made $count packages, not 3" >&2; status=1; }
((status == 0)) &&
  echo "the $type Linux files and packages of two builds in two folders are byte-identical (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"
exit $status
