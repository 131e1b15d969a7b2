#!/usr/bin/env bash
# Builds the C# binding and its program under test with Mono's compiler, into
# BUILD/bindings/dotnet (BUILD is $1, default build/default).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
out=$build/bindings/dotnet
mkdir -p "$out"
mcs -nologo -warnaserror+ -target:library -out:"$out/ZelkParser.Net.dll" bindings/dotnet/src/*.cs
mcs -nologo -warnaserror+ -target:exe -out:"$out/ZelkConform.exe" -r:"$out/ZelkParser.Net.dll" -r:System.Core.dll \
    conformance/dotnet/*.cs
