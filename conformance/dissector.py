"""The Wireshark dissector (tools/wireshark/zelk.lua) as a program under test
of the conformance kit, for the decode cases: every run of every case is one
TCP connection in a capture written here (one capture per key), tshark
dissects it, and the fields it shows are compared with the messages the case
expects. Used by conformance/run (driver "tshark" in programs.json).

How a case's stream is cut into segments: whole (one segment; 65000-byte
segments past that), byte by byte, in two at every split point as the
runner splits it, and in three with the last two swapped (tshark runs with
Wireshark's out-of-order reassembly on), for streams up to BYTE_LIMIT bytes; longer streams in
65000-byte and in 1448-byte segments only (a capture holds every segment,
and a TCP segment carries at most 65535 bytes)."""
import json
import os
import shutil
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "captures"))
import check_captures as cc  # noqa: E402  (the field reader of the capture checks)
from synthetic import _frame  # noqa: E402

shutil.rmtree(cc.HOME, ignore_errors=True)   # made at its import; ours is set in run()

BYTE_LIMIT = 8192
WHOLE_SEGMENT = 65000
SERVER_IP = bytes([10, 0, 0, 2])
SYN, ACK, PSH = 0x02, 0x10, 0x08
ISN = 1000

# Expert infos by the library's refusal: one of them shows the refusal.
REFUSALS = {
    2: {"zelk.too_long"},              # a length past the limits
    11: {"zelk.bad_start"},
    12: {"zelk.bad_count"},
    13: {"zelk.unknown_type"},
    14: {"zelk.too_long", "zelk.plain_mismatch"},
    15: {"zelk.cipher_failed", "zelk.bad_block", "zelk.no_key"},
    16: {"zelk.plain_mismatch"},
}
# Expert infos that say a receiver refuses the message: never on a stream
# that a receiver takes.
REFUSING = {"zelk.bad_start", "zelk.bad_count", "zelk.unknown_type", "zelk.too_long", "zelk.bad_block",
            "zelk.cipher_failed", "zelk.refused", "zelk.internal", "zelk.no_key", "zelk.bad_key"}


def segmentations(case, split_points):
    n = len(case.wire())
    if n > BYTE_LIMIT:
        return [("%d-byte segments" % WHOLE_SEGMENT, list(range(WHOLE_SEGMENT, n, WHOLE_SEGMENT))),
                ("1448-byte segments", list(range(1448, n, 1448)))]
    out = [("whole", [])]
    if n > 1:
        out.append(("byte by byte", list(range(1, n))))
        out += [("split at %d" % p, [p]) for p in split_points(n)]
    if n >= 3:
        # Three segments, the last two swapped on the way: Wireshark's own
        # out-of-order reassembly puts them back in order.
        out.append(("three segments, the last two swapped", [n // 3, 2 * n // 3], [0, 2, 1]))
    return out


class Writer:
    """A classic pcap file of connections to port 7070, one after another."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        self.n = 0
        self.conns = 0

    def _add(self, data):
        self.f.write(struct.pack("<IIII", 1 + self.n // 1000000, self.n % 1000000, len(data), len(data)))
        self.f.write(data)
        self.n += 1

    def connection(self, stream, cuts, order=None):
        i = self.conns
        self.conns += 1
        client = bytes([10, 1 + i // 50000, 0, 1])
        port = 10000 + i % 50000
        self._add(_frame(client, SERVER_IP, port, 7070, ISN - 1, 0, SYN, b""))
        self._add(_frame(SERVER_IP, client, 7070, port, ISN - 1, ISN, SYN | ACK, b""))
        segs, at = [], 0
        for end in list(cuts) + [len(stream)]:
            if end > at:
                segs.append((at, stream[at:end]))
            at = end
        for k in order or range(len(segs)):
            at, data = segs[k]
            self._add(_frame(client, SERVER_IP, port, 7070, ISN + at, ISN, PSH | ACK, data))
        return i

    def close(self):
        self.f.close()


def expected_header(m):
    return {"cmd": m["cmd"], "seq": m["seq"], "encrypt": m["encrypt"],
            "count": m.get("param_count", len(m["params"]))}


def compare_param(want, got):
    """Why the dissected record differs from the expected parameter, or None."""
    kind = want["type"]
    if cc.as_int(got.get("type", "-1")) != cc.TYPES[kind]:
        return "type %s, expected %s" % (got.get("type"), kind)
    if cc.as_int(got.get("id", "-1")) != want["id"]:
        return "id %s, expected %d" % (got.get("id"), want["id"])
    # Values a receiver keeps as they travel (bytes that are no text or have
    # no final zero, a GUID of another length, a blob of no known kind) are
    # shown as the dissector sees fit: type and id are compared.
    if "blob_hex" in want or (kind == "str" and ("hex" in want or "wire_hex" in want)) or (
            kind == "guid" and "hex" in want):
        return None
    return cc.compare_param(want, got)


def compare_flow(case, expand, got):
    """Why the messages dissected in one connection differ from the case, or
    None."""
    want = case.expect
    msgs = expand(want.get("messages", []))
    experts = [e for m in got for e in m["experts"]]
    if "refused" in want:
        code = want["refused"]["code"]
        if len(got) < len(msgs) + 1:
            return "%d messages shown, %d before the refused one" % (len(got), len(msgs))
        if not set(experts) & REFUSALS.get(code, set()):
            return "no expert info among %s for code %d (shown: %s)" % (sorted(REFUSALS.get(code, ())), code,
                                                                        sorted(set(experts)))
    else:
        extra = 1 if want.get("incomplete") else 0
        if len(got) != len(msgs) + extra:
            return "%d messages shown, %d expected" % (len(got), len(msgs) + extra)
        bad = sorted(set(experts) & REFUSING)
        if bad:
            return "expert info %s on a stream a receiver takes" % bad
    for i, (w, g) in enumerate(zip(msgs, got), 1):
        head = expected_header(w)
        for k, v in head.items():
            if g.get(k) != v:
                return "message %d: %s %s, expected %s" % (i, k, g.get(k), v)
        if sorted(g["params"]) != list(range(1, len(w["params"]) + 1)):
            return "message %d: records %s shown, %d expected" % (i, sorted(g["params"]), len(w["params"]))
        for j, q in enumerate(w["params"], 1):
            why = compare_param(q, g["params"][j])
            if why:
                return "message %d, parameter %d: %s" % (i, j, why)
    return None


def run(cases, scratch, timeout, split_points, expand, lua=None, engine=None):
    """name -> None, or (kind, detail) for the first run of the case that the
    dissector shows otherwise than expected. lua: the dissector's script
    (default tools/wireshark/zelk.lua); engine: what every deciphered body
    must say it was deciphered by ("zelk_cipher module" or "Lua"), when
    given."""
    script = lua or cc.LUA
    home = os.path.join(scratch, "tshark-home")
    os.makedirs(home, exist_ok=True)
    cc.ENV = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    results = {}
    by_key = {}
    for c in cases:
        if c.op != "decode":
            results[c.name] = ("unsupported", "the dissector takes no encode cases")
            continue
        by_key.setdefault(c.key, []).append(c)
    for key, group in by_key.items():
        path = os.path.join(scratch, "dissector-%s.pcap" % (key or "nokey"))
        w = Writer(path)
        runs = []
        for c in group:
            for label, cuts, *order in segmentations(c, split_points):
                runs.append((c, label, w.connection(c.wire(), cuts, *order)))
            c.forget()
        w.close()
        opts = ["-o", "tcp.reassemble_out_of_order:TRUE"] + (["-o", "zelk.key:" + key] if key else [])
        try:
            frames = dissect(path, script, opts, timeout)
        except (RuntimeError, subprocess.TimeoutExpired) as e:
            for c, _, _ in runs:
                results[c.name] = ("crash", "tshark: %s" % str(e)[:300])
            continue
        finally:
            os.remove(path)
        engines = {v for _, _, fields in frames for k, v in fields if k == "zelk.deciphered_by"}
        if engine is not None and key and engines - {engine}:
            for c, _, _ in runs:
                results[c.name] = ("mismatch", "deciphered by %s, not %s" % (sorted(engines), engine))
            continue
        flows = {}
        for (stream, port), msgs in cc.messages(frames).items():
            if port != 7070:
                flows[int(stream)] = msgs
        for c, label, stream in runs:
            if results.get(c.name):
                continue
            why = compare_flow(c, expand, flows.get(stream, []))
            results[c.name] = ("mismatch", "%s: %s" % (label, why)) if why else None
    return results


def dissect(path, script, opts, timeout):
    cmd = ["tshark", "-n", "-r", path, "-X", "lua_script:" + script, "-T", "json", "-Y", "zelk", *opts]
    r = subprocess.run(cmd, capture_output=True, text=True, env=cc.ENV, timeout=timeout)
    err = "\n".join(l for l in r.stderr.splitlines() if "could be dangerous" not in l)
    if r.returncode != 0 or err.strip():
        raise RuntimeError(err.strip() or "status %d" % r.returncode)
    frames = []
    for packet in json.loads(r.stdout, object_pairs_hook=lambda p: p) if r.stdout.strip() else []:
        layers = dict(dict(packet)["_source"])["layers"]
        tcp = dict(dict(layers)["tcp"])
        fields = []
        for k, v in layers:
            if k == "zelk":
                fields.append(("zelk", None))
                cc.flatten(v, fields)
        frames.append((tcp["tcp.stream"], int(tcp["tcp.srcport"]), fields))
    return frames
