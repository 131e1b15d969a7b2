#!/usr/bin/env bash
# Installs what is missing (Debian packages only), then configures, builds and
# runs every test suite: the normal build, the sanitizer build, and the
# further suites that are present. Ends with the test runner's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh

jobs=$(nproc)
status=0
summary=()
run_preset() {
  local preset=$1
  echo "==== ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if ctest --preset "$preset"; then
    summary+=("${preset}: passed")
  else
    summary+=("${preset}: FAILED")
    status=1
  fi
}

run_preset default
run_preset asan

# Further suites (fuzzing, the Windows build under Wine, ...), one script each.
for suite in tools/suites/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  echo "==== ${name}"
  if bash "$suite"; then summary+=("${name}: passed"); else summary+=("${name}: FAILED"); status=1; fi
done

echo
echo "==== summary"
printf '%s\n' "${summary[@]}"
exit $status
