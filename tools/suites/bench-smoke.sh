#!/usr/bin/env bash
# Keeps the benchmarks working without timing anything: builds them in the
# `bench` preset's tree (optimised, the tool with them), the one `bench/run`
# measures in, and runs each once in a short mode, with a small file for the
# pipe program. Fails when a benchmark reports an error (the library did not
# do what is measured) or a program exits non-zero. `bench/run` is the real
# measurement.
set -euo pipefail
cd "$(dirname "$0")/../.."

dir=build/bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "${JOBS:-$(nproc)}"

status=0
for b in zelk_bench zelk_bench_internal; do
  json="$dir/$b.smoke.json"
  echo "== $b"
  if ! "$dir/bench/$b" --benchmark_min_time=0.001 --benchmark_out="$json" --benchmark_out_format=json; then
    echo "$b exited with an error"; status=1; continue
  fi
  if grep -q '"error_occurred": true' "$json"; then
    echo "$b: a benchmark reported an error"; status=1
  fi
done
echo "== file_pipe"
# The tool is built for the zelk send row.
zelk=(--zelk "$dir/tools/zelk/zelk")
if ! "$dir/bench/file_pipe" --size 3000000 --runs 1 "${zelk[@]}"; then echo "file_pipe failed"; status=1; fi
if ! "$dir/bench/file_pipe" --size 0 --runs 1 "${zelk[@]}"; then echo "file_pipe (empty) failed"; status=1; fi
if [ -x "$dir/bench/echo_bench" ]; then
  echo "== echo_bench"
  json="$dir/echo_bench.smoke.json"
  if ! "$dir/bench/echo_bench" "${zelk[@]}" --benchmark_min_time=0.001 --benchmark_out="$json" \
       --benchmark_out_format=json >/dev/null || grep -q '"error_occurred": true' "$json"; then
    echo "echo_bench failed"; status=1
  fi
fi
echo "== workers"
# Threads against processes, a few trips on one and two workers.
if ! "$dir/bench/workers" --trips 1000 --reps 1 --counts 1,2 >/dev/null; then echo "workers failed"; status=1; fi
echo "== trip_count"
for kind in kept fresh; do
  if ! "$dir/bench/trip_count" 1000 "$kind" >/dev/null; then echo "trip_count ($kind) failed"; status=1; fi
done
exit $status
