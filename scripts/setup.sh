#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks. Safe to run again: packages
# already present are skipped.
#   scripts/setup.sh [run|test]     (default: test)
#   scripts/setup.sh --list run|test   prints the set's packages, one a line
# run:  what building and running fatprobe needs: the compiler, CMake and
#       every optional part fatprobe builds with: libblkid, the image-format
#       libraries and libcrypto for the digests.
# test: that and what the tests need: GoogleTest, the image tools, the
#       Python package's parts (pybind11, pytest, dask, pyewf, pip), the
#       sanitizer and fuzzing compiler, valgrind, lintian, MinGW-w64 and Wine
#       for 32-bit and 64-bit Windows.
set -euo pipefail

list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi
set_name=${1:-test}
# fatprobe builds with libblkid, the libraries that read evidence and
# virtual-disk images, and libcrypto, and takes its options and JSON from
# two header-only libraries.
run_packages=(cmake g++ make pkg-config libblkid-dev libewf-dev libvmdk-dev libvhdi-dev libqcow-dev
              libssl-dev libcli11-dev nlohmann-json3-dev)
test_packages=(googletest libgtest-dev libbenchmark-dev valgrind
               dosfstools mtools udftools fdisk gdisk sleuthkit util-linux e2fsprogs
               exfatprogs ntfs-3g
               ewf-tools qemu-utils dpkg-dev lintian
               clang libclang-rt-14-dev python3 python3-jsonschema
               g++-mingw-w64-i686 wine wine32:i386 g++-mingw-w64-x86-64 wine64
               chromium
               python3-dev pybind11-dev python3-pybind11 python3-pytest python3-distributed python3-dask
               python3-libewf python3-setuptools python3-pip python3-venv python3-wheel python3-build)
case $set_name in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [--list] [run|test]" >&2; exit 2 ;;
esac
if ((list)); then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Wine's 32-bit half comes from the i386 architecture.
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [[ $set_name == test ]]; then
  # The 32-bit and 64-bit Wine prefixes that the Windows builds' tests run
  # in, made once and quietly (no display needed).
  "$(dirname "$0")/wine-prefix.sh" win32 >/dev/null
  "$(dirname "$0")/wine-prefix.sh" win64 >/dev/null
fi
