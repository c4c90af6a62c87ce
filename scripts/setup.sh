#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test the
# project. Safe to run again: packages already present are skipped.
set -euo pipefail

packages=(cmake g++ make pkg-config googletest libgtest-dev libbenchmark-dev valgrind
          libewf-dev libvmdk-dev libvhdi-dev libqcow-dev
          dosfstools mtools udftools fdisk gdisk sleuthkit util-linux e2fsprogs libblkid-dev
          ewf-tools qemu-utils
          clang libclang-rt-14-dev python3
          g++-mingw-w64-i686 wine wine32:i386)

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
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The 32-bit Wine prefix that the Windows build's tests run in, made once
# and quietly (no display needed).
"$(dirname "$0")/wine-prefix.sh" >/dev/null
