#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need, when
# they are missing. Safe to run again. With arguments, installs only those
# packages (tools/demo.sh names what the demo needs).
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-dev pkg-config
          googletest libgtest-dev libbenchmark-dev
          nlohmann-json3-dev libcli11-dev help2man
          libmsgpack-cxx-dev libprotobuf-dev protobuf-compiler python3
          libasio-dev libssl-dev openssl)
[ $# -gt 0 ] && packages=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
