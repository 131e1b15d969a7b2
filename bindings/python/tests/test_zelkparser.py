import ctypes
import os
import socket
import subprocess
import sys
import threading

import pytest

import zelkparser as z
from conftest import VECTORS, zelk_messages

EXAMPLE = {"cmd": 0x0102, "seq": 7, "encrypt": 0, "params": [
    {"id": 1, "type": "byte", "value": 0x2A},
    {"id": 2, "type": "word", "value": 0x1234},
    {"id": 3, "type": "dword", "value": 0x0A0B0C0D},
    {"id": 4, "type": "str", "value": "hi"}]}
EXAMPLE_BYTES = bytes.fromhex("02 0201 0700 00 04 16000000 01012A 02021234 03030A0B0C0D 1304 03000000 686900")
HEADER_ONLY = bytes.fromhex("02 0500 0100 00 00 00000000")

E_BAD_START, E_BAD_COUNT, E_BAD_TYPE, E_BAD_CIPHER = 11, 12, 13, 15
KEY = bytes(range(16))


def every_type(file_path):
    return {"cmd": 0xFFFF, "seq": 0, "encrypt": 0, "params": [
        {"id": 0, "type": "byte", "value": 255},
        {"id": 1, "type": "word", "value": 0},
        {"id": 2, "type": "dword", "value": 0xFFFFFFFF},
        {"id": 3, "type": "data", "hex": bytes(range(256)).hex()},
        {"id": 4, "type": "data", "hex": ""},
        {"id": 5, "type": "str", "value": "grüße"},
        {"id": 6, "type": "str", "value": ""},
        {"id": 7, "type": "guid", "value": "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {"id": 8, "type": "variant", "vt": "VT_I4", "value": -5},
        {"id": 9, "type": "variant", "vt": "VT_BSTR", "value": "wide ✓"},
        {"id": 10, "type": "variant", "vt": "VT_R8", "value": 2.5},
        {"id": 11, "type": "variant", "vt": "VT_BOOL", "value": True},
        {"id": 12, "type": "variant", "vt": "VT_EMPTY"},
        {"id": 13, "type": "variant", "vt": "VT_ARRAY|VT_I4", "lbound": 1, "elements": [1, -2, 3]},
        {"id": 14, "type": "variant", "vt": "VT_ARRAY|VT_UI1", "lbound": 0, "elements": []},
        {"id": 15, "type": "file", "path": str(file_path)},
        {"id": 1, "type": "byte", "value": 9},   # a duplicate id comes back in wire order
    ]}


def without_paths(message):
    return {**message, "params": [{k: v for k, v in q.items() if k != "path"} for q in message["params"]]}


def test_worked_example_both_ways():
    assert z.encode(EXAMPLE) == EXAMPLE_BYTES
    assert z.decode(EXAMPLE_BYTES) == [EXAMPLE]
    built = z.Message(0x0102, seq=7).byte(1, 0x2A).word(2, 0x1234).dword(3, 0x0A0B0C0D).str(4, "hi")
    assert built.encode() == EXAMPLE_BYTES
    assert z.version().count(".") == 2


def test_every_type_matches_the_tool_and_comes_back(tmp_path, zelk):
    sent = tmp_path / "sent.bin"
    sent.write_bytes(bytes(i * 7 % 251 for i in range(5000)))
    message = every_type(sent)
    wire = z.encode(message)
    import json
    assert wire == zelk(["encode", "-o", "-"], json.dumps(message).encode()).stdout
    files = tmp_path / "in"
    files.mkdir()
    [back] = z.decode(wire, files_dir=files)
    received = [q for q in back["params"] if q["type"] == "file"][0]
    assert received["size"] == 5000
    assert open(received["path"], "rb").read() == sent.read_bytes()
    assert os.path.dirname(received["path"]) == str(files)
    assert received["path"] == os.path.join(files, os.path.basename(received["path"]))   # one separator
    expected = without_paths(message)
    for q in expected["params"]:
        if q["type"] == "file":
            q["size"] = 5000
    assert without_paths(back) == expected


@pytest.mark.parametrize("name", sorted(p.name for p in VECTORS.glob("*.bin")))
def test_committed_vectors_read_as_the_tool_reads_them(name, tmp_path, zelk, key):
    data = (VECTORS / name).read_bytes()
    mine_dir, tool_dir = tmp_path / "py", tmp_path / "tool"
    mine_dir.mkdir()
    tool_dir.mkdir()
    mine = z.decode(data, key=key, files_dir=mine_dir)
    tool = zelk_messages(zelk(["decode", "--key", key.hex(), "--files-dir", str(tool_dir)], data).stdout)
    assert [without_paths(m) for m in mine] == [without_paths(m) for m in tool]
    if not name.startswith("enc_"):
        assert z.encode(mine) == data    # plain messages come back byte for byte


@pytest.mark.parametrize("header", ["02 0500 0100 00 03 00000000", "02 0500 0100 01 03 00000000"])
def test_a_header_with_a_count_and_no_body_reads_as_the_tool_reads_it(header, zelk, key):
    data = bytes.fromhex(header)
    assert z.decode(data, key=key) == zelk_messages(zelk(["decode", "--key", key.hex()], data).stdout)


def test_chunked_decoding_at_every_split():
    stream = EXAMPLE_BYTES + HEADER_ONLY
    for cut in range(1, len(stream)):
        d = z.Decoder()
        got = list(d.feed(stream[:cut])) + [(m, used + cut) for m, used in d.feed(stream[cut:])]
        # used counts from the start of the chunk a message ended in; shifted
        # here to count from the start of the stream
        ends = [used for _, used in got]
        assert [m["cmd"] for m, _ in got] == [0x0102, 5], cut
        assert ends == [len(EXAMPLE_BYTES), len(stream)], cut
        assert not d.pending()


def test_byte_by_byte_gives_each_message_once():
    d = z.Decoder()
    got = []
    for b in EXAMPLE_BYTES * 3:
        got += [m for m, _ in d.feed(bytes([b]))]
    assert got == [EXAMPLE] * 3


def test_a_file_over_a_socketpair(tmp_path):
    sent = tmp_path / "big.bin"
    sent.write_bytes(os.urandom(300_000))
    wire = z.Message(9, seq=1).file(1, sent).str(2, "after").encode()
    a, b = socket.socketpair()
    writer = threading.Thread(target=lambda: (a.sendall(wire), a.shutdown(socket.SHUT_WR)))
    writer.start()
    files = tmp_path / "received"
    files.mkdir()
    d = z.Decoder(files_dir=files)
    messages = []
    while True:
        chunk = b.recv(1460)
        if not chunk:
            break
        messages += [m for m, _ in d.feed(chunk)]
    writer.join()
    a.close()
    b.close()
    [m] = messages
    path = m["params"][0]["path"]
    assert open(path, "rb").read() == sent.read_bytes()
    assert m["params"][1] == {"id": 2, "type": "str", "value": "after"}


def test_enciphered_message_with_right_and_wrong_key(key):
    message = {**EXAMPLE, "encrypt": 1}
    wire = z.encode(message, key=key)
    assert wire[5] == 1 and wire != EXAMPLE_BYTES
    assert z.decode(wire, key=key) == [message]
    with pytest.raises(z.Error) as e:
        z.decode(wire, key=bytes(16))
    assert e.value.code == E_BAD_CIPHER
    with pytest.raises(z.Error):
        z.encode(message)            # no key given


@pytest.mark.parametrize("data, code, offset", [
    (b"\x03" + EXAMPLE_BYTES[1:], E_BAD_START, 0),
    (EXAMPLE_BYTES[:6] + b"\x81" + EXAMPLE_BYTES[7:], E_BAD_COUNT, 6),
    (EXAMPLE_BYTES[:11] + b"\x15" + EXAMPLE_BYTES[12:], E_BAD_TYPE, 11),
])
def test_malformed_streams_say_why_and_where(data, code, offset):
    with pytest.raises(z.Error) as e:
        z.decode(EXAMPLE_BYTES + data)
    assert (e.value.code, e.value.offset, e.value.position) == (code, offset, len(EXAMPLE_BYTES))
    assert e.value.reason == z._L.zelk_error_text(code).decode()


@pytest.mark.parametrize("cut", [2, 20], ids=["in the header", "in the body"])
def test_a_stream_cut_inside_a_message_is_refused(cut):
    with pytest.raises(z.Error) as e:
        z.decode(EXAMPLE_BYTES + EXAMPLE_BYTES[:cut])
    assert e.value.position == len(EXAMPLE_BYTES)


def _head(count, body_len, cmd=7):
    return bytes([2]) + cmd.to_bytes(2, "little") + b"\1\0\0" + bytes([count]) + body_len.to_bytes(4, "little")


def _record(t, pid, value):
    return bytes([t, pid]) + len(value).to_bytes(4, "little") + value


@pytest.mark.parametrize("value, shown", [
    (b"", {"value": ""}),
    (b"hi\0", {"value": "hi"}),
    (b"\0", {"hex": ""}),
    (b"\xff\x41\0", {"hex": "ff41"}),
    (b"a\0b\0", {"hex": "610062"}),
    (b"hi", {"wire_hex": "6869"}),
    (b"a\0b", {"wire_hex": "610062"}),
], ids=["no bytes", "text", "a zero alone", "not UTF-8", "a zero inside", "no final zero",
        "a zero inside, none at the end"])
def test_string_records_read_as_the_tool_shows_them(value, shown, zelk):
    wire = _head(2, 6 + len(value) + 3) + _record(19, 1, value) + bytes([1, 2, 7])
    [m] = z.decode(wire)
    assert m["params"][0] == {"id": 1, "type": "str", **shown}
    assert m == zelk_messages(zelk(["decode"], wire).stdout)[0]
    # Fed byte by byte (the streaming decoder's path) too.
    d = z.Decoder()
    assert [x for b in wire for x, _ in d.feed(bytes([b]))] == [m]
    # What decode writes, encode takes: the same bytes, and enciphered the
    # same message again.
    assert z.encode(m) == wire
    assert z.decode(z.encode({**m, "encrypt": 1}, key=KEY), key=KEY) == [{**m, "encrypt": 1}]


def test_a_guid_record_of_another_length_comes_back_as_it_travels():
    wire = _head(2, 6 + 3 + 6 + 16) + _record(18, 1, b"\1\2\3") + _record(18, 2, bytes(range(16)))
    [m] = z.decode(wire)
    assert m["params"][0] == {"id": 1, "type": "guid", "hex": "010203"}
    assert z.encode(m) == wire
    assert z.decode(z.encode({**m, "encrypt": 1}, key=KEY), key=KEY) == [{**m, "encrypt": 1}]


FILE10 = _record(20, 1, bytes(range(10)))
FILE_MESSAGE = _head(1, len(FILE10)) + FILE10


@pytest.mark.parametrize("stream, cut_off", [
    # refused at a record type after the file arrived whole
    (FILE_MESSAGE + _head(2, len(FILE10) + 3) + FILE10 + bytes([4, 2, 0]), False),
    # the stream ends after the first of two files
    (FILE_MESSAGE + (_head(2, 2 * len(FILE10)) + FILE10 + FILE10)[:-5], True),
], ids=["refused", "cut off"])
def test_a_message_not_given_back_leaves_none_of_its_files(stream, cut_off, tmp_path):
    # Whole, and byte by byte through the Decoder: only the first message's
    # file stays, the one the host was told of.
    for way in ("decode", "whole", "byte by byte"):
        files = tmp_path / way.replace(" ", "-")
        files.mkdir()
        given = []
        with pytest.raises(z.Error) if way == "decode" or not cut_off else _no_error():
            if way == "decode":
                z.decode(stream, files_dir=files)
            else:
                d = z.Decoder(files_dir=files)
                chunks = [stream] if way == "whole" else [bytes([b]) for b in stream]
                try:
                    for c in chunks:
                        for m, _ in d.feed(c):
                            given.append(m)
                    assert d.pending() == cut_off
                finally:
                    d.close()
        names = sorted(str(f) for f in files.iterdir())
        assert names == sorted(q["path"] for m in given for q in m["params"] if "path" in q), way
        assert len(names) == (0 if way == "decode" else 1), way


class _no_error:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.parametrize("message, text", [
    ({"cmd": 1, "params": [{"id": 1, "type": "float", "value": 1}]}, 'unknown type "float"'),
    ({"cmd": 1, "params": [{"id": 1, "type": "byte", "value": 256}]}, "out of range 0..255"),
    ({"cmd": 1, "params": [{"id": 1, "type": "data", "hex": "abc"}]}, "not well-formed hexadecimal"),
    ({"cmd": 1, "params": [{"id": 1, "type": "variant", "vt": "VT_DISPATCH"}]}, "not a VARIANT type"),
    ({"cmd": 1, "params": [{"id": i, "type": "byte", "value": 0} for i in range(129)]}, "at most 128"),
    ({"cmd": 1, "params": [{"id": 1, "type": "file", "path": "/nonexistent/file"}]}, "message 1"),
])
def test_refused_messages_name_the_parameter(message, text):
    with pytest.raises(z.Error) as e:
        z.encode(message)
    assert text in str(e.value)


def test_the_library_not_found_lists_the_paths_tried(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    env["ZELKPARSER_LIBRARY"] = str(tmp_path / "missing.so")
    package = os.path.dirname(os.path.dirname(z.__file__))
    r = subprocess.run([sys.executable, "-c", "import zelkparser"], env={**env, "PYTHONPATH": package},
                       capture_output=True, text=True)
    assert r.returncode != 0
    assert "missing.so" in r.stderr and "ZELKPARSER_LIBRARY" in r.stderr
