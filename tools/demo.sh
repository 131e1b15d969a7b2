#!/usr/bin/env bash
# The main job: installs what the demo needs when it is missing (Debian
# packages only), builds the library and zelk alone (no test suites) in
# build/demo, and runs the zelk demonstration. The build's output is shown
# only when it fails. JOBS: parallel build jobs (default: the number of
# cores). Arguments are passed to `zelk demo` (e.g. --file-size 10000000).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}

bash tools/install-deps.sh cmake ninja-build g++ nlohmann-json3-dev libcli11-dev libasio-dev libssl-dev
dir=build/demo
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_TESTS=OFF &&
       cmake --build "$dir" --target zelk -j "$jobs"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo.sh: the build failed (its output is above)" >&2
  exit 1
fi
"$dir/tools/zelk/zelk" demo "$@"
