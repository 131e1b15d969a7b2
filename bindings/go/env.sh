# Sourced with $build set to a build folder of the library (e.g. build/default)
# from the top folder: a pkg-config file for that build tree, and a Go
# environment whose caches live under it and that never reaches the network.
top=$PWD
case $build in /*) lib=$build ;; *) lib=$top/$build ;; esac
out=$lib/bindings/go
mkdir -p "$out/pkgconfig"
cat >"$out/pkgconfig/zelkparser.pc" <<PC
Name: zelkparser
Description: ZelkParser, the build tree in $lib
Version: 0
Cflags: -I$top/Common/ParserW32
Libs: -L$lib/Common/ParserW32 -Wl,-rpath,$lib/Common/ParserW32 -lZelkParser
PC
export PKG_CONFIG_PATH=$out/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
export GOCACHE=$out/cache GOPATH=$out/gopath GOTMPDIR=$out/tmp
export GOTOOLCHAIN=local GOPROXY=off GOFLAGS= GO111MODULE=on CGO_ENABLED=1
mkdir -p "$GOTMPDIR"
