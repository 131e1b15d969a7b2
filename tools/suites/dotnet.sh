#!/usr/bin/env bash
# The C# binding (bindings/dotnet) under Debian's Mono: built with mcs, its
# tests run against the default build's library. Their scratch folder lives
# under build/ and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}

bash tools/install-deps.sh mono-mcs mono-runtime

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser >/dev/null

out=build/default/bindings/dotnet
mkdir -p "$out"
mcs -nologo -warnaserror+ -target:library -doc:"$out/ZelkParser.Net.xml" -nowarn:1591 \
    -out:"$out/ZelkParser.Net.dll" bindings/dotnet/src/*.cs
mcs -nologo -warnaserror+ -target:exe -out:"$out/ZelkTests.exe" -r:"$out/ZelkParser.Net.dll" -r:System.Core.dll \
    bindings/dotnet/tests/*.cs

scratch=$PWD/build/dotnet-tests
rm -rf "$scratch"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT
rc=0
LD_LIBRARY_PATH=$PWD/build/default/Common/ParserW32 ZELK_TEST_DIR=$scratch/run TMPDIR=$scratch \
  mono "$out/ZelkTests.exe" | tee "$scratch/log" || rc=$?
# The totals in the form the test command adds up.
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$scratch/log" || echo "0 passed, 1 failed")
passed=${summary%% passed*}
failed=${summary#*, }
failed=${failed%% failed}
echo "dotnet: ${passed} tests passed, ${failed} tests failed out of $((passed + failed))"
exit $rc
