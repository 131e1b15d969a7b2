"""Inputs on which the compiled extension and the ctypes path must agree, and
what one path makes of them, as JSON:

    python3 corpus.py WORKDIR     prints the results of the path in use

Encoding covers what the extension takes itself and what it leaves to the
ctypes path (VARIANTs, empty file records, the odd shapes of hexadecimal and
GUIDs, every refusal); decoding covers the committed vectors whole, cut short
and with a byte damaged, and fed in chunks."""

import json
import os
import pathlib
import sys

import zelkparser as z

HERE = pathlib.Path(__file__).resolve().parent
VECTORS = HERE.parents[2] / "tests" / "vectors"
KEY = bytes.fromhex((VECTORS / "key.hex").read_text().strip())


def p(**q):
    return q


def messages(workdir):
    small = workdir / "small.bin"
    small.write_bytes(b"contents")
    base = {"cmd": 0x0102, "seq": 7}
    return [
        {**base, "params": [p(id=1, type="byte", value=0x2A), p(id=4, type="str", value="hi")]},
        {"cmd": 5},
        {"cmd": 5, "params": []},
        {"cmd": 5, "seq": 1, "encrypt": 0, "param_count": 3, "params": []},
        [{"cmd": 1}, {"cmd": 2, "params": [p(id=0, type="dword", value=0xFFFFFFFF)]}],
        [],
        {**base, "encrypt": 1, "params": [p(id=1, type="word", value=1)]},
        {**base, "encrypt": 0x80, "params": [p(id=1, type="str", value="x" * 5000)]},
        {**base, "params": [p(id=i % 3, type="byte", value=i) for i in range(128)]},
        {**base, "params": [p(id=1, type="data", hex="00FFaB"), p(id=2, type="data", hex="")]},
        {**base, "params": [p(id=1, type="data", hex="ab cd")]},
        {**base, "params": [p(id=1, type="data", hex="ab  cd")]},
        {**base, "params": [p(id=1, type="data", hex="zz")]},
        {**base, "params": [p(id=1, type="str", value="grüße ✓"), p(id=2, type="str", value="")]},
        {**base, "params": [p(id=1, type="str", value="\udcff")]},
        {**base, "params": [p(id=1, type="str", value="a\0b")]},
        {**base, "params": [p(id=1, type="str", hex="6869")]},
        {**base, "params": [p(id=1, type="str", value="hi", hex="6869")]},
        {**base, "params": [p(id=1, type="guid", value="{01234567-89AB-CDEF-0123-456789ABCDEF}"),
                            p(id=2, type="guid", value="01234567-89ab-cdef-0123-456789abcdef"),
                            p(id=3, type="guid", hex="00" * 16)]},
        {**base, "params": [p(id=1, type="guid", value="{01234567-89AB-CDEF-0123-456789ABCDE}")]},
        {**base, "params": [p(id=1, type="guid", value="0123456789AB-CDEF-0123-456789ABCDEF--")]},
        {**base, "params": [p(id=1, type="file", path=str(small)), p(id=2, type="file")]},
        {**base, "params": [p(id=1, type="file", path=str(workdir / "missing"))]},
        {**base, "params": [p(id=1, type="variant", vt="VT_I4", value=-5)]},
        {**base, "params": [p(id=1, type="byte", value=1, hex="ignored")]},
        {**base, "params": [p(id=1, type="byte", value=True)]},
        {**base, "params": [p(id=1, type="byte", value=256)]},
        {**base, "params": [p(id=256, type="byte", value=1)]},
        {**base, "params": [p(id=1, type="word", value=-1)]},
        {**base, "params": [p(id=1, type="dword", value=1 << 32)]},
        {**base, "params": [p(id=1, type="float", value=1)]},
        {**base, "params": [p(id=1, type="byte")]},
        {**base, "params": [p(id=1, value=1)]},
        {**base, "params": [p(id=1, type="byte", value=1, colour="red")]},
        {**base, "params": [p(id=i, type="byte", value=0) for i in range(129)]},
        {**base, "params": "none"},
        {**base, "params": [[1, "byte", 1]]},
        {"seq": 1},
        {"cmd": 65536},
        {"cmd": 1, "seq": None},
        {"cmd": 1, "colour": "red"},
        {"cmd": "1"},
        {**base, "encrypt": 1},
        "not a message",
    ]


def outcome(fn):
    try:
        return ["ok", fn()]
    except z.Error as e:
        return ["error", str(e), e.code, e.reason, e.offset, e.position]


def shown(messages, files_dir):
    """Received files by their contents: each path is a new random name."""
    for m in messages:
        for q in m["params"]:
            if "path" in q:
                assert os.path.dirname(q["path"]) == str(files_dir), q["path"]
                with open(q.pop("path"), "rb") as f:
                    q["contents"] = f.read().hex()
    return messages


def streams():
    for vector in sorted(VECTORS.glob("*.bin")):
        data = vector.read_bytes()
        yield vector.name, data
        for cut in sorted({1, 10, 11, 12, len(data) // 2, len(data) - 1}):
            if 0 < cut < len(data):
                yield f"{vector.name} cut at {cut}", data[:cut]
        for at in sorted({0, 5, 6, 7, 11, 12, 13, 16, len(data) - 1}):
            if at < len(data):
                damaged = bytearray(data)
                damaged[at] ^= 0x5A
                yield f"{vector.name} damaged at {at}", bytes(damaged)


def results(workdir):
    out = {"encode": [], "decode": [], "chunks": []}
    for n, m in enumerate(messages(workdir)):
        got = outcome(lambda: z.encode(m, key=KEY))
        if got[0] == "ok":
            # Enciphered bodies differ from one encoding to the next: they are
            # compared by length and by what they decode to.
            wire = got[1]
            got[1] = wire.hex() if b"encrypt" not in repr(m).encode() else [len(wire), z.decode(wire, key=KEY)]
        if got[0] == "error":
            got[1] = got[1].replace(str(workdir), "WORKDIR")
        out["encode"].append([n, got])
    for name, data in streams():
        files = workdir / f"files-{len(out['decode'])}"
        files.mkdir()
        out["decode"].append([name, outcome(lambda: shown(z.decode(data, key=KEY, files_dir=files), files))])
        for size in (1, 7, 4096):
            files = workdir / f"files-{len(out['decode'])}-{size}"
            files.mkdir()

            def chunked():
                d = z.Decoder(key=KEY, files_dir=files)
                got = []
                for at in range(0, len(data), size):
                    got += [[m, used, d.position] for m, used in d.feed(data[at:at + size])]
                got.append(d.pending())
                shown([m for m, *_ in got[:-1]], files)
                return got
            out["chunks"].append([name, size, outcome(chunked)])
    return out


if __name__ == "__main__":
    json.dump({"backend": z.backend, "results": results(pathlib.Path(sys.argv[1]))}, sys.stdout)
