"""A program under test that misbehaves on request, for the runner's own
tests: the stream it is given says what it does (see test_run.py)."""
import json
import os
import struct
import sys
import time

HEADER_ALONE = "0205000100000000000000"


def reply(obj):
    data = json.dumps(obj).encode()
    sys.stdout.buffer.write(struct.pack(">I", len(data)) + data)
    sys.stdout.buffer.flush()


def main():
    stdin = sys.stdin.buffer
    while True:
        head = stdin.read(4)
        if len(head) < 4:
            return 0
        req = json.loads(stdin.read(struct.unpack(">I", head)[0]))
        op = req["op"]
        if op == "hello":
            reply({"ok": True, "name": "fake", "ops": ["decode"]})
        elif op == "quit":
            reply({"ok": True})
            return 0
        elif op != "decode":
            reply({"ok": False, "unsupported": True})
        else:
            wire = req["wire"]
            if wire == "aa":
                os._exit(3)
            elif wire == "bb":
                time.sleep(30)
            elif wire == "cc":
                sys.stdout.buffer.write(b"\x00\x00\x00\x05{not}")
                sys.stdout.buffer.flush()
            elif wire == "dd":
                reply({"ok": True, "messages": [{"cmd": 6}], "incomplete": False})
            elif wire == "ee":
                reply({"ok": False, "code": 11, "offset": 0, "messages": []})
            else:
                msgs = [{"cmd": 5, "seq": 1, "encrypt": 0, "params": []}] if wire == HEADER_ALONE else []
                reply({"ok": True, "messages": msgs, "incomplete": False})


if __name__ == "__main__":
    sys.exit(main())
