#!/usr/bin/env python3
"""Writes the conformance cases (conformance/cases/*.json) from the tables
below. The wire bytes come from a small encoder of the format written here,
independent of the library, and are anchored by the worked example's bytes
written out by hand; streams no sender makes are written out byte by byte.

usage: conformance/make_cases.py   (rewrites conformance/cases/; commit them)

A decode case: "wire" (hex, or a list of hex strings and content
descriptions), "key", and "expect": {"messages": [...], "incomplete": bool}
or {"refused": {"code", "offset"}, "messages": [those before it]}. An encode
case: "message" (file parameters carry "content" instead of "path") and
"expect": {"wire"}, {"wire_size", "wire_sha256"}, {"enciphered": {"header",
"plain"}}, {"enciphered_size": {"header", "body"}} or {"refused": {"code"}}. Contents are described, never stored:
{"fill": "mod251", "size": N, "sha256": H}; in expected messages a file is
{"size", "sha256"} and a long data value "hex": {"fill": ...}.
"""
import hashlib
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bodycipher  # noqa: E402

KEY = open(os.path.join(ROOT, "tests", "vectors", "key.hex")).read().strip()
WRONG_KEY = "00112233445566778899aabbccddeeff"
MAX_BODY_LEN = 1024000

E_TABLE_FULL, E_TOO_LONG, E_BAD_ARGUMENT = 1, 2, 4
E_BAD_START, E_BAD_COUNT, E_BAD_TYPE, E_BAD_LENGTH, E_BAD_CIPHER = 11, 12, 13, 14, 15
E_SHORT_BODY, E_FILE_ENCIPHERED = 16, 21

TYPES = {"byte": 1, "word": 2, "dword": 3, "data": 16, "variant": 17, "guid": 18, "str": 19, "file": 20}
VTS = {"VT_EMPTY": 0, "VT_NULL": 1, "VT_I2": 2, "VT_I4": 3, "VT_R4": 4, "VT_R8": 5, "VT_BSTR": 8,
       "VT_BOOL": 11, "VT_I1": 16, "VT_UI1": 17, "VT_UI2": 18, "VT_UI4": 19, "VT_I8": 20, "VT_UI8": 21,
       "VT_INT": 22, "VT_UINT": 23}
# Element (or value) packing per VARIANT type.
PACK = {"VT_I2": "<h", "VT_I4": "<i", "VT_R4": "<f", "VT_R8": "<d", "VT_BOOL": "<h", "VT_I1": "<b",
        "VT_UI1": "<B", "VT_UI2": "<H", "VT_UI4": "<I", "VT_I8": "<q", "VT_UI8": "<Q", "VT_INT": "<i",
        "VT_UINT": "<I"}


# ---- contents ------------------------------------------------------------------

def content(size, kind="mod251"):
    data = (bytes(range(251)) * (size // 251 + 1))[:size]
    return {"fill": kind, "size": size, "sha256": hashlib.sha256(data).hexdigest()}, data


# ---- an encoder of the format ----------------------------------------------------

def header(cmd, seq, enc, count, body_len):
    return struct.pack("<BHHBBI", 2, cmd, seq, enc, count, body_len)


def guid_bytes(text):
    h = text.strip("{}").replace("-", "")
    a, b, c = int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16)
    return struct.pack("<IHH", a, b, c) + bytes.fromhex(h[16:32])


def variant_blob(p):
    vt = p["vt"]
    if vt.startswith("VT_ARRAY|"):
        el = vt.split("|")[1]
        fmt = PACK[el]
        data = b"".join(struct.pack(fmt, -1 if el == "VT_BOOL" and e is True else e) for e in p["elements"])
        code = 0x2000 | VTS[el]
        image = struct.pack("<H6x8x", code)
        d = 16 + 8
        # One dimension; the features word is what the library's array
        # creation gives (a vector with its type recorded).
        desc = struct.pack("<HHIII", 1, 0x2080, struct.calcsize(fmt), 0, 0) + struct.pack(
            "<Ii", len(p["elements"]), p["lbound"])
        return image + struct.pack("<II", 24 + d, len(data)) + desc + data
    if vt == "VT_BSTR":
        units = p["value"].encode("utf-16-le")
        return struct.pack("<H6x8x", 8) + units + b"\0\0"
    value = b""
    if "value" in p:
        v = p["value"]
        value = struct.pack(PACK[vt], -1 if v is True else (0 if v is False else v))
    return struct.pack("<H6x", VTS[vt]) + value.ljust(8, b"\0")


def record(p, files=None):
    t = TYPES[p["type"]]
    head = bytes([t, p["id"]])
    kind = p["type"]
    if kind == "byte":
        return head + bytes([p["value"]])
    if kind == "word":
        return head + struct.pack(">H", p["value"])
    if kind == "dword":
        return head + struct.pack(">I", p["value"])
    if kind == "data":
        v = bytes.fromhex(p["hex"]) if isinstance(p["hex"], str) else content(p["hex"]["size"])[1]
    elif kind == "str":
        if "wire_hex" in p:
            v = bytes.fromhex(p["wire_hex"])
        elif "hex" in p:
            v = bytes.fromhex(p["hex"]) + b"\0"
        else:
            v = p["value"].encode() + b"\0" if p["value"] != "" else b""
    elif kind == "guid":
        v = guid_bytes(p["value"]) if "value" in p else bytes.fromhex(p["hex"])
    elif kind == "variant":
        v = bytes.fromhex(p["blob_hex"]) if "blob_hex" in p else variant_blob(p)
    else:
        v = content(p["size"])[1] if p.get("size") else b""
    return head + struct.pack("<I", len(v)) + v


def body_of(m):
    return b"".join(record(p) for p in m.get("params", []))


def wire(m, key=None, filler=0x5A):
    body = body_of(m)
    params = m.get("params", [])
    enc = m.get("encrypt", 0)
    if not params:
        return header(m["cmd"], m.get("seq", 0), enc, 0, 0)
    if enc:
        body = bodycipher.encipher(bodycipher.padded(body, filler), key)
    return header(m["cmd"], m.get("seq", 0), enc, len(params), len(body)) + body


def received(m):
    """A message as a decoder gives it back: files by size and hash, every
    header field present."""
    out = {"cmd": m["cmd"], "seq": m.get("seq", 0), "encrypt": m.get("encrypt", 0), "params": []}
    for p in m.get("params", []):
        q = dict(p)
        if p["type"] == "file":
            q = {"id": p["id"], "type": "file", "size": p.get("size", 0)}
            if q["size"]:
                q["sha256"] = content(q["size"])[0]["sha256"]
        out["params"].append(q)
    return out


def sendable(m):
    """A message as an encode request carries it: files by their contents."""
    out = json.loads(json.dumps(m))
    for p in out.get("params", []):
        if p["type"] == "file":
            size = p.pop("size", 0)
            if size:
                p["content"] = content(size)[0]
    return out


# ---- the cases -------------------------------------------------------------------

cases = {}


def add(group, name, level, op, **fields):
    full = "%s/%s" % (group, name)
    assert full not in [c["name"] for g in cases.values() for c in g], full
    cases.setdefault(group, []).append(dict({"name": full, "level": level, "op": op}, **fields))


def decode_ok(group, name, stream, messages, level="required", key=None, incomplete=False):
    add(group, name, level, "decode", wire=stream if isinstance(stream, list) else stream.hex(), key=key,
        expect={"messages": messages, "incomplete": incomplete})


def decode_refused(group, name, stream, code, offset, before=(), level="required", key=None):
    add(group, name, level, "decode", wire=stream.hex(), key=key,
        expect={"refused": {"code": code, "offset": offset}, "messages": list(before)})


def round_trip(group, name, m, level="required", key=None, encode=True):
    """A message both ways: encoded to its bytes, and its bytes decoded."""
    w = wire(m, key)
    if encode:
        if m.get("encrypt") and m.get("params"):
            add(group, name + " (encode)", level, "encode", message=sendable(m), key=key,
                expect={"enciphered": {"header": w[:7].hex(), "plain": body_of(m).hex()}})
        elif len(w) > 65536:
            add(group, name + " (encode)", level, "encode", message=sendable(m), key=key,
                expect={"wire_size": len(w), "wire_sha256": hashlib.sha256(w).hexdigest()})
        else:
            add(group, name + " (encode)", level, "encode", message=sendable(m), key=key, expect={"wire": w.hex()})
    if len(w) > 65536:
        # Large streams are described: the header and record heads as hex,
        # the long value by its contents.
        parts = describe(m, w)
        add(group, name + " (decode)", level, "decode", wire=parts, key=key,
            wire_sha256=hashlib.sha256(w).hexdigest(), expect={"messages": [received(m)], "incomplete": False})
    else:
        decode_ok(group, name + " (decode)", w, [received(m)], level=level, key=key)


def describe(m, w):
    """A plain message with one long value as parts: hex, contents, hex."""
    params = m["params"]
    parts, pos = [w[:11].hex()], 11
    for p in params:
        r = record(p)
        if len(r) > 4096:
            parts.append(r[:6].hex())
            size = len(r) - 6
            parts.append({"fill": "mod251", "size": size})
        else:
            parts.append(r.hex())
        pos += len(r)
    assert pos == len(w)
    return parts


def msg(cmd, *params, seq=1, enc=0):
    return {"cmd": cmd, "seq": seq, "encrypt": enc, "params": list(params)}


def P(id_, kind, **kw):
    return dict({"id": id_, "type": kind}, **kw)


WORKED = msg(0x0102, P(1, "byte", value=42), P(2, "word", value=0x1234), P(3, "dword", value=0x0A0B0C0D),
             P(4, "str", value="hi"), seq=7)
WORKED_HEX = "02020107000004160000000101" "2a0202123403030a0b0c0d130403000000686900"
assert wire(WORKED).hex() == WORKED_HEX
NO_PARAMS = msg(5, seq=1)
assert wire(NO_PARAMS).hex() == "0205000100000000000000"
W = bytes.fromhex(WORKED_HEX)


def build():
    g = "example"
    round_trip(g, "the worked example", WORKED)
    round_trip(g, "a header alone", NO_PARAMS)
    round_trip(g, "header fields at their largest", msg(0xFFFF, P(255, "byte", value=1), seq=0xFFFF))

    g = "scalar"
    for kind, values in (("byte", (0, 0x7F, 0x80, 0xFF)), ("word", (0, 0x00FF, 0x1234, 0xFFFF)),
                         ("dword", (0, 0x000000FF, 0x0A0B0C0D, 0x80000000, 0xFFFFFFFF))):
        round_trip(g, "%s values" % kind, msg(1, *[P(i, kind, value=v) for i, v in enumerate(values)]))
    round_trip(g, "ids 0 and 255, and one id twice", msg(2, P(0, "byte", value=1), P(255, "word", value=2),
                                                          P(0, "dword", value=3)))

    g = "data"
    round_trip(g, "empty", msg(3, P(1, "data", hex=""), P(2, "byte", value=9)))
    round_trip(g, "one byte", msg(3, P(1, "data", hex="00")))
    round_trip(g, "every byte value", msg(3, P(1, "data", hex=bytes(range(256)).hex())))
    big, _ = content(MAX_BODY_LEN)
    round_trip(g, "at the length limit", msg(3, P(1, "data", hex={"fill": "mod251", "size": MAX_BODY_LEN}),
                                             P(2, "byte", value=1)))
    over = header(3, 1, 0, 1, MAX_BODY_LEN + 7) + bytes([16, 1]) + struct.pack("<I", MAX_BODY_LEN + 1) + b"\0"
    # A length past the limit is refused at the length field.
    decode_refused(g, "one byte past the length limit", over, E_TOO_LONG, 13)
    add(g, "one byte past the length limit (encode)", "required", "encode",
        message=msg(3, P(1, "data", hex={"fill": "mod251", "size": MAX_BODY_LEN + 1})), key=None,
        expect={"refused": {"code": E_TOO_LONG}})
    huge = header(3, 1, 0, 1, 10) + bytes([16, 1]) + b"\xff\xff\xff\xff"
    decode_refused(g, "length 0xFFFFFFFF", huge, E_TOO_LONG, 13)

    g = "str"
    round_trip(g, "two characters", msg(4, P(1, "str", value="hi")))
    round_trip(g, "empty, as length 0", msg(4, P(1, "str", value=""), P(2, "byte", value=1)))
    round_trip(g, "one character", msg(4, P(1, "str", value="x")))
    round_trip(g, "UTF-8 text", msg(4, P(1, "str", value="gr\u00fc\u00df \u20ac")))
    round_trip(g, "bytes that are not UTF-8", msg(4, P(1, "str", hex="ff00fe"[:2] + "41fe")))
    # Records that are not characters and one final zero: shown so that
    # encoding them again gives the same bytes.
    one_zero = header(4, 1, 0, 1, 7) + bytes([19, 1, 1, 0, 0, 0, 0])
    assert wire(msg(4, P(1, "str", hex=""))) == one_zero
    decode_ok(g, "a lone terminator", one_zero, [received(msg(4, P(1, "str", hex="")))])
    no_term = header(4, 1, 0, 2, 8 + 3) + bytes([19, 1, 2, 0, 0, 0]) + b"hi" + bytes([1, 2, 7])
    assert wire(msg(4, P(1, "str", wire_hex="6869"), P(2, "byte", value=7))) == no_term
    decode_ok(g, "no terminator", no_term, [received(msg(4, P(1, "str", wire_hex="6869"), P(2, "byte", value=7)))],
              level="recommended")
    decode_ok(g, "a zero inside", wire(msg(4, P(1, "str", hex="610062"))),
              [received(msg(4, P(1, "str", hex="610062")))], level="recommended")
    decode_ok(g, "a zero inside and none at the end", wire(msg(4, P(1, "str", wire_hex="610062"))),
              [received(msg(4, P(1, "str", wire_hex="610062")))], level="recommended")
    # What decode writes, encode takes: the same bytes again.
    raw = msg(4, P(1, "str", hex=""), P(2, "str", wire_hex="6869"), P(3, "str", hex="610062"),
              P(4, "str", wire_hex="610062"), P(5, "byte", value=7))
    add(g, "records as decode shows them (encode)", "recommended", "encode", message=sendable(raw), key=None,
        expect={"wire": wire(raw).hex()})
    add(g, "records as decode shows them, enciphered (encode)", "recommended", "encode",
        message=sendable(dict(raw, encrypt=1)), key=KEY,
        expect={"enciphered": {"header": wire(dict(raw, encrypt=1), KEY)[:7].hex(), "plain": body_of(raw).hex()}})
    over = header(4, 1, 0, 1, 20) + bytes([19, 1]) + struct.pack("<I", MAX_BODY_LEN + 1) + b"ab"
    decode_refused(g, "one byte past the length limit", over, E_TOO_LONG, 13)
    add(g, "as long as the length limit with its terminator (encode)", "required", "encode",
        message=msg(4, P(1, "str", value="a" * MAX_BODY_LEN)), key=None, expect={"refused": {"code": E_TOO_LONG}})

    g = "guid"
    round_trip(g, "a GUID", msg(5, P(1, "guid", value="{01234567-89AB-CDEF-0123-456789ABCDEF}")))
    round_trip(g, "all zeros and all ones", msg(5, P(1, "guid", value="{00000000-0000-0000-0000-000000000000}"),
                                                P(2, "guid", value="{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}")))
    short = header(5, 1, 0, 1, 9) + bytes([18, 1, 3, 0, 0, 0, 1, 2, 3])
    # Kept as it travels, and shown as bytes.
    decode_ok(g, "of 3 bytes", short, [received(msg(5, P(1, "guid", hex="010203")))], level="recommended")
    add(g, "of 3 bytes, as decode shows it (encode)", "recommended", "encode",
        message=msg(5, P(1, "guid", hex="010203")), key=None, expect={"wire": short.hex()})

    g = "variant"
    for vt, value in (("VT_I4", -5), ("VT_I4", 2147483647), ("VT_I2", -32768), ("VT_UI1", 255),
                      ("VT_UI4", 4294967295), ("VT_R8", 2.5), ("VT_R8", -0.0), ("VT_R4", 0.5),
                      ("VT_BOOL", True), ("VT_BOOL", False), ("VT_I8", -9007199254740993)):
        round_trip(g, "%s %r" % (vt, value), msg(6, P(1, "variant", vt=vt, value=value)))
    round_trip(g, "VT_EMPTY and VT_NULL", msg(6, P(1, "variant", vt="VT_EMPTY"), P(2, "variant", vt="VT_NULL")))
    round_trip(g, "VT_BSTR", msg(6, P(1, "variant", vt="VT_BSTR", value="wide \u20ac")))
    round_trip(g, "VT_BSTR empty", msg(6, P(1, "variant", vt="VT_BSTR", value="")))
    round_trip(g, "array of VT_I4, lower bound 0", msg(6, P(1, "variant", vt="VT_ARRAY|VT_I4", lbound=0,
                                                           elements=[1, 2, 3, -4])))
    round_trip(g, "array of VT_UI1, lower bound 1", msg(6, P(1, "variant", vt="VT_ARRAY|VT_UI1", lbound=1,
                                                            elements=list(range(1, 11)))))
    round_trip(g, "empty array", msg(6, P(1, "variant", vt="VT_ARRAY|VT_I4", lbound=0, elements=[])))
    # Blobs no sender of ours makes: kept as they travel.
    for what, blob in (("shorter than its image", "0300000000000000"),
                       ("empty", ""),
                       ("VT_BSTR of 17 bytes", "08000000000000000000000000000000" "41"),
                       ("VT_BSTR without its zero unit", "08000000000000000000000000000000" "41004200"),
                       ("array whose data offset lies past its end",
                        "03200000000000000000000000000000" "00100000" "04000000"
                        "0100802004000000000000000000000001000000" "00000000" "01000000"),
                       ("VT_DISPATCH", "09000000000000000000000000000000"),
                       ("VT_I4 with bytes after its image", "03000000000000000500000000000000" "ff"),
                       # Pointer words a sender wrote (the library writes zeros): re-encoded, the
                       # structured form would not give these bytes back.
                       ("VT_BSTR with a sender's pointer word", "0800000000000000" "1122334455667788" "41000000"),
                       ("array with a sender's pointer words", "0320000000000000" "1122334455667788"
                        "30000000040000000100802004000000" "00000000" "99aabbcc" "0100000000000000" "07000000")):
        m = msg(6, P(1, "variant", blob_hex=blob))
        decode_ok(g, "damaged: " + what, wire(m), [received(m)])

    g = "file"
    round_trip(g, "an empty file record", msg(7, P(1, "file"), P(2, "byte", value=1)))
    round_trip(g, "one byte", msg(7, P(1, "file", size=1)))
    round_trip(g, "a few kilobytes beside other records",
               msg(7, P(1, "str", value="name"), P(2, "file", size=5000), P(3, "file", size=3), P(4, "dword", value=5)))
    size = 3 * 1024 * 1024 + 17
    round_trip(g, "several megabytes, past the length limit of other types",
               msg(7, P(1, "file", size=size), P(2, "byte", value=2)))
    two = [msg(7, P(1, "file", size=10)), msg(7, P(1, "file", size=20), P(2, "file", size=10), seq=2)]
    decode_ok(g, "two messages with files", wire(two[0]) + wire(two[1]), [received(m) for m in two])

    # A refused message leaves none of its files behind; those of the
    # messages before it stay.
    fr = record(P(1, "file", size=10))
    decode_refused(g, "a message refused after its file arrived",
                   header(7, 1, 0, 2, len(fr) + 3) + fr + bytes([4, 2, 0]), E_BAD_TYPE, 11 + len(fr))
    ok = msg(7, P(1, "file", size=10))
    decode_refused(g, "a message with a file, then one refused after its file",
                   wire(ok) + header(7, 2, 0, 2, len(fr) + 3) + fr + bytes([4, 2, 0]), E_BAD_TYPE, 11 + len(fr),
                   [received(ok)])

    g = "count"
    full = msg(8, *[P(i, "byte", value=i) for i in range(128)])
    round_trip(g, "128 parameters", full)
    add(g, "129 parameters (encode)", "required", "encode",
        message=msg(8, *[P(i, "byte", value=i) for i in range(129)]), key=None,
        expect={"refused": {"code": E_TABLE_FULL}})
    body = b"".join(record(P(i, "byte", value=i)) for i in range(129))
    decode_refused(g, "129 parameters", header(8, 1, 0, 129, len(body)) + body, E_BAD_COUNT, 6)
    decode_refused(g, "255 parameters", header(8, 1, 0, 255, 3) + b"\x01\x01\x01", E_BAD_COUNT, 6)
    decode_ok(g, "count 3 with body length 0, then a message", header(5, 1, 0, 3, 0) + W,
              [dict(received(msg(5)), param_count=3), received(WORKED)])
    decode_ok(g, "count 0 with a body length, then a message", header(5, 1, 0, 0, 22) + W,
              [received(msg(5)), received(WORKED)])

    g = "stream"
    three = W + wire(NO_PARAMS) + W
    decode_ok(g, "three messages back to back", three, [received(WORKED), received(NO_PARAMS), received(WORKED)])
    decode_ok(g, "a stream that ends inside a header", W + W[:5], [received(WORKED)], incomplete=True)
    decode_ok(g, "a stream that ends inside a record", W[:20], [], incomplete=True)
    decode_ok(g, "a stream that ends inside a file", wire(msg(7, P(1, "file", size=100)))[:60], [],
              incomplete=True)
    two_files = wire(msg(7, P(1, "file", size=10), P(2, "file", size=10)))
    decode_ok(g, "a stream that ends after the first of two files", two_files[:-5], [], incomplete=True)
    decode_ok(g, "an empty stream", b"", [])
    decode_refused(g, "a bad start byte", b"\x41" + W[1:], E_BAD_START, 0)
    decode_refused(g, "a bad start byte after a message", W + b"\x03" + W[1:], E_BAD_START, 0, [received(WORKED)])
    decode_refused(g, "a zero byte between messages", W + b"\x00" + W, E_BAD_START, 0, [received(WORKED)])
    for t in (0, 4, 15, 21, 255):
        decode_refused(g, "record type %d" % t, header(1, 1, 0, 2, 6) + bytes([1, 1, 42, t, 2, 0]), E_BAD_TYPE, 14)
    decode_ok(g, "body length above its records", header(0x0102, 7, 0, 4, 99) + W[11:] + W,
              [received(WORKED), received(WORKED)], level="recommended")
    decode_ok(g, "body length below its records", header(0x0102, 7, 0, 4, 5) + W[11:],
              [received(WORKED)], level="recommended")

    g = "cipher"
    enc = dict(WORKED, encrypt=1)
    round_trip(g, "the worked example", enc, key=KEY)
    round_trip(g, "flag 0x80 carried as sent", msg(3, P(1, "byte", value=1), enc=0x80), key=KEY)
    round_trip(g, "flag 0xFF", msg(3, P(1, "word", value=7), enc=0xFF), key=KEY)
    round_trip(g, "no parameters: a header alone", msg(4, seq=10, enc=1), key=KEY)
    # Every pad count: a data value of k bytes gives a body of 6 + k bytes.
    for k in range(8):
        m = msg(9, P(1, "data", hex=bytes(range(k)).hex()), enc=1)
        n = 6 + k
        p = (8 - (n + 10) % 8) % 8
        decode_ok(g, "pad count %d" % p, wire(m, KEY, filler=0x30 + k), [received(m)], key=KEY)
    m = msg(9, P(1, "str", value="x"), enc=1)
    for f in (0x00, 0xFF):
        decode_ok(g, "filler bytes 0x%02X" % f, wire(m, KEY, filler=f), [received(m)], key=KEY)
    ew = wire(enc, KEY)
    decode_refused(g, "wrong key", ew, E_BAD_CIPHER, 11, key=WRONG_KEY)
    decode_refused(g, "no key", ew, E_BAD_CIPHER, 11)
    decode_ok(g, "a plain message needs no key", W, [received(WORKED)], key=WRONG_KEY)
    for what, at in (("first", 11), ("last", len(ew) - 1), ("middle", 11 + 12)):
        bad = bytearray(ew)
        bad[at] ^= 0x01
        decode_refused(g, "damage in the %s byte" % what, bytes(bad), E_BAD_CIPHER, 11, key=KEY)
    decode_refused(g, "a tail byte not zero", header(1, 1, 1, 4, 32) + bodycipher.encipher(
        bodycipher.padded(W[11:])[:-1] + b"\x01", KEY), E_BAD_CIPHER, 11, key=KEY)
    decode_refused(g, "a 16-byte block with pad count 7", header(1, 1, 1, 1, 16) + bodycipher.encipher(
        b"\x07" + b"\0" * 15, KEY), E_BAD_CIPHER, 11, key=KEY)
    decode_refused(g, "a block of 20 bytes", header(1, 1, 1, 1, 20) + b"\x55" * 20, E_BAD_CIPHER, 11, key=KEY)
    decode_refused(g, "a block of 8 bytes", header(1, 1, 1, 1, 8) + b"\x55" * 8, E_BAD_CIPHER, 11, key=KEY)
    decode_refused(g, "a block past the length limit", header(1, 1, 1, 1, MAX_BODY_LEN + 8) + b"\x55" * 16,
                   E_TOO_LONG, 7, key=KEY)
    decode_refused(g, "five records announced, four inside", header(1, 1, 1, 5, 32) + bodycipher.encipher(
        bodycipher.padded(W[11:]), KEY), E_SHORT_BODY, 33, key=KEY)
    # Bytes behind the last record of a deciphered body are passed over.
    three = dict(WORKED, cmd=1, seq=1, encrypt=1, params=WORKED["params"][:3])
    decode_ok(g, "three records announced, four inside", header(1, 1, 1, 3, 32) + bodycipher.encipher(
        bodycipher.padded(W[11:]), KEY), [received(three)], key=KEY, level="recommended")
    fm = msg(1, P(1, "file", size=3), enc=1)
    decode_ok(g, "a file record inside", header(1, 1, 1, 1, 16 + 8) + bodycipher.encipher(
        bodycipher.padded(record(P(1, "file", size=3))), KEY), [received(fm)], key=KEY, level="recommended")
    add(g, "a file parameter (encode)", "required", "encode", message=sendable(msg(1, P(1, "file", size=3), enc=1)),
        key=KEY, expect={"refused": {"code": E_FILE_ENCIPHERED}})
    # The limit holds for the enciphered block a receiver takes in: the
    # largest plain body is 10 bytes under it (pad count, padding and tail
    # fill the rest), and one at the limit is refused, as no receiver takes
    # its block.
    n = MAX_BODY_LEN - 10 - 6
    add(g, "a plain body whose block is at the length limit (encode)", "required", "encode",
        message=msg(1, P(1, "data", hex={"fill": "mod251", "size": n}), enc=1), key=KEY,
        expect={"enciphered_size": {"header": header(1, 1, 1, 1, 0)[:7].hex(), "body": MAX_BODY_LEN}})
    add(g, "a plain body one byte longer, its block past the length limit (encode)", "required", "encode",
        message=msg(1, P(1, "data", hex={"fill": "mod251", "size": n + 1}), enc=1), key=KEY,
        expect={"refused": {"code": E_TOO_LONG}})
    add(g, "a plain body at the length limit, its block past it (encode)", "required", "encode",
        message=msg(1, P(1, "data", hex={"fill": "mod251", "size": MAX_BODY_LEN - 6}), enc=1), key=KEY,
        expect={"refused": {"code": E_TOO_LONG}})
    add(g, "a plain body past the length limit (encode)", "required", "encode",
        message=msg(1, P(1, "data", hex={"fill": "mod251", "size": MAX_BODY_LEN - 5}), enc=1), key=KEY,
        expect={"refused": {"code": E_TOO_LONG}})

    g = "vectors"
    for name in ("worked_example", "no_params", "every_type", "full_table", "many_pieces", "enc_worked_example",
                 "enc_every_type", "enc_one_byte_flag_80"):
        data = open(os.path.join(ROOT, "tests", "vectors", name + ".bin"), "rb").read()
        decode_ok(g, name, data, read_stream(data, KEY), key=KEY if name.startswith("enc_") else None)


# ---- a reader of the format, for the committed vectors -----------------------------

def read_variant(blob):
    m = {"blob_hex": blob.hex()}
    if len(blob) < 16:
        return m
    vt = struct.unpack_from("<H", blob)[0]
    names = {v: k for k, v in VTS.items()}
    if vt == 8:
        units = blob[16:-2]
        if len(blob) >= 18 and len(blob) % 2 == 0 and blob[-2:] == b"\0\0":
            cand = {"vt": "VT_BSTR", "value": units.decode("utf-16-le")}
            return cand if variant_blob(cand) == blob else m
        return m
    if vt & 0x2000 and (vt & 0xFFF) in names and len(blob) >= 48:
        el = names[vt & 0xFFF]
        count, lb = struct.unpack_from("<Ii", blob, 40)
        fmt = PACK[el]
        data = blob[48:]
        elements = [x[0] for x in struct.iter_unpack(fmt, data)] if el != "VT_BOOL" else None
        cand = {"vt": "VT_ARRAY|" + el, "lbound": lb, "elements": elements}
        return cand if elements is not None and variant_blob(cand) == blob else m
    if len(blob) == 16 and vt in names:
        name = names[vt]
        if name in ("VT_EMPTY", "VT_NULL"):
            cand = {"vt": name}
        else:
            v = struct.unpack_from(PACK[name], blob, 8)[0]
            cand = {"vt": name, "value": (v != 0) if name == "VT_BOOL" else v}
        return cand if variant_blob(cand) == blob else m
    return m


def read_str(i, v):
    """A string record as decode shows it: characters and their zero (or
    nothing) as "value", other bytes and their zero as "hex", bytes without
    a final zero as they travel."""
    if not v:
        return P(i, "str", value="")
    if v[-1] != 0:
        return P(i, "str", wire_hex=v.hex())
    try:
        if len(v) > 1 and 0 not in v[:-1]:
            return P(i, "str", value=v[:-1].decode())
    except UnicodeDecodeError:
        pass
    return P(i, "str", hex=v[:-1].hex())


def read_body(body, count):
    params, pos = [], 0
    for _ in range(count):
        t, i = body[pos], body[pos + 1]
        kind = {v: k for k, v in TYPES.items()}[t]
        if kind in ("byte", "word", "dword"):
            n = {"byte": 1, "word": 2, "dword": 4}[kind]
            params.append(P(i, kind, value=int.from_bytes(body[pos + 2:pos + 2 + n], "big")))
            pos += 2 + n
            continue
        n = struct.unpack_from("<I", body, pos + 2)[0]
        v = body[pos + 6:pos + 6 + n]
        pos += 6 + n
        if kind == "data":
            params.append(P(i, "data", hex=v.hex()))
        elif kind == "str":
            params.append(read_str(i, v))
        elif kind == "guid" and n != 16:
            params.append(P(i, "guid", hex=v.hex()))
        elif kind == "guid":
            a, b, c = struct.unpack_from("<IHH", v)
            params.append(P(i, "guid", value="{%08X-%04X-%04X-%s-%s}" % (a, b, c, v[8:10].hex().upper(),
                                                                          v[10:].hex().upper())))
        elif kind == "variant":
            params.append(dict(P(i, "variant"), **read_variant(v)))
        else:
            q = P(i, "file", size=n)
            if n:
                q["sha256"] = hashlib.sha256(v).hexdigest()
            params.append(q)
    return params


def read_stream(data, key):
    out, pos = [], 0
    while pos < len(data):
        _, cmd, seq, enc, count, blen = struct.unpack_from("<BHHBBI", data, pos)
        pos += 11
        m = {"cmd": cmd, "seq": seq, "encrypt": enc, "params": []}
        if count and blen:
            body = data[pos:pos + blen]
            pos += blen
            if enc:
                body = bodycipher.decipher(body, key)
            m["params"] = read_body(body, count)
        elif count:
            m["param_count"] = count
        out.append(m)
    return out


def main():
    build()
    folder = os.path.join(HERE, "cases")
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if name.endswith(".json"):
            os.remove(os.path.join(folder, name))
    for group, items in cases.items():
        with open(os.path.join(folder, group + ".json"), "w") as f:
            f.write('{"cases": [\n')
            f.write(",\n".join(json.dumps(c, ensure_ascii=False) for c in items))
            f.write("\n]}\n")
    n = sum(len(v) for v in cases.values())
    req = sum(1 for v in cases.values() for c in v if c["level"] == "required")
    print("%d cases (%d required, %d recommended) in %d files" % (n, req, n - req, len(cases)))


if __name__ == "__main__":
    main()
