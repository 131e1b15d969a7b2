"""Small captures made without a network, for what loopback does not do on
request: retransmitted and lost segments, a capture that joins a connection
late, and damaged streams cut at random. Writes classic pcap files with
Ethernet, IPv4 and TCP headers (checksums left 0: tshark does not check them
unless asked)."""
import struct

CLIENT_IP, SERVER_IP = bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])
SYN, ACK, PSH = 0x02, 0x10, 0x08


def _frame(src, dst, sport, dport, seq, ack, flags, payload):
    tcp = struct.pack(">HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF, 5 << 4, flags, 65535, 0, 0)
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), 0, 0x4000, 64, 6, 0, src, dst)
    eth = b"\x02\x00\x00\x00\x00\x02" + b"\x02\x00\x00\x00\x00\x01" + b"\x08\x00"
    return eth + ip + tcp + payload


class Capture:
    """Connections to port 7070; each segment of a direction is given by its
    offset in that direction's byte stream."""

    ISN = 1000

    def __init__(self):
        self.frames = []

    def _add(self, data):
        self.frames.append(data)

    def connect(self, port, handshake=True):
        if handshake:
            self._add(_frame(CLIENT_IP, SERVER_IP, port, 7070, self.ISN - 1, 0, SYN, b""))
            self._add(_frame(SERVER_IP, CLIENT_IP, 7070, port, self.ISN - 1, self.ISN, SYN | ACK, b""))
        return port

    def send(self, port, offset, payload):
        """A segment from the client holding payload at offset of its stream."""
        self._add(_frame(CLIENT_IP, SERVER_IP, port, 7070, self.ISN + offset, self.ISN, PSH | ACK, payload))

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
            for i, data in enumerate(self.frames):
                f.write(struct.pack("<IIII", 1, i, len(data), len(data)))
                f.write(data)


# ---- enciphered bodies, for the edges of the body mode ------------------------

def _tea_encipher(y, z, k):
    s, delta, mask = 0, 0x9E3779B9, 0xFFFFFFFF
    for _ in range(16):
        s = (s + delta) & mask
        y = (y + ((((z << 4) & mask) + k[0]) ^ (z + s) ^ ((z >> 5) + k[1]))) & mask
        z = (z + ((((y << 4) & mask) + k[2]) ^ (y + s) ^ ((y >> 5) + k[3]))) & mask
    return y, z


def encipher_stream(stream, key_hex):
    """Chains whole 8-byte blocks of a padded stream as the body mode does."""
    assert len(stream) % 8 == 0
    k = struct.unpack(">4I", bytes.fromhex(key_hex))
    prev_c, prev_x, out = b"\0" * 8, b"\0" * 8, b""
    for i in range(0, len(stream), 8):
        x = bytes(a ^ b for a, b in zip(stream[i:i + 8], prev_c))
        e = struct.pack(">2I", *_tea_encipher(*struct.unpack(">2I", x), k))
        c = bytes(a ^ b for a, b in zip(e, prev_x))
        out += c
        prev_c, prev_x = c, x
    return out


def padded(plain, filler=0x5A):
    """The padded stream of a plain body, every filler byte the same."""
    p = (8 - (len(plain) + 10) % 8) % 8
    return bytes([(filler & 0xF8) | p]) + bytes([filler]) * (p + 2) + plain + b"\0" * 7


def enciphered_message(cmd, count, body, flag=1):
    return struct.pack("<BHHBBI", 2, cmd, 1, flag, count, len(body)) + body
