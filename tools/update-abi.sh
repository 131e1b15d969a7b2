#!/usr/bin/env bash
# Records the library's interface as the ABI check compares it: writes the
# baseline files of abi/ (or of the directory given as its argument, which is
# how tools/suites/abi.sh takes a recording of the tree as it is now):
#
#   libZelkParser.abi      the Linux shared library's ABI, as abidw sees it
#                          through the installed public headers: every
#                          exported function and variable and the layout of
#                          every type those headers define (CParser's size
#                          and members among them)
#   ZelkParser-x86.exports every name the 32-bit Windows DLL exports, sorted
#   ZelkParser-x64.exports the same for the 64-bit DLL
#
# It builds the library in the trees of the default, mingw and mingw64
# presets (the ones the test command builds anyway). After an intended change
# of the interface, run it and commit abi/ with the change.
#
# What differs between machines and builds is kept out of the files: the
# source and build paths, source locations (a comment moving a declaration
# would otherwise change the baseline) and abidw's own numbering of types.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${1:-$root/abi}
jobs=${JOBS:-$(nproc)}
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash tools/install-deps.sh abigail-tools binutils g++-mingw-w64-i686 g++-mingw-w64-x86-64 python3

# ---- Linux: the shared library through its installed headers -------------
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser >/dev/null
lib=$(readlink -f build/default/Common/ParserW32/libZelkParser.so)
headers=$root/build/default/abi-headers
rm -rf "$headers"
# Exactly the headers a host gets (their installed copies); the library's
# debug information says where each type was defined, and abidw keeps the
# types defined in these.
cmake --install build/default --prefix "$headers" --component development >/dev/null
abidw --headers-dir "$headers/include/zelkparser" --drop-private-types --drop-undefined-syms --exported-interfaces-only \
      --no-corpus-path --no-comp-dir-path --no-show-locs --type-id-style hash "$lib" |
  sed -e "s|$root/||g" >"$out/libZelkParser.abi"
rm -rf "$headers"

# ---- Windows: the DLLs' export lists --------------------------------------
# The names in the export table of objdump's listing, one per line.
exports() {
  "$2" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
    table && /^[[:space:]]*\[[[:space:]]*[0-9]+\]/ { print $NF; next }
    table && NF == 0 { table = 0 }' | LC_ALL=C sort
}
for arch in x86:mingw:i686-w64-mingw32-objdump x64:mingw64:x86_64-w64-mingw32-objdump; do
  IFS=: read -r name preset objdump <<<"$arch"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target ZelkParser >/dev/null
  list=$(exports "build/$preset/bin/ZelkParser.dll" "$objdump")
  if [ -z "$list" ]; then
    echo "no export table found in build/$preset/bin/ZelkParser.dll"
    exit 1
  fi
  printf '%s\n' "$list" >"$out/ZelkParser-$name.exports"
done
echo "ABI recorded in $out"
if [ "$out" = "$root/abi" ] && git rev-parse --git-dir >/dev/null 2>&1; then
  git status --short -- abi
fi
