"""Messages over asyncio streams.

    reader, writer = await zelkparser.aio.open_connection("127.0.0.1", 7070)
    writer.send({"cmd": 258, "params": [{"id": 1, "type": "byte", "value": 42}]})
    await writer.drain()
    async for message in reader:
        ...

start_server(handler, host, port) calls handler(reader, writer) for every
connection with the same pair. Backpressure is asyncio's: drain() waits
while the peer is not taking what was sent, and a reader that is not
iterated stops reading from its socket once asyncio's buffer is full, which
in turn stops the peer. A malformed stream, one that ends inside a message,
or a message larger than limit raises Error from the iterator and closes the
connection; received files go to files_dir."""

import asyncio
import ssl as _ssl
from typing import Any, Awaitable, Callable, Iterator, Optional, Tuple, Union

from . import Decoder, Error, KeyType, MessageDict, PathType, _key_bytes, _lib, encode

__all__ = ["open_connection", "start_server", "MessageReader", "MessageWriter", "MAX_MESSAGE_SIZE"]

HEADER_SIZE = 11
MAX_MESSAGE_SIZE = HEADER_SIZE + 0xFFFFFFFF
"""The format's own limit: a header and a body of a 32-bit length (files
travel in the body)."""
_READ_SIZE = 1 << 16


class _Sizes:
    """Reads each message's header as its bytes pass, to refuse one whose
    announced size is above the limit before its body is taken."""

    def __init__(self, limit: int) -> None:
        self.limit = limit
        self._head = bytearray()
        self._left: Optional[int] = None   # body bytes of the message under way still to pass
        self.start = 0                     # stream offset of the message under way
        self._position = 0

    def scan(self, chunk: bytes) -> Optional[Tuple[int, Error]]:
        """None, or the offset in chunk where a message above the limit has
        announced its size, with the Error that refuses it."""
        at, end = 0, len(chunk)
        while at < end:
            if self._left is None:
                if not self._head:
                    self.start = self._position + at
                take = min(HEADER_SIZE - len(self._head), end - at)
                self._head += chunk[at:at + take]
                at += take
                if len(self._head) < HEADER_SIZE:
                    break
                count, body = self._head[6], int.from_bytes(self._head[7:11], "little")
                # As the library reads it, a header without parameters or
                # without a body is the whole message.
                size = HEADER_SIZE if count == 0 or body == 0 else HEADER_SIZE + body
                if size > self.limit:
                    return at, Error(f"the message at stream offset {self.start} has {size} bytes, more than the"
                                     f" limit of {self.limit}", _lib.E_TOO_LONG, 7, self.start)
                self._left = size - HEADER_SIZE
            take = min(self._left, end - at)
            self._left -= take
            at += take
            if self._left == 0:
                self._left = None
                self._head.clear()
        self._position += end
        return None


class MessageReader:
    """An async iterator of the messages that arrive, as dicts."""

    def __init__(self, stream: asyncio.StreamReader, writer: "MessageWriter", key: KeyType = None,
                 files_dir: Optional[PathType] = None, limit: int = MAX_MESSAGE_SIZE) -> None:
        self._stream = stream
        self._writer = writer
        self._decoder = Decoder(key, files_dir)
        # No header can announce more than the format's limit.
        self._sizes = _Sizes(limit) if limit < MAX_MESSAGE_SIZE else None
        self._messages: Optional[Iterator[Tuple[MessageDict, int]]] = None
        self._refusal: Optional[Error] = None
        self._failed: Optional[Error] = None

    def __aiter__(self) -> "MessageReader":
        return self

    async def __anext__(self) -> MessageDict:
        while True:
            if self._failed is not None:
                raise self._failed
            if self._messages is not None:
                try:
                    message, _ = next(self._messages)
                    return message
                except StopIteration:
                    self._messages = None
                except Error as e:
                    self._fail(e)
                    continue
            if self._refusal is not None:
                self._fail(self._refusal)
                continue
            chunk = await self._stream.read(_READ_SIZE)
            if not chunk:
                if self._decoder.pending():
                    start = self._decoder._start
                    self._fail(Error(f"the stream ends inside the message at offset {start}", _lib.E_SHORT_BODY,
                                     None, start))
                    continue
                self._decoder.close()
                raise StopAsyncIteration
            over = self._sizes.scan(chunk) if self._sizes is not None else None
            if over is not None:
                cut, self._refusal = over
                chunk = chunk[:cut]
            self._messages = self._decoder.feed(chunk)

    async def read(self) -> Optional[MessageDict]:
        """The next message, or None at the end of the stream."""
        try:
            return await self.__anext__()
        except StopAsyncIteration:
            return None

    def _fail(self, e: Error) -> None:
        self._failed = e
        self._messages = None
        self._decoder.close()
        self._writer.close()


class MessageWriter:
    """Sends messages: send() queues one, drain() waits until the peer has
    taken enough of what is queued."""

    def __init__(self, stream: asyncio.StreamWriter, key: KeyType = None) -> None:
        self._stream = stream
        self._key = _key_bytes(key)

    def send(self, message: MessageDict) -> None:
        """Encodes and queues a message (key enciphers it when its "encrypt"
        is not 0); Error when it cannot be encoded, nothing then queued."""
        self._stream.write(encode(message, self._key))

    def write(self, data: bytes) -> None:
        """Queues bytes as they are, such as those of encode()."""
        self._stream.write(data)

    async def drain(self) -> None:
        await self._stream.drain()

    def close(self) -> None:
        self._stream.close()

    def is_closing(self) -> bool:
        return self._stream.is_closing()

    async def wait_closed(self) -> None:
        try:
            await self._stream.wait_closed()
        except (ConnectionError, _ssl.SSLError):
            pass

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return self._stream.get_extra_info(name, default)

    @property
    def transport(self) -> asyncio.BaseTransport:
        return self._stream.transport


def _pair(stream_reader: asyncio.StreamReader, stream_writer: asyncio.StreamWriter, key: KeyType,
          files_dir: Optional[PathType], limit: int) -> Tuple[MessageReader, MessageWriter]:
    writer = MessageWriter(stream_writer, key)
    return MessageReader(stream_reader, writer, key, files_dir, limit), writer


async def open_connection(host: Optional[str] = None, port: Optional[int] = None, *, key: KeyType = None,
                          files_dir: Optional[PathType] = None, ssl: Union[None, bool, _ssl.SSLContext] = None,
                          limit: int = MAX_MESSAGE_SIZE, **kwargs: Any) -> Tuple[MessageReader, MessageWriter]:
    """Connects and gives (reader, writer). key (16 bytes) deciphers what
    arrives and enciphers messages sent with "encrypt" set; received files go
    to files_dir (default: the current directory); ssl is asyncio's; limit
    is the most bytes a message may have on the wire. Other keyword
    arguments go to asyncio.open_connection."""
    key = _key_bytes(key)
    stream_reader, stream_writer = await asyncio.open_connection(host, port, ssl=ssl, **kwargs)
    return _pair(stream_reader, stream_writer, key, files_dir, limit)


Handler = Callable[[MessageReader, MessageWriter], Union[Awaitable[None], None]]


async def start_server(handler: Handler, host: Optional[str] = None, port: Optional[int] = None, *,
                       key: KeyType = None, files_dir: Optional[PathType] = None,
                       ssl: Optional[_ssl.SSLContext] = None, limit: int = MAX_MESSAGE_SIZE,
                       **kwargs: Any) -> asyncio.AbstractServer:
    """Serves connections, calling handler(reader, writer) for each with the
    pair open_connection gives; the connection is closed when the handler
    returns. Other keyword arguments go to asyncio.start_server."""
    key = _key_bytes(key)

    async def connected(stream_reader: asyncio.StreamReader, stream_writer: asyncio.StreamWriter) -> None:
        reader, writer = _pair(stream_reader, stream_writer, key, files_dir, limit)
        try:
            result = handler(reader, writer)
            if result is not None:
                await result
        finally:
            writer.close()
            await writer.wait_closed()

    return await asyncio.start_server(connected, host, port, ssl=ssl, **kwargs)

