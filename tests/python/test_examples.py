"""What every example does when its reader goes away (`python examples/X.py | head`)."""

from __future__ import annotations

import subprocess
import sys

import pytest

from conftest import REPO, WAIT


@pytest.mark.parametrize("example", ["monitor.py", "fleet.py"])
def test_ends_quietly_when_the_reader_closes_the_pipe(example: str) -> None:
    # Both run on their own until stopped (or for seconds): only the closed pipe ends them early.
    with subprocess.Popen([sys.executable, str(REPO / "examples" / example)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True) as process:
        assert process.stdout is not None and process.stderr is not None
        try:
            assert process.stdout.readline() and process.stdout.readline()
            process.stdout.close()  # as `head -n 2` does once it has its lines
            process.wait(timeout=WAIT)
            err = process.stderr.read()
        finally:
            process.kill()
    assert process.returncode == 141, err
    assert err == ""
