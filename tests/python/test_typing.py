"""The installed type stubs, as mypy sees them."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).parent / "typing"


def mypy(tmp_path: Path, *targets: str | Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy", reason="mypy is not installed")
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         "--config-file", "", *map(str, targets)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path, check=False,
    )


def test_correct_program_passes(tmp_path: Path) -> None:
    result = mypy(tmp_path, HERE / "ok_example.py")
    assert result.returncode == 0, result.stdout + result.stderr


def test_str_for_a_byte_list_is_reported(tmp_path: Path) -> None:
    result = mypy(tmp_path, HERE / "bad_example.py")
    assert result.returncode == 1, result.stdout + result.stderr
    errors = [line for line in result.stdout.splitlines() if ": error: " in line]
    assert len(errors) == 1, result.stdout
    expected = 'bad_example.py:8: error: Argument 1 to "send_packet" of "DeviceClient" has incompatible type "str"'
    assert expected in errors[0]


@pytest.mark.parametrize("target", [["-p", "korvel"], [HERE / "korvel_example.py"]], ids=["package", "program"])
def test_korvel_package_and_a_program_using_it_pass(tmp_path: Path, target: list[str | Path]) -> None:
    result = mypy(tmp_path, *target)
    assert result.returncode == 0, result.stdout + result.stderr
