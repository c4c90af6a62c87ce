#!/usr/bin/env bash
# Checks the Windows files a host or user gets, for their architecture.
#   check-pe.sh OBJDUMP win32|win64 [--exports NAME,...] DLL... [--exports NAME,... DLL...]
#     each module library is a Windows DLL of the architecture (PE32 for
#     win32, PE32+ for win64) that a host can load on a bare system: it
#     imports only system DLLs (libgcc, libstdc++ and winpthread linked in,
#     not imported) and exports GetModule undecorated; --exports: the DLLs
#     that follow export exactly those names, undecorated (--only-get-module
#     is --exports GetModule).
#   check-pe.sh OBJDUMP win32|win64 --release VERSION FILE...
#     each shipped DLL or executable is release-grade: ASLR and DEP set; on
#     win32 NO_SEH (it unwinds through DWARF tables), on win64 high-entropy
#     ASLR and an exception directory (x64 unwinding is table-driven);
#     every executable large-address-aware; no time stamp (file header,
#     export directory), no symbol table and no debug sections (a
#     .gnu_debuglink names the separate debug file), and a version resource
#     of this project for VERSION naming the file itself.
set -uo pipefail

objdump=$1 arch=${2:-}
shift 2 || true
case $arch in
  win32) format=pei-i386 release_flags=(DYNAMIC_BASE NX_COMPAT NO_SEH) ;;
  win64) format=pei-x86-64 release_flags=(DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA) ;;
  *) echo "usage: check-pe.sh OBJDUMP win32|win64 [--only-get-module|--release VERSION] FILE..." >&2
     exit 2 ;;
esac
windres=${objdump%objdump}windres
# Present on every Windows installation.
allowed='^(kernel32|msvcrt|ntdll|advapi32|user32)\.dll$'
only=""
release=""
failures=0
fail() { echo "FAIL $1: $2"; failures=$((failures + 1)); }

# le32 FILE OFFSET: the little-endian 32-bit word at OFFSET.
le32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }

check_module() {
  local dll=$1 name=$2 dump=$3
  grep -qE '^[[:space:]]+DLL$' <<<"$dump" || fail "$name" "not marked as a DLL"
  grep -qE "^Name[[:space:]]+[0-9a-f]+ ${name}\$" <<<"$dump" ||
    fail "$name" "export directory does not carry the name $name"

  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort -u)
  echo "$name imports: $(tr '\n' ' ' <<<"$imports")"
  while read -r imported; do
    [ -n "$imported" ] || continue
    grep -qiE "$allowed" <<<"$imported" || fail "$name" "imports non-system DLL $imported"
  done <<<"$imports"

  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' <<<"$dump")
  echo "$name exports: $(tr '\n' ' ' <<<"$exports")"
  grep -qx 'GetModule' <<<"$exports" || fail "$name" "no undecorated GetModule export"
  grep -qE '^_?GetModule@[0-9]+$|^_GetModule$' <<<"$exports" &&
    fail "$name" "GetModule exported with a decorated name"
  if [ -n "$only" ] && [ "$(sort <<<"$exports")" != "$(tr ',' '\n' <<<"$only" | sort)" ]; then
    fail "$name" "exports $(tr '\n' ' ' <<<"$exports")rather than exactly $only"
  fi
}

check_release() {
  local file=$1 name=$2 dump=$3 flag
  local flags
  flags=$(sed -n '/^DllCharacteristics/,/^[A-Z]/p' <<<"$dump")
  for flag in "${release_flags[@]}"; do
    grep -qE "^[[:space:]]+$flag\$" <<<"$flags" || fail "$name" "DllCharacteristics lacks $flag"
  done
  if [ "$arch" = win64 ]; then
    grep -qE '^Entry 3 [0-9a-f]+ [0-9a-f]*[1-9a-f][0-9a-f]* Exception Directory' <<<"$dump" ||
      fail "$name" "no exception directory"
  fi
  if [[ $name == *.exe ]]; then
    sed -n '/^Characteristics/,/^$/p' <<<"$dump" | grep -qE '^[[:space:]]+large address aware$' ||
      fail "$name" "not large-address-aware"
  fi

  # COFF file header, after the "PE\0\0" signature: TimeDateStamp at +8,
  # NumberOfSymbols at +16 (PointerToSymbolTable may still point at the
  # string table holding long section names such as .gnu_debuglink).
  local pe stamp symbols
  pe=$(le32 "$file" 60)
  stamp=$(le32 "$file" $((pe + 8)))
  symbols=$(le32 "$file" $((pe + 16)))
  [ "$stamp" = 0 ] || fail "$name" "file header time stamp is $stamp, not 0"
  [ "$symbols" = 0 ] || fail "$name" "carries $symbols COFF symbols"
  if grep -q '^The Export Tables' <<<"$dump"; then
    grep -qE '^Time/Date stamp[[:space:]]+0$' <<<"$dump" || fail "$name" "export directory has a time stamp"
  fi

  local sections
  sections=$("$objdump" -h "$file" | awk '$1 ~ /^[0-9]+$/ {print $2}')
  grep -q '^\.debug' <<<"$sections" && fail "$name" "keeps debug sections: $(grep '^\.debug' <<<"$sections" | tr '\n' ' ')"
  grep -qx '\.gnu_debuglink' <<<"$sections" || fail "$name" "no .gnu_debuglink to its debug file"
  echo "$name: $(stat -c %s "$file") bytes, time stamp $stamp, $symbols symbols, sections $(tr '\n' ' ' <<<"$sections")"

  local rc base=${name%.*} key
  if ! rc=$("$windres" -i "$file" -O rc 2>&1); then
    fail "$name" "windres cannot read its resources: $rc"
    return
  fi
  grep -qE '^1 VERSIONINFO' <<<"$rc" || { fail "$name" "no version resource"; return; }
  local dotted=${release//./, }
  grep -qE "^ FILEVERSION ${dotted}, 0\$" <<<"$rc" || fail "$name" "FILEVERSION is not $release"
  grep -qE "^ PRODUCTVERSION ${dotted}, 0\$" <<<"$rc" || fail "$name" "PRODUCTVERSION is not $release"
  for key in "FileVersion=$release" "ProductVersion=$release" "OriginalFilename=$name" \
             "InternalName=$base" "ProductName=KvFatAnalyser"; do
    grep -qF "VALUE \"${key%%=*}\", \"${key#*=}\"" <<<"$rc" ||
      fail "$name" "version resource lacks ${key%%=*} \"${key#*=}\""
  done
  grep -qE 'VALUE "FileDescription", "[^"]+"' <<<"$rc" || fail "$name" "version resource lacks FileDescription"
}

files=() lists=()
while (($#)); do
  case $1 in
    --only-get-module) only=GetModule ;;
    --exports) only=$2; shift ;;
    --release) release=$2; shift ;;
    *) files+=("$1"); lists+=("$only") ;;
  esac
  shift
done

for i in "${!files[@]}"; do
  file=${files[i]} only=${lists[i]}
  name=$(basename "$file")
  if ! dump=$("$objdump" -p "$file" 2>&1); then
    fail "$name" "objdump cannot read it: $dump"
    continue
  fi
  grep -qE "file format $format\$" <<<"$dump" || fail "$name" "not a $arch PE file ($format)"
  if [ -n "$release" ]; then
    check_release "$file" "$name" "$dump"
  else
    check_module "$file" "$name" "$dump"
  fi
done

((failures == 0)) && echo "all PE checks passed"
((failures == 0))
