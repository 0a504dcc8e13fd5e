"""One writer per recording: a second writer of a file, a rotated set or a Parquet file's
parts is refused while the first writes, naming the process that writes it; the first
keeps every row. Each writer is a process of its own, as two recorders are."""

from __future__ import annotations

import signal
import subprocess
import sys
from pathlib import Path

import pytest
from test_cli import assert_one_line_error

from conftest import WAIT, read_lines, run_korvel
from korvel.recording import RecordingError, open_writer, read_recording

# Writes 100 rows, syncs, says "ready", then waits for a line on standard input before
# writing 100 more and closing: the recording is held open for as long as the test wants.
WRITER = """
import sys
from korvel.recording import Reading, open_writer
path, rotate = sys.argv[1], int(sys.argv[2]) or None
rows = [Reading(1.7e9 + i, "127.0.0.1:5000", 7, "VESSIRA", "Temperature_C", i / 10) for i in range(200)]
writer = open_writer(path, rotate_size=rotate, if_exists="append" if rotate else "error")
writer.write_many(rows[:100])
writer.sync()
print("ready", flush=True)
sys.stdin.readline()
writer.write_many(rows[100:])
writer.close()
print(" ".join(map(str, writer.files)), flush=True)
"""

CASES = [("rec.csv", 0), ("rec.jsonl", 0), ("rec.parquet", 0), ("rec.csv.gz", 2000)]


def start_writer(path: Path, rotate: int) -> subprocess.Popen[str]:
    process = subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(rotate)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    assert read_lines(process, 1) == ["ready"]
    return process


@pytest.mark.parametrize(("name", "rotate"), CASES, ids=[name + " rotated" * bool(rotate) for name, rotate in CASES])
@pytest.mark.parametrize("if_exists", ["append", "overwrite"])
def test_a_second_writer_is_refused_and_the_first_keeps_its_rows(tmp_path: Path, name: str, rotate: int,
                                                                 if_exists: str) -> None:
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    path = tmp_path / name
    first = start_writer(path, rotate)
    try:
        with pytest.raises(RecordingError) as refused:
            open_writer(path, if_exists=if_exists, rotate_size=rotate or None)  # type: ignore[arg-type]
        assert str(refused.value) == f"{path} is being written by another recording (process {first.pid})"
        out, _ = first.communicate("go\n", timeout=WAIT)
    finally:
        first.kill()
    assert first.returncode == 0
    files = [Path(file) for file in out.splitlines()[0].split()]  # the module says more at its exit
    assert [row.value for row in read_recording(*files)] == [i / 10 for i in range(200)]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(file.name for file in files)  # the lock went too


def test_a_killed_writer_leaves_the_recording_to_the_next(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    first = start_writer(path, 0)
    first.send_signal(signal.SIGKILL)
    first.communicate(timeout=WAIT)
    with open_writer(path, if_exists="append") as writer:
        writer.write_many(list(read_recording(path))[:1])
    assert len(list(read_recording(path))) == 101


def test_record_is_refused_in_one_line_while_another_records(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    first = start_writer(path, 0)
    try:
        result = run_korvel("record", "127.0.0.1:1", "-o", str(path), "--append", "--duration", "5")
        assert_one_line_error(result, "record", f"{path} is being written by another recording (process {first.pid})")
    finally:
        first.kill()
        first.communicate(timeout=WAIT)
