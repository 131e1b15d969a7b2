"""The records of a plain message, read from its bytes: the order of the
parameters, the raw bytes of strings and the blobs of VARIANTs, which the
library's lookups by id cannot give. File contents and enciphered bodies are
skipped."""

import struct

HEADER_SIZE = 11
SCALAR_SIZE = {1: 1, 2: 2, 3: 4}
FILE = 20


class Record:
    __slots__ = ("type", "id", "length", "value")

    def __init__(self, type_, id_, length, value):
        self.type, self.id, self.length, self.value = type_, id_, length, value


# Pieces are taken this much at a time, so that the bytes held while a piece
# is parsed stay few however large the piece is.
_SLICE = 1 << 16


class Walker:
    """Fed the pieces of a message in order; collects the records of a plain
    one. An enciphered body is counted, not read: enciphered is then True and
    records stays empty."""

    def __init__(self):
        self.records = []
        self.enciphered = False
        self._buf = bytearray()
        self._skip = 0
        self._count = None

    def feed(self, piece):
        piece = memoryview(piece).cast("B")
        while piece:
            if self._skip:
                n = min(self._skip, len(piece))
                self._skip -= n
                piece = piece[n:]
                continue
            self._buf += piece[:_SLICE]
            piece = piece[_SLICE:]
            self._parse()

    def _parse(self):
        b = self._buf
        at = 0
        if self._count is None:
            if len(b) < HEADER_SIZE:
                return
            at = HEADER_SIZE
            count, body_len = b[6], struct.unpack_from("<I", b, 7)[0]
            # As the library reads it, a header without parameters or without
            # a body is the whole message.
            if count == 0 or body_len == 0:
                self._count = 0
            elif b[5]:
                self.enciphered = True
                self._count = 0
                take = min(body_len, len(b) - at)
                at += take
                self._skip = body_len - take
            else:
                self._count = count
        while len(self.records) < self._count:
            if len(b) - at < 2:
                break
            t, i = b[at], b[at + 1]
            if t in SCALAR_SIZE:
                n = SCALAR_SIZE[t]
                if len(b) - at < 2 + n:
                    break
                self.records.append(Record(t, i, n, bytes(b[at + 2:at + 2 + n])))
                at += 2 + n
                continue
            if len(b) - at < 6:
                break
            n = struct.unpack_from("<I", b, at + 2)[0]
            if t == FILE:
                self.records.append(Record(t, i, n, None))
                at += 6
                take = min(n, len(b) - at)
                at += take
                self._skip = n - take
                if self._skip:
                    break
                continue
            if len(b) - at < 6 + n:
                break
            self.records.append(Record(t, i, n, bytes(b[at + 6:at + 6 + n])))
            at += 6 + n
        del b[:at]

    def done(self):
        return self._count is not None and len(self.records) == self._count and not self._skip
