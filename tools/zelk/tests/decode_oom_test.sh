#!/usr/bin/env bash
# zelk decode under memory exhaustion: every allocation point of a workload
# fails once, then a sample of points fails for good. Each run must end with
# status 0 and the very same output, or with status 1 and a message, never by
# a signal; and every received file left behind is one the output names.
# Usage: decode_oom_test.sh ZELK ALLOC_FAILER_SO
set -u
zelk=$1
failer=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-oom-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

key=000102030405060708090a0b0c0d0e0f
head -c 20000 /dev/urandom > payload.bin
cat > workload.jsonl <<JSON
{"cmd": 258, "seq": 7, "params": [{"id": 1, "type": "byte", "value": 42}, {"id": 2, "type": "word", "value": 4660}, {"id": 3, "type": "dword", "value": 168496141}, {"id": 4, "type": "str", "value": "hi"}]}
{"cmd": 3, "params": [{"id": 1, "type": "file", "path": "payload.bin"}, {"id": 2, "type": "guid", "value": "{01234567-89AB-CDEF-0123-456789ABCDEF}"}, {"id": 3, "type": "data", "hex": "00ff10"}]}
{"cmd": 4, "encrypt": 1, "params": [{"id": 1, "type": "str", "value": "secret"}, {"id": 2, "type": "variant", "vt": "VT_BSTR", "value": "h\u00e9"}]}
{"cmd": 5, "params": [{"id": 1, "type": "variant", "vt": "VT_ARRAY|VT_I4", "lbound": 0, "elements": [1, 2, 3]}, {"id": 2, "type": "file", "path": "payload.bin"}]}
JSON
"$zelk" encode -q --key "$key" -o stream.bin workload.jsonl || { echo "cannot encode the workload"; exit 1; }

# One run: decode into a fresh directory with allocation N failing.
run() {  # run N PERSIST
  rm -rf got && mkdir got
  ZELK_FAIL_AT=$1 ZELK_FAIL_ON=$2 ZELK_FAIL_COUNT=count.txt LD_PRELOAD="$failer" \
    "$zelk" decode -q --key "$key" --files-dir got stream.bin > out.txt 2> err.txt
}
normalise() { sed -E 's/"path":"[^"]*"/"path":P/g' "$1"; }

run 0 0 || { echo "the workload does not decode: $(cat err.txt)"; exit 1; }
normalise out.txt > want.txt
points=$(cat count.txt)
[ "$points" -gt 100 ] || { echo "only $points allocations counted: is the failer preloaded?"; exit 1; }

check() {  # check N PERSIST STATUS
  local what="allocation $1 failing"; [ "$2" = 1 ] && what+=" and all after it"
  case $3 in
    0) normalise out.txt | cmp -s - want.txt || fail "$what: status 0 with different output: $(head -c 300 out.txt)";;
    1) grep -Eq "^zelk( decode)?: ." err.txt || fail "$what: status 1 without a message";;
    *) fail "$what: status $3: $(head -c 300 err.txt)";;
  esac
  # Files that stay are those of messages printed whole.
  local f
  for f in got/*; do
    [ -e "$f" ] || continue
    grep -qF "\"path\":\"$f\"" out.txt || fail "$what: $f left behind unnamed (status $3)"
  done
}

for ((n = 1; n <= points; n++)); do
  run "$n" 0; check "$n" 0 $?
done
step=$(( points / 200 + 1 ))
for ((n = 1; n <= points; n += step)); do
  run "$n" 1; check "$n" 1 $?
done
echo "allocation points: $points, each failed once; $(( (points + step - 1) / step )) failed for good"
if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "decode survives every allocation failure"
