#!/usr/bin/env bash
# Configures and builds the project as users do, with default options, for
# every build type with g++ and clang natively and with the MinGW-w64
# toolchains for 32-bit and 64-bit Windows, and says for each whether it built and how many warnings it gave.
#   scripts/build-matrix.sh [FILTER]     (FILTER: a regular expression
#                                         matched against "compiler-type")
# Build folders: build-matrix/COMPILER-TYPE. KV_JOBS: parallel jobs.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-$(nproc)}
filter=${1:-.}
failures=0
for compiler in gcc clang mingw mingw64; do
  for type in Debug Release RelWithDebInfo MinSizeRel; do
    name=$compiler-$type
    [[ $name =~ $filter ]] || continue
    dir=build-matrix/$name
    case $compiler in
      gcc) args=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++) ;;
      clang) args=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
      mingw) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake) ;;
      mingw64) args=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake) ;;
    esac
    start=$SECONDS
    rm -rf "$dir"
    if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=$type "${args[@]}" >"$dir.log" 2>&1 &&
       cmake --build "$dir" -j "$jobs" >>"$dir.log" 2>&1; then
      result=built
    else
      result=FAILED
      failures=$((failures + 1))
    fi
    printf '%-22s %-6s %3d warnings %4ds\n' "$name" "$result" \
      "$(grep -c 'warning:' "$dir.log")" $((SECONDS - start))
  done
done
((failures == 0))
