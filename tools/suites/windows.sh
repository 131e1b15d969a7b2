#!/usr/bin/env bash
# The 32-bit Windows DLL, cross-built with mingw-w64 (i686), and its whole test
# suite run under Wine; hosts built in Microsoft's ABI against it; then the
# same for the 64-bit DLL (x86_64) under 64-bit Wine. Installs the cross
# compilers, Wine, clang and lld when missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# ---- packages ---------------------------------------------------------------
bash tools/install-deps.sh
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
missing=()
for p in g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64 python3 clang lld llvm; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo_cmd dpkg --add-architecture i386
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive timeout 900 $sudo_cmd apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# ---- build ------------------------------------------------------------------
build=$root/build/mingw
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "${JOBS:-$(nproc)}"

# ---- the DLL: exports and dependencies --------------------------------------
status=0
# check_dll DLL OBJDUMP SYMBOL...: the DLL exports each symbol and needs only
# system DLLs (the compiler's runtime is linked in).
check_dll() {
  local dll=$1 objdump=$2
  shift 2
  local dump deps d sym rc=0
  dump=$("$objdump" -p "$dll")
  for sym in "$@"; do
    if ! grep -qwF "$sym" <<<"$dump"; then
      echo "$dll does not export $sym"
      rc=1
    fi
  done
  deps=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
  for d in $deps; do
    case $d in
      kernel32.dll|msvcrt.dll|oleaut32.dll|ole32.dll|ws2_32.dll|advapi32.dll|user32.dll) ;;
      api-ms-win-*) ;;
      *) echo "$dll needs $d"; rc=1 ;;
    esac
  done
  return $rc
}
check_dll "$build/bin/ZelkParser.dll" i686-w64-mingw32-objdump \
  _Z11AllocParserv _Z10FreeParserP7CParser _Z12ShrinkMemoryv _ZTV7CParser \
  _ZN7CParserC1ERKS_ _ZN7CParseraSERKS_ _ZN7CParser9StreamOutEPPhPi \
  _ZN7CParser10StreamInExEPhiPi _ZN7CParser6SetKeyEPh _ZN7CParser9ConstructEv \
  zelk_alloc zelk_stream_in_ex zelk_set_header_ex_v zelk_version \
  '?AllocParser@@YAPAVCParser@@XZ' '?StreamOut@CParser@@QAEHPAPAEPAH@Z' '?SetParams@CParser@@QAAHHZZ' ||
  status=1

# ---- tests under Wine -------------------------------------------------------
# A throwaway prefix, never the user's; Wine's own chatter silenced.
export WINEPREFIX=$build/wine-prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts
export WINEARCH=win32
stop_wine() { timeout 30 wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  if ! timeout 300 wineboot -i >/dev/null 2>&1; then
    echo "Wine could not set up its prefix in $WINEPREFIX"
    exit 1
  fi
  # Let the set-up finish writing the prefix; a server that lingers is no fault.
  timeout 120 wineserver -w >/dev/null 2>&1 || true
fi
ctest --preset mingw || status=1

# ---- the static library: same tests, the entry steps run by the program ----
cmake --preset mingw-static >/dev/null
cmake --build --preset mingw-static -j "${JOBS:-$(nproc)}"
static_syms=$(i686-w64-mingw32-nm "$root/build/mingw-static/bin/api_tests.exe")
if ! grep -q ZelkAttach <<<"$static_syms"; then
  echo "a program built on the static library lacks the library's start-up step"
  status=1
fi
ctest --preset mingw-static || status=1

# ---- a host program against the installed DLL, linked as the README says ----
host=$build/host-check
rm -rf "$host"
cmake --install "$build" --prefix "$host/inst" >/dev/null
mkdir -p "$host/run"
cp "$host/inst/bin/ZelkParser.dll" "$host/run/"
# Linked with -static, so the import library is named as a file.
host_out=""
if i686-w64-mingw32-g++ -std=c++17 -I "$host/inst/include/zelkparser" tests/consumer/main.cpp \
     "$host/inst/lib/libZelkParser.dll.a" -loleaut32 -static -o "$host/run/host.exe"; then
  host_out=$(cd "$host/run" && timeout 120 wine host.exe 2>/dev/null) || true
fi
if [[ "$host_out" != "consumer ok"* ]]; then
  echo "a host program could not link or use the installed DLL"
  status=1
fi
# ---- hosts built in Microsoft's ABI -----------------------------------------
# clang in MSVC mode, lld-link, an import library made from the DLL's
# ZelkParser.def, and mingw-w64's import libraries of the system DLLs; no
# Microsoft SDK (tests/c/msvc/README.md). The C host of the C interface and a
# C++ host of the class through its decorated names, both run under Wine.
# msvc_hosts TARGET MACHINE BUILD_DIR MINGW_TRIPLET WINE
msvc_hosts() {
  local target=$1 machine=$2 dir=$3 triplet=$4 wine_cmd=$5
  local out=$dir/msvc-hosts lib=/usr/$triplet/lib
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  rm -rf "$out"
  mkdir -p "$out/work"
  local flags=(--target="$target" -ffreestanding -fno-exceptions -fno-rtti -O1 -Wall -Wextra -Werror
               -isystem tests/c/msvc/include -I Common/ParserW32)
  local link=(lld-link /nologo /subsystem:console /entry:HostEntry /nodefaultlib)
  [ "$machine" = i386 ] && link+=(/safeseh:no)
  local libs=("$out/ZelkParser.lib" "$lib/libmsvcrt.a" "$lib/libkernel32.a" "$lib/liboleaut32.a")
  if ! { llvm-dlltool -m "$machine" -d "$dir/Common/ParserW32/ZelkParser.def" -l "$out/ZelkParser.lib" &&
         clang -std=c99 -pedantic "${flags[@]}" -DZELK_EXPECTED_VERSION="\"$version\"" \
           -c tests/c/c_interface_test.c -o "$out/c_interface_test.obj" &&
         clang -std=c99 "${flags[@]}" -c tests/c/msvc/entry.c -o "$out/entry.obj" &&
         clang++ -std=c++17 "${flags[@]}" -c tests/c/msvc/class_host.cpp -o "$out/class_host.obj" &&
         "${link[@]}" /out:"$out/c_host.exe" "$out/c_interface_test.obj" "$out/entry.obj" "${libs[@]}" &&
         "${link[@]}" /out:"$out/class_host.exe" "$out/class_host.obj" "$out/entry.obj" "${libs[@]}"; }; then
    echo "the MSVC-ABI hosts ($target) could not be built"
    return 1
  fi
  cp "$dir/bin/ZelkParser.dll" "$out/"
  local rc=0 result
  result=$(cd "$out" && timeout 120 "$wine_cmd" c_host.exe "Z:$root/tests/vectors" "Z:$out/work" 2>&1) || rc=1
  if [[ $rc -ne 0 || "$result" != *"c interface ok"* ]]; then
    echo "the MSVC-ABI C host ($target) failed:"
    echo "$result"
    rc=1
  fi
  result=$(cd "$out" && timeout 120 "$wine_cmd" class_host.exe "Z:$out/work" 2>&1) || rc=1
  if [[ "$result" != *"class host ok"* ]]; then
    echo "the MSVC-ABI C++ host of the class ($target) failed:"
    echo "$result"
    rc=1
  fi
  if [ -n "$(ls -A "$out/work")" ]; then
    echo "the MSVC-ABI hosts ($target) left files behind"
    rc=1
  fi
  [ $rc -eq 0 ] && echo "MSVC-ABI hosts ($target): passed"
  return $rc
}
msvc_hosts i686-pc-windows-msvc i386 "$build" i686-w64-mingw32 wine || status=1

# ---- 64-bit Windows ---------------------------------------------------------
# The same suites, the shared vectors among them, and the MSVC-ABI hosts, for
# the x86_64 DLL under Wine's 64-bit loader in a 64-bit prefix of its own.
# Widths at the interface and on the wire stay 32-bit.
stop_wine
build64=$root/build/mingw64
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 -j "${JOBS:-$(nproc)}"
check_dll "$build64/bin/ZelkParser.dll" x86_64-w64-mingw32-objdump \
  _Z11AllocParserv _ZN7CParser9StreamOutEPPhPi _ZN7CParser13AddDWordParamEhm \
  zelk_alloc zelk_stream_in_ex zelk_version \
  '?AllocParser@@YAPEAVCParser@@XZ' '?StreamOut@CParser@@QEAAHPEAPEAEPEAH@Z' '?SetParams@CParser@@QEAAHHZZ' ||
  status=1
wine64_cmd=$(command -v wine64 || echo /usr/lib/wine/wine64)
export WINEPREFIX=$build64/wine-prefix
export WINEARCH=win64
export WINELOADER=$wine64_cmd
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  rm -rf "$WINEPREFIX"
  if ! timeout 300 "$wine64_cmd" wineboot -i >/dev/null 2>&1; then
    echo "Wine could not set up its 64-bit prefix in $WINEPREFIX"
    exit 1
  fi
  timeout 120 wineserver -w >/dev/null 2>&1 || true
fi
ctest --preset mingw64 || status=1
msvc_hosts x86_64-pc-windows-msvc i386:x86-64 "$build64" x86_64-w64-mingw32 "$wine64_cmd" || status=1

exit $status
