#!/usr/bin/env bash
# Installs what is missing (Debian packages only), then configures, builds and
# runs every test suite: the normal build, the sanitizer build, and the
# further suites in tools/suites/. Ends with a summary line per suite (its
# result, tests, wall-clock and CPU time) and one line counting every test
# that ran.
#
#   JOBS=N    parallel jobs for every build and for CTest (default: the cores)
#   SUITES="default asan ..."
#             runs only the suites named (default, asan, and the names of the
#             scripts in tools/suites/), in the usual order; a quicker loop
#             while developing. The test command itself is run with all.
# Build trees stay in build/ between runs: each configuration is built once
# per run, by whichever suite needs it first, and rebuilt only where the
# sources changed.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-$(nproc)}
export JOBS=$jobs
export CTEST_PARALLEL_LEVEL=$jobs

all=(default asan)
for suite in tools/suites/*.sh; do
  [ -e "$suite" ] && all+=("$(basename "$suite" .sh)")
done
selected=("${all[@]}")
if [ -n "${SUITES:-}" ]; then
  read -r -a selected <<<"$SUITES"
  for s in "${selected[@]}"; do
    if ! printf '%s\n' "${all[@]}" | grep -qx -- "$s"; then
      echo "no suite '$s'; the suites are: ${all[*]}"
      exit 2
    fi
  done
fi
chosen() { printf '%s\n' "${selected[@]}" | grep -qx -- "$1"; }

bash tools/install-deps.sh

status=0
passed=0
failed=0
summary=()
total_wall=0
total_cpu=0
log=$(mktemp)
trap 'rm -f "$log" "$log.times"' EXIT

# CPU seconds used so far by every finished child of this shell and their
# children (bash's `times`, second line: user and system), into variable $1.
# `times` runs in this shell: in a command substitution it would report the
# subshell's children.
cpu_seconds() {
  times >"$log.times"
  printf -v "$1" '%s' "$(tail -n 1 "$log.times" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%.1f", t }')"
}
duration() { awk -v s="$1" 'BEGIN { s = int(s + 0.5); printf "%dm%02ds", s / 60, s % 60 }'; }

# Runs one suite with its output shown and kept, and adds what its test
# runner counted (CTest's "N% tests passed, F tests failed out of T" lines).
run_suite() {
  local name=$1
  shift
  chosen "$name" || return 0
  echo "==== ${name}"
  local rc=0 start cpu0 cpu1 wall cpu
  start=$(date +%s.%N)
  cpu_seconds cpu0
  "$@" 2>&1 | tee "$log" || rc=$?
  cpu_seconds cpu1
  wall=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  cpu=$(awk -v a="$cpu0" -v b="$cpu1" 'BEGIN { printf "%.1f", b - a }')
  total_wall=$(awk -v a="$total_wall" -v b="$wall" 'BEGIN { print a + b }')
  total_cpu=$(awk -v a="$total_cpu" -v b="$cpu" 'BEGIN { print a + b }')
  local counts
  counts=$( (grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true) |
           sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' |
           awk '{f += $1; t += $2} END {print f + 0, t + 0}')
  local f=${counts% *} t=${counts#* } line
  passed=$((passed + t - f))
  failed=$((failed + f))
  if [ "$rc" -eq 0 ]; then
    if [ "$t" -gt 0 ]; then line="${name}: passed ($((t - f)) tests)"; else line="${name}: passed"; fi
  else
    line="${name}: FAILED"
    status=1
    [ "$f" -eq 0 ] && failed=$((failed + 1))
  fi
  summary+=("$(printf '%-34s %8s wall %8s CPU' "$line" "$(duration "$wall")" "$(duration "$cpu")")")
}

preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1" -j "$jobs"
}

run_suite default preset default
run_suite asan preset asan
# Further suites (fuzzing, the Windows build under Wine, benchmark smoke
# runs, ABI, packages, ...), one script each.
for suite in tools/suites/*.sh; do
  [ -e "$suite" ] || continue
  run_suite "$(basename "$suite" .sh)" bash "$suite"
done

echo
echo "==== summary (JOBS=$jobs)"
printf '%s\n' "${summary[@]}"
printf '%-34s %8s wall %8s CPU\n' "all" "$(duration "$total_wall")" "$(duration "$total_cpu")"
echo "tests: ${passed} passed, ${failed} failed"
exit $status
