#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: the worked examples of the
wire format, the edges of its limits, and inputs that must be refused.

decode_fuzz input:    mode byte, 16-bit chunk seed (little-endian), stream.
roundtrip_fuzz input: 16-bit chunk seed, flags, command, sequence, count,
                      then one kind byte and a value per parameter
                      (see the comment at the top of each target).
variant_fuzz input:   one VARIANT blob, as received.

Run from anywhere: python3 fuzz/corpus/make_seeds.py
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def read_type_codes():
    """The type codes of the library's one table of types (ZelkTypes.h)."""
    path = os.path.join(HERE, "..", "..", "Common", "ParserW32", "ZelkTypes.h")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    body = re.search(r"enum class ParamType : unsigned char \{(.*?)\};", text, re.S).group(1)
    return {name: int(code) for name, code in re.findall(r"(\w+) = (\d+),", body)}


T = read_type_codes()
BYTE, WORD, DWORD = T["Byte"], T["Word"], T["DWord"]
DATA, VARIANT, GUID, STR, FILE = T["Data"], T["Variant"], T["Guid"], T["Str"], T["File"]


def header(cmd, seq, enc, count, body_len):
    return bytes([0x02]) + struct.pack("<HHBBI", cmd, seq, enc, count, body_len)


def byte_rec(i, v): return bytes([BYTE, i, v])
def word_rec(i, v): return bytes([WORD, i]) + struct.pack(">H", v)
def dword_rec(i, v): return bytes([DWORD, i]) + struct.pack(">I", v)
def len_head(t, i, n): return bytes([t, i]) + struct.pack("<I", n)
def len_rec(t, i, v): return len_head(t, i, len(v)) + v


def plain(cmd, seq, records):
    body = b"".join(records)
    return header(cmd, seq, 0, len(records), len(body)) + body


EXAMPLE33 = bytes.fromhex(
    "02 02 01 07 00 00 04 16 00 00 00 01 01 2A 02 02 12 34 03 03 0A 0B 0C 0D"
    " 13 04 03 00 00 00 68 69 00")
HEADER_ONLY = bytes.fromhex("02 05 00 01 00 00 00 00 00 00 00")
assert EXAMPLE33 == plain(0x0102, 7, [byte_rec(1, 0x2A), word_rec(2, 0x1234),
                                      dword_rec(3, 0x0A0B0C0D), len_rec(STR, 4, b"hi\0")])


assert 4 not in T.values() and 21 not in T.values()


def decode_seed(mode, seed, stream):
    return bytes([mode]) + struct.pack("<H", seed) + stream


guid = bytes(range(16))
every_type = plain(0x0A0A, 1, [
    byte_rec(1, 0xFF), word_rec(2, 0xFFFF), dword_rec(3, 0xFFFFFFFF),
    len_head(DATA, 4, 0), len_rec(DATA, 5, b"data"), len_rec(VARIANT, 6, bytes([3, 0, 0, 0, 9, 0, 0, 0])),
    len_rec(GUID, 7, guid), len_rec(STR, 8, b"abc\0"), len_head(STR, 9, 0), len_rec(STR, 10, b"no zero"),
    len_head(FILE, 11, 0), len_rec(FILE, 12, bytes(100))])

DECODE = {
    # Must decode.
    "example33_whole": decode_seed(0, 7, EXAMPLE33),
    "example33_byte_by_byte": decode_seed(0, 0, EXAMPLE33),
    "example33_chunks_of_7": decode_seed(2, 2, EXAMPLE33),
    "example33_then_header_only": decode_seed(0, 3, EXAMPLE33 + HEADER_ONLY),
    "header_only": decode_seed(0, 7, HEADER_ONLY),
    "header_only_split": decode_seed(0, 1, HEADER_ONLY),
    "count3_body0_then_more": decode_seed(0, 7, header(9, 9, 0, 3, 0) + byte_rec(1, 1) + HEADER_ONLY),
    "every_type": decode_seed(0, 3, every_type),
    "every_type_ex": decode_seed(2, 6, every_type),
    "data_10000": decode_seed(2, 7, plain(1, 1, [len_rec(DATA, 1, bytes(i % 251 for i in range(10000)))])),
    "file_5000_chunks_4097": decode_seed(0, 5, plain(1, 1, [len_rec(FILE, 1, bytes(5000)), byte_rec(2, 2)])),
    "enciphered_example33": decode_seed(1, 7, EXAMPLE33),
    "enciphered_one_byte": decode_seed(1, 0, header(1, 2, 1, 1, 3) + byte_rec(1, 0x2A)),
    "enciphered_every_type": decode_seed(3, 3, every_type),
    "enciphered_short_of_records": decode_seed(1, 7, header(1, 1, 1, 2, 3) + byte_rec(1, 1)),
    # Must be refused (or wait).
    "refused_first_byte_03": decode_seed(0, 7, b"\x03" + HEADER_ONLY[1:]),
    "refused_count_129": decode_seed(0, 7, header(1, 1, 0, 129, 3) + byte_rec(1, 1)),
    # 4 and 21 are no type: the codes beside the table's two ranges.
    "refused_type_4": decode_seed(0, 7, plain(1, 1, [byte_rec(1, 1), bytes([4, 2, 0, 0])])),
    "refused_type_21": decode_seed(0, 7, plain(1, 1, [bytes([21, 2, 0, 0, 0, 0])])),
    "refused_data_1024001": decode_seed(0, 7, plain(1, 1, [len_head(DATA, 1, 1024001)])),
    "refused_enciphered_1024001": decode_seed(0, 7, header(1, 1, 1, 1, 1024001)),
    "waits_enciphered_1024000": decode_seed(0, 7, header(1, 1, 1, 1, 1024000) + bytes(64)),
    "refused_enciphered_garbage": decode_seed(0, 7, header(1, 1, 1, 1, 16) + bytes(range(16))),
    "truncated_inside_value": decode_seed(0, 3, plain(1, 1, [len_rec(DATA, 1, bytes(300))])[:200]),
}


def rt_seed(seed, flags, cmd, seq, params):
    out = struct.pack("<HBHHB", seed, flags, cmd, seq, len(params))
    return out + b"".join(params)


def k_byte(v): return bytes([0, v])
def k_word(v): return bytes([1]) + struct.pack("<H", v)
def k_dword(v): return bytes([2]) + struct.pack("<I", v)
def k_data(v): return bytes([3]) + struct.pack("<H", len(v)) + v
def k_str(s): return bytes([4, len(s)]) + s
def k_guid(g): return bytes([5]) + g
def k_variant(sub, value): return bytes([6, sub]) + value
def k_file(v): return bytes([7]) + struct.pack("<H", len(v)) + v
def k_large(units): return bytes([8]) + struct.pack("<H", units)


example = [k_byte(0x2A), k_word(0x1234), k_dword(0x0A0B0C0D), k_str(b"hi")]
all_kinds = [k_byte(1), k_word(2), k_dword(3), k_data(b"\x00\x01\x02"), k_data(b""), k_str(b"string"),
             k_str(b""), k_guid(guid), k_variant(0, b""), k_variant(1, struct.pack("<I", 7)),
             k_variant(2, struct.pack("<d", 1.5)), k_variant(3, b"\x09"), k_variant(4, b"\x01"),
             k_variant(5, b"\x04a\x00b\x00"), k_file(b"file contents"), k_file(b""), k_large(300)]

ROUNDTRIP = {
    "example_plain": rt_seed(7, 0, 0x0102, 7, example),
    "example_byte_by_byte": rt_seed(0, 2, 0x0102, 7, example),
    "example_enciphered": rt_seed(3, 1, 0x0102, 7, example),
    "example_enciphered_flag_3": rt_seed(6, 3, 0x0102, 7, example),
    "header_only": rt_seed(7, 0, 5, 1, []),
    "header_only_enciphered": rt_seed(7, 1, 5, 1, []),
    "all_kinds_plain": rt_seed(4, 0, 0xFFFF, 0xFFFF, all_kinds),
    "all_kinds_enciphered": rt_seed(5, 3, 0x8000, 0, all_kinds),
    "value_across_buffers": rt_seed(4, 2, 1, 1, [k_large(1000), k_byte(1), k_large(256)]),
    # The largest enciphered body a receiver takes, and one just past it.
    "enciphered_body_at_limit": rt_seed(7, 1, 1, 1, [k_large(63999)]),
    "enciphered_body_past_limit": rt_seed(7, 1, 1, 1, [k_large(63999), k_byte(1)]),
}


def image(vt, value=bytes(8), reserved=bytes(6)):
    return struct.pack("<H", vt) + reserved + value


def array_blob(vt, cb, bounds, data, features=0x0080, locks=0, offset=None, length=None):
    """bounds: (cElements, lLbound) in the descriptor's order, the rightmost first."""
    d = 16 + 8 * len(bounds)
    desc = struct.pack("<HHIII", len(bounds), features, cb, locks, 0)
    desc += b"".join(struct.pack("<Ii", n, lb) for n, lb in bounds)
    off = 24 + d if offset is None else offset
    ln = len(data) if length is None else length
    return image(0x2000 | vt) + struct.pack("<II", off, ln) + desc + data


def string_blob(text):
    return image(8) + text.encode("utf-16-le") + b"\0\0"


VARIANT = {
    # Must be given back.
    "i4": image(3, struct.pack("<i", -7) + bytes(4)),
    "r8": image(5, struct.pack("<d", 2.5)),
    "decimal": image(14, bytes(range(8)), bytes([0, 2, 1, 0, 0, 0])),
    "bstr_abc": string_blob("abc"),
    "bstr_empty": string_blob(""),
    "bstr_embedded_zero": image(8) + "a\0b".encode("utf-16-le") + b"\0\0",
    "array_4_i4": array_blob(3, 4, [(4, 0)], struct.pack("<4i", 1, 2, 3, 4)),
    "array_10_ui1_from_1": array_blob(17, 1, [(10, 1)], bytes(range(10))),
    "array_2x3_i2": array_blob(2, 2, [(3, -2), (2, 1)], struct.pack("<6h", 10, 11, 12, 13, 14, 15)),
    "array_vector_features": array_blob(5, 8, [(2, -1)], struct.pack("<2d", 1.0, -1.0), features=0x2080),
    "array_empty_dimension": array_blob(3, 4, [(0, 0), (0x10000, 0)], b""),
    # Must be refused.
    "short_15": image(3)[:15],
    "plain_with_tail": image(3) + bytes(4),
    "bstr_without_string": image(8),
    "array_without_array": image(0x2003),
    "bstr_17": image(8) + b"\0",
    "bstr_odd": image(8) + b"a\0\0",
    "bstr_no_final_zero": image(8) + "ab".encode("utf-16-le"),
    "byref": image(0x4003, bytes(range(8))),
    "dispatch": image(9, bytes(range(8))),
    "unknown": image(13, bytes(range(8))),
    "record": image(36, bytes(range(8))),
    "array_of_bstr": array_blob(8, 4, [(2, 0)], bytes(8)),
    "array_claims_bstr": array_blob(3, 4, [(2, 0)], bytes(8), features=0x0180),
    "array_element_size_2": array_blob(3, 2, [(2, 0)], bytes(4)),
    "array_offset_off": array_blob(3, 4, [(2, 0)], bytes(8), offset=56),
    "array_length_off": array_blob(3, 4, [(2, 0)], bytes(8), length=12),
    "array_bounds_off": array_blob(3, 4, [(3, 0)], bytes(8), length=8),
    "array_no_dimension": array_blob(3, 4, [], b""),
    "array_count_overflow": array_blob(3, 4, [(0x10000, 0), (0x10000, 0)], b"", length=0),
    "array_truncated": array_blob(3, 4, [(4, 0)], bytes(16))[:-4],
    "array_cdims_65535": image(0x2003) + struct.pack("<IIHHIII", 24 + 16 + 8 * 65535, 0, 65535, 0x80, 4, 0, 0),
}


def write(target, seeds):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


write("decode_fuzz", DECODE)
write("roundtrip_fuzz", ROUNDTRIP)
write("variant_fuzz", VARIANT)
