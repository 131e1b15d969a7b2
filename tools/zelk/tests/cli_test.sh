#!/usr/bin/env bash
# The zelk tool tried as a new user would: encode, decode, inspect, listen and
# send, their errors and exit statuses. Usage: cli_test.sh ZELK VECTOR_DIR
set -u
zelk=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
[ -x "$zelk" ] || { echo "no zelk binary at $1"; exit 1; }
vectors=${2:-}
[ -n "$vectors" ] && [ -d "$vectors" ] && vectors=$(cd "$vectors" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zelk-cli-test-XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# expect STATUS PATTERN -- command...: runs it, checks the status and that
# stderr matches the pattern (empty: anything).
expect() {
  local want=$1 pattern=$2; shift 3
  "$@" >out.txt 2>err.txt
  local got=$?
  if [ "$got" -ne "$want" ]; then fail "status $got, not $want: $* ($(head -c 300 err.txt))"; return; fi
  if [ -n "$pattern" ] && ! grep -Eq -- "$pattern" err.txt; then fail "stderr of '$*' lacks /$pattern/: $(head -c 300 err.txt)"; fi
}

# The format's worked example: command 0x0102, sequence 7, four parameters.
example_hex=$(echo "02 02 01 07 00 00 04 16 00 00 00  01 01 2a  02 02 12 34  03 03 0a 0b 0c 0d
                    13 04 03 00 00 00 68 69 00" | tr -d ' \n')
cat > example.json <<'JSON'
{"cmd": 258, "seq": 7, "encrypt": 0, "params": [
  {"id": 1, "type": "byte", "value": 42},
  {"id": 2, "type": "word", "value": 4660},
  {"id": 3, "type": "dword", "value": 168496141},
  {"id": 4, "type": "str", "value": "hi"}]}
JSON

# ---- the worked example, byte for byte, and back ---------------------------
expect 0 "" -- "$zelk" encode -o example.bin example.json
[ "$(hexof example.bin)" = "$example_hex" ] || fail "worked example encodes as $(hexof example.bin)"
"$zelk" encode < example.json > example2.bin && cmp -s example.bin example2.bin || fail "encode from stdin differs"

expect 0 "" -- "$zelk" decode example.bin
want='{"cmd":258,"seq":7,"encrypt":0,"params":[{"id":1,"type":"byte","value":42},{"id":2,"type":"word","value":4660},{"id":3,"type":"dword","value":168496141},{"id":4,"type":"str","value":"hi"}]}'
[ "$(cat out.txt)" = "$want" ] || fail "decode of the example gives $(cat out.txt)"

expect 0 "" -- "$zelk" inspect example.bin
for line in "^  0 +02 +start byte" "^  1 +02 01 +command code 0x0102 \(258\)" "^  7 +16 00 00 00 +body length 22" \
            "^  20 +0a 0b 0c 0d +value 0x0A0B0C0D" "^  24 +13 04 03 00 00 00 +record 4: str" \
            "^  30 +68 69 00 +string \"hi\" and its terminating zero"; do
  grep -Eq "$line" out.txt || fail "inspect lacks /$line/"
done

# ---- every type, several messages in one stream, and the round trip --------
printf 'file contents\n' > small.txt
: > empty.txt
cat > all.jsonl <<JSON
{"cmd": 5, "seq": 1}
{"cmd": 1, "seq": 65535, "params": [{"id": 0, "type": "data", "hex": "00ff10"}, {"id": 255, "type": "data", "hex": ""}, {"id": 9, "type": "guid", "value": "{01234567-89AB-CDEF-0123-456789ABCDEF}"}, {"id": 9, "type": "str", "value": "gr\u00fc\u00df"}, {"id": 9, "type": "str", "value": ""}, {"id": 3, "type": "str", "hex": "ff41"}]}
{"cmd": 2, "params": [{"id": 7, "type": "byte", "value": 255}, {"id": 7, "type": "dword", "value": 4294967295}, {"id": 8, "type": "file", "path": "small.txt"}, {"id": 10, "type": "file", "path": "empty.txt"}]}
{"cmd": 4, "params": [{"id": 1, "type": "data", "hex": "$(head -c 10000 /dev/urandom | od -An -v -tx1 | tr -d ' \n')"}, {"id": 2, "type": "word", "value": 513}]}
JSON
expect 0 "" -- "$zelk" encode -o all.bin all.jsonl
[ "$(hexof all.bin | head -c 22)" = "0205000100000000000000" ] || fail "header-only message encodes as $(hexof all.bin | head -c 22)"
mkdir -p got
expect 0 "" -- "$zelk" decode --files-dir got all.bin
cp out.txt all.decoded
[ "$(wc -l < all.decoded)" -eq 4 ] || fail "four messages decode as $(wc -l < all.decoded) lines"
grep -q '"type":"guid","value":"{01234567-89AB-CDEF-0123-456789ABCDEF}"' all.decoded || fail "guid: $(sed -n 2p all.decoded)"
grep -q '"value":"grüß"' all.decoded || fail "UTF-8 string: $(sed -n 2p all.decoded)"
grep -q '{"id":3,"type":"str","hex":"ff41"}' all.decoded || fail "non-UTF-8 string comes out as hex: $(sed -n 2p all.decoded)"
grep -q '{"id":10,"type":"file","size":0}' all.decoded || fail "an empty file record has no path: $(sed -n 3p all.decoded)"
received=$(grep -o '"path":"[^"]*"' all.decoded | head -1 | cut -d'"' -f4)
case "$received" in got/*|"$work"/got/*) cmp -s "$received" small.txt || fail "received file differs";;
  *) fail "received file not in --files-dir: $received";; esac
[ "$(ls got | wc -l)" -eq 1 ] || fail "files-dir holds $(ls got | wc -l) files, not 1"
expect 0 "" -- "$zelk" encode -o all.again all.decoded
cmp -s all.bin all.again || fail "decode then encode changes the bytes"
expect 0 "" -- "$zelk" inspect all.bin
[ "$(grep -c '^message ' out.txt)" -eq 4 ] || fail "inspect shows $(grep -c '^message ' out.txt) messages"
grep -q "header only" out.txt || fail "inspect does not mark the header-only message"

# The decoder is fed in the chunks that reading yields: a pipe that delivers
# the stream a few bytes at a time gives the same result.
{ head -c 5 all.bin; sleep 0.2; tail -c +6 all.bin | head -c 30; sleep 0.2; tail -c +36 all.bin; } \
  | "$zelk" decode --files-dir got > piped.txt 2>err.txt || fail "decode of a slow pipe failed: $(cat err.txt)"
diff <(sed 's/"path":"[^"]*"//' piped.txt) <(sed 's/"path":"[^"]*"//' all.decoded) >/dev/null || fail "slow pipe decodes differently"

# ---- where output and received files go -------------------------------------
# encode -o replaces FILE only when every message was encoded: a failure
# leaves an earlier FILE as it was and no temporary file beside it.
mkdir -p out && printf 'before' > out/kept.bin
printf '%s\n' '{"cmd": 1}' '{"cmd": 2, "params": [{"id": 1, "type": "byte", "value": 300}]}' > second_bad.jsonl
expect 1 "message 2" -- "$zelk" encode -o out/kept.bin second_bad.jsonl
[ "$(cat out/kept.bin)" = before ] || fail "a failed encode changed its output file"
expect 1 "" -- "$zelk" encode -o out/new.bin second_bad.jsonl
[ "$(ls -A out)" = kept.bin ] || fail "a failed encode left files behind: $(ls -A out)"
expect 0 "" -- "$zelk" encode -o out/kept.bin example.json
cmp -s out/kept.bin example.bin || fail "encode -o over an existing file"
[ "$(ls -A out)" = kept.bin ] || fail "a good encode left files behind: $(ls -A out)"
expect 0 "" -- "$zelk" encode -o /dev/null example.json
# Binary goes to a terminal only when asked for (script gives a terminal).
if script -qec true /dev/null >/dev/null 2>&1; then
  script -qec "'$zelk' encode example.json; echo status=\$?" /dev/null > tty.txt 2>&1
  grep -q "status=2" tty.txt && grep -q "refusing to write binary bytes to a terminal" tty.txt \
    || fail "encode to a terminal: $(tr -d '\r' < tty.txt | head -c 300)"
  for args in "-o -" "--force"; do
    script -qec "'$zelk' encode $args example.json > /dev/null; echo status=\$?" /dev/null > tty.txt 2>&1
    grep -q "status=0" tty.txt || fail "encode $args with a terminal: $(tr -d '\r' < tty.txt | head -c 300)"
  done
fi
# Without --files-dir received files go to the current directory, never to
# the temporary directory.
mkdir -p here tmpdir
(cd here && TMPDIR="$work/tmpdir" "$zelk" decode ../all.bin > ../here.txt 2>../err.txt) || fail "decode into the current directory: $(cat err.txt)"
name=$(grep -o '"path":"[^"]*"' here.txt | head -1 | cut -d'"' -f4)
case "$name" in ./*) cmp -s "here/$name" small.txt || fail "received file in the current directory differs";;
  *) fail "received file not in the current directory: $name";; esac
[ -z "$(ls -A tmpdir)" ] || fail "decode left files in the temporary directory: $(ls -A tmpdir)"
"$zelk" decode --help | grep -q "default: the current directory" || fail "decode --help does not say where files go"

# ---- enciphered messages and keys ------------------------------------------
key=000102030405060708090a0b0c0d0e0f
printf '%s\n' "$key" > key.txt
echo '{"cmd": 3, "seq": 4, "encrypt": 1, "params": [{"id": 1, "type": "byte", "value": 42}, {"id": 2, "type": "str", "value": "secret"}]}' > enc.json
expect 0 "" -- "$zelk" encode --key-file key.txt -o enc.bin enc.json
[ "$(wc -c < enc.bin)" -eq 43 ] || fail "enciphered message is $(wc -c < enc.bin) bytes, not 11 + 32"
grep -q secret enc.bin && fail "the enciphered message holds its string in the clear"
expect 0 "" -- env ZELK_KEY=$key "$zelk" decode enc.bin
grep -q '"encrypt":1,"params":\[{"id":1,"type":"byte","value":42},{"id":2,"type":"str","value":"secret"}\]' out.txt \
  || fail "enciphered decode: $(cat out.txt)"
expect 0 "" -- "$zelk" decode --key "$key" enc.bin
expect 0 "" -- "$zelk" inspect --key-file key.txt enc.bin
grep -q "enciphered block" out.txt && grep -q 'body+9 .*string "secret"' out.txt || fail "inspect of an enciphered message: $(cat out.txt)"
expect 1 "error at byte 11: the enciphered body fails its checks: a wrong key or damage" -- "$zelk" decode --key ffffffffffffffffffffffffffffffff enc.bin
expect 1 "no key was given" -- env -u ZELK_KEY "$zelk" decode enc.bin
grep -q "$key" err.txt && fail "an error message shows the key"
expect 2 "give the key" -- env -u ZELK_KEY "$zelk" encode enc.json
expect 2 "32 hexadecimal digits" -- "$zelk" decode --key 0011 enc.bin
expect 1 "cannot carry a file" -- "$zelk" encode --key "$key" <<< '{"cmd":1,"encrypt":1,"params":[{"id":1,"type":"file","path":"small.txt"}]}'

# ---- malformed JSON: status 1, a byte offset and the parameter named -------
expect 1 "error at byte 10: malformed JSON at line 1, column 11: syntax error" -- "$zelk" encode <<< '{"cmd": 1,, "seq": 2}'
expect 1 "error at byte 25: malformed JSON at line 2, column 15" -- "$zelk" encode <<< $'{"cmd": 1}\n{"cmd": 2 "seq": 3}'
while IFS='|' read -r json pattern; do
  expect 1 "$pattern" -- "$zelk" encode <<< "$json"
done <<'CASES'
{"cmd": 70000}|"cmd" 70000 is out of range 0..65535
{"seq": 1}|"cmd" is missing
[1]|message 1: a message is a JSON object
{"cmd": 1, "params": [{"id": 3, "type": "byte", "value": 256}]}|parameter 1 \(id 3\): "value" 256 is out of range 0..255
{"cmd": 1, "params": [{"id": 3, "type": "word", "value": -1}]}|parameter 1 \(id 3\): "value" -1 is out of range
{"cmd": 1, "params": [{"id": 3, "type": "dword", "value": 4294967296}]}|"value" 4294967296 is out of range
{"cmd": 1, "params": [{"id": 256, "type": "byte", "value": 1}]}|"id" 256 is out of range
{"cmd": 1, "params": [{"id": 1, "type": "byte", "value": 1}, {"id": 4, "type": "float", "value": 1}]}|parameter 2 \(id 4\): unknown type "float"
{"cmd": 1, "params": [{"id": 5, "type": "data", "hex": "abc"}]}|parameter 1 \(id 5\): "hex" is not well-formed hexadecimal
{"cmd": 1, "params": [{"id": 5, "type": "data", "hex": "zz"}]}|"hex" is not well-formed
{"cmd": 1, "params": [{"id": 5, "type": "guid", "value": "{0123}"}]}|"value" is not a GUID
{"cmd": 1, "params": [{"id": 5, "type": "guid", "hex": "00112233445566778899aabbccddeef"}]}|"hex" is not well-formed hexadecimal
{"cmd": 1, "params": [{"id": 5, "type": "str", "value": "A\u0000B"}]}|cannot hold a zero byte
{"cmd": 1, "params": [{"id": 5, "type": "file", "path": "no/such/file"}]}|could not be encoded: a file to send cannot be opened \(no/such/file: No such file or directory\)
{"cmd": 1, "params": [{"id": 5, "type": "byte", "valeu": 1}]}|unknown field "valeu"
{"cmd": 1, "params": [{"id": 5, "type": "byte"}]}|a byte parameter needs "value"
{"cmd": 0}|command code 0
CASES

# ---- VARIANT parameters: structured where possible, the blob otherwise ------
cat > variants.jsonl <<'JSON'
{"cmd": 1, "params": [{"id": 1, "type": "variant", "vt": "VT_I4", "value": -5}, {"id": 2, "type": "variant", "vt": "VT_BSTR", "value": "h\u00e9 \ud834\udd1e"}, {"id": 3, "type": "variant", "vt": "VT_ARRAY|VT_I4", "lbound": 0, "elements": [1, 2, 3, -4]}, {"id": 4, "type": "variant", "vt": "VT_ARRAY|VT_UI1", "lbound": 1, "elements": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]}, {"id": 5, "type": "variant", "vt": "VT_R8", "value": 1.5}, {"id": 6, "type": "variant", "vt": "VT_BOOL", "value": true}, {"id": 7, "type": "variant", "vt": "VT_EMPTY"}, {"id": 8, "type": "variant", "vt": "VT_R4", "value": 0.1}, {"id": 9, "type": "variant", "vt": "VT_BSTR", "value": ""}, {"id": 10, "type": "variant", "vt": "VT_UI8", "value": 18446744073709551615}]}
{"cmd": 2, "params": [{"id": 1, "type": "variant", "blob_hex": "0300010000000000 0500000000000000"}, {"id": 2, "type": "variant", "blob_hex": "0220000000000000 0000000000000000 38000000 0c000000 0200 8000 02000000 00000000 00000000 03000000 00000000 02000000 01000000 0100 0200 0300 0400 0500 0600"}]}
JSON
expect 0 "" -- "$zelk" encode -o variants.bin variants.jsonl
hexof variants.bin | grep -q "^0201000000000a.\{8\}1101100000000300000000000000fbffffff00000000" || fail "VT_I4 blob: $(hexof variants.bin | head -c 80)"
expect 0 "" -- "$zelk" decode variants.bin
cp out.txt variants.decoded
sed -n 1p variants.decoded > v1.txt
grep -q '"id":8,"type":"variant","vt":"VT_R4","value":0.10000000149011612' v1.txt || fail "VT_R4: $(cat v1.txt)"
for frag in '"vt":"VT_I4","value":-5' '"vt":"VT_ARRAY|VT_I4","lbound":0,"elements":[1,2,3,-4]' \
            '"vt":"VT_ARRAY|VT_UI1","lbound":1,"elements":[1,2,3,4,5,6,7,8,9,10]' '"vt":"VT_BOOL","value":true' \
            '"id":7,"type":"variant","vt":"VT_EMPTY"}' '"vt":"VT_BSTR","value":""' '"vt":"VT_UI8","value":18446744073709551615' \
            "\"vt\":\"VT_BSTR\",\"value\":\"hé 𝄞\""; do
  grep -qF "$frag" v1.txt || fail "variant decode lacks $frag: $(cat v1.txt)"
done
# A VT_I4 with a reserved word set, and a 2 x 3 array, can only be shown as blobs.
grep -qF '{"id":1,"type":"variant","blob_hex":"03000100000000000500000000000000"}' variants.decoded || fail "reserved word: $(sed -n 2p variants.decoded)"
grep -qF '{"id":2,"type":"variant","blob_hex":"0220' variants.decoded || fail "2-D array: $(sed -n 2p variants.decoded)"
expect 0 "" -- "$zelk" encode -o variants.again variants.decoded
cmp -s variants.bin variants.again || fail "variants: decode then encode changes the bytes"
expect 0 "" -- "$zelk" inspect variants.bin
grep -q 'VARIANT VT_ARRAY|VT_I2, 2 dimension(s), 2-byte elements, data at +56 (12 bytes)' out.txt || fail "inspect of a 2-D array: $(grep VT_I2 out.txt)"
while IFS='#' read -r param pattern; do
  expect 1 "$pattern" -- "$zelk" encode <<< "{\"cmd\": 1, \"params\": [$param]}"
done <<'CASES'
{"id": 1, "type": "variant", "vt": "VT_FOO", "value": 1}#parameter 1 \(id 1\): "VT_FOO" is not a VARIANT type
{"id": 1, "type": "variant", "vt": "VT_I2", "value": 40000}#40000 does not fit VT_I2
{"id": 1, "type": "variant", "vt": "VT_UI1", "value": -1}#integer of 0 or more
{"id": 1, "type": "variant", "vt": "VT_BSTR", "value": 5}#needs "value" as a string
{"id": 1, "type": "variant", "vt": "VT_ARRAY|VT_I4", "elements": [1, "x"]}#element 1: a VT_I4 value is an integer
{"id": 1, "type": "variant", "vt": "VT_EMPTY", "value": 1}#takes no "value"
{"id": 1, "type": "variant"}#needs "vt"
{"id": 1, "type": "variant", "blob_hex": "030"}#"blob_hex" is not well-formed hexadecimal
{"id": 1, "type": "variant", "vt": "VT_I4", "value": 1, "blob_hex": "0300"}#give either "blob_hex" or "value", not both
{"id": 1, "type": "data", "wire_hex": "00"}#"wire_hex" is for str parameters
CASES

# ---- malformed streams: status 1, the byte offset and the reason ------------
printf '\x03\x01\x00' > bad_start.bin
expect 1 "error at byte 0: the message does not begin with the start byte" -- "$zelk" decode bad_start.bin
expect 1 "error at byte 0: start byte is 0x03" -- "$zelk" inspect bad_start.bin
{ cat example.bin; printf '\x02\x01\x00\x01\x00\x00\x01\x03\x00\x00\x00\x04\x01\x00'; } > bad_type.bin
expect 1 "error at byte 44: a parameter record has an unknown type" -- "$zelk" decode bad_type.bin
[ "$(wc -l < out.txt)" -eq 1 ] || fail "the message before a refused one is still printed"
expect 1 "error at byte 44: record 1: type code 0x04" -- "$zelk" inspect bad_type.bin
printf '\x02\x01\x00\x01\x00\x00\x81\x03\x00\x00\x00' > bad_count.bin
expect 1 "error at byte 6: the parameter count is above 128" -- "$zelk" decode bad_count.bin
printf '\x02\x01\x00\x01\x00\x00\x01\x0a\x00\x00\x00\x10\x01\x01\xa0\x0f\x00' > bad_len.bin
expect 1 "error at byte 13: a value or body is beyond the format's limits" -- "$zelk" decode bad_len.bin
head -c 30 example.bin > truncated.bin
expect 1 "error at byte 30: the stream ends inside the message that starts at byte 0, in the value of a parameter: 30 of its 33 bytes arrived" -- "$zelk" decode truncated.bin
expect 1 "the stream ends inside the value of record 4" -- "$zelk" inspect truncated.bin
head -c 5 example.bin > short_header.bin
expect 1 "in its header: 5 of its 11 bytes arrived" -- "$zelk" decode short_header.bin

# ---- every committed test vector: decode, inspect, and the round trip -------
# Decode and inspect must agree on whether a vector is refused and where; a
# vector that decodes must encode again, to the same bytes when it is plain.
# A key for enciphered vectors is taken from NAME.key or key.hex beside them.
vector_count=0
if [ -n "$vectors" ] && [ -d "$vectors" ]; then
  while IFS= read -r -d '' v; do
    case "$v" in *.md|*.txt|*.json|*.jsonl|*.key|*.hex|*.sh|*.cmake|*.cpp|*.h) continue;; esac
    vector_count=$((vector_count + 1))
    name=${v#"$vectors"/}
    keyargs=()
    for k in "${v%.*}.key" "$(dirname "$v")/key.hex"; do
      [ -f "$k" ] && { keyargs=(--key-file "$k"); break; }
    done
    rm -rf vgot && mkdir vgot
    "$zelk" decode -q "${keyargs[@]}" --files-dir vgot "$v" > v.json 2> v.err; ds=$?
    "$zelk" inspect "${keyargs[@]}" "$v" > v.txt 2> v.ierr; is=$?
    if [ $ds -gt 1 ] || [ $is -gt 1 ]; then fail "vector $name: decode $ds, inspect $is: $(cat v.err v.ierr | head -c 300)"; continue; fi
    if grep -q "no key was given" v.err; then
      [ $is -eq 0 ] || fail "vector $name: inspect without a key fails: $(cat v.ierr)"
      continue
    fi
    if [ $ds -ne $is ]; then fail "vector $name: decode says $ds, inspect $is ($(cat v.err v.ierr | head -c 300))"; continue; fi
    if [ $ds -ne 0 ]; then
      grep -q "error at byte [0-9]*: ." v.err || fail "vector $name: refusal without offset and reason: $(cat v.err)"
      [ "$(grep -o 'error at byte [0-9]*' v.err)" = "$(grep -o 'error at byte [0-9]*' v.ierr)" ] \
        || fail "vector $name: decode and inspect place the fault differently: $(cat v.err v.ierr)"
      continue
    fi
    [ "$(grep -c '^message ' v.txt)" -eq "$(wc -l < v.json)" ] || fail "vector $name: inspect and decode count different messages"
    "$zelk" encode -q "${keyargs[@]}" -o v.again v.json 2> v.eerr || { fail "vector $name: decoded JSON does not encode: $(cat v.eerr)"; continue; }
    if ! grep -q '"encrypt":[1-9]' v.json; then
      cmp -s "$v" v.again || fail "vector $name: decode then encode changes the bytes"
    else
      "$zelk" decode -q "${keyargs[@]}" --files-dir vgot v.again > v2.json 2>/dev/null
      diff <(sed 's/"path":"[^"]*"//g' v.json) <(sed 's/"path":"[^"]*"//g' v2.json) > /dev/null \
        || fail "vector $name: an enciphered message does not survive decode, encode and decode"
    fi
  done < <(find "$vectors" -type f -print0 | sort -z)
fi
if [ -n "$vectors" ] && ls "$vectors"/*.bin >/dev/null 2>&1 && [ "$vector_count" -eq 0 ]; then
  fail "no test vector was checked in $vectors"
fi
echo "test vectors checked: $vector_count"

# ---- usage errors: status 2 ----------------------------------------------
expect 2 "" -- "$zelk"
expect 2 "" -- "$zelk" frobnicate
expect 2 "" -- "$zelk" decode --no-such-option
expect 2 "" -- "$zelk" send
expect 2 "HOST:PORT" -- "$zelk" send nocolon example.json
expect 2 "not a directory" -- "$zelk" decode --files-dir no/such/dir example.bin
expect 0 "" -- "$zelk" decode - < example.bin
[ "$(cat out.txt)" = "$want" ] || fail "decode - reads standard input"
expect 0 "" -- "$zelk" --version
expect 0 "" -- "$zelk" decode --help
for c in encode decode inspect listen send demo; do
  "$zelk" "$c" --help > help.txt 2>&1 || fail "$c --help fails"
done
"$zelk" listen --help | grep -q "visible to other" || fail "listen --help does not warn about --key"

# ---- listen and send over loopback (every wait is bounded) ------------------
start_listener() {  # start_listener NAME ARGS...: port in $port
  local name=$1; shift
  rm -f "$name.port"
  timeout 300 "$zelk" listen --port 0 --port-file "$name.port" "$@" > "$name.out" 2> "$name.err" &
  pids+=($!)
  for _ in $(seq 600); do [ -s "$name.port" ] && break; sleep 0.05; done
  port=$(cat "$name.port" 2>/dev/null)
  [ -n "$port" ] || fail "listener $name did not start: $(cat "$name.err")"
}
mkdir -p lgot sgot
start_listener echo --echo --key-file key.txt --files-dir lgot
grep -q "listening on 127.0.0.1:" echo.err || fail "listener not on 127.0.0.1 by default: $(cat echo.err)"
head -c 3000000 /dev/urandom > big.bin
cat > mixed.jsonl <<JSON
$(tr -d '\n' < example.json)
$(cat enc.json)
{"cmd": 9, "params": [{"id": 1, "type": "file", "path": "big.bin"}, {"id": 2, "type": "str", "value": "after the file"}]}
JSON
expect 0 "" -- timeout 120 "$zelk" send --key-file key.txt --files-dir sgot --wait 90 "127.0.0.1:$port" mixed.jsonl
cp out.txt replies.txt
[ "$(wc -l < replies.txt)" -eq 3 ] || fail "send printed $(wc -l < replies.txt) replies, not 3: $(cat err.txt)"
[ "$(sed -n 1p replies.txt)" = "$want" ] || fail "plain echo: $(sed -n 1p replies.txt)"
grep -q '"value":"secret"' replies.txt || fail "enciphered echo: $(sed -n 2p replies.txt)"
for _ in $(seq 300); do [ "$(wc -l < echo.out)" -ge 3 ] && break; sleep 0.1; done
[ "$(sed -n 1p echo.out)" = "$want" ] || fail "listener printed $(sed -n 1p echo.out)"
lfile=$(sed -n 3p echo.out | grep -o '"path":"[^"]*"' | cut -d'"' -f4)
sfile=$(sed -n 3p replies.txt | grep -o '"path":"[^"]*"' | cut -d'"' -f4)
cmp -s "$lfile" big.bin || fail "the file the listener received differs ($lfile)"
cmp -s "$sfile" big.bin || fail "the file echoed back differs ($sfile)"
case "$lfile" in lgot/*|"$work"/lgot/*) ;; *) fail "listener file not in its --files-dir: $lfile";; esac
grep -q '"value":"after the file"' replies.txt || fail "the record after a file: $(sed -n 3p replies.txt)"

# A key given with --key is blanked in the process's arguments once read.
"$zelk" listen --port 0 --key "$key" --count 1 2> keyed.err &
kpid=$!
pids+=($kpid)
for _ in $(seq 600); do grep -q "listening on" keyed.err && break; sleep 0.05; done
grep -q "$key" "/proc/$kpid/cmdline" 2>/dev/null && fail "the key stays visible in the process list"
kill "$kpid" 2>/dev/null

# Nobody listening: the send fails with status 1 and says so.
start_listener gone --count 1
kill "${pids[-1]}"; wait "${pids[-1]}" 2>/dev/null
expect 1 "cannot connect to 127.0.0.1:$port" -- timeout 10 "$zelk" send "127.0.0.1:$port" example.json

# A garbage stream closes only its own connection; --count ends the listener.
start_listener strict --count 1
if exec 3<>"/dev/tcp/127.0.0.1/$port"; then
  printf '\x07garbage' >&3
  exec 3>&-
fi
for _ in $(seq 300); do grep -q "start byte" strict.err && break; sleep 0.1; done
grep -q "error at byte 0: the message does not begin with the start byte 0x02; connection closed" strict.err || fail "listener on garbage: $(cat strict.err)"
expect 0 "" -- timeout 10 "$zelk" send --wait 0.5 "127.0.0.1:$port" example.json
wait "${pids[-1]}"
[ "$(cat strict.out)" = "$want" ] || fail "listener --count 1 printed $(cat strict.out)"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all zelk tests passed"
