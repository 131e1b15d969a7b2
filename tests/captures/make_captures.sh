#!/usr/bin/env bash
# Makes the captures in this folder: `zelk send` (or raw_send.py, for the
# byte streams zelk send cannot make) talks to `zelk listen` on loopback
# while dumpcap records. Beside each NAME.pcapng it writes NAME.json, the
# messages sent, one JSON object a line, in the form `zelk send` reads (file
# parameters carry their "size" in place of the path they were sent from).
# damaged.json is written by hand: the streams it lists are sent as they are.
#
# Needs root (it captures), dumpcap (package tshark) and python3. Everything
# runs in a network namespace of its own, so the captures hold nothing else
# from this machine and port 7070 is always free. The captures are committed;
# run this again only when the scenarios change:
#   sudo bash tests/captures/make_captures.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ -z "${ZELK_CAPTURE_NETNS:-}" ]; then
  zelk=$root/build/default/tools/zelk/zelk
  if [ ! -x "$zelk" ]; then
    (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target zelk -j8)
  fi
  exec unshare -n env ZELK_CAPTURE_NETNS=1 ZELK="$zelk" bash "$0" "$@"
fi
zelk=$ZELK
ip link set lo up
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

key=0f1e2d3c4b5a69788796a5b4c3d2e1f0   # the key of tests/vectors (key.hex)

# Starts dumpcap on lo for the given port and waits until it records.
start_capture() {
  local name=$1 port=$2
  dumpcap -q -B 256 -i lo -f "tcp port $port" -w "$work/$name.pcapng" 2>"$work/$name.dumpcap" &
  cap_pid=$!
  pids+=("$cap_pid")
  for _ in $(seq 100); do
    if grep -qs Capturing "$work/$name.dumpcap"; then
      # dumpcap says so a little before its filter takes packets.
      sleep 1
      return 0
    fi
    sleep 0.05
  done
  echo "dumpcap did not start: $(cat "$work/$name.dumpcap")" >&2
  exit 1
}

stop_capture() {
  local name=$1
  sleep 0.3
  kill -INT "$cap_pid"
  wait "$cap_pid" || true
  # A capture that missed packets (dumpcap falls behind a fast sender on
  # loopback now and then) is made again.
  if [ "$(tshark -r "$work/$name.pcapng" 2>/dev/null | wc -l)" -lt 4 ]; then
    echo "$name: the capture missed the connection, again" >&2
    return 0
  fi
  if [ "$(tshark -r "$work/$name.pcapng" -Y 'tcp.analysis.lost_segment || tcp.analysis.retransmission ||
                                           tcp.analysis.ack_lost_segment' 2>/dev/null | wc -l)" -ne 0 ]; then
    echo "$name: the capture missed packets, again" >&2
    return 0
  fi
  whole=1
  cp "$work/$name.pcapng" "$here/$name.pcapng"
  chmod 644 "$here/$name.pcapng"
  echo "$name.pcapng: $(stat -c %s "$here/$name.pcapng") bytes"
}

# Runs the scenario function NAME until its capture is whole (any other
# failure ends the script).
scenario() {
  for _ in 1 2 3 4 5; do
    whole=0
    "$1"
    [ "$whole" = 1 ] && return 0
  done
  echo "$1: no whole capture in five tries" >&2
  exit 1
}

# Starts zelk listen on the port with the further options given; stops after
# the given number of messages.
start_listener() {
  local port=$1 count=$2
  shift 2
  rm -f "$work/port"
  "$zelk" listen -q --port "$port" --count "$count" --port-file "$work/port" --files-dir "$work" "$@" \
    >"$work/listen.out" 2>"$work/listen.err" &
  listen_pid=$!
  pids+=("$listen_pid")
  for _ in $(seq 100); do
    [ -s "$work/port" ] && return 0
    sleep 0.05
  done
  echo "zelk listen did not start" >&2
  exit 1
}

wait_listener() {
  wait "$listen_pid" || true
}

# The committed form of a message file: file parameters with their size.
committed_json() {
  python3 - "$1" "$2" <<'EOF'
import json, os, sys
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        if not line.strip():
            continue
        m = json.loads(line)
        for p in m.get("params", []):
            if p["type"] == "file":
                p["size"] = os.path.getsize(p.pop("path")) if "path" in p else 0
        out.write(json.dumps(m, separators=(",", ":")) + "\n")
EOF
}

# Sends NAME.send.json with zelk send and keeps NAME.json.
send_messages() {
  local name=$1 port=$2
  shift 2
  "$zelk" send -q --wait 1 "$@" "127.0.0.1:$port" "$work/$name.send.json" >/dev/null
  committed_json "$work/$name.send.json" "$here/$name.json"
}

worked='{"cmd":258,"seq":7,"encrypt":0,"params":[{"id":1,"type":"byte","value":42},{"id":2,"type":"word","value":4660},{"id":3,"type":"dword","value":168496141},{"id":4,"type":"str","value":"hi"}]}'
head -c 5000 /dev/urandom >"$work/small.bin"
python3 - "$work/data300.hex" <<'EOF'
import sys
open(sys.argv[1], "w").write(bytes(range(256)).hex() + bytes(range(44)).hex())
EOF
data300=$(cat "$work/data300.hex")
every_type='{"cmd":4660,"seq":65535,"encrypt":0,"params":[{"id":1,"type":"byte","value":0},{"id":2,"type":"byte","value":255},{"id":3,"type":"word","value":65535},{"id":4,"type":"dword","value":4294967295},{"id":5,"type":"dword","value":0},{"id":6,"type":"data","hex":"'$data300'"},{"id":7,"type":"data","hex":""},{"id":8,"type":"guid","value":"{01234567-89AB-CDEF-0123-456789ABCDEF}"},{"id":9,"type":"str","value":"hello, world"},{"id":10,"type":"str","value":""},{"id":11,"type":"variant","vt":"VT_I4","value":-5},{"id":12,"type":"variant","vt":"VT_BSTR","value":"wide"},{"id":13,"type":"variant","vt":"VT_R8","value":2.5},{"id":14,"type":"variant","vt":"VT_BOOL","value":true},{"id":15,"type":"variant","vt":"VT_ARRAY|VT_I4","lbound":0,"elements":[1,2,3,-4]},{"id":16,"type":"variant","vt":"VT_ARRAY|VT_UI1","lbound":1,"elements":[1,2,3,4,5,6,7,8,9,10]},{"id":17,"type":"variant","vt":"VT_BSTR","value":""},{"id":18,"type":"variant","vt":"VT_EMPTY"},{"id":19,"type":"file","path":"'$work/small.bin'"},{"id":20,"type":"file"},{"id":1,"type":"byte","value":7}]}'
full_table=$(python3 -c 'import json; print(json.dumps({"cmd": 9, "seq": 128, "params": [{"id": i, "type": "byte", "value": i} for i in range(128)]}, separators=(",", ":")))')

# ---- the worked example and a header alone, echoed back -------------------
worked_example() {
  printf '%s\n' "$worked" '{"cmd":5,"seq":1}' >"$work/worked_example.send.json"
  start_capture worked_example 7070
  start_listener 7070 2 --echo
  send_messages worked_example 7070
  wait_listener
  stop_capture worked_example
}

# ---- every type, and a full table of 128 records ---------------------------
every_type() {
  printf '%s\n' "$every_type" "$full_table" >"$work/every_type.send.json"
  start_capture every_type 7070
  start_listener 7070 2
  send_messages every_type 7070
  wait_listener
  stop_capture every_type
}

# ---- several messages in one segment ---------------------------------------
coalesced() {
  printf '%s\n' "$worked" '{"cmd":5,"seq":1}' \
    '{"cmd":6,"seq":2,"params":[{"id":9,"type":"str","value":"three in a row"}]}' \
    '{"cmd":7,"seq":3,"params":[{"id":1,"type":"word","value":1},{"id":2,"type":"data","hex":"0102"}]}' \
    "$worked" >"$work/coalesced.send.json"
  "$zelk" encode -q -o "$work/coalesced.bin" "$work/coalesced.send.json"
  committed_json "$work/coalesced.send.json" "$here/coalesced.json"
  start_capture coalesced 7070
  start_listener 7070 5
  python3 "$here/raw_send.py" 7070 whole "$work/coalesced.bin"
  wait_listener
  stop_capture coalesced
}

# ---- messages in writes of 1 to 7 bytes: one message over many segments ----
split() {
  printf '%s\n' "$worked" "$every_type" >"$work/split.send.json"
  "$zelk" encode -q -o "$work/split.bin" "$work/split.send.json"
  committed_json "$work/split.send.json" "$here/split.json"
  start_capture split 7070
  start_listener 7070 2
  python3 "$here/raw_send.py" 7070 split "$work/split.bin"
  wait_listener
  stop_capture split
}

# ---- a file of a few megabytes between other records, then a message --------
file() {
  head -c 2500000 /dev/urandom >"$work/big.bin"
  printf '%s\n' \
    '{"cmd":16,"seq":1,"params":[{"id":1,"type":"str","value":"big.bin"},{"id":2,"type":"file","path":"'$work/big.bin'"},{"id":3,"type":"dword","value":2500000}]}' \
    '{"cmd":17,"seq":2,"params":[{"id":1,"type":"byte","value":1}]}' >"$work/file.send.json"
  start_capture file 7070
  start_listener 7070 2
  send_messages file 7070
  wait_listener
  stop_capture file
}

# ---- enciphered messages, echoed back --------------------------------------
enciphered() {
  # Every type but files, which never travel enciphered.
  enc_every=$(python3 -c 'import json, sys
m = json.loads(sys.argv[1])
m["encrypt"] = 1
m["params"] = [p for p in m["params"] if p["type"] != "file"]
print(json.dumps(m, separators=(",", ":")))' "$every_type")
  printf '%s\n' "${worked/\"encrypt\":0/\"encrypt\":1}" "$enc_every" \
    '{"cmd":3,"seq":9,"encrypt":128,"params":[{"id":1,"type":"byte","value":1}]}' \
    '{"cmd":4,"seq":10,"encrypt":1}' >"$work/enciphered.send.json"
  start_capture enciphered 7070
  start_listener 7070 4 --echo --key "$key"
  send_messages enciphered 7070 --key "$key"
  wait_listener
  stop_capture enciphered
}

# ---- found by the heuristic on another port --------------------------------
other_port() {
  printf '%s\n' "$worked" >"$work/other_port.send.json"
  start_capture other_port 17070
  start_listener 17070 1
  send_messages other_port 17070
  wait_listener
  stop_capture other_port
}

# ---- damaged streams, one connection each -----------------------------------
damaged() {
  streams=()
  i=0
  while IFS= read -r hex; do
    i=$((i + 1))
    python3 -c 'import sys; open(sys.argv[2], "wb").write(bytes.fromhex(sys.argv[1]))' "$hex" "$work/d$i.bin"
    streams+=("$work/d$i.bin")
  done < <(python3 -c 'import json, sys; [print(json.loads(l)["hex"]) for l in open(sys.argv[1]) if l.strip()]' \
             "$here/damaged.json")
  start_capture damaged 7070
  start_listener 7070 0 --key "$key"
  python3 "$here/raw_send.py" 7070 each "${streams[@]}"
  kill -INT "$listen_pid"
  wait_listener
  stop_capture damaged
}

for name in worked_example every_type coalesced split file enciphered other_port damaged; do
  scenario "$name"
done
