#!/usr/bin/env bash
# The conformance kit (conformance/): every program of conformance/programs.json
# whose files are present (the C++ library's program, the Python package on
# both paths, the Wireshark dissector through tshark, and the C# and Go
# programs once their folders exist) runs every case; conformance/run
# compares the replies with the cases and the failure lists. Installs what
# the programs name, builds what they need, and leaves its scratch files
# under build/ only while it runs.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
build=$(realpath -m "${ZELK_BUILD_DIR:-build/default}")
# Debian's interpreter, whatever else comes first on PATH: the extension is
# built against python3-dev, and {python} in programs.json is this one.
py=/usr/bin/python3

bash tools/install-deps.sh
bash tools/install-deps.sh python3 tshark

# name, present (0/1), packages, build steps: one line per program.
plan=$("$py" - "$build" <<'PY'
import json, os, sys
build = sys.argv[1]
progs = json.load(open("conformance/programs.json"))["programs"]
for name, e in sorted(progs.items()):
    present = "present" not in e or os.path.exists(e["present"])
    steps = [[a.replace("{build}", build).replace("{python}", sys.executable) for a in s] for s in e.get("build", [])]
    print(json.dumps({"name": name, "present": present, "packages": e.get("packages", []), "build": steps}))
PY
)

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser zelk zelk_conform >/dev/null

programs=()
while IFS= read -r line; do
  name=$("$py" -c 'import json,sys; print(json.loads(sys.argv[1])["name"])' "$line")
  present=$("$py" -c 'import json,sys; print(int(json.loads(sys.argv[1])["present"]))' "$line")
  if [ "$present" != 1 ]; then
    echo "conformance: $name is not present here, not run"
    continue
  fi
  mapfile -t pkgs < <("$py" -c 'import json,sys; [print(p) for p in json.loads(sys.argv[1])["packages"]]' "$line")
  [ ${#pkgs[@]} -gt 0 ] && bash tools/install-deps.sh "${pkgs[@]}"
  while IFS= read -r step; do
    [ -z "$step" ] && continue
    mapfile -t argv < <("$py" -c 'import json,sys; [print(a) for a in json.loads(sys.argv[1])]' "$step")
    echo "conformance: building $name: ${argv[*]}"
    "${argv[@]}" >/dev/null
  done < <("$py" -c 'import json,sys; [print(json.dumps(s)) for s in json.loads(sys.argv[1])["build"]]' "$line")
  programs+=(--program "$name")
done <<<"$plan"

rc=0
"$py" conformance/tests/test_run.py || rc=1
ZELK_BUILD_DIR=$build "$py" conformance/run "${programs[@]}" || rc=1
exit $rc
