"""zelkparser.aio over loopback: against the zelk tool's echo listener, between
two Python peers, and with peers that misbehave."""

import asyncio
import os
import shutil
import socket
import ssl
import subprocess
import time

import pytest

import zelkparser as z
from zelkparser import aio
from test_zelkparser import EXAMPLE, EXAMPLE_BYTES, E_BAD_START

E_TOO_LONG, E_SHORT_BODY = 2, 16


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def file_message(path, seq=1):
    return z.Message(9, seq=seq).file(1, path).str(2, "after").to_dict()


async def echo_server(files_dir=None, **kw):
    """A Python echo peer: every message that arrives goes back as it came."""
    async def handler(reader, writer):
        async for message in reader:
            writer.send(message)
            await writer.drain()
    server = await aio.start_server(handler, "127.0.0.1", 0, files_dir=files_dir, **kw)
    return server, server.sockets[0].getsockname()[1]


@pytest.fixture
def zelk_echo(tmp_path, key):
    """zelk listen --echo on a free port, its received files under tmp_path."""
    tool = os.environ.get("ZELK_TOOL", "")
    if not os.access(tool, os.X_OK):
        pytest.skip("no zelk tool built")
    files, port_file = tmp_path / "tool-files", tmp_path / "port"
    files.mkdir()
    proc = subprocess.Popen([tool, "listen", "--port", "0", "--port-file", str(port_file), "--echo", "-q",
                             "--files-dir", str(files)], env={**os.environ, "ZELK_KEY": key.hex()},
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 10
    while not (port_file.exists() and port_file.read_text().strip()):
        assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read().decode()
        time.sleep(0.02)
    yield int(port_file.read_text())
    proc.terminate()
    proc.wait(10)
    proc.stderr.close()


def test_messages_files_and_ciphers_echoed_by_the_tool(zelk_echo, tmp_path, key):
    sent = tmp_path / "sent.bin"
    sent.write_bytes(os.urandom(3 << 20))
    received = tmp_path / "back"
    received.mkdir()

    async def main():
        reader, writer = await aio.open_connection("127.0.0.1", zelk_echo, key=key, files_dir=received)
        messages = [EXAMPLE, file_message(sent), {**EXAMPLE, "encrypt": 1, "seq": 8}]
        for m in messages:
            writer.send(m)
        await writer.drain()
        back = [await reader.read() for _ in messages]
        writer.close()
        await writer.wait_closed()
        return back

    plain, with_file, enciphered = run(main())
    assert plain == EXAMPLE
    assert enciphered == {**EXAMPLE, "encrypt": 1, "seq": 8}
    path = with_file["params"][0]["path"]
    assert os.path.dirname(path) == str(received)
    assert with_file["params"][0]["size"] == 3 << 20
    with open(path, "rb") as f:
        assert f.read() == sent.read_bytes()


def test_two_python_peers_with_a_file_and_a_cipher(tmp_path, key):
    sent = tmp_path / "sent.bin"
    sent.write_bytes(os.urandom(4 << 20))
    server_files, client_files = tmp_path / "server", tmp_path / "client"
    server_files.mkdir()
    client_files.mkdir()

    async def main():
        server, port = await echo_server(files_dir=server_files, key=key)
        async with server:
            reader, writer = await aio.open_connection("127.0.0.1", port, key=key, files_dir=client_files)
            writer.send(file_message(sent))
            writer.send({**EXAMPLE, "encrypt": 1})
            await writer.drain()
            first, second = await reader.read(), await reader.read()
            writer.close()
            assert await reader.read() is None     # the server closes once we have
            return first, second

    first, second = run(main())
    assert second == {**EXAMPLE, "encrypt": 1}
    path = first["params"][0]["path"]
    assert os.path.dirname(path) == str(client_files)
    with open(path, "rb") as f:
        assert f.read() == sent.read_bytes()
    # the server received the file too, and echoed it from its own copy
    [copy] = os.listdir(server_files)
    assert (server_files / copy).read_bytes() == sent.read_bytes()


def test_two_hundred_connections_at_once():
    async def client(port, n):
        reader, writer = await aio.open_connection("127.0.0.1", port)
        message = {**EXAMPLE, "seq": n}
        writer.send(message)
        await writer.drain()
        back = await reader.read()
        writer.close()
        await writer.wait_closed()
        return back == message

    async def main():
        server, port = await echo_server(backlog=256)
        async with server:
            return await asyncio.gather(*(client(port, n) for n in range(200)))

    assert all(run(main()))


def test_a_peer_that_never_reads_pauses_the_writer():
    """The writer's queue stops growing and drain() waits, instead of the
    whole stream piling up in memory."""
    async def main():
        stalled = asyncio.Event()
        queued = []

        async def handler(reader, writer):
            writer.transport.set_write_buffer_limits(high=1 << 16)
            message = z.Message(1).data(1, bytes(60000)).to_dict()
            for _ in range(2000):                  # 120 MB, far more than the socket buffers hold
                writer.send(message)
                queued.append(writer.transport.get_write_buffer_size())
                try:
                    await asyncio.wait_for(writer.drain(), 0.5)
                except asyncio.TimeoutError:
                    stalled.set()
                    return

        server = await aio.start_server(handler, "127.0.0.1", 0)
        async with server:
            port = server.sockets[0].getsockname()[1]
            sock = socket.create_connection(("127.0.0.1", port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
            try:
                await asyncio.wait_for(stalled.wait(), 30)
            finally:
                sock.close()
        return queued

    queued = run(main())
    assert len(queued) < 2000
    assert max(queued) < (1 << 16) + 2 * 60011


def test_a_reader_not_iterated_stops_reading_its_socket():
    async def main():
        idle = asyncio.Event()

        async def handler(reader, writer):
            await idle.wait()                      # never iterates the reader

        server = await aio.start_server(handler, "127.0.0.1", 0)
        async with server:
            port = server.sockets[0].getsockname()[1]
            sock = socket.create_connection(("127.0.0.1", port))
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 16)
            sock.setblocking(False)
            wire = z.encode(z.Message(1).data(1, bytes(60000)).to_dict())
            sent, quiet = 0, 0
            while sent < (256 << 20) and quiet < 20:
                try:
                    sent += sock.send(wire)
                    quiet = 0
                except BlockingIOError:
                    quiet += 1
                    await asyncio.sleep(0.02)      # the server's loop runs meanwhile
            sock.close()
            idle.set()
            return sent

    assert run(main()) < (64 << 20)


@pytest.mark.parametrize("tail, code, offset", [
    (b"\x03" + EXAMPLE_BYTES[1:], E_BAD_START, 0),
    (EXAMPLE_BYTES[:20], E_SHORT_BODY, None),                      # the stream ends inside a message
    (bytes.fromhex("02 0100 0000 00 01 10270000"), E_TOO_LONG, 7),  # 10,011 bytes, over a limit of 10,000
], ids=["damaged", "cut short", "over the limit"])
def test_a_bad_stream_raises_after_the_good_messages_and_closes(tail, code, offset):
    async def main():
        got, failure = [], []
        closed = asyncio.Event()

        async def handler(reader, writer):
            try:
                async for message in reader:
                    got.append(message)
            except z.Error as e:
                failure.append(e)
                assert writer.is_closing()
            closed.set()

        server = await aio.start_server(handler, "127.0.0.1", 0, limit=10_000)
        async with server:
            port = server.sockets[0].getsockname()[1]
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(EXAMPLE_BYTES + tail)
            await writer.drain()
            if code == E_SHORT_BODY:
                writer.write_eof()
            await asyncio.wait_for(closed.wait(), 10)
            try:
                assert await reader.read() == b""    # the server has closed the connection
            except ConnectionError:
                pass
            writer.close()
        return got, failure

    got, [e] = run(main())
    assert got == [EXAMPLE]
    assert (e.code, e.offset, e.position) == (code, offset, len(EXAMPLE_BYTES))


@pytest.fixture
def certificate(tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("no openssl tool")
    cert, private = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", str(private), "-out", str(cert)],
                   check=True, capture_output=True)
    return cert, private


def test_tls_with_a_certificate_made_here(certificate, key):
    cert, private = certificate
    server_side = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    server_side.load_cert_chain(cert, private)
    client_side = ssl.create_default_context(cafile=str(cert))

    async def main():
        server, port = await echo_server(ssl=server_side, key=key)
        async with server:
            reader, writer = await aio.open_connection("127.0.0.1", port, ssl=client_side, key=key)
            assert writer.get_extra_info("peercert") is not None
            writer.send(EXAMPLE)
            writer.send({**EXAMPLE, "encrypt": 1})
            await writer.drain()
            back = [await reader.read(), await reader.read()]
            writer.close()
            await writer.wait_closed()
            # a client that does not trust the certificate is refused
            with pytest.raises(ssl.SSLCertVerificationError):
                await aio.open_connection("127.0.0.1", port, ssl=ssl.create_default_context())
            return back

    assert run(main()) == [EXAMPLE, {**EXAMPLE, "encrypt": 1}]


class _Closing:
    closed = False

    def close(self):
        self.closed = True


@pytest.mark.parametrize("limit, refused", [(len(EXAMPLE_BYTES), False), (len(EXAMPLE_BYTES) - 1, True),
                                            (11, False)], ids=["at the limit", "one over", "header only"])
def test_the_limit_counts_whole_messages_however_the_bytes_arrive(limit, refused):
    """Bytes one at a time, so that every header is split across reads."""
    header_only = bytes.fromhex("02 0500 0100 00 00 00000000")
    stream = header_only + (EXAMPLE_BYTES if limit != 11 else header_only)

    async def main():
        raw = asyncio.StreamReader()
        writer = _Closing()
        reader = aio.MessageReader(raw, writer, limit=limit)

        async def trickle():
            for b in stream:
                raw.feed_data(bytes([b]))
                await asyncio.sleep(0)
            raw.feed_eof()
        feeding = asyncio.ensure_future(trickle())
        got = []
        try:
            async for m in reader:
                got.append(m["cmd"])
        except z.Error as e:
            got.append((e.code, e.position))
        await feeding
        return got, writer.closed

    got, closed = run(main())
    assert got[0] == 5
    if refused:
        assert got[1:] == [(E_TOO_LONG, 11)] and closed
    else:
        assert got[1:] == [5 if limit == 11 else 0x0102] and not closed
