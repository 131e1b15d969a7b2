#!/usr/bin/env bash
# The Wireshark/tshark dissector (tools/wireshark/zelk.lua) on the committed
# loopback captures and test vectors: tests/captures/check_captures.py
# compares what tshark shows with the messages that were sent, and
# `zelk inspect --pcap` with tshark's own reassembly. Installs tshark and
# python3 when missing; needs no capture privileges.
set -euo pipefail
cd "$(dirname "$0")/../.."

# Installed without questions, tshark's wireshark-common keeps its default of
# letting no non-root user capture.
bash tools/install-deps.sh tshark python3
bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zelk -j "${JOBS:-$(nproc)}" >/dev/null
ZELK=$PWD/build/default/tools/zelk/zelk python3 tests/captures/check_captures.py
