#!/usr/bin/env bash
# Builds the Go binding's program under test against the library in the
# build folder $1 (default build/default), as BUILD/bindings/go/zelk_conform_go.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/default}
. bindings/go/env.sh
cd conformance/go
go build -o "$out/zelk_conform_go" .
