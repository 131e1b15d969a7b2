"""The body cipher in plain Python, for the kit's cases and checks: 16-round
TEA on big-endian words, blocks chained both ways, the padded stream (pad
count, filler, body, seven zero bytes). Slow; for small bodies."""
import struct

DELTA, MASK = 0x9E3779B9, 0xFFFFFFFF


def _key(key_hex):
    return struct.unpack(">4I", bytes.fromhex(key_hex))


def _e(y, z, k):
    s = 0
    for _ in range(16):
        s = (s + DELTA) & MASK
        y = (y + ((((z << 4) & MASK) + k[0]) ^ (z + s) ^ ((z >> 5) + k[1]))) & MASK
        z = (z + ((((y << 4) & MASK) + k[2]) ^ (y + s) ^ ((y >> 5) + k[3]))) & MASK
    return y, z


def _d(y, z, k):
    s = (DELTA * 16) & MASK
    for _ in range(16):
        z = (z - ((((y << 4) & MASK) + k[2]) ^ (y + s) ^ ((y >> 5) + k[3]))) & MASK
        y = (y - ((((z << 4) & MASK) + k[0]) ^ (z + s) ^ ((z >> 5) + k[1]))) & MASK
        s = (s - DELTA) & MASK
    return y, z


def _xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def encipher(stream, key_hex):
    """Enciphers a whole padded stream (a multiple of 8 bytes)."""
    assert len(stream) % 8 == 0
    k = _key(key_hex)
    prev_c = prev_x = b"\0" * 8
    out = bytearray()
    for i in range(0, len(stream), 8):
        x = _xor(stream[i:i + 8], prev_c)
        c = _xor(struct.pack(">2I", *_e(*struct.unpack(">2I", x), k)), prev_x)
        out += c
        prev_c, prev_x = c, x
    return bytes(out)


def decipher_stream(block, key_hex):
    """The padded stream an enciphered body came from."""
    k = _key(key_hex)
    prev_c = prev_x = b"\0" * 8
    out = bytearray()
    for i in range(0, len(block) - len(block) % 8, 8):
        c = block[i:i + 8]
        x = struct.pack(">2I", *_d(*struct.unpack(">2I", _xor(c, prev_x)), k))
        out += _xor(x, prev_c)
        prev_c, prev_x = c, x
    return bytes(out)


def padded(plain, filler=0x5A, pad=None):
    """The padded stream of a plain body, every filler byte the same; pad
    forces another pad count (a stream no sender makes)."""
    p = (8 - (len(plain) + 10) % 8) % 8
    q = p if pad is None else pad
    return bytes([(filler & 0xF8) | q]) + bytes([filler]) * (p + 2) + plain + b"\0" * 7


def decipher(block, key_hex):
    """The plain body, or None where a receiver refuses the block."""
    if len(block) % 8 or len(block) < 16:
        return None
    s = decipher_stream(block, key_hex)
    p = s[0] & 7
    m = len(block) - p - 10
    if m < 0 or s[p + 3 + m:] != b"\0" * 7:
        return None
    return s[p + 3:p + 3 + m]
