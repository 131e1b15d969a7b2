#!/usr/bin/env bash
# The Wireshark/tshark dissector (tools/wireshark/zelk.lua) on the committed
# loopback captures and test vectors: tests/captures/check_captures.py
# compares what tshark shows with the messages that were sent, and
# `zelk inspect --pcap` with tshark's own reassembly; then again with the
# build's copy of the script and the C module that deciphers beside it.
# Installs tshark, python3 and Lua 5.2's headers when missing; needs no
# capture privileges.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Installed without questions, tshark's wireshark-common keeps its default of
# letting no non-root user capture.
bash tools/install-deps.sh tshark python3 liblua5.2-dev pkg-config
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zelk zelk_cipher -j "${JOBS:-$(nproc)}" >/dev/null
rc=0
ZELK=$PWD/build/default/tools/zelk/zelk python3 tests/captures/check_captures.py || rc=1
echo "with the C module:"
ZELK_DISSECTOR=$PWD/build/default/tools/wireshark/zelk.lua ZELK_DECIPHERED_BY="zelk_cipher module" python3 tests/captures/check_captures.py || rc=1
exit $rc
