"""ZelkParser for Python: build, serialise and parse the messages of the
binary command protocol through the library's C interface.

Messages are dicts in exactly the JSON form of the zelk tool::

    {"cmd": 258, "seq": 7, "encrypt": 0, "params": [
        {"id": 1, "type": "byte", "value": 42},
        {"id": 4, "type": "str", "value": "hi"}]}

encode(message) gives its wire bytes, decode(data) the messages in a byte
stream, Decoder takes a stream in chunks of any size, and Message builds a
message with methods. Failures raise Error, which carries the library's
reason and the byte offset where the failing field starts.

The library is found through the environment variable ZELKPARSER_LIBRARY,
then beside this package, then through the system loader.

Where the package's compiled extension is built, encoding and decoding run
in it (backend is then "extension"); otherwise, or with the environment
variable ZELKPARSER_PURE=1, they run through ctypes (backend "ctypes"), with
the same results.
"""

import ctypes
import os
import tempfile
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

from . import _lib, _variant, _wire
from ._lib import LibraryNotFound, MAX_BODY_LEN, MAX_PARAMS

__all__ = ["encode", "decode", "Decoder", "Message", "Error", "LibraryNotFound", "version",
           "MAX_PARAMS", "MAX_BODY_LEN", "backend", "MessageDict", "KeyType", "PathType"]

MessageDict = Dict[str, Any]
"""A message in the JSON form of zelk: cmd, seq, encrypt and params."""
KeyType = Optional[Union[bytes, bytearray, memoryview, Sequence[int]]]
PathType = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

_L = _lib.lib
TYPE_CODES = {"byte": 1, "word": 2, "dword": 3, "data": 16, "variant": 17, "guid": 18, "str": 19, "file": 20}
TYPE_NAMES = {code: name for name, code in TYPE_CODES.items()}
_INT_MAX = 2**31 - 1   # the most bytes one stream-in call takes


class Error(Exception):
    """A message that could not be built, encoded or decoded.

    code is the library's reason (a ZELK_E_* number, 0 when the refusal came
    from the JSON form itself), reason its text, offset the byte offset in the
    message where the failing field starts (None when no bytes were read),
    and position the offset of the message's first byte in the stream
    decoded (None when encoding)."""

    code: int
    reason: str
    offset: Optional[int]
    position: Optional[int]

    def __init__(self, text: str, code: int = 0, offset: Optional[int] = None,
                 position: Optional[int] = None) -> None:
        super().__init__(text)
        self.code = code
        self.reason = _L.zelk_error_text(code).decode() if code else text
        self.offset = offset
        self.position = position


def version() -> str:
    """The library's version string."""
    return _L.zelk_version().decode()


class _Parser:
    """One library object, given back when the block ends."""

    def __init__(self):
        self.p = _L.zelk_alloc()
        if not self.p:
            raise Error("no parser object could be had", _lib.E_NO_MEMORY)
        self.scratch = []   # files of ours to remove with the object
        self.as_sent = {}   # slot -> type code of values added as data (see _raw_value)

    def close(self):
        if self.p:
            _L.zelk_free(self.p)
            self.p = None
        for path in self.scratch:
            try:
                os.unlink(path)
            except OSError:
                pass
        self.scratch = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()

    def code(self):
        return _L.zelk_get_error_code(self.p)

    def reason(self):
        code = self.code()
        return _L.zelk_error_text(code).decode() if code else "the library gave no reason"


def _key_bytes(key):
    if key is None:
        return None
    key = bytes(key)
    if len(key) != 16:
        raise Error(f"a key has 16 bytes, not {len(key)}", _lib.E_BAD_ARGUMENT)
    return key


# ---- building ---------------------------------------------------------------

def _unsigned(obj, key, top, where):
    v = obj[key]
    if isinstance(v, bool) or not isinstance(v, int):
        raise Error(f'{where}: "{key}" must be an integer')
    if not 0 <= v <= top:
        raise Error(f'{where}: "{key}" {v} is out of range 0..{top}')
    return v


def _string(obj, key, where):
    v = obj[key]
    if not isinstance(v, str):
        raise Error(f'{where}: "{key}" must be a string')
    return v


def _hex(obj, key, where):
    v = _string(obj, key, where)
    try:
        if len(v) % 2:
            raise ValueError
        return bytes.fromhex(v)
    except ValueError:
        raise Error(f'{where}: "{key}" is not well-formed hexadecimal') from None


def _check_keys(obj, allowed, where):
    for k in obj:
        if k not in allowed:
            raise Error(f'{where}: unknown field "{k}"')


def _guid_from_text(text):
    s = text[1:-1] if len(text) == 38 and text[0] == "{" and text[-1] == "}" else text
    if len(s) != 36 or any(s[i] != "-" for i in (8, 13, 18, 23)):
        return None
    digits = s.replace("-", "")
    try:
        raw = bytes.fromhex(digits)
    except ValueError:
        return None
    if len(raw) != 16 or not all(c in "0123456789abcdefABCDEF" for c in digits):
        return None
    return raw[3::-1] + raw[5:3:-1] + raw[7:5:-1] + raw[8:]


def _guid_to_text(b):
    return "{%08X-%04X-%04X-%s-%s}" % (int.from_bytes(b[0:4], "little"), int.from_bytes(b[4:6], "little"),
                                       int.from_bytes(b[6:8], "little"), b[8:10].hex().upper(),
                                       b[10:16].hex().upper())


def _build(parser, m, where):
    p = parser.p
    if not isinstance(m, dict):
        raise Error(f"{where}: a message is a JSON object")
    _check_keys(m, {"cmd", "seq", "encrypt", "params", "param_count"}, where)
    if "cmd" not in m:
        raise Error(f'{where}: "cmd" is missing')
    cmd = _unsigned(m, "cmd", 0xFFFF, where)
    seq = _unsigned(m, "seq", 0xFFFF, where) if "seq" in m else 0
    enc = _unsigned(m, "encrypt", 0xFF, where) if "encrypt" in m else 0
    _L.zelk_set_header(p, cmd, seq, enc)
    params = m.get("params", [])
    if not isinstance(params, list):
        raise Error(f'{where}: "params" must be an array')
    if len(params) > MAX_PARAMS:
        raise Error(f"{where}: {len(params)} parameters, at most {MAX_PARAMS} fit in a message",
                    _lib.E_TABLE_FULL)
    keep = []  # what the library reads while adding
    for index, q in enumerate(params):
        pw = f"{where}, parameter {index + 1}"
        if isinstance(q, dict) and isinstance(q.get("id"), int) and not isinstance(q.get("id"), bool):
            pw += f" (id {q['id']})"
        if not isinstance(q, dict):
            raise Error(f"{pw}: a parameter is a JSON object")
        _check_keys(q, {"id", "type", "value", "hex", "path", "size", "vt", "lbound", "elements", "blob_hex",
                        "wire_hex"}, pw)
        for k in ("id", "type"):
            if k not in q:
                raise Error(f'{pw}: "{k}" is missing')
        pid = _unsigned(q, "id", 255, pw)
        type_name = _string(q, "type", pw)
        if type_name not in TYPE_CODES:
            raise Error(f'{pw}: unknown type "{type_name}" (byte, word, dword, data, str, guid, file or variant)')

        def need(key):
            if key not in q:
                raise Error(f'{pw}: a {type_name} parameter needs "{key}"')

        before = _L.zelk_get_param_count(p)
        if "wire_hex" in q and type_name != "str":
            raise Error(f'{pw}: "wire_hex" is for str parameters')
        raw = _raw_value(q, type_name, pw)
        if raw is not None:
            if len(raw) > MAX_BODY_LEN:
                raise Error(f"{pw}: {len(raw)} value bytes, at most {MAX_BODY_LEN} are accepted by a receiver",
                            _lib.E_TOO_LONG)
            _L.zelk_add_data_param(p, pid, raw, len(raw))
            parser.as_sent[before] = TYPE_CODES[type_name]
        elif type_name == "byte":
            need("value")
            _L.zelk_add_byte_param(p, pid, _unsigned(q, "value", 0xFF, pw))
        elif type_name == "word":
            need("value")
            _L.zelk_add_word_param(p, pid, _unsigned(q, "value", 0xFFFF, pw))
        elif type_name == "dword":
            need("value")
            _L.zelk_add_dword_param(p, pid, _unsigned(q, "value", 0xFFFFFFFF, pw))
        elif type_name == "data":
            need("hex")
            b = _hex(q, "hex", pw)
            if len(b) > MAX_BODY_LEN:
                raise Error(f"{pw}: {len(b)} data bytes, at most {MAX_BODY_LEN} are accepted by a receiver",
                            _lib.E_TOO_LONG)
            _L.zelk_add_data_param(p, pid, b, len(b))
        elif type_name == "str":
            if "value" in q and "hex" in q:
                raise Error(f'{pw}: give either "value" or "hex", not both')
            if "hex" in q:
                s = _hex(q, "hex", pw)
            else:
                need("value")
                s = _string(q, "value", pw).encode("utf-8", "surrogateescape")
            if b"\0" in s:
                raise Error(f"{pw}: a string cannot hold a zero byte (use a data parameter)")
            if len(s) + 1 > MAX_BODY_LEN:
                raise Error(f"{pw}: the string is longer than a receiver accepts", _lib.E_TOO_LONG)
            _L.zelk_add_str_param(p, pid, s)
        elif type_name == "guid":
            if "hex" in q:
                g = _hex(q, "hex", pw)   # 16 bytes: any other length is sent as it is, above
            else:
                need("value")
                g = _guid_from_text(_string(q, "value", pw))
                if g is None:
                    raise Error(f'{pw}: "value" is not a GUID like {{01234567-89AB-CDEF-0123-456789ABCDEF}}')
            _L.zelk_add_guid_param(p, pid, g)
        elif type_name == "file":
            if "path" in q:
                path = _string(q, "path", pw)
                if not path or len(os.fsencode(path)) > 259:
                    raise Error(f'{pw}: "path" must hold 1 to 259 characters')
            else:
                # The library sends the contents of a named file, so an empty
                # record comes from an empty file.
                fd, path = tempfile.mkstemp(prefix="zelk-empty-")
                os.close(fd)
                parser.scratch.append(path)
            _L.zelk_add_file_param(p, pid, os.fsencode(path))
        else:
            try:
                v = _variant.variant_from_fields(q, pw)
            except _variant.InputError as e:
                raise Error(str(e)) from None
            keep.append(v)
            _L.zelk_add_variant_param(p, pid, v.address())
        if _L.zelk_get_param_count(p) == before:
            raise Error(f"{pw}: {parser.reason()}", parser.code())


def _raw_value(q, type_name, pw):
    """The bytes a value travels as, for the values decode shows that no Add
    call makes: a string's "wire_hex", or its "hex" (the bytes before its
    zero) when that holds a zero or nothing; a GUID's "hex" of another length
    than 16. None for any other parameter."""
    if type_name == "str" and "wire_hex" in q:
        for other in ("value", "hex"):
            if other in q:
                raise Error(f'{pw}: give either "wire_hex" or "{other}", not both')
        return _hex(q, "wire_hex", pw)
    if type_name == "str" and "hex" in q and "value" not in q:
        b = _hex(q, "hex", pw)
        return b + b"\0" if not b or b"\0" in b else None
    if type_name == "guid" and "hex" in q:
        b = _hex(q, "hex", pw)
        return b if len(b) != 16 else None
    return None


def _stream_as_sent(parser, key):
    """The whole message, its values added as data (parser.as_sent) sent
    with their own type codes: the library's decoder takes such values from
    any peer and its encoder sends them as they came, so the plain message
    is streamed out, its type codes rewritten, and (when it is enciphered)
    received into a second object that then streams it out enciphered."""
    p = parser.p
    cmd, seq, flag = _L.zelk_get_cmd(p), _L.zelk_get_seq(p), _L.zelk_get_encrypt(p)
    _L.zelk_set_encrypt(p, 0)
    wire = bytearray(_stream(parser))
    at, slot = 11, 0
    while at < len(wire):
        t = wire[at]
        if slot in parser.as_sent:
            wire[at] = parser.as_sent[slot]
        at += 2 + {1: 1, 2: 2, 3: 4}[t] if t in (1, 2, 3) else 6 + int.from_bytes(wire[at + 2:at + 6], "little")
        slot += 1
    if not flag:
        return bytes(wire)
    with _Parser() as again:
        data = bytes(wire)
        used = ctypes.c_int(0)
        base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        at, step = 0, 0
        while at < len(data) and step != _lib.STEP_DONE:
            step = _L.zelk_stream_in_ex(again.p, base + at, len(data) - at, ctypes.byref(used))
            if step == _lib.STEP_ERROR or used.value <= 0 and step != _lib.STEP_DONE:
                raise Error(f"the message cannot be encoded: {again.reason()}", again.code())
            at += used.value
        _L.zelk_reset(again.p, 1)
        _L.zelk_set_header(again.p, cmd, seq, flag)
        _L.zelk_set_key(again.p, key)
        return _stream(again)


def _stream(parser):
    """The whole message, piece by piece, as bytes."""
    out = bytearray()
    piece = _lib.UCHAR_P()
    length = ctypes.c_int()
    while True:
        step = _L.zelk_stream_out(parser.p, ctypes.byref(piece), ctypes.byref(length))
        if step == _lib.STEP_ERROR:
            raise Error(f"the message cannot be encoded: {parser.reason()}", parser.code())
        out += ctypes.string_at(piece, length.value)
        if step == _lib.STEP_DONE:
            return bytes(out)


def encode(message: Union[MessageDict, List[MessageDict]], key: KeyType = None) -> bytes:
    """The wire bytes of a message, or of a list of messages back to back.

    key (16 bytes) enciphers the bodies of messages whose "encrypt" is not 0."""
    key = _key_bytes(key)
    if _ext is not None:
        # None: a message the extension leaves to the ctypes path below.
        fast = _ext.encode(message, key)
        if fast is not None:
            return fast
    messages = message if isinstance(message, list) else [message]
    out = bytearray()
    for n, m in enumerate(messages):
        with _Parser() as parser:
            _build(parser, m, f"message {n + 1}")
            enciphered = isinstance(m, dict) and m.get("encrypt", 0)
            if enciphered:
                if key is None:
                    raise Error(f"message {n + 1}: an enciphered message needs a key")
                _L.zelk_set_key(parser.p, key)
            # A file is never enciphered: the library refuses that message
            # on the plain way.
            as_sent = parser.as_sent and not (enciphered and any(
                isinstance(q, dict) and q.get("type") == "file" for q in m.get("params", [])))
            try:
                out += _stream_as_sent(parser, key) if as_sent else _stream(parser)
            except Error as e:
                raise Error(f"message {n + 1}: {e}", e.code) from None
    return bytes(out)


# ---- reading ----------------------------------------------------------------

def _blob_of(fields):
    """The blob the library makes for structured VARIANT fields, or None."""
    try:
        with _Parser() as parser:
            _build(parser, {"cmd": 1, "params": [dict(fields, id=0, type="variant")]}, "VARIANT")
            walker = _wire.Walker()
            walker.feed(_stream(parser))
            return walker.records[0].value if walker.done() and len(walker.records) == 1 else None
    except Error:
        return None


def _variant_json(blob):
    fields = _variant.fields_from_blob(blob)
    if fields is not None:
        again = _blob_of(fields)
        # Shown structured only when encoding it makes the very same bytes
        # again: a sender's pointer words, which the library writes as zero,
        # keep the blob as it came.
        if again == blob:
            return fields
    return {"blob_hex": blob.hex()}


def _plain_records(parser):
    """The records of a received enciphered message, streamed out again as
    plain."""
    p = parser.p
    flag = _L.zelk_get_encrypt(p)
    _L.zelk_set_encrypt(p, 0)
    _L.zelk_reset(p, 1)
    walker = _wire.Walker()
    try:
        walker.feed(_stream(parser))
    finally:
        _L.zelk_reset(p, 1)
        _L.zelk_set_encrypt(p, flag)
    return walker.records


def _received_json(parser, walker):
    """The received message as JSON; walker has been fed its bytes."""
    p = parser.p
    records = _plain_records(parser) if walker.enciphered else walker.records
    j = {"cmd": _L.zelk_get_cmd(p), "seq": _L.zelk_get_seq(p), "encrypt": _L.zelk_get_encrypt(p)}
    params = []
    # Lookups go by id, the first slot with the id deciding; taking each
    # parameter out once read makes duplicates come in wire order.
    for r in records:
        q = {"id": r.id, "type": TYPE_NAMES[r.type]}
        if r.type in (1, 2, 3):
            q["value"] = int.from_bytes(r.value, "big")
        elif r.type == 16:
            q["hex"] = r.value.hex()
        elif r.type == 19:
            # As zelk decode shows it, so that encoding it again gives the
            # same bytes: characters and their zero (or no bytes) as "value",
            # other bytes and their zero as "hex" (a zero alone: ""), bytes
            # without a final zero as "wire_hex".
            b = r.value
            if b and b[-1] != 0:
                q["wire_hex"] = b.hex()
            else:
                text = b[:-1]
                try:
                    if b and (not text or b"\0" in text):
                        raise UnicodeDecodeError("utf-8", text, 0, 1, "no characters, or a zero byte")
                    q["value"] = text.decode("utf-8")
                except UnicodeDecodeError:
                    q["hex"] = text.hex()
        elif r.type == 18:
            q.update({"value": _guid_to_text(r.value)} if r.length == 16 else {"hex": r.value.hex()})
        elif r.type == 20:
            name = ctypes.c_char_p()
            if _L.zelk_get_file_param(p, r.id, ctypes.byref(name)) and name.value:
                q["path"] = os.fsdecode(name.value)
            q["size"] = r.length
        else:
            q.update(_variant_json(r.value))
        params.append(q)
        _L.zelk_remove_param(p, r.id)
    j["params"] = params
    if not records and _L.zelk_get_param_count(p):
        j["param_count"] = _L.zelk_get_param_count(p)
    return j


def _remove_message_files(p):
    """Deletes the files of a message that is not given back (refused, cut
    off or dropped) and empties its table."""
    # Always the first parameter listed: it is also the first of its id, so
    # the calls by id reach it, and removing it brings the next one first.
    pid, t = ctypes.c_ubyte(), ctypes.c_ubyte()
    while _L.zelk_get_param_at(p, 0, ctypes.byref(pid), ctypes.byref(t)):
        name = ctypes.c_char_p()
        if t.value == TYPE_CODES["file"] and _L.zelk_get_file_param(p, pid, ctypes.byref(name)) and name.value:
            try:
                os.remove(name.value)
            except OSError:
                pass
        _L.zelk_remove_param(p, pid)


class Decoder:
    """Takes a byte stream in chunks of any size.

    feed(chunk) yields (message, used) for every message that completes in
    the chunk, used being the number of the chunk's bytes taken up to the
    message's end; the rest of the chunk is kept for the next message.
    Received files go into files_dir (default: the current directory) under
    new random names. A malformed message raises Error; the decoder then
    starts afresh with the next chunk. The files of a message that is not
    given back (refused, or dropped by close() before its end) are deleted."""

    def __init__(self, key: KeyType = None, files_dir: Optional[PathType] = None) -> None:
        self._key = _key_bytes(key)
        self._dir = os.fsencode(os.path.abspath(files_dir if files_dir is not None else os.getcwd()))
        self._fast = _ext.Decoder(self._key, self._dir) if _ext is not None else None
        self._parser = None
        self._walker = None        # the records of the message under way
        self._position = 0         # bytes of the stream taken so far
        self._begun = 0            # where the message under way began

    @property
    def position(self) -> int:
        """Bytes of the stream taken so far."""
        return self._fast.position if self._fast is not None else self._position

    @property
    def _start(self) -> int:
        return self._fast.start if self._fast is not None else self._begun

    def _fresh(self):
        if self._parser is None:
            self._parser = _Parser()
            if self._key is not None:
                _L.zelk_set_key(self._parser.p, self._key)
            # The library puts the separator between directory and name.
            _L.zelk_set_temp_path(self._parser.p, self._dir)
        if self._walker is None:
            self._walker = _wire.Walker()
            self._begun = self._position
        return self._parser

    def feed(self, chunk: Union[bytes, bytearray, memoryview]) -> Iterator[Tuple[MessageDict, int]]:
        if self._fast is not None:
            data = chunk if type(chunk) is bytes else bytes(chunk)
            at, end, step = 0, len(data), self._fast.next
            while at < end:
                message, at = step(data, at)
                if message is None:
                    break
                yield message, at
            return
        data = bytes(chunk)
        view = memoryview(data)
        # The library reads the chunk where it lies; data keeps it alive.
        base = ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
        at = 0
        while at < len(data):
            parser = self._fresh()
            used = ctypes.c_int(0)
            step = _L.zelk_stream_in_ex(parser.p, base + at, min(len(data) - at, _INT_MAX), ctypes.byref(used))
            self._walker.feed(view[at:at + used.value])
            at += used.value
            self._position += used.value
            if step == _lib.STEP_ERROR:
                code = parser.code()
                offset = _L.zelk_get_error_offset(parser.p)
                reason = parser.reason()
                start = self._start
                self.close()
                raise Error(f"the message at stream offset {start} is malformed: {reason}"
                            f" (at byte {offset} of the message)", code, offset, start)
            if step == _lib.STEP_DONE:
                try:
                    message = _received_json(parser, self._walker)
                except BaseException:
                    self.close()
                    raise
                # The next message starts in the same object.
                _L.zelk_reset(parser.p, 0)
                self._walker = None
                yield message, at
            elif used.value == 0:
                break

    def close(self) -> None:
        """Drops the message under way and deletes the files it received,
        whole or not: no message names them."""
        if self._fast is not None:
            self._fast.close()
        if self._parser is not None:
            if self._walker is not None:
                # Rewinding deletes a file that did not arrive whole; the
                # table stays for the files that did.
                _L.zelk_reset(self._parser.p, 1)
                _remove_message_files(self._parser.p)
            self._parser.close()
            self._parser = None
        self._walker = None

    def pending(self) -> bool:
        """True when a message has begun and not yet ended: some of its bytes
        were taken, if only into its header (where the library's step is
        still idle)."""
        if self._fast is not None:
            return self._fast.pending()
        return self._walker is not None and self.position > self._start


def decode(data: Union[bytes, bytearray, memoryview], key: KeyType = None,
           files_dir: Optional[PathType] = None) -> List[MessageDict]:
    """The messages of a byte stream, as a list of dicts. Bytes after the last
    whole message raise Error (the stream ends inside a message). When it
    raises, no file the stream brought stays in files_dir."""
    if _ext is not None:
        return _ext.decode(data if type(data) is bytes else bytes(data), _key_bytes(key),
                           None if files_dir is None else os.fsencode(os.path.abspath(files_dir)))
    decoder = Decoder(key, files_dir)
    messages = []
    try:
        for m, _ in decoder.feed(data):
            messages.append(m)
        if decoder.pending():
            raise Error(f"the stream ends inside the message at offset {decoder._start}", _lib.E_SHORT_BODY, None,
                        decoder._start)
        return messages
    except BaseException:
        # No message is given back, so none of their files may stay.
        for m in messages:
            for q in m["params"]:
                if "path" in q:
                    try:
                        os.remove(q["path"])
                    except OSError:
                        pass
        raise
    finally:
        decoder.close()


class Message:
    """A message built with methods; encode() or to_dict() at the end.

    >>> Message(0x0102, seq=7).byte(1, 42).str(4, "hi").encode()
    """

    def __init__(self, cmd: int, seq: int = 0, encrypt: int = 0) -> None:
        self._m = {"cmd": cmd, "seq": seq, "encrypt": encrypt, "params": []}

    def _add(self, pid, type_name, **fields):
        self._m["params"].append(dict(id=pid, type=type_name, **fields))
        return self

    def byte(self, pid: int, value: int) -> "Message":
        return self._add(pid, "byte", value=value)

    def word(self, pid: int, value: int) -> "Message":
        return self._add(pid, "word", value=value)

    def dword(self, pid: int, value: int) -> "Message":
        return self._add(pid, "dword", value=value)

    def data(self, pid: int, value: bytes) -> "Message":
        return self._add(pid, "data", hex=bytes(value).hex())

    def str(self, pid: int, value: str) -> "Message":
        return self._add(pid, "str", value=value)

    def guid(self, pid: int, value: str) -> "Message":
        return self._add(pid, "guid", value=value)

    def file(self, pid: int, path: PathType) -> "Message":
        return self._add(pid, "file", path=os.fspath(path))

    def variant(self, pid: int, vt: str, value: Any = None, lbound: Optional[int] = None,
                elements: Optional[Sequence[Any]] = None) -> "Message":
        fields = {"vt": vt}
        if value is not None:
            fields["value"] = value
        if lbound is not None:
            fields["lbound"] = lbound
        if elements is not None:
            fields["elements"] = list(elements)
        return self._add(pid, "variant", **fields)

    def to_dict(self) -> MessageDict:
        return {**self._m, "params": [dict(q) for q in self._m["params"]]}

    def encode(self, key: KeyType = None) -> bytes:
        return encode(self.to_dict(), key)


def _load_extension():
    """The compiled extension bound to the library loaded above, or None."""
    if os.environ.get("ZELKPARSER_PURE", "") not in ("", "0"):
        return None
    try:
        from . import _ext as ext
    except ImportError:
        return None
    ext.bind({name: ctypes.cast(getattr(_L, name), ctypes.c_void_p).value for name in ext.names()},
             Error, _variant_json)
    return ext


_ext = _load_extension()
backend: str = "extension" if _ext is not None else "ctypes"
"""Which path encodes and decodes: "extension" or "ctypes"."""
