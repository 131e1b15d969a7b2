#!/usr/bin/env bash
# The ABI check: records the interface of the tree as it is now, with the
# same script that wrote the committed baseline (tools/update-abi.sh), and
# compares the two: the Linux shared library with abidiff (Debian's
# abigail-tools), every change reported, additions included; the export
# lists of the 32-bit and 64-bit Windows DLLs line by line. An intended change
# is committed with its new baseline: run tools/update-abi.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."

now=build/abi-now
rm -rf "$now"
bash tools/update-abi.sh "$now" >/dev/null

status=0
# Without debug information abidw sees symbols only, and the types (CParser's
# layout among them) would go unchecked.
if ! grep -q "<class-decl name='CParser' size-in-bits=" "$now/libZelkParser.abi"; then
  echo "abi: the library's types could not be read (built without debug information?)"
  status=1
fi

echo "---- libZelkParser.so against abi/libZelkParser.abi"
rc=0
abidiff abi/libZelkParser.abi "$now/libZelkParser.abi" >"$now/report" || rc=$?
# abidiff's status is a bit set: 1 an error, 2 a usage error, 4 a change of
# the ABI, 8 an incompatible one.
if [ "$rc" -ne 0 ]; then
  cat "$now/report"
  if [ $((rc & 3)) -ne 0 ]; then
    echo "abi: abidiff could not compare (status $rc)"
  else
    echo "abi: the shared library's ABI differs from the baseline (status $rc)"
  fi
  status=1
else
  echo "no change"
fi

for arch in x86 x64; do
  echo "---- ZelkParser.dll ($arch) against abi/ZelkParser-$arch.exports"
  if diff -u "abi/ZelkParser-$arch.exports" "$now/ZelkParser-$arch.exports"; then
    echo "no change"
  else
    echo "abi: the $arch DLL's exports differ from the baseline (- in the baseline only, + in the DLL only)"
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "abi: if the change is intended, run tools/update-abi.sh and commit abi/ with it"
else
  rm -rf "$now"
  echo "abi: passed"
fi
exit $status
