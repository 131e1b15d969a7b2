#!/usr/bin/env bash
# Runs the example server and client against each other on loopback.
set -u
server=$1 client=$2
out=$(mktemp "${TMPDIR:-/tmp}/zelk-examples-XXXXXX")
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
timeout 30 "$server" 0 > "$out" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the server did not start"; exit 1; }
answer=$(timeout 10 "$client" "$port") || { echo "client failed: $answer"; exit 1; }
wait $pid || { echo "server failed"; cat "$out"; exit 1; }
grep -qx 'received cmd 0x0102 seq 7, byte 42, str "hi"' "$out" || { echo "server saw: $(cat "$out")"; exit 1; }
[ "$answer" = 'answer cmd 0x8102 seq 7, byte 43, str "done"' ] || { echo "client saw: $answer"; exit 1; }
echo "examples passed"
