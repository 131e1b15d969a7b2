#!/usr/bin/env python3
"""How long the dissector takes to decipher: writes a capture of enciphered
traffic (messages of the library's own making, under the key of
tests/vectors, in 1448-byte segments) and reads it with tshark three ways:
with the key, without it (every layer but deciphering), and without the
dissector; with the key in Lua and, when zelk_cipher.so lies beside the
script, in the C module. Prints seconds per megabyte spent deciphering.
Not part of the test command (it times things); run it by hand:

  tools/wireshark/bench_decipher.py [--mb N] [--lua FILE] [--keep CAPTURE]
  (--lua build/default/tools/wireshark/zelk.lua: the build's copy, beside the module)
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "captures"))
from synthetic import Capture  # noqa: E402

KEY = open(os.path.join(ROOT, "tests", "vectors", "key.hex")).read().strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=8)
    ap.add_argument("--lua", default=os.path.join(HERE, "zelk.lua"))
    ap.add_argument("--zelk", default=os.path.join(ROOT, "build", "default", "tools", "zelk", "zelk"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", help="write the capture here instead of a scratch file")
    a = ap.parse_args()
    tmp = tempfile.mkdtemp()
    try:
        value = 250000
        count = max(1, int(a.mb * 1e6 / value))
        msgs = [{"cmd": 7, "seq": i, "encrypt": 1,
                 "params": [{"id": 1, "type": "data", "hex": (bytes([i % 256]) * value).hex()},
                            {"id": 2, "type": "dword", "value": i}]} for i in range(count)]
        src = os.path.join(tmp, "m.jsonl")
        with open(src, "w") as f:
            for m in msgs:
                f.write(json.dumps(m) + "\n")
        wire = subprocess.run([a.zelk, "encode", "-q", "--key", KEY, "-o", "-", src], check=True,
                              capture_output=True).stdout
        c = Capture()
        p = c.connect(40000)
        for off in range(0, len(wire), 1448):
            c.send(p, off, wire[off:off + 1448])
        cap = a.keep or os.path.join(tmp, "enc.pcap")
        c.write(cap)
        env = dict(os.environ, HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, ".config"))

        def best(*opts):
            times = []
            for _ in range(a.runs):
                t = time.perf_counter()
                r = subprocess.run(["tshark", "-n", "-r", cap, *opts, "-q"], capture_output=True, text=True,
                                   env=env)
                times.append(time.perf_counter() - t)
                if r.returncode != 0:
                    sys.exit(r.stderr)
            return min(times)

        lua = ["-X", "lua_script:" + a.lua]
        bare = best()
        plain = best(*lua)
        mb = len(wire) / 1e6
        print("capture: %.1f MB of enciphered traffic in %d messages, %d segments" % (mb, count, len(c.frames)))
        print("tshark alone %.2f s, with the dissector and no key %.2f s" % (bare, plain))
        # A script without the preference zelk.native_cipher has no module.
        has_pref = "native_cipher" in open(a.lua).read()
        ways = [("deciphering in Lua", ["-o", "zelk.native_cipher:FALSE"] if has_pref else [])]
        if has_pref and os.path.exists(os.path.join(os.path.dirname(os.path.abspath(a.lua)), "zelk_cipher.so")):
            ways.append(("deciphering in the zelk_cipher module", []))
        for label, opts in ways:
            keyed = best(*lua, "-o", "zelk.key:" + KEY, *opts)
            print("%s: %.2f s; deciphering %.3f s per MB; the whole dissector with the key %.3f s per MB"
                  % (label, keyed, (keyed - plain) / mb, (keyed - bare) / mb))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
