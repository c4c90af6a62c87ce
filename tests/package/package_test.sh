#!/usr/bin/env bash
# The packages cpack makes of a build hold what a user needs and nothing of
# the build's own, and what they hold works on its own:
#   deb  the Debian package of the native build: its listing and control
#        fields; its contents unpacked into a scratch root, where fatprobe
#        reads a real FAT32 volume through the packaged module, and where
#        pkg-config and CMake find the package
#   zip  the ZIP of the Windows build of ARCH (win32, win64): its name and
#        listing; unpacked, its fatprobe.exe reads the same volume under
#        Wine (WINE_RUN..., the command that runs a program of ARCH)
#   package_test.sh deb BUILD_DIR VERSION
#   package_test.sh zip BUILD_DIR VERSION ARCH WINE_RUN...
set -euo pipefail
mode=$1 build=$2 version=$3 arch=${4:-}
wine_run=("${@:5}")
scratch=$(mktemp -d /tmp/kv-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi

# A FAT32 volume made by the real tool, read by the packaged fatprobe.
mkfs.fat -F 32 -C -n PACKAGED -i 5EED0001 "$scratch/fat32.img" 40000 >/dev/null
expect_volume() {
  grep -qE 'FAT32 +PACKAGED +5EED-0001' <<<"$1" || fail "fatprobe did not read the volume: $1"
}

# expect_listing LISTING NAME...: the listing is exactly these paths.
expect_listing() {
  local listing=$1
  shift
  local want
  want=$(printf '%s\n' "$@" | sort)
  [ "$listing" = "$want" ] || fail "package holds:
$listing
expected:
$want"
}

# The one installed header, and the example hosts beside it.
sdk=(include/KvFatAnalyser.h share/kvfatanalyser/examples/CMakeLists.txt
     share/kvfatanalyser/examples/host.c share/kvfatanalyser/examples/host.cpp)

case $mode in
  deb)
    debs=("$scratch"/out/*.deb)
    ((${#debs[@]} == 1)) && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
    deb=${debs[0]}
    [ "$(dpkg-deb -f "$deb" Package)" = kvfatanalyser ] || fail "package name"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
    listing=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort)
    expect_listing "$listing" bin/fatprobe "${sdk[@]}" \
      lib/KvFATFileSystemAnalyser.dll lib/Error.dll lib/Thread.dll lib/KvCommon.dll \
      lib/cmake/KvFatAnalyser/KvFatAnalyserConfig.cmake \
      lib/cmake/KvFatAnalyser/KvFatAnalyserConfigVersion.cmake \
      lib/pkgconfig/kvfatanalyser.pc share/doc/kvfatanalyser/README.md share/doc/kvfatanalyser/LICENSE \
      share/man/man1/fatprobe.1
    echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"

    root=$scratch/root
    dpkg-deb -x "$deb" "$root"
    usr=$root/usr
    # Run from / with no search path: the module is found through fatprobe's
    # RUNPATH in the unpacked tree, not in the build.
    [ "$(cd / && env -u LD_LIBRARY_PATH "$usr/bin/fatprobe" --version)" = "fatprobe $version" ] ||
      fail "fatprobe --version"
    expect_volume "$(cd / && env -u LD_LIBRARY_PATH "$usr/bin/fatprobe" "$scratch/fat32.img")"

    # pkg-config and CMake find the unpacked tree where it lies.
    export PKG_CONFIG_PATH=$usr/lib/pkgconfig
    [ "$(pkg-config --modversion kvfatanalyser)" = "$version" ] || fail "pkg-config version"
    moduledir=$(pkg-config --variable=moduledir kvfatanalyser)
    [ "$(realpath "$moduledir")" = "$usr/lib" ] || fail "pkg-config moduledir $moduledir"
    read -r cflags < <(pkg-config --cflags kvfatanalyser)
    [ "$(realpath -m "${cflags#-I}")" = "$usr/include" ] || fail "pkg-config cflags $cflags"

    mkdir "$scratch/consumer"
    cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(KvFatAnalyser 1.0 CONFIG REQUIRED)
get_target_property(include KvFatAnalyser::KvFatAnalyser INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "found ${KvFatAnalyser_VERSION} include=${include} module=${KvFatAnalyser_MODULE}")
find_package(KvFatAnalyser 2 CONFIG QUIET)
CMAKE
    out=$(cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$usr" 2>&1) ||
      fail "find_package(KvFatAnalyser) failed: $out"
    grep -qF -- "-- found $version include=$usr/include module=$usr/lib/KvFATFileSystemAnalyser.dll" <<<"$out" ||
      fail "CMake package: $out"
    ;;
  zip)
    zips=("$scratch"/out/*.zip)
    ((${#zips[@]} == 1)) && [ -f "${zips[0]}" ] || fail "cpack made no single .zip: ${zips[*]}"
    zip=${zips[0]}
    top=kvfatanalyser-$version-$arch
    [ "$(basename "$zip")" = "$top.zip" ] || fail "ZIP named $(basename "$zip")"
    listing=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$top/||" | sort)
    expect_listing "$listing" bin/fatprobe.exe "${sdk[@]}" \
      bin/KvFATFileSystemAnalyser.dll bin/Error.dll bin/Thread.dll bin/KvCommon.dll \
      lib/cmake/KvFatAnalyser/KvFatAnalyserConfig.cmake \
      lib/cmake/KvFatAnalyser/KvFatAnalyserConfigVersion.cmake \
      lib/pkgconfig/kvfatanalyser.pc README.md LICENSE
    echo "$(basename "$zip"): $(stat -c %s "$zip") bytes"

    unzip -q "$zip" -d "$scratch/unzipped"
    bin=$scratch/unzipped/$top/bin
    # Every file is built for the ZIP's architecture: the COFF header's
    # Machine field, after the "PE\0\0" signature.
    case $arch in
      win32) machine=332 ;;    # 0x014c, x86
      win64) machine=34404 ;;  # 0x8664, x86-64
      *) fail "no architecture given for the ZIP" ;;
    esac
    for file in "$bin"/*; do
      pe=$(od -An -tu4 -j 60 -N4 "$file" | tr -d ' ')
      got=$(od -An -tu2 -j $((pe + 4)) -N2 "$file" | tr -d ' ')
      [ "$got" = "$machine" ] || fail "$(basename "$file") is for machine $got, not $arch"
    done
    got=$(cd "$bin" && "${wine_run[@]}" ./fatprobe.exe --version | tr -d '\r')
    [ "$got" = "fatprobe $version" ] || fail "fatprobe.exe --version printed '$got'"
    expect_volume "$(cd "$bin" && "${wine_run[@]}" ./fatprobe.exe "$scratch/fat32.img" | tr -d '\r')"
    ;;
  *) fail "usage: package_test.sh deb BUILD_DIR VERSION | zip BUILD_DIR VERSION ARCH WINE_RUN..." ;;
esac
echo "the $mode package holds and runs what it should"
