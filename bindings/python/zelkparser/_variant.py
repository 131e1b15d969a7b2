"""VARIANT parameters in the JSON form of zelk: "vt" with "value" for scalars
and strings, "vt" with "lbound" and "elements" for one-dimensional arrays,
"blob_hex" (the blob as it travels) for everything else.

Going out, a VARIANT is laid out in ctypes memory as the platform's VARIANT
(and SAFEARRAY, and BSTR) and handed to the library, which copies it. Coming
in, the blob is read from the wire; it is shown structurally only when the
library gives back the very same blob for the structured form."""

import ctypes
import math
import struct

VT_BSTR = 8
VT_ARRAY = 0x2000
VT_BYREF = 0x4000
VT_TYPEMASK = 0x0FFF
VARIANT_TRUE = -1
FADF_HAVEVARTYPE = 0x0080
FADF_CREATEVECTOR = 0x2000
# Feature bits that say what the elements are.
_KIND_BITS = 0x0020 | 0x0040 | 0x0080 | 0x0100 | 0x0200 | 0x0400 | 0x0800

# name, vt, value size, kind: 'i' signed, 'u' unsigned, 'f' float, 'd' double,
# 'b' bool, 'n' no value. The kinds zelk shows structurally.
_VTS = [
    ("VT_EMPTY", 0, 0, "n"), ("VT_NULL", 1, 0, "n"), ("VT_I2", 2, 2, "i"), ("VT_I4", 3, 4, "i"),
    ("VT_R4", 4, 4, "f"), ("VT_R8", 5, 8, "d"), ("VT_CY", 6, 8, "i"), ("VT_DATE", 7, 8, "d"),
    ("VT_ERROR", 10, 4, "i"), ("VT_BOOL", 11, 2, "b"), ("VT_I1", 16, 1, "i"), ("VT_UI1", 17, 1, "u"),
    ("VT_UI2", 18, 2, "u"), ("VT_UI4", 19, 4, "u"), ("VT_I8", 20, 8, "i"), ("VT_UI8", 21, 8, "u"),
    ("VT_INT", 22, 4, "i"), ("VT_UINT", 23, 4, "u"), ("VT_HRESULT", 25, 4, "i"),
]
_BY_NAME = {v[0]: v for v in _VTS}
_BY_VT = {v[1]: v for v in _VTS}
# Element sizes of the number arrays the library carries (VT_DECIMAL too).
_ELEMENT_SIZE = {16: 1, 17: 1, 2: 2, 18: 2, 11: 2, 3: 4, 19: 4, 4: 4, 22: 4, 23: 4, 10: 4,
                 5: 8, 6: 8, 7: 8, 20: 8, 21: 8, 14: 16}
_ARRAY_PREFIX = "VT_ARRAY|"
_PTR = ctypes.sizeof(ctypes.c_void_p)
# vt, three reserved words, then the value union: 8 bytes or two pointers.
_VARIANT_SIZE = 8 + max(8, 2 * _PTR)


class InputError(ValueError):
    pass


class _Bound(ctypes.Structure):
    _fields_ = [("cElements", ctypes.c_uint32), ("lLbound", ctypes.c_int32)]


def _safearray_type(dims):
    class SafeArray(ctypes.Structure):
        _fields_ = [("cDims", ctypes.c_ushort), ("fFeatures", ctypes.c_ushort),
                    ("cbElements", ctypes.c_uint32), ("cLocks", ctypes.c_uint32),
                    ("pvData", ctypes.c_void_p), ("rgsabound", _Bound * dims)]
    return SafeArray


class Variant:
    """A VARIANT in memory, with everything it points to kept alive."""

    def __init__(self, vt, reserved=(0, 0, 0)):
        self.buffer = ctypes.create_string_buffer(_VARIANT_SIZE)
        struct.pack_into("<HHHH", self.buffer, 0, vt, *reserved)
        self._keep = []

    def set_value(self, raw):
        ctypes.memmove(ctypes.addressof(self.buffer) + 8, raw, len(raw))

    def set_pointer(self, address, keep):
        self._keep.append(keep)
        ctypes.c_void_p.from_address(ctypes.addressof(self.buffer) + 8).value = address

    def address(self):
        return ctypes.addressof(self.buffer)


def _bstr(units):
    """A BSTR: a 4-byte byte length, the UTF-16 units, a zero unit."""
    raw = struct.pack("<I", len(units)) + units + b"\0\0"
    buf = ctypes.create_string_buffer(raw, len(raw))
    return buf, ctypes.addressof(buf) + 4


def _pack_value(value, info, where):
    name, _, size, kind = info

    def range_error():
        return InputError(f"{where}: {value!r} does not fit {name}")

    if kind == "i":
        if isinstance(value, bool) or not isinstance(value, int):
            raise InputError(f"{where}: a {name} value is an integer")
        bits = size * 8
        if not -(1 << (bits - 1)) <= value < (1 << (bits - 1)):
            raise range_error()
        return value.to_bytes(size, "little", signed=True)
    if kind == "u":
        if isinstance(value, bool) or not isinstance(value, int) or value < 0:
            raise InputError(f"{where}: a {name} value is an integer of 0 or more")
        if value >= 1 << (size * 8):
            raise range_error()
        return value.to_bytes(size, "little")
    if kind == "f":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise InputError(f"{where}: a {name} value is a number")
        try:
            return struct.pack("<f", float(value))
        except OverflowError:
            return struct.pack("<f", math.copysign(math.inf, value))
    if kind == "d":
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise InputError(f"{where}: a {name} value is a number")
        return struct.pack("<d", float(value))
    if kind == "b":
        if not isinstance(value, bool):
            raise InputError(f"{where}: a VT_BOOL value is true or false")
        return struct.pack("<h", VARIANT_TRUE if value else 0)
    raise InputError(f"{where}: {name} takes no value")


def _unpack_value(raw, info):
    """The JSON value of value bytes, or None when JSON cannot carry it exactly."""
    _, _, size, kind = info
    raw = raw[:size]
    if kind == "i":
        return int.from_bytes(raw, "little", signed=True)
    if kind == "u":
        return int.from_bytes(raw, "little")
    if kind == "f":
        f = struct.unpack("<f", raw)[0]
        return f if math.isfinite(f) else None
    if kind == "d":
        d = struct.unpack("<d", raw)[0]
        return d if math.isfinite(d) else None
    if kind == "b":
        b = struct.unpack("<h", raw)[0]
        return None if b not in (0, VARIANT_TRUE) else b == VARIANT_TRUE
    return None


def _array(vt_elem, size, features, bounds, data):
    """A SAFEARRAY over data; bounds in the descriptor's own order."""
    sa_type = _safearray_type(len(bounds))
    sa = sa_type()
    sa.cDims = len(bounds)
    sa.fFeatures = features
    sa.cbElements = size
    sa.cLocks = 0
    elements = ctypes.create_string_buffer(bytes(data), max(1, len(data)))
    sa.pvData = ctypes.addressof(elements) if data else None
    for i, (count, lbound) in enumerate(bounds):
        sa.rgsabound[i].cElements = count
        sa.rgsabound[i].lLbound = lbound
    return (sa, elements), ctypes.addressof(sa)


def variant_from_fields(q, where):
    """The Variant for a JSON variant parameter."""
    if "blob_hex" in q:
        if "vt" in q:
            raise InputError(f'{where}: give either "vt" or "blob_hex", not both')
        blob = q["blob_hex"]
        try:
            blob = bytes.fromhex(blob) if isinstance(blob, str) else None
        except ValueError:
            blob = None
        if blob is None:
            raise InputError(f'{where}: "blob_hex" is not well-formed hexadecimal')
        return _variant_from_blob(blob, where)
    vt = q.get("vt")
    if not isinstance(vt, str):
        raise InputError(f'{where}: a variant parameter needs "vt" (a name such as "VT_I4") or "blob_hex"')
    if vt == "VT_BSTR":
        value = q.get("value")
        if not isinstance(value, str):
            raise InputError(f'{where}: a VT_BSTR variant needs "value" as a string')
        if "\0" in value:
            raise InputError(f"{where}: a VT_BSTR value cannot hold a zero character")
        v = Variant(VT_BSTR)
        keep, address = _bstr(value.encode("utf-16-le", "surrogatepass"))
        v.set_pointer(address, keep)
        return v
    if vt.startswith(_ARRAY_PREFIX):
        info = _BY_NAME.get(vt[len(_ARRAY_PREFIX):])
        if info is None or info[3] == "n":
            raise InputError(f'{where}: "{vt}" is not an array type the tool can build')
        elements = q.get("elements")
        if not isinstance(elements, list):
            raise InputError(f'{where}: an array variant needs "elements" as an array')
        lbound = q.get("lbound", 0)
        if isinstance(lbound, bool) or not isinstance(lbound, int):
            raise InputError(f'{where}: "lbound" must be an integer')
        if not -(1 << 31) <= lbound < (1 << 31):
            raise InputError(f'{where}: "lbound" is out of range')
        data = b"".join(_pack_value(e, info, f"{where}, element {k}") for k, e in enumerate(elements))
        v = Variant(VT_ARRAY | info[1])
        keep, address = _array(info[1], info[2], FADF_HAVEVARTYPE | FADF_CREATEVECTOR,
                               [(len(elements), lbound)], data)
        v.set_pointer(address, keep)
        return v
    info = _BY_NAME.get(vt)
    if info is None:
        raise InputError(f'{where}: "{vt}" is not a VARIANT type the tool can build')
    v = Variant(info[1])
    if info[3] != "n":
        if "value" not in q:
            raise InputError(f'{where}: a {vt} variant needs "value"')
        v.set_value(_pack_value(q["value"], info, where))
    elif "value" in q:
        raise InputError(f'{where}: {vt} takes no "value"')
    return v


def _le16(b, at):
    return struct.unpack_from("<H", b, at)[0]


def _le32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def _variant_from_blob(b, where):
    if len(b) < 16:
        raise InputError(f"{where}: a VARIANT blob has at least 16 bytes")
    vt = _le16(b, 0)
    reserved = struct.unpack_from("<HHH", b, 2)
    if vt == VT_BSTR:
        if len(b) < 18 or len(b) % 2:
            raise InputError(f"{where}: a VT_BSTR blob holds 16 bytes, the units and a zero unit")
        v = Variant(vt, reserved)
        keep, address = _bstr(b[16:-2])
        v.set_pointer(address, keep)
        return v
    if vt & VT_ARRAY:
        if len(b) < 40:
            raise InputError(f"{where}: an array blob is too short for its descriptor")
        data_off, data_len = _le32(b, 16), _le32(b, 20)
        dims, features, cb = _le16(b, 24), _le16(b, 26), _le32(b, 28)
        if dims == 0 or 40 + 8 * dims > len(b) or data_off != 24 + 16 + 8 * dims or data_off + data_len != len(b):
            raise InputError(f"{where}: the array blob's descriptor does not match its length")
        bounds = [(_le32(b, 40 + 8 * d), struct.unpack_from("<i", b, 44 + 8 * d)[0]) for d in range(dims)]
        count = 1
        for c, _ in bounds:
            count *= c
        if count * cb != data_len:
            raise InputError(f"{where}: the array blob's data length is wrong")
        elem = vt & VT_TYPEMASK
        if _ELEMENT_SIZE.get(elem) != cb:
            raise InputError(f"{where}: no array of that element type can be made")
        made = FADF_HAVEVARTYPE
        if (features & _KIND_BITS) == (made & _KIND_BITS):
            made = features
        v = Variant(vt, reserved)
        keep, address = _array(elem, cb, made, bounds, b[data_off:])
        v.set_pointer(address, keep)
        return v
    if len(b) != 16:
        raise InputError(f"{where}: a blob of a plain VARIANT has 16 bytes")
    v = Variant(vt, reserved)
    v.set_value(b[8:16])
    return v


def fields_from_blob(b):
    """The structured JSON fields a blob reads as, or None."""
    if len(b) < 16:
        return None
    vt = _le16(b, 0)
    if vt & VT_BYREF:
        return None
    if vt == VT_BSTR:
        if len(b) < 18 or len(b) % 2:
            return None
        try:
            text = b[16:-2].decode("utf-16-le")
        except UnicodeDecodeError:
            return None
        return {"vt": "VT_BSTR", "value": text}
    if vt & VT_ARRAY:
        info = _BY_VT.get(vt & VT_TYPEMASK)
        if info is None or info[3] == "n" or len(b) < 48 or _le16(b, 24) != 1 or _le32(b, 28) != info[2]:
            return None
        data_off, count = _le32(b, 16), _le32(b, 40)
        lbound = struct.unpack_from("<i", b, 44)[0]
        if data_off + count * info[2] > len(b):
            return None
        elements = []
        size = info[2]
        for k in range(count):
            e = _unpack_value(b[data_off + k * size:data_off + (k + 1) * size], info)
            if e is None:
                return None
            elements.append(e)
        return {"vt": _ARRAY_PREFIX + info[0], "lbound": lbound, "elements": elements}
    info = _BY_VT.get(vt)
    if info is None:
        return None
    fields = {"vt": info[0]}
    if info[3] != "n":
        value = _unpack_value(b[8:16], info)
        if value is None:
            return None
        fields["value"] = value
    return fields
