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
