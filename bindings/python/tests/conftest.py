import json
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]
VECTORS = ROOT / "tests" / "vectors"


@pytest.fixture(scope="session")
def zelk():
    """Runs the zelk tool of the same build: zelk(args, input) -> stdout bytes."""
    tool = os.environ.get("ZELK_TOOL", str(ROOT / "build" / "default" / "tools" / "zelk" / "zelk"))
    if not os.access(tool, os.X_OK):
        pytest.skip("no zelk tool built")

    def run(args, data=b"", check=True):
        r = subprocess.run([tool, *args, "--quiet"], input=data, capture_output=True, check=False)
        if check and r.returncode != 0:
            raise AssertionError(f"zelk {' '.join(args)} failed: {r.stderr.decode()}")
        return r
    return run


@pytest.fixture(scope="session")
def key():
    return bytes.fromhex((VECTORS / "key.hex").read_text().strip())


def zelk_messages(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines() if line.strip()]
