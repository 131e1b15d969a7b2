#!/usr/bin/env bash
# Builds as users do, without our presets: Release and RelWithDebInfo with GCC
# and with Clang, everything on, and runs their tests; then takes the library
# as a subdirectory of a host project and checks that it writes nothing into
# the host's cache and installs nothing unless asked. Warnings are errors here
# (ZELK_WERROR), as in every build of ours; a user's build leaves them warnings.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
root=build/user-builds
rm -rf "$root"
mkdir -p "$root"

for compiler in g++ clang++; do
  for type in Release RelWithDebInfo; do
    dir="$root/${compiler%++}-${type}"
    echo "---- ${compiler} ${type}"
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_COMPILER="$compiler" \
          -DZELK_WERROR=ON >/dev/null
    if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
      cat "$dir/build.log"
      exit 1
    fi
    ctest --test-dir "$dir" -j 8 --output-on-failure
  done
done

echo "---- as a subdirectory of a host project"
host="$root/subproject"
cmake -S tests/subproject -B "$host" -G Ninja -DZELK_SOURCE_DIR="$PWD" >/dev/null
cmake --build "$host" -j "$jobs" >/dev/null
if grep -q '^BUILD_SHARED_LIBS:' "$host/CMakeCache.txt"; then
  echo "the library wrote BUILD_SHARED_LIBS into the host's cache"
  exit 1
fi
cmake --install "$host" --prefix "$host/prefix" >/dev/null
installed=$(cd "$host/prefix" && find . -type f | sort)
if [ "$installed" != "./bin/host" ]; then
  echo "installing the host installed more than its own program:"
  echo "$installed"
  exit 1
fi
"$host/prefix/bin/host"
echo "subproject: passed"
rm -rf "$root"
