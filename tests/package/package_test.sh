#!/usr/bin/env bash
# The packages cpack makes of a build hold what a user needs and nothing of
# the build's own, and what they hold works on its own:
#   deb      the three Debian packages of the native build (kvfatanalyser,
#            kvfatanalyser-dev, fatprobe): their listings and control
#            fields; unpacked together into a scratch root, fatprobe reads a
#            real FAT32 volume through the packaged module, and pkg-config
#            and CMake find the package and its private module folder
#   lintian  the same three packages, in which lintian finds no error and no
#            warning
#   zip      the ZIP of the Windows build of ARCH (win32, win64): its name
#            and listing; unpacked, its fatprobe.exe reads the same volume
#            under Wine (WINE_RUN..., the command that runs a program of ARCH)
#   package_test.sh deb|lintian BUILD_DIR VERSION
#   package_test.sh zip BUILD_DIR VERSION ARCH WINE_RUN...
set -euo pipefail
mode=$1 build=$2 version=$3 arch=${4:-}
wine_run=("${@:5}")
scratch=$(mktemp -d /tmp/kv-package-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that fails under set -e says where, rather than ending the test
# without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack failed"
fi

# One version names every part: CHANGELOG.md's top entry is this build's
# version (the project's), which the packages' names, fatprobe --version,
# the packaged module's GetModuleVersion and the Python package's
# __version__ carry (each checked below).
source=$(sed -n 's/^KvFatAnalyser_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
changelog_top=$(grep -m 1 '^## ' "$source/CHANGELOG.md")
[[ $changelog_top =~ ^"## $version"( |$) ]] ||
  fail "CHANGELOG.md's top entry is '$changelog_top', the build is $version"
IFS=. read -r major minor patch <<<"$version"
module_number=$(((major << 16) | (minor << 8) | patch))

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
  deb | lintian)
    names=(kvfatanalyser kvfatanalyser-dev fatprobe)
    debs=("$scratch"/out/*.deb)
    ((${#debs[@]} == 3)) || fail "cpack made ${#debs[@]} packages, not 3: ${debs[*]}"
    declare -A deb
    for name in "${names[@]}"; do
      deb[$name]=$(ls "$scratch"/out/"${name}"_*.deb 2>/dev/null) || fail "no package $name"
    done
    if [[ $mode == lintian ]]; then
      # Overrides, each with its reason, are in the packages themselves.
      report=$(lintian --tag-display-limit 0 "${debs[@]}" 2>&1) || true
      echo "$report"
      ! grep -qE '^[EW]: ' <<<"$report" || fail "lintian reports errors or warnings"
      grep -qE '^[EWIPXO]: ' <<<"$report" ||
        echo "lintian: no error and no warning in ${names[*]}"
      exit 0
    fi

    # The build's own library folder, which on Debian is lib/<multiarch>;
    # the modules lie in a folder of their own inside it.
    libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
    multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || true)
    [[ -z $multiarch || $libdir == "lib/$multiarch" ]] || fail "library folder $libdir, not lib/$multiarch"
    private=$libdir/kvfatanalyser

    field() { dpkg-deb -f "${deb[$1]}" "$2"; }
    debian_version=$(field kvfatanalyser Version)
    [[ $debian_version =~ ^$version-[A-Za-z0-9.+~]+$ ]] || fail "package version $debian_version"
    for name in "${names[@]}"; do
      [ "$(field "$name" Package)" = "$name" ] || fail "$name: package name $(field "$name" Package)"
      [ "$(field "$name" Version)" = "$debian_version" ] || fail "$name: version $(field "$name" Version)"
      [ "$(field "$name" Architecture)" = "$(dpkg --print-architecture)" ] || fail "$name: architecture"
      grep -qE '^[^<>]+ <[^<> ]+@[^<> ]+>$' <<<"$(field "$name" Maintainer)" ||
        fail "$name: maintainer '$(field "$name" Maintainer)' without an address"
      # Each dependency named once, the first line of the description its own.
      depends=$(field "$name" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
      [ -z "$(sort <<<"$depends" | uniq -d)" ] || fail "$name: Depends names a package twice: $(field "$name" Depends)"
      # No maintainer scripts: nothing of these packages is on the library
      # search path, so there is no ldconfig to run.
      members=$(dpkg-deb --ctrl-tarfile "${deb[$name]}" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
      [ "$members" = "control md5sums " ] || fail "$name: control members $members"
    done
    synopses=$(for name in "${names[@]}"; do field "$name" Description | sed -n 1p; done)
    [ -z "$(sort <<<"$synopses" | uniq -d)" ] || fail "two packages share a synopsis: $synopses"
    # The -dev package and fatprobe need the runtime of exactly this version.
    for name in kvfatanalyser-dev fatprobe; do
      grep -qF "kvfatanalyser (= $debian_version)" <<<"$(field "$name" Depends)" ||
        fail "$name does not depend on kvfatanalyser (= $debian_version): $(field "$name" Depends)"
    done

    # Each package's listing, with Debian's copyright and changelog in each.
    docs() { echo "share/doc/$1/copyright share/doc/$1/changelog.Debian.gz share/lintian/overrides/$1"; }
    listing() { dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./usr/||' | sort; }
    # shellcheck disable=SC2046
    expect_listing "$(listing kvfatanalyser)" $(docs kvfatanalyser) share/doc/kvfatanalyser/README.md \
      "$private/KvFATFileSystemAnalyser.dll" "$private/Error.dll" "$private/Thread.dll" "$private/KvCommon.dll"
    # shellcheck disable=SC2046
    expect_listing "$(listing kvfatanalyser-dev)" $(docs kvfatanalyser-dev) "${sdk[@]}" \
      "$libdir/cmake/KvFatAnalyser/KvFatAnalyserConfig.cmake" \
      "$libdir/cmake/KvFatAnalyser/KvFatAnalyserConfigVersion.cmake" "$libdir/pkgconfig/kvfatanalyser.pc"
    # shellcheck disable=SC2046
    expect_listing "$(listing fatprobe)" $(docs fatprobe) bin/fatprobe share/man/man1/fatprobe.1.gz \
      share/fatprobe/fatprobe.schema.json
    for name in "${names[@]}"; do
      echo "$(basename "${deb[$name]}"): $(stat -c %s "${deb[$name]}") bytes"
    done

    root=$scratch/root
    for name in "${names[@]}"; do dpkg-deb -x "${deb[$name]}" "$root"; done
    usr=$root/usr
    gzip -t "$usr/share/man/man1/fatprobe.1.gz" "$usr/share/doc/fatprobe/changelog.Debian.gz" ||
      fail "a compressed file is damaged"
    grep -q '^License: Expat$' "$usr/share/doc/kvfatanalyser/copyright" || fail "copyright names no licence"

    # fatprobe depends on the package of every library it links, and of
    # every library it loads when an image or --hash needs one (the
    # image-format libraries and libcrypto, KV_LOADED_SONAMES).
    fatprobe_depends=$(field fatprobe Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
    while read -r soname; do
      [[ -n $soname ]] || continue
      owners=$({ dpkg -S "*/$soname" 2>/dev/null || true; } | sed 's/[:,].*//' | sort -u)
      [[ -n $owners ]] || fail "no package holds $soname"
      grep -qxF -f <(echo "$owners") <<<"$fatprobe_depends" ||
        fail "fatprobe needs $soname ($owners) but does not depend on it: $(field fatprobe Depends)"
    done < <(readelf -d "$usr/bin/fatprobe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
             tr ' ' '\n' <<<"${KV_LOADED_SONAMES:-}")

    # Run from / with no search path: the module is found through fatprobe's
    # RUNPATH in the unpacked tree, not in the build.
    [ "$(cd / && env -u LD_LIBRARY_PATH "$usr/bin/fatprobe" --version | sed -n 1p)" = "fatprobe $version" ] ||
      fail "fatprobe --version"
    expect_volume "$(cd / && env -u LD_LIBRARY_PATH "$usr/bin/fatprobe" "$scratch/fat32.img")"
    # (A sanitized module or extension loads only into a program that brings
    # the sanitizer's runtime, which the interpreter does not.)
    if ! grep -q -- '-fsanitize=' <(sed -n 's/^CMAKE_[A-Z]*_FLAGS:[A-Z]*=//p' "$build/CMakeCache.txt"); then
      got=$(python3 -c 'import ctypes, sys; print(ctypes.CDLL(sys.argv[1]).GetModuleVersion())' \
            "$usr/$private/KvFATFileSystemAnalyser.dll")
      [ "$got" = "$module_number" ] || fail "GetModuleVersion answers $got, not $module_number ($version)"
      if [[ -f $build/python/fatprobe/__init__.py ]]; then
        got=$(cd / && PYTHONPATH=$build/python python3 -c 'import fatprobe; print(fatprobe.__version__)')
        [ "$got" = "$version" ] || fail "the Python package's __version__ is $got"
      fi
    fi
    # Every module it maps comes from the private folder: the analyser
    # module, and the siblings it finds beside itself.
    loaded=$(cd / && env -u LD_LIBRARY_PATH LD_DEBUG=files "$usr/bin/fatprobe" "$scratch/fat32.img" 2>&1 >/dev/null |
             sed -n 's/.*calling init: \(.*\.dll\)$/\1/p' | xargs -r realpath -m | sort -u)
    for name in KvFATFileSystemAnalyser KvCommon Thread; do
      grep -qxF "$usr/$private/$name.dll" <<<"$loaded" || fail "fatprobe did not map $private/$name.dll: $loaded"
    done
    ! grep -qvF "$usr/$private/" <<<"$loaded" || fail "fatprobe mapped a module from elsewhere: $loaded"
    # A module planted in a folder on LD_LIBRARY_PATH is never the one used.
    planted=$scratch/planted
    mkdir -p "$planted"
    cp "$usr/$private/KvFATFileSystemAnalyser.dll" "$planted/"
    loaded=$(cd / && LD_LIBRARY_PATH=$planted LD_DEBUG=files "$usr/bin/fatprobe" "$scratch/fat32.img" 2>&1 >/dev/null |
             sed -n 's/.*calling init: \(.*\.dll\)$/\1/p' | xargs -r realpath -m | sort -u)
    ! grep -qF "$planted/" <<<"$loaded" || fail "fatprobe mapped a module from LD_LIBRARY_PATH: $loaded"

    # pkg-config and CMake find the unpacked tree where it lies, and name the
    # private folder of the modules.
    export PKG_CONFIG_PATH=$usr/$libdir/pkgconfig
    [ "$(pkg-config --modversion kvfatanalyser)" = "$version" ] || fail "pkg-config version"
    moduledir=$(pkg-config --variable=moduledir kvfatanalyser)
    [ "$(realpath "$moduledir")" = "$usr/$private" ] || fail "pkg-config moduledir $moduledir"
    read -r cflags < <(pkg-config --cflags kvfatanalyser)
    [ "$(realpath -m "${cflags#-I}")" = "$usr/include" ] || fail "pkg-config cflags $cflags"

    mkdir "$scratch/consumer"
    cat >"$scratch/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(KvFatAnalyser 1.0 CONFIG REQUIRED)
get_target_property(include KvFatAnalyser::KvFatAnalyser INTERFACE_INCLUDE_DIRECTORIES)
message(STATUS "found ${KvFatAnalyser_VERSION} include=${include} moduledir=${KvFatAnalyser_MODULE_DIR} module=${KvFatAnalyser_MODULE}")
find_package(KvFatAnalyser 2 CONFIG QUIET)
CMAKE
    out=$(cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -DCMAKE_PREFIX_PATH="$usr" 2>&1) ||
      fail "find_package(KvFatAnalyser) failed: $out"
    grep -qF -- "-- found $version include=$usr/include moduledir=$usr/$private module=$usr/$private/KvFATFileSystemAnalyser.dll" <<<"$out" ||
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
      lib/pkgconfig/kvfatanalyser.pc share/fatprobe/fatprobe.schema.json README.md LICENSE \
      share/kvfatanalyser/toolchains/mingw-w64.cmake share/kvfatanalyser/toolchains/mingw-i686.cmake \
      share/kvfatanalyser/toolchains/mingw-x86_64.cmake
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
    got=$(cd "$bin" && "${wine_run[@]}" ./fatprobe.exe --version | tr -d '\r' | sed -n 1p)
    [ "$got" = "fatprobe $version" ] || fail "fatprobe.exe --version printed '$got'"
    expect_volume "$(cd "$bin" && "${wine_run[@]}" ./fatprobe.exe "$scratch/fat32.img" | tr -d '\r')"

    # A host author's build against the unpacked ZIP alone: README's lines as
    # written (the ZIP's toolchain file, CMAKE_PREFIX_PATH naming the ZIP),
    # for this ZIP's folder and architecture. Both example hosts start under
    # Wine from a folder of their own (no MinGW runtime beside them) and read
    # the volume through the ZIP's module.
    lines=$(python3 "$(dirname "$0")/../sdk/readme_block.py" "$(dirname "$0")/../../README.md" \
              'Build a Windows host against an unpacked ZIP')
    lines=${lines//kvfat-win32/$top}
    [[ $arch == win64 ]] && lines=${lines//mingw-i686.cmake/mingw-x86_64.cmake}
    (cd "$scratch/unzipped" && bash -euo pipefail -c "$lines") >"$scratch/hosts.log" 2>&1 ||
      { cat "$scratch/hosts.log" >&2; fail "README's lines do not build the examples against the ZIP"; }
    hosts=$scratch/unzipped/host-win32
    for host in example-host example-host-c; do
      out=$(cd "$hosts" && "${wine_run[@]}" "./$host.exe" "$bin/KvFATFileSystemAnalyser.dll" \
              "$scratch/fat32.img" | tr -d '\r') || fail "$host.exe from the ZIP did not run: $out"
      grep -qx 'label "PACKAGED"' <<<"$out" || fail "$host.exe from the ZIP printed: $out"
    done
    echo "both example hosts built against the ZIP and ran under Wine"
    ;;
  *) fail "usage: package_test.sh deb|lintian BUILD_DIR VERSION | zip BUILD_DIR VERSION ARCH WINE_RUN..." ;;
esac
echo "the $mode package holds and runs what it should"
