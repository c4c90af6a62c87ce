#!/usr/bin/env bash
# This tree built inside a host's own project with add_subdirectory: the
# parent keeps its own tests, build type and packages, and builds and runs a
# host against the module targets.
#   subproject_test.sh SOURCE_DIR
set -euo pipefail
source=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/kvfat-parent-XXXXXX)
trap 'rm -rf "$work"' EXIT

mkdir "$work/parent"
cp "$here/parent/CMakeLists.txt" "$work/parent/"
ln -s "$source" "$work/parent/kvfatanalyser"
mkfs.fat -C -n PARENTVOL "$work/volume.img" 2048 >/dev/null

fail() { echo "subproject: $*" >&2; exit 1; }

# configure BUILD_DIR [ARGS...]; no build type given, none in the environment
configure() {
  local dir=$1
  shift
  env -u CMAKE_BUILD_TYPE cmake -S "$work/parent" -B "$dir" "-DPARENT_IMAGE=$work/volume.img" "$@" \
    >"$dir.log" 2>&1 || { cat "$dir.log" >&2; fail "the parent does not configure"; }
}

plain=$work/build
configure "$plain"
tests=$(ctest --test-dir "$plain" -N | sed -n 's/^ *Test *#[0-9]*: //p')
[[ $tests == parent_reads_volume ]] || fail "the parent's tests are: $(tr '\n' ' ' <<<"$tests")"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$plain/CMakeCache.txt")
[[ -z $type ]] || fail "the parent's build type was set to $type"
[[ ! -e $plain/CPackConfig.cmake ]] ||
  fail "a parent without packages got $(grep 'CPACK_PACKAGE_NAME ' "$plain/CPackConfig.cmake")"
echo "parent configured: its own test alone, no build type, no packages"

cmake --build "$plain" --target help | grep -w fatprobe >/dev/null && fail "fatprobe is a target of the parent"
asked=$work/build-tools
configure "$asked" -DKV_BUILD_TOOLS=ON
cmake --build "$asked" --target help | grep -w fatprobe >/dev/null || fail "KV_BUILD_TOOLS=ON gives no fatprobe"
echo "parent builds fatprobe only when asked"

packaged=$work/build-packages
configure "$packaged" -DPARENT_PACKAGES=ON
grep -q '^set(CPACK_PACKAGE_NAME "parent-host")' "$packaged/CPackConfig.cmake" ||
  fail "the parent's packages are $(grep 'CPACK_PACKAGE_NAME ' "$packaged/CPackConfig.cmake")"
echo "parent's packages keep its name"

cmake --build "$plain" --target parent_host --parallel "${KV_JOBS:-4}" >"$plain.build.log" 2>&1 ||
  { tail -40 "$plain.build.log" >&2; fail "the parent does not build its host"; }
ctest --test-dir "$plain" --output-on-failure >&2 || fail "the parent's host cannot read the volume"
echo "parent built its host and the module, and read the volume through it"

# The project itself on a machine without GoogleTest: it configures with a
# message that the tests are off, and builds the module and its siblings.
bare=$work/build-no-gtest
cmake -S "$source" -B "$bare" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  "-DKV_GOOGLETEST_SOURCE=$work/no-googletest" >"$bare.log" 2>&1 ||
  { cat "$bare.log" >&2; fail "without GoogleTest the project does not configure"; }
grep -q "GoogleTest not found .*: the tests are off" "$bare.log" ||
  fail "without GoogleTest no message says that the tests are off"
cmake --build "$bare" --target help | grep -w fatprobe >/dev/null || fail "without GoogleTest there is no fatprobe"
cmake --build "$bare" --target KvFATFileSystemAnalyser Error Thread KvCommon \
  --parallel "${KV_JOBS:-4}" >"$bare.build.log" 2>&1 ||
  { tail -40 "$bare.build.log" >&2; fail "without GoogleTest the module does not build"; }
echo "without GoogleTest: configured with the tests off, the module built"
