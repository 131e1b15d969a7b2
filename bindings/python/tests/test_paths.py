"""The compiled extension and the ctypes path give the same results."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import zelkparser as z
import corpus


def test_the_expected_path_is_in_use():
    # Set by the test suite, so that an extension that failed to build is
    # not passed over in silence.
    expected = os.environ.get("ZELKPARSER_EXPECT_BACKEND")
    if not expected:
        pytest.skip("ZELKPARSER_EXPECT_BACKEND not set")
    assert z.backend == expected


def test_the_extension_and_ctypes_agree_on_every_input(tmp_path):
    if z.backend != "extension":
        pytest.skip("the ctypes path is in use")
    (tmp_path / "ext").mkdir()
    (tmp_path / "ctypes").mkdir()
    mine = corpus.results(tmp_path / "ext")
    r = subprocess.run([sys.executable, corpus.__file__, str(tmp_path / "ctypes")], capture_output=True, text=True,
                       env={**os.environ, "ZELKPARSER_PURE": "1"}, check=True)
    theirs = json.loads(r.stdout)
    assert theirs["backend"] == "ctypes"
    mine = json.loads(json.dumps(mine))
    for kind in ("encode", "decode", "chunks"):
        assert len(mine[kind]) == len(theirs["results"][kind])
        for a, b in zip(mine[kind], theirs["results"][kind]):
            assert a == b


def test_decode_without_a_files_dir_writes_into_the_current_directory(tmp_path, monkeypatch):
    sent = tmp_path / "sent.bin"
    sent.write_bytes(b"x" * 10000)
    wire = z.Message(9).file(1, sent).encode()
    here = tmp_path / "here"
    here.mkdir()
    monkeypatch.chdir(here)
    [m] = z.decode(wire)
    path = m["params"][0]["path"]
    assert os.path.isabs(path) and os.path.dirname(path) == str(here)
    assert pathlib.Path(path).read_bytes() == sent.read_bytes()
    [m] = [m for m, _ in z.Decoder().feed(wire)]
    assert os.path.dirname(m["params"][0]["path"]) == str(here)
