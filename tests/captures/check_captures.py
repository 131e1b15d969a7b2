#!/usr/bin/env python3
"""Dissects the committed captures (and the committed test vectors, wrapped
into one-packet captures) with tshark and tools/wireshark/zelk.lua, and
compares what the dissector shows with the messages that were sent.

usage: check_captures.py   (run from anywhere; needs tshark)
Prints one line per check and a last line in the form CTest uses.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from synthetic import Capture, encipher_stream, enciphered_message, padded  # noqa: E402
ROOT = os.path.dirname(os.path.dirname(HERE))
# ZELK_DISSECTOR names another copy of the script (the build's, with the C
# module beside it).
LUA = os.environ.get("ZELK_DISSECTOR") or os.path.join(ROOT, "tools", "wireshark", "zelk.lua")
VECTORS = os.path.join(ROOT, "tests", "vectors")
KEY = open(os.path.join(VECTORS, "key.hex")).read().strip()
WRONG_KEY = "00112233445566778899aabbccddeeff"

TYPES = {"byte": 1, "word": 2, "dword": 3, "data": 16, "variant": 17, "guid": 18, "str": 19, "file": 20}
VTS = {"VT_EMPTY": 0, "VT_NULL": 1, "VT_I2": 2, "VT_I4": 3, "VT_R4": 4, "VT_R8": 5, "VT_BSTR": 8,
       "VT_BOOL": 11, "VT_I1": 16, "VT_UI1": 17, "VT_UI2": 18, "VT_UI4": 19, "VT_I8": 20, "VT_UI8": 21,
       "VT_INT": 22, "VT_UINT": 23}
# Expert infos that a well-formed stream never shows.
PROBLEMS = {"zelk.bad_start", "zelk.bad_count", "zelk.unknown_type", "zelk.too_long", "zelk.bad_block",
            "zelk.cipher_failed", "zelk.bad_key", "zelk.plain_mismatch", "zelk.len_mismatch", "zelk.empty_body",
            "zelk.odd_value", "zelk.missing", "zelk.refused", "zelk.internal"}

passed = failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
        print("ok     " + name)
    else:
        failed += 1
        print("FAILED " + name + (": " + detail if detail else ""))


# ---- running tshark ---------------------------------------------------------

# tshark runs with a home of its own, so that no personal preference or
# installed plugin (this dissector among them) changes what it shows.
HOME = tempfile.mkdtemp()
ENV = dict(os.environ, HOME=HOME, XDG_CONFIG_HOME=os.path.join(HOME, ".config"))


def tshark(capture, *opts):
    cmd = ["tshark", "-n", "-r", capture, "-X", "lua_script:" + LUA, *opts]
    r = subprocess.run(cmd, capture_output=True, text=True, env=ENV)
    err = "\n".join(l for l in r.stderr.splitlines() if "could be dangerous" not in l)
    if r.returncode != 0 or err.strip():
        raise RuntimeError("tshark failed on %s: %s" % (capture, err.strip() or r.returncode))
    if "Lua Error" in r.stdout or "Lua Error" in err:
        raise RuntimeError("a Lua error in the output of " + capture)
    return r.stdout


def pairs_of(obj):
    return obj if isinstance(obj, list) and all(isinstance(x, tuple) for x in obj) else None


def flatten(pairs, out):
    """Every (key, value) of a JSON object, subtrees included, in order."""
    for k, v in pairs:
        sub = pairs_of(v)
        if sub is not None:
            out.append((k, None))
            flatten(sub, out)
        elif isinstance(v, list):
            for x in v:
                out.append((k, x))
        else:
            out.append((k, v))
    return out


def dissect(capture, *opts):
    """The frames that hold the protocol: (stream, src port, fields in order)."""
    text = tshark(capture, "-T", "json", "-Y", "zelk", *opts)
    frames = []
    for packet in json.loads(text, object_pairs_hook=lambda p: p) if text.strip() else []:
        source = dict(packet)["_source"]
        layers = dict(source)["layers"]
        tcp = dict(dict(layers)["tcp"])
        fields = []
        for k, v in layers:
            if k == "zelk":
                fields.append(("zelk", None))
                flatten(v, fields)
        frames.append((tcp["tcp.stream"], int(tcp["tcp.srcport"]), fields))
    return frames


def messages(frames):
    """Messages per direction, rebuilt from the fields of every frame."""
    flows = {}
    for stream, port, fields in frames:
        msgs = flows.setdefault((stream, port), {})
        msg = param = None
        for k, v in fields:
            if k == "zelk":
                msg = param = None
            elif k == "zelk.msg":
                msg = msgs.setdefault(int(v), {"params": {}, "pieces": [], "experts": [], "cipher": False})
                param = None
            elif msg is None:
                continue
            elif k in ("zelk.start", "zelk.cmd", "zelk.seq", "zelk.encrypt", "zelk.count", "zelk.body_len"):
                msg[k[5:]] = int(v, 0)
            elif k == "zelk.param":
                param = msg["params"].setdefault(int(v), {"elements": []})
            elif k == "zelk.file":
                param = None
            elif k == "zelk.file.offset":
                msg["pieces"].append([int(v), 0])
            elif k == "zelk.file.piece_len":
                msg["pieces"][-1][1] = int(v)
            elif k == "zelk.cipher":
                msg["cipher"] = True
            elif k in PROBLEMS or k == "zelk.no_key":
                msg["experts"].append(k)
            elif k.startswith("zelk.param.variant.element.") and param is not None:
                param["elements"].append(v)
            elif k.startswith("zelk.param.") and param is not None:
                param[k[len("zelk.param."):]] = v
    return {key: [m[n] for n in sorted(m)] for key, m in flows.items()}


def all_experts(frames):
    return [k for _, _, fields in frames for k, _ in fields if k in PROBLEMS or k == "zelk.no_key"]


def load(name):
    with open(os.path.join(HERE, name)) as f:
        return [json.loads(l) for l in f if l.strip()]


# ---- comparing ----------------------------------------------------------------

def as_int(s):
    return int(s, 0)


def compare_param(q, got):
    """Why the dissected record differs from the parameter sent, or None."""
    t = TYPES[q["type"]]
    if as_int(got.get("type", "-1")) != t:
        return "type %s, sent %s" % (got.get("type"), q["type"])
    if as_int(got.get("id", "-1")) != q["id"]:
        return "id %s, sent %d" % (got.get("id"), q["id"])
    kind = q["type"]
    if kind in ("byte", "word", "dword"):
        v = got.get(kind)
        return None if v is not None and as_int(v) == q["value"] else "value %s, sent %d" % (v, q["value"])
    if kind == "data":
        v = got.get("data", "").replace(":", "")
        return None if v == q["hex"] else "data %s, sent %s" % (v[:40], q["hex"][:40])
    if kind == "str":
        return None if got.get("str") == q["value"] else "string %r, sent %r" % (got.get("str"), q["value"])
    if kind == "guid":
        want = q["value"].strip("{}").lower()
        return None if got.get("guid") == want else "GUID %s, sent %s" % (got.get("guid"), want)
    if kind == "file":
        v = got.get("file_len")
        return None if v is not None and int(v) == q["size"] else "file length %s, sent %d" % (v, q["size"])
    # variant
    vt = q["vt"]
    array = vt.startswith("VT_ARRAY|")
    code = VTS[vt.split("|")[-1]] | (0x2000 if array else 0)
    if as_int(got.get("variant.vt", "-1")) != code:
        return "vt %s, sent %s" % (got.get("variant.vt"), vt)
    if array:
        if int(got.get("variant.lbound", "-1")) != q["lbound"]:
            return "lower bound %s, sent %d" % (got.get("variant.lbound"), q["lbound"])
        els = [int(x) for x in got["elements"]]
        return None if els == q["elements"] else "elements %s, sent %s" % (els, q["elements"])
    if vt == "VT_BSTR":
        return None if got.get("variant.bstr") == q["value"] else "string %r, sent %r" % (
            got.get("variant.bstr"), q["value"])
    if "value" not in q:
        return None
    if isinstance(q["value"], bool):
        return None if got.get("variant.bool") == ("1" if q["value"] else "0") else "bool %s" % got.get("variant.bool")
    if isinstance(q["value"], float):
        return None if float(got.get("variant.float", "nan")) == q["value"] else "value %s" % got.get("variant.float")
    return None if int(got.get("variant.int", got.get("variant.uint", "0x7fff"))) == q["value"] else "value %s" % (
        got.get("variant.int"))


def compare(sent, got, plain_only=False):
    """Why the dissected messages differ from those sent, or None."""
    if len(got) != len(sent):
        return "%d messages dissected, %d sent" % (len(got), len(sent))
    for i, (s, g) in enumerate(zip(sent, got), 1):
        where = "message %d" % i
        params = s.get("params", [])
        for k, want in (("cmd", s["cmd"]), ("seq", s.get("seq", 0)), ("encrypt", s.get("encrypt", 0)),
                        ("count", len(params))):
            if g.get(k) != want:
                return "%s: %s %s, sent %s" % (where, k, g.get(k), want)
        if g["experts"]:
            return "%s: expert info %s" % (where, g["experts"])
        if plain_only:
            continue
        if sorted(g["params"]) != list(range(1, len(params) + 1)):
            return "%s: records %s dissected, %d sent" % (where, sorted(g["params"]), len(params))
        for j, q in enumerate(params, 1):
            why = compare_param(q, g["params"][j])
            if why:
                return "%s, parameter %d: %s" % (where, j, why)
        sizes = [q["size"] for q in params if q["type"] == "file" and q["size"] > 0]
        if sizes:
            pos = 0
            for off, n in g["pieces"]:
                if off != pos:
                    return "%s: file contents jump from %d to %d" % (where, pos, off)
                pos += n
            if pos != sum(sizes):
                return "%s: file contents cover %d bytes of %d" % (where, pos, sum(sizes))
    return None


def flows_of(frames):
    """The messages of the connection's client and server directions."""
    got = messages(frames)
    keys = sorted(got, key=lambda k: (int(k[0]), k[1] in (7070, 17070)))
    return [got[k] for k in keys]


def capture(name):
    return os.path.join(HERE, name + ".pcapng")


def check_capture(name, echo=False):
    sent = load(name + ".json")
    frames = dissect(capture(name))
    flows = flows_of(frames)
    check(name + ": the messages sent", len(flows) >= 1 and compare(sent, flows[0]) is None,
          compare(sent, flows[0]) if flows else "nothing dissected")
    if echo:
        check(name + ": the messages echoed back", len(flows) == 2 and compare(sent, flows[1]) is None,
              compare(sent, flows[1]) if len(flows) == 2 else "%d directions" % len(flows))
    # The later passes show what the first pass found (and the frames where
    # units and file contents end, which only they know).
    check(name + ": a second pass shows the same", messages(dissect(capture(name), "-2")) == messages(frames))
    return frames


# ---- the checks ------------------------------------------------------------------

def synthetic_checks(tmp):
    """Streams loopback does not make on request."""
    worked = load("worked_example.json")[0]
    w = open(os.path.join(VECTORS, "worked_example.bin"), "rb").read()
    path = os.path.join(tmp, "synthetic.pcap")

    def run(cap, *opts):
        cap.write(path)
        return dissect(path, *opts)

    # A capture that joins the connection in the middle of a message: the
    # first bytes are no message, and no fault either.
    c = Capture()
    p = c.connect(40001, handshake=False)
    c.send(p, 0, w[7:])
    c.send(p, 26, w)
    frames = run(c)
    got = messages(frames)
    check("joined late: the message after the first segment, no expert info",
          not all_experts(frames) and compare([worked], list(got.values())[0]) is None,
          "%s %s" % (all_experts(frames), got))

    # A lost segment: the stream is read again from the next segment that
    # starts a message.
    c = Capture()
    p = c.connect(40002)
    c.send(p, 0, w)
    c.send(p, 33, w[:20])
    c.send(p, 66 + 5, w[5:])
    c.send(p, 99, w)
    frames = run(c)
    msgs = list(messages(frames).values())[0]
    check("lost segment: reported, and the message after it read",
          "zelk.missing" in all_experts(frames) and len(msgs) == 3 and
          compare([worked], msgs[:1]) is None and compare([worked], msgs[2:]) is None,
          "%s, %d messages" % (all_experts(frames), len(msgs)))

    # A segment sent twice.
    c = Capture()
    p = c.connect(40003)
    for off, n in ((0, 10), (0, 10), (10, 23), (10, 23), (33, 33)):
        c.send(p, off, (w + w)[off:off + n])
    for opts in ((), ("-o", "tcp.analyze_sequence_numbers:FALSE")):
        frames = run(c, *opts)
        got = list(messages(frames).values())[0]
        check("retransmitted segments%s: the messages once each" % (" (sequence analysis off)" if opts else ""),
              compare([worked, worked], got) is None and not all_experts(frames), compare([worked, worked], got))

    # The edges of the body mode, enciphered here under the key: what the
    # deciphered body holds against what the header announces.
    body = w[11:]
    cases = [
        ("the worked example's records", 4, padded(body), []),
        ("an empty plain body for one record", 1, padded(b""), ["zelk.plain_mismatch"]),
        ("a 16-byte block with pad count 7", 1, b"\x07" + b"\0" * 15, ["zelk.cipher_failed"]),
        ("a tail byte not zero", 4, padded(body)[:-1] + b"\x01", ["zelk.cipher_failed"]),
        ("five records announced, four inside", 5, padded(body), ["zelk.plain_mismatch"]),
        ("three records announced, four inside", 3, padded(body), ["zelk.len_mismatch"]),
        ("a file record inside", 1, padded(b"\x14\x01\x03\0\0\0abc"), []),
    ]
    c = Capture()
    for i, (_, count, stream, _) in enumerate(cases):
        c.send(c.connect(42000 + i), 0, enciphered_message(0x0100 + i, count, encipher_stream(stream, KEY)))
    frames = run(c, "-o", "zelk.key:" + KEY)
    for i, (what, _, _, want) in enumerate(cases):
        got = all_experts([f for f in frames if int(f[0]) == i])
        check("enciphered body: " + what, got == want, "expert info %s" % got)

    # Damaged streams at random: bytes of the vectors changed, cut into
    # segments at random, one connection each. Whatever the bytes, the
    # dissector reports them and never fails.
    rng = random.Random(15)
    names = sorted(n[:-4] for n in os.listdir(VECTORS) if n.endswith(".bin"))
    c = Capture()
    for i in range(400):
        data = bytearray(open(os.path.join(VECTORS, rng.choice(names) + ".bin"), "rb").read())
        for _ in range(rng.randint(1, 4)):
            pos = rng.randrange(min(len(data), 64) if rng.random() < 0.7 else len(data))
            data[pos] = rng.randrange(256)
        if rng.random() < 0.3:
            del data[rng.randrange(len(data)):]
        p = c.connect(41000 + i)
        off = 0
        while off < len(data):
            n = rng.choice((1, 3, 7, 64, 1500, 9000))
            c.send(p, off, bytes(data[off:off + n]))
            off += n
    for opts in ((), ("-o", "zelk.key:" + KEY)):
        try:
            frames = run(c, *opts)
            internal = [k for _, _, fl in frames for k, _ in fl if k == "zelk.internal"]
            check("400 damaged streams%s: no dissector failure" % (" under the key" if opts else ""),
                  not internal and len(frames) > 400, "%d failures" % len(internal))
        except RuntimeError as e:
            check("400 damaged streams: no dissector failure", False, str(e))


def follow(cap, stream):
    """tshark's own reassembly of a connection: the bytes of each direction,
    the client's first."""
    r = subprocess.run(["tshark", "-n", "-r", cap, "-q", "-z", "follow,tcp,raw,%d" % stream],
                       capture_output=True, text=True, env=ENV)
    sides = [b"", b""]
    for line in r.stdout.splitlines():
        text = line.strip()
        if text and all(ch in "0123456789abcdef" for ch in text):
            sides[1 if line.startswith("\t") else 0] += bytes.fromhex(text)
    return sides


def inspect_checks(zelk, tmp):
    """zelk inspect --pcap: each direction as tshark reassembles it, dissected
    as zelk inspect dissects those bytes."""
    def run(*args):
        r = subprocess.run([zelk, "inspect", *args], capture_output=True, text=True)
        return r.returncode, r.stdout

    def sections(text):
        out, name = {}, None
        for line in text.splitlines(True):
            if line.startswith("==== "):
                name = line
                out[name] = ""
            elif name is not None:
                out[name] += line
        return out

    for name in ("worked_example", "every_type", "coalesced", "split", "file", "enciphered", "other_port"):
        rc, text = run("--pcap", "--key", KEY, capture(name))
        parts = list(sections(text).values())
        want = []
        for side in follow(capture(name), 0):
            if side:
                raw = os.path.join(tmp, "side.bin")
                open(raw, "wb").write(side)
                want.append(run("--key", KEY, raw)[1])
        check("zelk inspect --pcap %s: each direction as zelk inspect shows its bytes" % name,
              rc == 0 and parts == want, "status %d, %d directions, %d expected" % (rc, len(parts), len(want)))
    rc, text = run("--pcap", "--key", KEY, capture("damaged"))
    errors = [l for l in text.splitlines() if l.startswith("error")]
    # Every stream but the ones a receiver takes whole (the header alone with
    # a count, the body length that differs, the odd values) is refused.
    check("zelk inspect --pcap damaged: the refused streams", rc == 1 and len(errors) == 9 and
          len(sections(text)) == len(load("damaged.json")), "status %d, %d errors" % (rc, len(errors)))
    w = open(os.path.join(VECTORS, "worked_example.bin"), "rb").read()
    c = Capture()
    p = c.connect(40001)
    for off, n in ((0, 10), (0, 10), (5, 28), (33, 33), (99, 33)):
        c.send(p, off, (w * 4)[off:off + n])
    path = os.path.join(tmp, "gap.pcap")
    c.write(path)
    rc, text = run("--pcap", path)
    check("zelk inspect --pcap: retransmitted bytes once, a gap reported",
          rc == 1 and text.count("\nmessage ") == 2 and "33 bytes after stream byte 66 are missing" in text, text[-300:])


def main():
    if shutil.which("tshark") is None:
        sys.exit("tshark is missing")

    check_capture("worked_example", echo=True)
    # One entry per message in a frame, whichever segments the messages took.
    info = tshark(capture("worked_example"), "-Y", "zelk", "-T", "fields", "-e", "_ws.col.Info").splitlines()
    entries = sorted(e for e in "; ".join(info).split("; ") if e)
    check("worked_example: the info column",
          entries == ["cmd 0x0005 seq 1, 0 params"] * 2 + ["cmd 0x0102 seq 7, 4 params"] * 2, repr(entries))

    check_capture("every_type")

    frames = check_capture("coalesced")
    check("coalesced: five messages in one segment", len(frames) == 1 and
          sum(1 for k, _ in frames[0][2] if k == "zelk.msg") == 5)

    frames = check_capture("split")
    headers = [f for f in frames if any(k == "zelk.cmd" for k, _ in f[2])]
    check("split: one message over many segments", len(frames) > 300 and len(headers) == 2,
          "%d frames, %d with a header" % (len(frames), len(headers)))

    frames = check_capture("file")
    pieces = sum(1 for _, _, fl in frames for k, _ in fl if k == "zelk.file.offset")
    check("file: contents over many segments", pieces > 20, "%d pieces" % pieces)

    # Enciphered: with the key, without it, and with another key.
    sent = load("enciphered.json")
    with_key = flows_of(dissect(capture("enciphered"), "-o", "zelk.key:" + KEY))
    check("enciphered: deciphered with the key", len(with_key) == 2 and compare(sent, with_key[0]) is None,
          compare(sent, with_key[0]) if with_key else "nothing dissected")
    check("enciphered: the echo deciphered with the key", len(with_key) == 2 and compare(sent, with_key[1]) is None,
          compare(sent, with_key[1]) if len(with_key) == 2 else "")
    engine = os.environ.get("ZELK_DECIPHERED_BY", "Lua")
    shown = {v for _, _, fl in dissect(capture("enciphered"), "-o", "zelk.key:" + KEY) for k, v in fl
             if k == "zelk.deciphered_by"}
    check("enciphered: deciphered by " + engine, shown == {engine}, str(sorted(shown)))
    for label, opts, expert in (("without a key", (), "zelk.no_key"),
                                ("with another key", ("-o", "zelk.key:" + WRONG_KEY), "zelk.cipher_failed"),
                                ("with a malformed key", ("-o", "zelk.key:0123"), "zelk.bad_key")):
        got = flows_of(dissect(capture("enciphered"), *opts))[0]
        bodies = [m for m in got if m["cipher"]]
        ok = (len(got) == len(sent) and len(bodies) == 3 and
              all(m["experts"] == [expert] and not m["params"] for m in bodies) and
              all(m["cmd"] == s["cmd"] and m["count"] == len(s.get("params", [])) for m, s in zip(got, sent)))
        check("enciphered: " + label + ", headers and one block with " + expert, ok,
              json.dumps([(m.get("cmd"), m["experts"], len(m["params"])) for m in got]))

    # Installed as the README says, in the personal plugins folder.
    plugins = os.path.join(HOME, ".local", "lib", "wireshark", "plugins")
    os.makedirs(plugins)
    shutil.copy(LUA, plugins)
    r = subprocess.run(["tshark", "-n", "-r", capture("worked_example"), "-Y", "zelk.cmd == 0x0102"],
                       capture_output=True, text=True, env=ENV)
    shutil.rmtree(plugins)
    check("installed as a personal plugin", r.returncode == 0 and r.stdout.count("cmd 0x0102 seq 7, 4 params") == 2,
          r.stdout + r.stderr)

    # Segments out of order (pairs swapped, five reversed, one sent again):
    # Wireshark's own out-of-order reassembly hands them over in stream
    # order; without it TCP gives the dissector none of the late segments,
    # and the gaps are reported.
    sent = load("out_of_order.json")
    ooo = os.path.join(HERE, "out_of_order.pcap")
    for label, opts in (("", ()), (", two passes", ("-2",))):
        frames = dissect(ooo, "-o", "zelk.key:" + KEY, "-o", "tcp.reassemble_out_of_order:TRUE", *opts)
        got = flows_of(frames)
        check("out_of_order: in stream order with tcp.reassemble_out_of_order%s" % label,
              got and compare(sent, got[0]) is None and not all_experts(frames),
              (compare(sent, got[0]) if got else "none") or str(all_experts(frames)))
    frames = dissect(ooo, "-o", "zelk.key:" + KEY)
    check("out_of_order: without the preference, the gaps reported", "zelk.missing" in all_experts(frames) and
          "zelk.internal" not in all_experts(frames), str(sorted(set(all_experts(frames)))))

    # Another port: the heuristic, or the port preference.
    sent = load("other_port.json")
    for label, opts in (("found by the heuristic", ()), ("by the port preference", ("-o", "zelk.tcp_port:17070",
                                                                                   "--disable-heuristic", "zelk_tcp"))):
        got = flows_of(dissect(capture("other_port"), *opts))
        check("other_port: " + label, got and compare(sent, got[0]) is None, compare(sent, got[0]) if got else "none")
    check("other_port: not taken with the heuristic off",
          dissect(capture("other_port"), "--disable-heuristic", "zelk_tcp") == [])

    # Damaged streams: one connection each, in the order of damaged.json.
    streams = load("damaged.json")
    for label, opts in (("", ("-o", "zelk.key:" + KEY)), (" (no key)", ())):
        frames = dissect(capture("damaged"), *opts)
        by_stream = {}
        for stream, port, fields in frames:
            if port != 7070:
                by_stream.setdefault(int(stream), []).append((stream, port, fields))
        for i, s in enumerate(streams):
            want = s["expert"]
            if not opts:
                want = ["zelk.no_key" if e == "zelk.cipher_failed" else e for e in want]
            got = all_experts(by_stream.get(i, []))
            check("damaged: %s%s" % (s["what"], label), sorted(set(got)) == sorted(want) and
                  "zelk.internal" not in got, "expert info %s" % got)

    # The committed vectors, one packet each: the library's own bytes.
    tmp = tempfile.mkdtemp()
    try:
        def vector(name, *opts):
            pcap = os.path.join(tmp, name + ".pcap")
            c = Capture()
            c.send(c.connect(40000, handshake=False), 0, open(os.path.join(VECTORS, name + ".bin"), "rb").read())
            c.write(pcap)
            return dissect(pcap, *opts)

        worked = load("worked_example.json")[0]
        got = messages(vector("worked_example"))
        check("vector worked_example", compare([worked], list(got.values())[0]) is None)
        enc = dict(worked, encrypt=1)
        got = list(messages(vector("enc_worked_example", "-o", "zelk.key:" + KEY)).values())[0]
        check("vector enc_worked_example deciphered", compare([enc], got) is None, compare([enc], got))
        got = list(messages(vector("enc_one_byte_flag_80", "-o", "zelk.key:" + KEY)).values())[0]
        check("vector enc_one_byte_flag_80 deciphered", len(got) == 1 and got[0]["encrypt"] == 0x80 and
              got[0]["body_len"] == 16 and len(got[0]["params"]) == 1 and not got[0]["experts"])
        plain = list(messages(vector("every_type")).values())[0][0]
        deciphered = list(messages(vector("enc_every_type", "-o", "zelk.key:" + KEY)).values())[0][0]
        # The enciphered vector holds the records of the plain one up to its
        # files (which never travel enciphered).
        plain_records = [p for _, p in sorted(plain["params"].items())]
        plain_records = plain_records[:[p.get("type") for p in plain_records].index("20")]
        check("vector enc_every_type deciphers to the records of every_type before its files",
              not plain["experts"] and not deciphered["experts"] and len(plain_records) > 10 and
              [p for _, p in sorted(deciphered["params"].items())] == plain_records)
        for name in ("no_params", "full_table", "many_pieces"):
            got = list(messages(vector(name)).values())
            check("vector " + name, len(got) == 1 and len(got[0]) == 1 and not got[0][0]["experts"] and
                  len(got[0][0]["params"]) == got[0][0]["count"])

        synthetic_checks(tmp)
        zelk = os.environ.get("ZELK")
        if zelk:
            inspect_checks(zelk, tmp)
    finally:
        shutil.rmtree(tmp)

    total = passed + failed
    print("%d%% tests passed, %d tests failed out of %d" % (100 * passed // max(total, 1), failed, total))
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAILED " + str(e))
        print("0% tests passed, 1 tests failed out of 1")
        sys.exit(1)
    finally:
        shutil.rmtree(HOME, ignore_errors=True)
