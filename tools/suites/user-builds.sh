#!/usr/bin/env bash
# Builds as users do, without our presets: Release with GCC, Release and
# RelWithDebInfo with Clang (GCC RelWithDebInfo is the default preset, which
# the test command builds and tests already), everything on, and runs their
# tests; then takes the library as a subdirectory of a host project and
# checks that it writes nothing into the host's cache and installs nothing
# unless asked. Warnings are errors here (ZELK_WERROR), as in every build of
# ours; a user's build leaves them warnings. The trees stay in
# build/user-builds, so that the next run builds only what changed.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
root=build/user-builds
mkdir -p "$root"

for build in g++:Release clang++:Release clang++:RelWithDebInfo; do
  compiler=${build%%:*}
  type=${build#*:}
  dir="$root/${compiler%++}-${type}"
  echo "---- ${compiler} ${type}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_COMPILER="$compiler" \
        -DZELK_WERROR=ON >/dev/null
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    cat "$dir/build.log"
    exit 1
  fi
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
done

echo "---- as a subdirectory of a host project"
host="$root/subproject"
cmake -S tests/subproject -B "$host" -G Ninja -DZELK_SOURCE_DIR="$PWD" >/dev/null
cmake --build "$host" -j "$jobs" >/dev/null
if grep -q '^BUILD_SHARED_LIBS:' "$host/CMakeCache.txt"; then
  echo "the library wrote BUILD_SHARED_LIBS into the host's cache"
  exit 1
fi
rm -rf "$host/prefix"
cmake --install "$host" --prefix "$host/prefix" >/dev/null
installed=$(cd "$host/prefix" && find . -type f | sort)
if [ "$installed" != "./bin/host" ]; then
  echo "installing the host installed more than its own program:"
  echo "$installed"
  exit 1
fi
"$host/prefix/bin/host"
rm -rf "$host/prefix"
echo "subproject: passed"
