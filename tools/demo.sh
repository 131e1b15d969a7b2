#!/usr/bin/env bash
# The main job: installs what is missing (Debian packages only), configures
# and builds the default configuration, and runs the zelk demonstration.
# Arguments are passed to `zelk demo` (e.g. --file-size 10000000).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/tools/zelk/zelk demo "$@"
