#!/usr/bin/env bash
# The hostile-peer and fault campaign at full size (tests/campaign): crafted,
# split and mutated streams, every file-service call failing in turn,
# allocation failure at every point, a file system that fills up (where this
# machine lets us mount a small tmpfs) - in the ASan+UBSan build - and the
# 16-thread workload in a ThreadSanitizer build. Ends with the figures.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
scale=${ZELK_CAMPAIGN_SCALE:-25}

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs" --target campaign >/dev/null
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target campaign >/dev/null

scratch=$PWD/build/campaign-scratch
cleanup() {
  mountpoint -q "$scratch/small" 2>/dev/null && umount "$scratch/small"
  rm -rf "$scratch"
}
cleanup
mkdir -p "$scratch/files" "$scratch/small"
trap cleanup EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

full=()
if mount -t tmpfs -o size=64k tmpfs "$scratch/small" 2>/dev/null; then
  full=(--full-fs "$scratch/small")
else
  echo "campaign: no small tmpfs can be mounted here (not root, or no permission): the full file system loop is skipped"
fi

echo "---- ASan+UBSan: hostile input, file faults, allocation faults (scale $scale)"
build/asan/tests/campaign/campaign tests/vectors "$scratch/files" --scale "$scale" "${full[@]}"
echo "---- ThreadSanitizer: 16 threads"
TSAN_OPTIONS=halt_on_error=1 build/tsan/tests/campaign/campaign tests/vectors "$scratch/files" --scale 4 --threads-only
