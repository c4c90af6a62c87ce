#!/usr/bin/env bash
# The fatprobe that ./run.sh builds has every optional part the tests test:
#   run_set_test.sh FATPROBE SOURCE_DIR
# - this build's fatprobe --version names each part with "+" (none missing);
# - the pkg-config file each part is found by comes from a package of
#   scripts/setup.sh's run set, which ./run.sh installs.
set -euo pipefail
fatprobe=$1
source_dir=$2
fail() { echo "run_set_test: $*" >&2; exit 1; }

parts=$("$fatprobe" --version | sed -n 2p)
[ -n "$parts" ] || fail "fatprobe --version names no optional parts"
missing=$(tr ' ' '\n' <<<"$parts" | grep '^-' || true)
[ -z "$missing" ] || fail "this build lacks:" $missing

run_set=$("$source_dir/scripts/setup.sh" --list run)
for part in $parts; do
  part=${part#+}
  case $part in
    digests) module=libcrypto ;;
    libblkid) module=blkid ;;
    *) module=$part ;;
  esac
  pc="$(pkg-config --variable=pcfiledir "$module")/$module.pc"
  package=$(dpkg-query -S "$pc" | cut -d: -f1 | head -n 1)
  [ -n "$package" ] || fail "no package owns $pc"
  grep -qx "$package" <<<"$run_set" ||
    fail "$part comes from $package ($pc), which scripts/setup.sh run does not install"
done
echo "run set builds: $parts"
