#!/usr/bin/env bash
# The Python package (bindings/python) under Debian's python3 and pytest,
# against the default build's library and zelk tool:
#  - a wheel built from the package (its compiled extension with warnings as
#    errors), installed into a virtual environment, runs the tests on both
#    paths: the extension, then ctypes (ZELKPARSER_PURE=1);
#  - `pip install ./bindings/python` into a fresh virtual environment,
#    offline, as a new user does it.
# Everything it makes lives under build/python-tests and is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}

bash tools/install-deps.sh python3 python3-pytest python3-dev python3-pip python3-setuptools python3-venv \
    python3-wheel python3-mypy openssl

cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target ZelkParser zelk >/dev/null

scratch=$PWD/build/python-tests
package=$PWD/bindings/python
rm -rf "$scratch"
mkdir -p "$scratch/tmp"
# pip builds in the package's folder; what it leaves there goes too.
trap 'rm -rf "$scratch" "$package/build" "$package/zelkparser.egg-info"' EXIT
export TMPDIR=$scratch/tmp PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
export ZELKPARSER_LIBRARY=$PWD/build/default/Common/ParserW32/libZelkParser.so
export ZELK_TOOL=$PWD/build/default/tools/zelk/zelk
version=$(sed -nE 's/^project\(ZelkParser VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)

CFLAGS="-Wall -Wextra -Werror" /usr/bin/python3 -m pip wheel -q --no-deps --no-build-isolation \
    -w "$scratch/dist" "$package" >"$scratch/wheel.log" 2>&1 || { cat "$scratch/wheel.log"; exit 1; }
wheel=$(ls "$scratch"/dist/zelkparser-"$version"-*.whl)
# Debian's pytest is seen from the environment; zelkparser comes from the wheel.
/usr/bin/python3 -m venv --system-site-packages "$scratch/venv-tests"
"$scratch/venv-tests/bin/pip" install -q "$wheel"

rc=0
: >"$scratch/log"
for path in extension ctypes; do
    pure=0
    [ "$path" = ctypes ] && pure=1
    echo "python: the $path path"
    (cd "$scratch" && ZELKPARSER_PURE=$pure ZELKPARSER_EXPECT_BACKEND=$path PYTHONPATH=$package/tests \
        "$scratch/venv-tests/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$scratch/tmp/$path" \
        "$package/tests") | tee "$scratch/log-$path" || rc=$?
    tail -n 1 "$scratch/log-$path" >>"$scratch/log"
done

# A new user's install: a plain virtual environment, no index, no
# --break-system-packages.
echo "python: pip install into a fresh virtual environment"
/usr/bin/python3 -m venv "$scratch/venv-user"
if "$scratch/venv-user/bin/pip" install -q "$package" >"$scratch/pip.log" 2>&1 &&
   (cd "$scratch" && "$scratch/venv-user/bin/python" - "$version" <<'PY'
import importlib.metadata, os, sys
import zelkparser
assert importlib.metadata.version("zelkparser") == sys.argv[1], importlib.metadata.version("zelkparser")
assert zelkparser.backend == "extension", zelkparser.backend
assert os.path.exists(os.path.join(os.path.dirname(zelkparser.__file__), "py.typed"))
assert zelkparser.decode(zelkparser.encode({"cmd": 1}))[0]["cmd"] == 1
PY
   ); then
    echo "1 passed" >>"$scratch/log"
else
    cat "$scratch/pip.log"
    echo "1 failed" >>"$scratch/log"
    rc=1
fi

# The totals in the form the test command adds up.
count() { { grep -oE "[0-9]+ $1" "$scratch/log" || true; } | awk '{n += $1} END {print n + 0}'; }
passed=$(count passed)
failed=$(( $(count failed) + $(count error) ))
echo "python: ${passed} tests passed, ${failed} tests failed out of $((passed + failed))"
exit $rc
