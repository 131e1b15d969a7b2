#!/usr/bin/env bash
# Installs what is missing (Debian packages only), then configures, builds and
# runs every test suite: the normal build, the sanitizer build, and the
# further suites in tools/suites/. Ends with a summary line per suite and one
# line counting every test that ran.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=${JOBS:-$(nproc)}
status=0
passed=0
failed=0
summary=()
log=$(mktemp)
trap 'rm -f "$log"' EXIT

# Runs one suite with its output shown and kept, and adds what its test
# runner counted (CTest's "N% tests passed, F tests failed out of T" lines).
run_suite() {
  local name=$1
  shift
  echo "==== ${name}"
  local rc=0
  "$@" 2>&1 | tee "$log" || rc=$?
  local counts
  counts=$( (grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" || true) |
           sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1 \2/' |
           awk '{f += $1; t += $2} END {print f + 0, t + 0}')
  local f=${counts% *} t=${counts#* }
  passed=$((passed + t - f))
  failed=$((failed + f))
  if [ "$rc" -eq 0 ]; then
    if [ "$t" -gt 0 ]; then summary+=("${name}: passed ($((t - f)) tests)"); else summary+=("${name}: passed"); fi
  else
    summary+=("${name}: FAILED")
    status=1
    [ "$f" -eq 0 ] && failed=$((failed + 1))
  fi
}

preset() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
  ctest --preset "$1"
}

run_suite default preset default
run_suite asan preset asan
# Further suites (fuzzing, the Windows build under Wine, benchmark smoke
# runs), one script each.
for suite in tools/suites/*.sh; do
  [ -e "$suite" ] || continue
  run_suite "$(basename "$suite" .sh)" bash "$suite"
done

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "tests: ${passed} passed, ${failed} failed"
exit $status
