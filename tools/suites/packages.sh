#!/usr/bin/env bash
# The Debian packages: `cpack -G DEB` in the default build makes the library,
# development and tool packages; their names, dependencies and contents are
# checked, they are unpacked into a scratch root with dpkg -x (no root, the
# system untouched), and hosts are built and run against that root alone:
# the C++ consumer through find_package and through pkg-config, a C host of
# ZelkParser_c.h through pkg-config, and the packaged zelk encoding and
# decoding a message.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
jobs=${JOBS:-$(nproc)}

# dpkg-shlibdeps (dpkg-dev) and file, which CPack uses to find the binaries.
bash tools/install-deps.sh dpkg-dev file pkg-config gcc g++ cmake ninja-build help2man
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" >/dev/null

build=$root/build/default
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
rm -rf "$build/packages"
if ! (cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1); then
  cat "$build/cpack.log"
  echo "packages: cpack failed"
  exit 1
fi

scratch=$root/build/packages-check
rm -rf "$scratch"
mkdir -p "$scratch/root"
trap 'rm -rf "$scratch"' EXIT

status=0
fail() { echo "packages: $*"; status=1; }

lib=libzelkparser$major
declare -A deb
for name in "$lib" libzelkparser-dev zelk; do
  deb[$name]=$build/packages/${name}_${version}_$(dpkg --print-architecture).deb
  [ -f "${deb[$name]}" ] || { fail "no package $name"; continue; }
done
[ $status -eq 0 ] || { ls "$build/packages"; exit 1; }
count=$(find "$build/packages" -maxdepth 1 -name '*.deb' | wc -l)
[ "$count" -eq 3 ] || fail "cpack made $count packages, not 3"

# ---- names, dependencies, contents ------------------------------------------
depends() { dpkg-deb -f "${deb[$1]}" Depends; }
files() { dpkg-deb -c "${deb[$1]}" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|'; }
for name in "${!deb[@]}"; do
  echo "---- $name: $(depends "$name")"
  files "$name" | sed 's/^/  /'
done
# The library's package carries the system libraries it needs, found by
# dpkg-shlibdeps; the others the library's package at this very version.
grep -q 'libc6 (>=' <<<"$(depends "$lib")" || fail "$lib does not depend on libc6"
grep -q 'libstdc++6' <<<"$(depends "$lib")" || fail "$lib does not depend on libstdc++6"
for name in libzelkparser-dev zelk; do
  grep -qF "$lib (= $version)" <<<"$(depends "$name")" || fail "$name does not depend on $lib (= $version)"
done
grep -qF "libstdc++6" <<<"$(depends zelk)" || fail "zelk does not depend on libstdc++6"
if ! dpkg-deb --ctrl-tarfile "${deb[$lib]}" | tar -xO ./shlibs 2>/dev/null |
     grep -qx "libZelkParser $major $lib (>= $version)"; then
  fail "$lib has no shlibs entry for libZelkParser $major"
fi
# What each package holds: the runtime only the versioned library, the
# development package no shared object of its own.
want() { files "$1" | grep -qE "$2" || fail "$1 lacks $2"; }
want "$lib" "^/usr/lib/.*libZelkParser\.so\.$major$"
want "$lib" "^/usr/lib/.*libZelkParser\.so\.$version$"
[ -z "$(files "$lib" | grep -vE "libZelkParser\.so\.$major(\.|$)")" ] || fail "$lib holds more than the library"
for f in include/zelkparser/ZelkParser.h include/zelkparser/ZelkParser_c.h include/zelkparser/ZelkTypes.h \
         include/zelkparser/platform/oleauto.h 'libZelkParser\.so$' 'pkgconfig/zelkparser\.pc$' \
         'cmake/ZelkParser/ZelkParserConfig\.cmake$' 'cmake/ZelkParser/ZelkParserConfigVersion\.cmake$'; do
  want libzelkparser-dev "$f"
done
files libzelkparser-dev | grep -qE 'libZelkParser\.so\.' && fail "libzelkparser-dev holds a versioned library"
for f in '^/usr/bin/zelk$' '^/usr/share/man/man1/zelk\.1' '^/usr/share/bash-completion/completions/zelk$'; do
  want zelk "$f"
done
# dpkg refuses to install two packages holding one file.
dupes=$(for name in "${!deb[@]}"; do files "$name"; done | sort | uniq -d)
[ -z "$dupes" ] || fail "files in more than one package: $dupes"

# ---- hosts against the unpacked packages ------------------------------------
for name in "${!deb[@]}"; do dpkg -x "${deb[$name]}" "$scratch/root"; done
usr=$scratch/root/usr
libdir=$(dirname "$(find "$usr/lib" -name "libZelkParser.so.$major" | head -n 1)")

echo "---- find_package"
if cmake -S tests/consumer -B "$scratch/fp" -G Ninja -DCMAKE_PREFIX_PATH="$usr" >"$scratch/fp.log" 2>&1 &&
   cmake --build "$scratch/fp" >>"$scratch/fp.log" 2>&1; then
  found=$(sed -n 's/^ZelkParser_DIR:PATH=//p' "$scratch/fp/CMakeCache.txt")
  [[ "$found" == "$usr"/* ]] || fail "find_package took ZelkParser from $found"
  LD_LIBRARY_PATH=$libdir "$scratch/fp/consumer" || fail "the find_package host failed"
else
  cat "$scratch/fp.log"
  fail "the find_package host could not be built"
fi

echo "---- pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs zelkparser) || fail "pkg-config does not find zelkparser"
[ "$(pkg-config --modversion zelkparser)" = "$version" ] || fail "pkg-config gives another version"
cat >"$scratch/c_host.c" <<'EOF'
#include <ZelkParser_c.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    ZelkParser* p = zelk_alloc();
    unsigned char b = 0;
    int ok = p != NULL && argc == 2;
    if (ok) {
        zelk_set_header(p, 0x0102, 7, 0);
        zelk_add_byte_param(p, 1, 0x2A);
        ok = zelk_get_byte_param(p, 1, &b) == 1 && b == 0x2A && strcmp(zelk_version(), argv[1]) == 0;
    }
    zelk_free(p);
    puts(ok ? "c host ok" : "c host FAILED");
    return ok ? 0 : 1;
}
EOF
# shellcheck disable=SC2086
if c++ -std=c++17 tests/consumer/main.cpp $flags -o "$scratch/cxx_host" &&
   cc -std=c99 -Wall -Werror "$scratch/c_host.c" $flags -o "$scratch/c_host"; then
  LD_LIBRARY_PATH=$libdir "$scratch/cxx_host" || fail "the pkg-config C++ host failed"
  LD_LIBRARY_PATH=$libdir "$scratch/c_host" "$version" || fail "the pkg-config C host failed"
else
  fail "a pkg-config host could not be built"
fi

echo "---- the packaged zelk"
# No library path: the tool finds the library beside it.
zelk=$usr/bin/zelk
out=$(env -u LD_LIBRARY_PATH "$zelk" --version) || fail "the packaged zelk does not start"
[[ "$out" == *"$version"* ]] || fail "zelk --version says '$out'"
msg='{"cmd": 258, "seq": 7, "encrypt": 0, "params": [{"id": 1, "type": "byte", "value": 42}]}'
back=$(printf '%s\n' "$msg" | env -u LD_LIBRARY_PATH "$zelk" encode | env -u LD_LIBRARY_PATH "$zelk" decode) ||
  fail "the packaged zelk could not encode and decode"
[[ "$back" == *'"value":42'* || "$back" == *'"value": 42'* ]] || fail "the packaged zelk decoded '$back'"

[ $status -eq 0 ] && echo "packages: passed"
exit $status
