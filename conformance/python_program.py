#!/usr/bin/env python3
"""The Python package (bindings/python) as a program under test of the
conformance kit, through its public interface only: zelkparser.encode and
zelkparser.Decoder. ZELKPARSER_PURE=1 in its environment runs the ctypes
path. Requests and replies as PROTOCOL.md says."""
import json
import os
import struct
import sys

import zelkparser


def read_frame(stream):
    head = stream.read(4)
    if len(head) < 4:
        return None
    n = struct.unpack(">I", head)[0]
    return json.loads(stream.read(n).decode("utf-8"))


def write_frame(stream, reply):
    data = json.dumps(reply).encode("utf-8")
    stream.write(struct.pack(">I", len(data)) + data)
    stream.flush()


def key_of(req):
    k = req.get("key")
    return bytes.fromhex(k) if k else None


def encode(req):
    try:
        return {"ok": True, "wire": zelkparser.encode(req["message"], key=key_of(req)).hex()}
    except zelkparser.Error as e:
        return {"ok": False, "code": e.code, "offset": e.offset}


def chunks(req):
    if "wire_file" in req:
        with open(req["wire_file"], "rb") as f:
            data = f.read()
    else:
        data = bytes.fromhex(req["wire"])
    view = memoryview(data)
    if "chunk_size" in req:
        step = max(1, req["chunk_size"])
        return [view[i:i + step] for i in range(0, len(data), step)]
    ends = list(req.get("cuts", [])) + [len(data)]
    out, at = [], 0
    for end in ends:
        out.append(view[at:end])
        at = end
    return out


def decode(req):
    decoder = zelkparser.Decoder(key=key_of(req), files_dir=req.get("files_dir"))
    messages = []
    try:
        for chunk in chunks(req):
            for message, _ in decoder.feed(chunk):
                messages.append(message)
        return {"ok": True, "messages": messages, "incomplete": decoder.pending()}
    except zelkparser.Error as e:
        return {"ok": False, "code": e.code, "offset": e.offset, "messages": messages}
    finally:
        decoder.close()


def main():
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    # The package says which path it runs on; a run meant for one path must
    # not pass on the other (an extension that failed to build leaves the
    # package on ctypes).
    path = getattr(zelkparser, "backend", "ctypes" if os.environ.get("ZELKPARSER_PURE") == "1" else "default")
    want = os.environ.get("ZELKPARSER_EXPECT_BACKEND")
    if want and hasattr(zelkparser, "backend") and path != want:
        sys.exit("zelkparser runs on its %s path, not %s" % (path, want))
    while True:
        req = read_frame(stdin)
        if req is None:
            return 0
        op = req.get("op")
        if op == "hello":
            write_frame(stdout, {"ok": True, "name": "zelkparser (Python, %s path)" % path,
                                 "ops": ["encode", "decode"]})
        elif op == "encode":
            write_frame(stdout, encode(req))
        elif op == "decode":
            write_frame(stdout, decode(req))
        elif op == "quit":
            write_frame(stdout, {"ok": True})
            return 0
        else:
            write_frame(stdout, {"ok": False, "unsupported": True})


if __name__ == "__main__":
    sys.exit(main())
