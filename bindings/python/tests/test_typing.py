"""A type checker sees the installed package's API (its hints and py.typed)."""

import subprocess
import sys
import textwrap

import pytest

USER_CODE = textwrap.dedent('''
    import asyncio
    import zelkparser
    from zelkparser import aio

    wire: bytes = zelkparser.encode({"cmd": 1})
    messages: list = zelkparser.decode(wire, key=None, files_dir="in")
    for message, used in zelkparser.Decoder().feed(wire):
        n: int = used + message["cmd"]
    built: bytes = zelkparser.Message(1).byte(1, 2).encode()

    async def main() -> None:
        reader, writer = await aio.open_connection("127.0.0.1", 7070, limit=1 << 20)
        writer.send({"cmd": 1})
        await writer.drain()
        async for m in reader:
            print(m["params"])

    zelkparser.encode(5)
    zelkparser.Message("258")

    async def wrong() -> None:
        await aio.open_connection("127.0.0.1", 7070, limit="big")
''')


def test_the_api_is_typed(tmp_path):
    pytest.importorskip("mypy")
    user = tmp_path / "user.py"
    user.write_text(USER_CODE)
    r = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                        "--strict-optional", str(user)], capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in r.stdout.splitlines() if ": error:" in line]
    # The three wrong calls at the end, and nothing else: an untyped package
    # would give "missing library stubs or py.typed marker" instead.
    assert [int(line.split(":")[1]) for line in errors] == [19, 20, 23], r.stdout
