#!/usr/bin/env bash
# Hardening run: the whole test suite under AddressSanitizer with
# UndefinedBehaviorSanitizer (g++), under ThreadSanitizer (clang) and under
# valgrind memcheck, then bounded libFuzzer runs of the analyser, of
# fatprobe's engine and of its format sniffing and split raw search, each
# from a seed corpus made by real tools, whose inputs are replayed under
# valgrind.
# Exits non-zero at the first report, failed test or crash.
#
#   scripts/hardening.sh [asan|tsan|valgrind|fuzz]...   (default: all four)
#
# Build folders: build-asan, build-tsan, build-vg, build-fuzz (KV_HARDENING_PREFIX
# puts them elsewhere). KV_JOBS: parallel jobs (default nproc); KV_FUZZ_SECONDS:
# length of the analyser's and the engine's fuzz runs (default 120);
# KV_MEDIA_FUZZ_SECONDS: of the format and split raw runs (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
prefix=${KV_HARDENING_PREFIX:-$root/build}
jobs=${KV_JOBS:-$(nproc)}
fuzz_seconds=${KV_FUZZ_SECONDS:-120}
media_fuzz_seconds=${KV_MEDIA_FUZZ_SECONDS:-30}
stages=("$@")
((${#stages[@]})) || stages=(asan tsan valgrind fuzz)

for tool in cmake ctest g++ clang++ valgrind; do
  command -v "$tool" >/dev/null || { echo "hardening: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

summary=()
stage_start=0
begin() {
  echo "==== hardening: $1" >&2
  stage_start=$SECONDS
}
end() {
  summary+=("$(printf '%-10s %4ds  %s' "$1" $((SECONDS - stage_start)) "$2")")
}

# configure DIR COMPILER_C COMPILER_CXX FLAGS [CMAKE ARGS...]
configure() {
  local dir=$1 cc=$2 cxx=$3 flags=$4
  shift 4
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" "$@" >/dev/null
}

suite() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" --timeout 900
}

# Sanitizer reports end the process with an error status.
export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_asan() {
  begin "AddressSanitizer + UndefinedBehaviorSanitizer suite (g++)"
  local dir=$prefix-asan
  local flags="-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer"
  # Each executable carries the runtimes (static, exported with -rdynamic) and
  # the modules bind to them: with a shared runtime, the runtime's dlopen
  # interceptor would become dlopen's caller and hide the caller's RUNPATH
  # ($ORIGIN), so no sibling would be found. The vptr check is off: hosts,
  # C hosts among them, hand over objects and table views by slot layout,
  # which carry no C++ type of the module's own.
  local runtimes="-static-libasan -static-libubsan"
  configure "$dir" gcc g++ "$flags" "-DCMAKE_EXE_LINKER_FLAGS=$flags $runtimes -rdynamic" \
    "-DCMAKE_SHARED_LINKER_FLAGS=$flags $runtimes"
  cmake --build "$dir" -j "$jobs"
  # Left out: sdk_install builds uninstrumented hosts against the
  # installed, instrumented module, which cannot load without the runtimes;
  # the chost checks cap the address space at 3 GiB to make a 4 GiB
  # allocation fail, far below what the sanitizer's shadow memory maps.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -E '^(sdk_install|chost.*)$'
  end asan "$(ctest --test-dir "$dir" -N | tail -1 | sed 's/^ *//'), sdk_install and chost left out"
}

run_tsan() {
  begin "ThreadSanitizer stress (clang)"
  local dir=$prefix-tsan
  # The tests are warning-clean for g++; clang is here only for its sanitizer.
  configure "$dir" clang clang++ "-fsanitize=thread -fno-omit-frame-pointer"
  # The threaded tests (the start-up tests race GetModule in fresh processes
  # too), with the siblings present so that the module object is created
  # under the Thread module's lock. (The allocation failure test
  # replaces operator new, which the static TSan runtime defines too.)
  cmake --build "$dir" -j "$jobs" --target KvFATFileSystemAnalyser Error Thread KvCommon \
    kv_concurrency_test kv_load_race kv_load_race_test kv_module_startup_test fatprobe_scan_test
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" \
    -R '^(kv_concurrency_test|kv_load_race_test|kv_module_startup_test|fatprobe_scan_test)$'
  end tsan "concurrency, load race, start-up and fatprobe scan tests"
}

# Tests that replace operator new keep their own pairs: valgrind intercepts
# the allocator only in the libraries (nouserintercepts).
valgrind_args=(valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible
               --errors-for-leak-kinds=definite,indirect,possible --quiet
               "--suppressions=$root/tests/hardening/valgrind.supp" --soname-synonyms=somalloc=nouserintercepts
               --trace-children=yes "--trace-children-skip=/bin/*,/usr/bin/*,/sbin/*,/usr/sbin/*")

run_valgrind() {
  begin "valgrind memcheck suite (g++)"
  local dir=$prefix-vg runner
  runner=$(IFS=';'; echo "${valgrind_args[*]}")
  configure "$dir" gcc g++ "" -DKV_BUILD_FUZZ=ON "-DKV_TEST_RUNNER=$runner"
  cmake --build "$dir" -j "$jobs"
  # chost's checks of a failing 4 GiB allocation need operator new to throw
  # std::bad_alloc, which valgrind's replacement cannot do: it aborts.
  KV_LOAD_RACE_RUNS=4 ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -E '^chost.*$'
  end valgrind "$(ctest --test-dir "$dir" -N | tail -1 | sed 's/^ *//'), chost left out"
}

# fuzz_run DIR NAME TARGET SEEDS SECONDS [LIBFUZZER ARGS...]: a bounded run
# of one target from its seeds; its corpus and artifacts go to DIR/NAME-*.
fuzz_run() {
  local dir=$1 name=$2 target=$3 seeds=$4 seconds=$5
  shift 5
  mkdir -p "$dir/$name-corpus" "$dir/$name-artifacts"
  local log=$dir/$name-fuzz.log status=0
  (cd "$dir" && "bin/$target" -max_total_time="$seconds" -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$name-artifacts/" "$@" "$name-corpus" "$seeds") \
    >"$log" 2>&1 || status=$?
  grep -E '^#[0-9]+[[:space:]]+DONE|^stat::' "$log" >&2 || true
  if ((status != 0)); then
    tail -60 "$log" >&2
    echo "hardening: the $name fuzz run failed (status $status); the input is in $dir/$name-artifacts" >&2
    exit 1
  fi
  fuzz_done=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 | tr -s ' \t' ' ')
}

run_fuzz() {
  begin "libFuzzer runs of the analyser and the engine, ${fuzz_seconds}s each, format sniffing and split raw, ${media_fuzz_seconds}s each (clang)"
  local dir=$prefix-fuzz
  # Everything the targets link is instrumented for coverage too.
  configure "$dir" clang clang++ \
    "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -fsanitize=fuzzer-no-link" \
    -DKV_BUILD_FUZZ=ON -DKV_BUILD_TESTS=OFF
  cmake --build "$dir" -j "$jobs" --target kv_fuzz_analyser kv_fuzz_replay kv_fuzz_engine \
    kv_fuzz_format kv_fuzz_split_raw
  rm -rf "$dir/seeds" "$dir/engine-seeds" "$dir/media-seeds"
  "$root/fuzz/make_corpus.sh" "$dir/seeds"
  "$root/fuzz/make_engine_corpus.sh" "$dir/engine-seeds"
  "$root/fuzz/make_media_corpus.sh" "$dir/media-seeds"
  local analyser_done engine_done format_done split_raw_done
  fuzz_run "$dir" analyser kv_fuzz_analyser seeds "$fuzz_seconds" -timeout=5
  analyser_done=$fuzz_done
  # An engine input is a whole disk probed six times, with scans.
  fuzz_run "$dir" engine kv_fuzz_engine engine-seeds "$fuzz_seconds" -timeout=20 -max_len=400000
  engine_done=$fuzz_done
  fuzz_run "$dir" format kv_fuzz_format media-seeds/formats "$media_fuzz_seconds" -timeout=5
  format_done=$fuzz_done
  fuzz_run "$dir" split-raw kv_fuzz_split_raw media-seeds/split-raw "$media_fuzz_seconds" \
    -timeout=5
  split_raw_done=$fuzz_done
  # The inputs, seeds and what the runs added, once more under valgrind with
  # the g++ replay programs.
  if [[ -x $prefix-vg/bin/kv_fuzz_replay ]]; then
    "${valgrind_args[@]}" "$prefix-vg/bin/kv_fuzz_replay" "$dir/seeds" "$dir/analyser-corpus" >&2
  fi
  if [[ -x $prefix-vg/bin/kv_fuzz_engine_replay ]]; then
    "${valgrind_args[@]}" "$prefix-vg/bin/kv_fuzz_engine_replay" "$dir/engine-seeds" \
      "$dir/engine-corpus" >&2
  fi
  if [[ -x $prefix-vg/bin/kv_fuzz_format_replay ]]; then
    "${valgrind_args[@]}" "$prefix-vg/bin/kv_fuzz_format_replay" "$dir/media-seeds/formats" \
      "$dir/format-corpus" >&2
    "${valgrind_args[@]}" "$prefix-vg/bin/kv_fuzz_split_raw_replay" "$dir/media-seeds/split-raw" \
      "$dir/split-raw-corpus" >&2
  fi
  end fuzz "analyser: $analyser_done; engine: $engine_done; format: $format_done; split raw: $split_raw_done"
}

for stage in "${stages[@]}"; do
  case $stage in
    asan) run_asan ;;
    tsan) run_tsan ;;
    valgrind) run_valgrind ;;
    fuzz) run_fuzz ;;
    *) echo "usage: scripts/hardening.sh [asan|tsan|valgrind|fuzz]..." >&2; exit 2 ;;
  esac
done

echo "==== hardening: all clean" >&2
printf '%s\n' "${summary[@]}" >&2
