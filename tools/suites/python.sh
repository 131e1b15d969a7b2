#!/usr/bin/env bash
# The Python package (bindings/python) under Debian's python3 and pytest,
# against the default build's library and zelk tool. pytest's scratch
# directories live under build/ and are removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}

bash tools/install-deps.sh python3 python3-pytest

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser zelk >/dev/null

scratch=$PWD/build/python-tests
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
rc=0
ZELKPARSER_LIBRARY=$PWD/build/default/Common/ParserW32/libZelkParser.so \
ZELK_TOOL=$PWD/build/default/tools/zelk/zelk \
PYTHONPATH=$PWD/bindings/python:$PWD/bindings/python/tests \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$scratch/tmp" bindings/python/tests \
  | tee "$scratch/log" || rc=$?
# The totals in the form the test command adds up.
summary=$(tail -n 1 "$scratch/log")
count() { { grep -oE "[0-9]+ $1" <<<"$summary" || true; } | awk '{n += $1} END {print n + 0}'; }
passed=$(count passed)
failed=$(( $(count failed) + $(count error) ))
echo "python: ${passed} tests passed, ${failed} tests failed out of $((passed + failed))"
exit $rc
