#!/usr/bin/env bash
# The Wireshark/tshark dissector (tools/wireshark/zelk.lua) on the committed
# loopback captures and test vectors: tests/captures/check_captures.py
# compares what tshark shows with the messages that were sent, and
# `zelk inspect --pcap` with tshark's own reassembly. Installs tshark and
# python3 when missing; needs no capture privileges.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
command -v tshark >/dev/null && command -v text2pcap >/dev/null || missing+=(tshark)
command -v python3 >/dev/null || missing+=(python3)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  # wireshark-common asks whether non-root users may capture: the default
  # (no) is kept.
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default --target zelk -j "${JOBS:-$(nproc)}" >/dev/null
ZELK=$PWD/build/default/tools/zelk/zelk python3 tests/captures/check_captures.py
