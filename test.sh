#!/usr/bin/env bash
# Builds the project and runs every test, for both targets: natively, and
# cross-built as 32-bit and as 64-bit Windows DLLs and executables run under
# Wine (wine, wine64).
#   ./test.sh [native|windows|all]     (default: all)
# KV_BUILD_DIR and KV_WINDOWS_BUILD_DIR name the build folders (default
# build, build-windows for win32 and build-windows64 for win64: the Windows
# folder's name with 64 added); KV_JOBS the parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")"
which=${1:-all}
case $which in
  native | windows | all) ;;
  *) echo "usage: ./test.sh [native|windows|all]" >&2; exit 2 ;;
esac
./scripts/setup.sh test
jobs=${KV_JOBS:-$(nproc)}

if [[ $which != windows ]]; then
  native=${KV_BUILD_DIR:-build}
  # Every library the tests cover is required here, the Python package's
  # pybind11 too (scripts/setup.sh test installs them all): one missing
  # fails the configure rather than leaving its tests out.
  cmake -S . -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON \
    -DKV_REQUIRE_ALL=ON -DKV_PYTHON=ON >/dev/null
  cmake --build "$native" -j "$jobs"
  ctest --test-dir "$native" --output-on-failure -j "$jobs"
  # The shipped files and the packages once more, built elsewhere: byte for
  # byte the same.
  KV_JOBS=$jobs ./scripts/reproducible-check-linux.sh "$native"
  # The other compiler and build type as users build: clang, Release,
  # without the tests (warnings still errors here).
  cmake -S . -B "$native-clang-release" -DCMAKE_BUILD_TYPE=Release -DKV_WERROR=ON \
    -DKV_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
  cmake --build "$native-clang-release" -j "$jobs"
  # GCC's Release build as distributions build it: their -Werror, none of
  # the project's options (GCC 12 sees false overlaps at -O3 that -O2 hides).
  cmake -S . -B "$native-gcc-release" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror \
    -DCMAKE_C_FLAGS=-Werror -DKV_BUILD_TESTS=OFF >/dev/null
  cmake --build "$native-gcc-release" -j "$jobs"
  KV_JOBS=$jobs ./scripts/hardening.sh
fi

if [[ $which != native ]]; then
  windows=${KV_WINDOWS_BUILD_DIR:-build-windows}
  for target in "$windows:i686" "${windows}64:x86_64"; do
    dir=${target%:*}
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON -DKV_REQUIRE_ALL=ON \
      -DCMAKE_TOOLCHAIN_FILE="cmake/mingw-${target#*:}.cmake" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" --output-on-failure -j "$jobs"
    # The shipped files once more, built elsewhere: byte for byte the same.
    KV_JOBS=$jobs ./scripts/reproducible-check.sh "$dir"
  done
fi
