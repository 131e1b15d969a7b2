#!/usr/bin/env python3
"""Whatever `zelk decode` writes, `zelk encode` takes and gives back the same bytes.

Usage: reencode_test.py ZELK VECTOR_DIR CORPUS_DIR

Every committed vector, every fuzz seed and a table of streams a peer may
send (records that no Add call makes, a header that counts parameters
it does not carry) goes through decode, and what decode wrote through encode: for plain
messages the bytes must be those that decode took, for enciphered ones
(whose filler is new each time) a second decode must give the same JSON.
A stream that decode refuses part way counts up to the refusal: the messages
before it must come back as they came.

Seeds are read as their targets take them: decode_fuzz's after its mode and
chunk bytes (its enciphered messages under the target's fixed key),
variant_fuzz's as the blob of a VARIANT record in a plain message, and
roundtrip_fuzz's, which describe a message to build rather than bytes, as
they are (decode refuses them at byte 0, and nothing must come back).
"""
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ZELK, VECTORS, CORPUS = (sys.argv[1:4] + [None] * 3)[:3]
DECODE_FUZZ_KEY = "00112233445566778899aabbccddeeff"
T = {"byte": 1, "word": 2, "dword": 3, "data": 16, "variant": 17, "guid": 18, "str": 19, "file": 20}


def header(cmd, seq, enc, count, body_len):
    return struct.pack("<BHHBBI", 2, cmd, seq, enc, count, body_len)


def rec(kind, rid, value):
    return bytes([T[kind], rid]) + struct.pack("<I", len(value)) + value


def plain(*records):
    body = b"".join(records)
    return header(0x0A01, 2, 0, len(records), len(body)) + body


def image(vt, value=bytes(8)):
    return struct.pack("<H", vt) + bytes(6) + value


# Streams a peer may send that the committed files do not hold.
PEER = {
    "str without its zero": plain(rec("str", 1, b"hi")),
    "str of a lone zero": plain(rec("str", 1, b"\0")),
    "str with a zero inside": plain(rec("str", 1, b"a\0b\0")),
    "str with two zeros at the end": plain(rec("str", 1, b"ab\0\0"), bytes([1, 2, 3])),
    "str of bytes that are not UTF-8": plain(rec("str", 1, b"\xff\x41\0")),
    "GUID of 0 bytes": plain(rec("guid", 1, b"")),
    "GUID of 15 bytes": plain(rec("guid", 1, bytes(range(15)))),
    "GUID of 17 bytes": plain(rec("guid", 1, bytes(range(17)))),
    "VARIANT blob of 2 bytes": plain(rec("variant", 1, bytes([3, 0])), rec("variant", 2, b"")),
    "BSTR with the sender's pointer": plain(rec("variant", 1, image(8, bytes(range(1, 9))) + "ab".encode("utf-16-le") + b"\0\0")),
    "array with the sender's pointers": plain(rec("variant", 1, image(0x2003, bytes(range(1, 9))) + struct.pack(
        "<IIHHIII", 48, 8, 1, 0x80, 4, 0, 0x12345678) + struct.pack("<Ii", 2, 0) + struct.pack("<2i", 7, -7))),
    "file before a short blob": plain(rec("file", 2, bytes(range(200))), rec("variant", 3, bytes([3, 0])),
                                      bytes([1, 4, 9]), rec("file", 5, bytes(range(50)))),
    "header that counts 3 and has no body": header(9, 9, 0, 3, 0),
    "enciphered header that counts 2 and has no body": header(9, 9, 1, 2, 0),
}
# Enciphered messages holding such records, made by encode itself.
PEER_ENCIPHERED = {
    "enciphered short blob, odd GUID and string": {"cmd": 7, "seq": 1, "encrypt": 1, "params": [
        {"id": 1, "type": "variant", "blob_hex": "0300"}, {"id": 2, "type": "guid", "hex": "0011"},
        {"id": 3, "type": "str", "wire_hex": "610062"}, {"id": 4, "type": "byte", "value": 1}]},
}


class Run:
    def __init__(self, work):
        self.work = work
        self.failures = []
        self.failed = set()
        self.checked = 0
        self.env = dict(os.environ, TMPDIR=os.path.join(work, "tmp"))

    def zelk(self, args, data):
        return subprocess.run([ZELK, *args], input=data, capture_output=True, timeout=120, env=self.env)

    def check(self, name, stream, key):
        self.checked += 1
        files = os.path.join(self.work, "files")
        shutil.rmtree(files, ignore_errors=True)
        os.makedirs(files)
        keys = ["--key", key] if key else []
        def fail(why):
            self.failures.append(f"{name}: {why}")
            self.failed.add(name)
        d = self.zelk(["decode", "-q", *keys, "--files-dir", files, "-"], stream)
        if d.returncode not in (0, 1):
            return fail(f"decode exits {d.returncode}: {d.stderr.decode()[:300]}")
        e = self.zelk(["encode", "-q", *keys, "-o", "-", "-"], d.stdout)
        if e.returncode != 0:
            return fail(f"encode refuses what decode wrote: {e.stderr.decode()[:300]} | {d.stdout.decode()[:300]}")
        if os.listdir(self.env["TMPDIR"]):
            fail(f"encode left files in the temporary directory: {os.listdir(self.env['TMPDIR'])}")
        messages = [json.loads(line) for line in d.stdout.decode().splitlines()]
        if any(m["encrypt"] != 0 and m["params"] for m in messages):
            again = self.zelk(["decode", "-q", *keys, "--files-dir", files, "-"], e.stdout)
            strip = lambda out: re.sub(rb'"path":"[^"]*"', b"", out)
            if again.returncode != 0 or strip(again.stdout) != strip(d.stdout):
                fail(f"decode, encode and decode again differ: {d.stdout.decode()[:300]} | {again.stdout.decode()[:300]}"
                     f" {again.stderr.decode()[:200]}")
        elif stream[:len(e.stdout)] != e.stdout or (d.returncode == 0 and len(e.stdout) != len(stream)):
            at = next((i for i, (a, b) in enumerate(zip(stream, e.stdout)) if a != b), min(len(stream), len(e.stdout)))
            fail(f"decode then encode gives other bytes from byte {at} ({len(e.stdout)} of {len(stream)} bytes): "
                 f"{d.stdout.decode()[:300]}")
        elif d.returncode == 0 and not messages:
            fail("decode took the stream but wrote no message")


def main():
    if not (ZELK and VECTORS and CORPUS and os.access(ZELK, os.X_OK)):
        print("usage: reencode_test.py ZELK VECTOR_DIR CORPUS_DIR")
        return 2
    work = tempfile.mkdtemp(prefix="zelk-reencode-test-")
    try:
        os.makedirs(os.path.join(work, "tmp"))
        run = Run(work)
        with open(os.path.join(VECTORS, "key.hex")) as f:
            vector_key = f.read().strip()
        counts = {}

        def each(kind, name, stream, key):
            counts[kind] = counts.get(kind, 0) + 1
            run.check(f"{kind} {name}", stream, key)

        for f in sorted(glob.glob(os.path.join(VECTORS, "*.bin"))):
            each("vector", os.path.basename(f), open(f, "rb").read(), vector_key)
        for f in sorted(glob.glob(os.path.join(CORPUS, "decode_fuzz", "*"))):
            each("decode seed", os.path.basename(f), open(f, "rb").read()[3:], DECODE_FUZZ_KEY)
        for f in sorted(glob.glob(os.path.join(CORPUS, "variant_fuzz", "*"))):
            blob = open(f, "rb").read()
            each("variant seed", os.path.basename(f), header(1, 1, 0, 1, 6 + len(blob)) + rec("variant", 1, blob), None)
        for f in sorted(glob.glob(os.path.join(CORPUS, "roundtrip_fuzz", "*"))):
            each("roundtrip seed", os.path.basename(f), open(f, "rb").read(), None)
        for name, stream in PEER.items():
            each("peer stream", name, stream, DECODE_FUZZ_KEY)
        for name, message in PEER_ENCIPHERED.items():
            made = run.zelk(["encode", "-q", "--key", DECODE_FUZZ_KEY, "-o", "-", "-"], json.dumps(message).encode())
            if made.returncode != 0:
                run.failures.append(f"{name}: encode refuses it: {made.stderr.decode()[:300]}")
                run.failed.add(name)
                continue
            each("peer stream", name, made.stdout, DECODE_FUZZ_KEY)
        for kind, n in counts.items():
            print(f"{kind}s checked: {n}")
        if counts.get("vector", 0) == 0 or counts.get("decode seed", 0) == 0 or counts.get("variant seed", 0) == 0:
            run.failures.append("a vector directory or a corpus held nothing")
            run.failed.add("inputs")
        for f in run.failures:
            print("FAIL:", f)
        print(f"{run.checked - len(run.failed)} passed, {len(run.failed)} failed")
        return 1 if run.failures else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
