#!/usr/bin/env bash
# The Go binding (bindings/go) under Debian's golang-go, against the default
# build's library found through a pkg-config file for the build tree. The Go
# caches and the tests' scratch files live under build/; GOPROXY=off and
# GOTOOLCHAIN=local keep the go command off the network.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}

bash tools/install-deps.sh golang-go pkg-config

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser >/dev/null

build=build/default
. bindings/go/env.sh
scratch=$PWD/build/go-tests
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
rc=0
(cd bindings/go && go vet ./... && TMPDIR=$scratch go test -count=1 -p "$jobs" -v ./...) >"$scratch/log" 2>&1 || rc=$?
grep -E '^(--- |FAIL|ok|PASS)' "$scratch/log" || true
[ $rc -ne 0 ] && tail -n 40 "$scratch/log"
# The totals in the form the test command adds up.
passed=$(grep -cE '^\s*--- PASS' "$scratch/log" || true)
failed=$(grep -cE '^\s*--- FAIL' "$scratch/log" || true)
[ $rc -ne 0 ] && [ "$failed" -eq 0 ] && failed=1   # a build failure runs no test
echo "go: ${passed} tests passed, ${failed} tests failed out of $((passed + failed))"
exit $rc
