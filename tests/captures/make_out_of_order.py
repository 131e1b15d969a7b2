#!/usr/bin/env python3
"""Writes out_of_order.pcap and out_of_order.json: a connection whose client
segments arrive out of order (pairs swapped, a run of five reversed, one
sent again), as a capture made on a busy network shows them. The messages
are the library's own bytes (zelk encode); the capture is committed, so run
this again only when the scenario changes:

  python3 tests/captures/make_out_of_order.py [path/to/zelk]
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from synthetic import Capture  # noqa: E402

KEY = open(os.path.join(ROOT, "tests", "vectors", "key.hex")).read().strip()


def main():
    zelk = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default", "tools", "zelk", "zelk")
    sent = [json.loads(l) for l in open(os.path.join(HERE, "split.json")) if l.strip()]
    worked = sent[0]
    messages = [worked, sent[1], dict(worked, encrypt=1),
                {"cmd": 16, "seq": 3, "params": [{"id": 1, "type": "file", "size": 60000},
                                                 {"id": 2, "type": "dword", "value": 60000}]},
                worked]
    with tempfile.TemporaryDirectory() as tmp:
        lines = []
        for i, m in enumerate(messages):
            m = json.loads(json.dumps(m))
            for p in m.get("params", []):
                if p["type"] == "file":
                    size = p.pop("size")
                    if size:
                        p["path"] = os.path.join(tmp, "f%d_%d.bin" % (i, p["id"]))
                        with open(p["path"], "wb") as f:
                            f.write(bytes((j * 7 + i) % 256 for j in range(size)))
            lines.append(json.dumps(m))
        src = os.path.join(tmp, "m.jsonl")
        with open(src, "w") as f:
            f.write("\n".join(lines) + "\n")
        wire = subprocess.run([zelk, "encode", "-q", "--key", KEY, "-o", "-", src], check=True,
                              capture_output=True).stdout
    # Segments of 700 bytes, then their order as it arrives.
    segs = [(off, wire[off:off + 700]) for off in range(0, len(wire), 700)]
    order = list(range(len(segs)))
    for i in range(1, len(order) - 1, 6):
        order[i], order[i + 1] = order[i + 1], order[i]
    mid = len(order) // 2
    order[mid:mid + 5] = reversed(order[mid:mid + 5])
    order.insert(mid + 8, order[mid + 2])   # one segment sent again, late
    c = Capture()
    p = c.connect(40100)
    for i in order:
        c.send(p, *segs[i])
    c.write(os.path.join(HERE, "out_of_order.pcap"))
    with open(os.path.join(HERE, "out_of_order.json"), "w") as f:
        for m in messages:
            f.write(json.dumps(m, separators=(",", ":")) + "\n")
    print("out_of_order.pcap: %d bytes in %d segments" % (len(wire), len(order)))


if __name__ == "__main__":
    main()
