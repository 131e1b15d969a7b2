#!/usr/bin/env python3
"""zelkparser against msgpack (Debian's python3-msgpack), same content, same
run: the worked example as the dict of zelk's JSON form, encoded, decoded, and
decoded as a stream of 10,000 messages. Each row is measured on both of the
package's paths, the compiled extension and ctypes (ZELKPARSER_PURE=1, in a
child process), and given as a ratio to msgpack: above 1.0 is faster.

    bench/python_bench.py [--repeat N] [--json FILE]

The package and the library are found as a user's program finds them
(PYTHONPATH, ZELKPARSER_LIBRARY); bench/run sets both."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import timeit

EXAMPLE = {"cmd": 0x0102, "seq": 7, "encrypt": 0, "params": [
    {"id": 1, "type": "byte", "value": 0x2A},
    {"id": 2, "type": "word", "value": 0x1234},
    {"id": 3, "type": "dword", "value": 0x0A0B0C0D},
    {"id": 4, "type": "str", "value": "hi"}]}
STREAM = 10_000
CHUNK = 64 << 10
KEY = bytes(range(16))


def per_call(fn, repeat, target=0.2):
    """The median time of one call, over repeat rounds of about target seconds."""
    timer = timeit.Timer(fn)
    n, _ = timer.autorange()
    n = max(1, int(n * target / 0.2))
    return statistics.median(timer.repeat(repeat, n)) / n


def measure(repeat):
    """Seconds per message of each row, for zelkparser on this process's path
    and for msgpack."""
    import msgpack
    import zelkparser as z

    wire = z.encode(EXAMPLE)
    packed = msgpack.packb(EXAMPLE)
    stream = wire * STREAM
    packed_stream = packed * STREAM
    enciphered = z.encode({**EXAMPLE, "encrypt": 1}, key=KEY)

    def unpack_stream():
        u = msgpack.Unpacker()
        u.feed(packed_stream)
        return list(u)

    def feed_chunks():
        d = z.Decoder()
        return [m for at in range(0, len(stream), CHUNK) for m, _ in d.feed(stream[at:at + CHUNK])]

    def unpack_chunks():
        u = msgpack.Unpacker()
        got = []
        for at in range(0, len(packed_stream), CHUNK):
            u.feed(packed_stream[at:at + CHUNK])
            got += u
        return got

    assert z.decode(wire) == [EXAMPLE] and msgpack.unpackb(packed) == EXAMPLE
    assert len(z.decode(stream)) == STREAM and len(unpack_stream()) == STREAM
    assert len(feed_chunks()) == STREAM and len(unpack_chunks()) == STREAM
    rows = {
        "encode": (per_call(lambda: z.encode(EXAMPLE), repeat), per_call(lambda: msgpack.packb(EXAMPLE), repeat)),
        "decode": (per_call(lambda: z.decode(wire), repeat), per_call(lambda: msgpack.unpackb(packed), repeat)),
        "stream": (per_call(lambda: z.decode(stream), repeat, 1.0) / STREAM,
                   per_call(unpack_stream, repeat, 1.0) / STREAM),
        "chunks": (per_call(feed_chunks, repeat, 1.0) / STREAM, per_call(unpack_chunks, repeat, 1.0) / STREAM),
        # No msgpack counterpart: the enciphered decode against msgpack's plain one.
        "decode enciphered": (per_call(lambda: z.decode(enciphered, key=KEY), repeat),
                              per_call(lambda: msgpack.unpackb(packed), repeat)),
    }
    return {"backend": z.backend, "rows": rows}


LABELS = {
    "encode": "encode(dict) vs packb(dict)",
    "decode": "decode(bytes) vs unpackb(bytes)",
    "stream": f"a stream of {STREAM:,} messages, decode vs Unpacker.feed + iteration",
    "chunks": f"the same stream in {CHUNK >> 10} KiB chunks, Decoder.feed vs Unpacker.feed",
    "decode enciphered": "decode(enciphered bytes) vs unpackb(bytes)",
}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=int(os.environ.get("REPETITIONS", "7")))
    ap.add_argument("--json", help="write the measurements here")
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        json.dump(measure(args.repeat), sys.stdout)
        return 0

    here = measure(args.repeat)
    child = subprocess.run([sys.executable, __file__, "--child", "--repeat", str(args.repeat)],
                           env={**os.environ, "ZELKPARSER_PURE": "1"}, capture_output=True, text=True, check=True)
    pure = json.loads(child.stdout)
    results = {"ctypes": pure["rows"]}
    if here["backend"] == "extension":
        results["extension"] = here["rows"]
    else:
        print("the compiled extension is not built: only the ctypes path is measured", file=sys.stderr)

    print(f"\n{'per message':<72} {'path':<10} {'zelkparser':>11} {'msgpack':>9} {'ratio':>6}")
    for row, label in LABELS.items():
        for path, rows in results.items():
            mine, theirs = rows[row]
            print(f"{label:<72} {path:<10} {mine * 1e6:>9.2f}µs {theirs * 1e6:>7.2f}µs {theirs / mine:>6.2f}")
    if args.json:
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
