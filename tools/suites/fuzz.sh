#!/usr/bin/env bash
# Fuzzing: builds every fuzz/*_fuzz.cpp with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (the `fuzz` preset, clang), replays each target's
# committed corpus without the engine, then fuzzes each target for about a
# minute (ZELK_FUZZ_SECONDS to change that). Received files go to a scratch
# directory through TMPDIR. Exits non-zero on any crash, leak or sanitizer
# report; inputs that broke something are kept in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
seconds=${ZELK_FUZZ_SECONDS:-60}

# clang and its runtime libraries (libFuzzer, sanitizers) come with the
# project's usual packages.
bash tools/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${JOBS:-$(nproc)}"

bin=$root/build/fuzz/fuzz
artifacts=$root/build/fuzz/artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
found=0
for fuzzer in "$bin"/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  found=1
  name=$(basename "$fuzzer")
  corpus=$root/fuzz/corpus/$name
  seeds=()
  if [ -d "$corpus" ]; then
    echo "==== $name: replay of the committed corpus"
    "$bin/${name}_replay" "$corpus" || { echo "$name: replay FAILED"; status=1; }
    seeds=("$corpus")
  fi
  echo "==== $name: fuzzing for ${seconds}s"
  work=$scratch/corpus-$name
  mkdir -p "$work"
  if ! "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$artifacts/$name-" "$work" "${seeds[@]}" 2>"$scratch/$name.log"; then
    tail -n 60 "$scratch/$name.log"
    echo "$name: FAILED (inputs in $artifacts)"
    status=1
  else
    grep -E "^(Done|stat::number_of_executed_units)" "$scratch/$name.log" || true
  fi
done
if [ $found -eq 0 ]; then
  echo "no fuzz targets were built"
  status=1
fi
exit $status
