"""korvel convert: recordings between every format, rotated sets and the parts of a
Parquet recording cut short joined into one file, and the rows chosen by node, key and
time (the same filter as a table, for the commands that read tables)."""

from __future__ import annotations

import importlib.util
import math
import subprocess
import sys
import warnings
from pathlib import Path

import pytest
from test_cli import assert_one_line_error
from test_recording_lock import start_writer

from conftest import WAIT, run_korvel
from korvel.cli import build_parser
from korvel.commands import convert as convert_command
from korvel.recording import Reading, open_writer, read_recording

T0 = 1_700_000_000.0
ROWS = [Reading(T0 + i, f"127.0.0.1:{5000 + i % 3}", [7, 0xFFFFFFFFFFFFFFFF, 9][i % 3],
                ["VESSIRA", "STRAINOR", "VESSIRA"][i % 3], ["Temperature_C", "Pressure_PSI"][i % 2],
                [i / 10, math.nan][i == 5], ["tank-3", "", "tank-30"][i % 3]) for i in range(12)]
FORMATS = [".csv", ".csv.gz", ".jsonl", ".jsonl.gz", ".parquet"]


def convert(*args: str) -> int:
    parsed = build_parser().parse_args(["convert", *args])
    status: int = parsed.run(parsed)
    return status


def same(one: list[Reading], other: list[Reading]) -> bool:
    return repr(one) == repr(other)  # repr: nan is nan


@pytest.mark.parametrize("source", FORMATS)
@pytest.mark.parametrize("target", FORMATS)
def test_every_format_converts_to_every_other(tmp_path: Path, source: str, target: str) -> None:
    if ".parquet" in (source, target):
        pytest.importorskip("pyarrow")
    with open_writer(tmp_path / f"in{source}") as writer:
        writer.write_many(ROWS)
    assert convert(str(tmp_path / f"in{source}"), "-o", str(tmp_path / f"out{target}")) == 0
    assert same(list(read_recording(tmp_path / f"out{target}")), ROWS)


@pytest.mark.parametrize("source", FORMATS)
def test_rows_one_by_one_convert_as_columns_do(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, source: str) -> None:
    # Large text files go row by row (a table of one is the whole file in memory).
    if source == ".parquet":
        pytest.importorskip("pyarrow")
    with open_writer(tmp_path / f"in{source}") as writer:
        writer.write_many(ROWS)
    assert convert(str(tmp_path / f"in{source}"), "-o", str(tmp_path / "columns.csv"), "--node", "tank-3") == 0
    monkeypatch.setattr(convert_command, "WHOLE_FILE", 0)
    assert convert(str(tmp_path / f"in{source}"), "-o", str(tmp_path / "rows.csv"), "--node", "tank-3") == 0
    assert (tmp_path / "rows.csv").read_bytes() == (tmp_path / "columns.csv").read_bytes()
    assert same(list(read_recording(tmp_path / "rows.csv")), ROWS[::3])


def test_a_rotated_set_joins_by_its_name_in_order(tmp_path: Path) -> None:
    with open_writer(tmp_path / "rec.csv", rotate_size=300) as writer:
        writer.write_many(ROWS)
    assert len(writer.files) > 2 and not (tmp_path / "rec.csv").exists()
    assert convert(str(tmp_path / "rec.csv"), "-o", str(tmp_path / "all.jsonl")) == 0
    assert same(list(read_recording(tmp_path / "all.jsonl")), ROWS)


# Writes the rows, syncs (the parts are on disk), and dies as a crash would.
CRASH = """
import os, sys
from korvel.recording import Reading, open_writer
rows = [Reading(1.7e9 + i, "127.0.0.1:5000", 7, "VESSIRA", "Temperature_C", i / 10) for i in range(300)]
writer = open_writer(sys.argv[1])
for start in range(0, 300, 100):
    writer.write_many(rows[start:start + 100])
    writer.sync()
os._exit(9)
"""


@pytest.mark.parametrize("given", ["rec.parquet", "rec.parquet.parts"])
def test_a_parquet_recording_cut_short_is_finished_in_place(tmp_path: Path, given: str) -> None:
    pytest.importorskip("pyarrow")
    path = tmp_path / "rec.parquet"
    assert subprocess.run([sys.executable, "-c", CRASH, str(path)], timeout=WAIT, check=False).returncode == 9
    assert not path.exists() and len(list((tmp_path / "rec.parquet.parts").iterdir())) == 3
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # "was not finished: reading the parts"
        expected = list(read_recording(path))
    result = run_korvel("convert", given, "-o", "rec.parquet", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stderr.splitlines()[-1] == "korvel convert: 300 readings from 1 file to rec.parquet"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.parquet"]
    assert list(read_recording(path)) == expected and len(expected) == 300


def test_a_recording_in_progress_is_not_finished_under_its_writer(tmp_path: Path) -> None:
    pytest.importorskip("pyarrow")
    path = tmp_path / "rec.parquet"
    first = start_writer(path, 0)
    try:
        result = run_korvel("convert", str(path), "-o", str(path))
        assert_one_line_error(result, "convert", f"{path} is being written by another recording (process {first.pid})")
        assert (tmp_path / "rec.parquet.parts").is_dir()
    finally:
        first.kill()
        first.communicate(timeout=WAIT)


@pytest.mark.parametrize(("args", "kept"), [
    (["--node", "tank-3"], [0, 3, 6, 9]),  # a name is the whole name: not tank-30
    (["--node", "127.0.0.1:5001"], [1, 4, 7, 10]),
    (["--node", "0xffffffffffffffff", "--node", "9"], [1, 2, 4, 5, 7, 8, 10, 11]),
    (["--keys", "Pressure_PSI"], [1, 3, 5, 7, 9, 11]),
    (["--since", str(T0 + 3), "--until", str(T0 + 6)], [3, 4, 5]),  # from --since, before --until
    (["--since", "2023-11-14T22:13:23Z"], list(range(3, 12))),
    (["--since", "22:13:23Z", "--until", "22:13:25.5+00:00"], [3, 4, 5]),  # times of the first row's day
    (["--node", "tank-3*"], [0, 2, 3, 5, 6, 8, 9, 11]),  # a pattern of names
    (["--node", "127.0.0.1:500[02]"], [0, 2, 3, 5, 6, 8, 9, 11]),  # of HOST:PORTs
    (["--node", "tank-30", "--keys", "Temperature_C", "--until", str(T0 + 9)], [2, 8]),
])
def test_rows_are_chosen_by_node_key_and_time_as_rows_and_as_tables(tmp_path: Path, args: list[str],
                                                                    kept: list[int]) -> None:
    with open_writer(tmp_path / "rec.csv") as writer:
        writer.write_many(ROWS)
    assert convert(str(tmp_path / "rec.csv"), "-o", str(tmp_path / "out.csv"), *args) == 0
    assert same(list(read_recording(tmp_path / "out.csv")), [ROWS[i] for i in kept])
    if importlib.util.find_spec("pyarrow") is not None:
        from korvel.recording.table import read_table
        parsed = build_parser().parse_args(["convert", "x", "-o", "y", *args])
        chosen = convert_command.row_filter(parsed, [tmp_path / "rec.csv"])
        table = chosen.table(read_table(tmp_path / "rec.csv"))
        assert same([Reading(**row) for row in table.to_pylist()], [ROWS[i] for i in kept])


@pytest.mark.parametrize(("args", "message"), [
    (["in.csv", "-o", "in.csv"], "in.csv is also an input: write to another file"),
    (["in.csv", "-o", "old.csv"], "old.csv exists: add --overwrite to replace it, or --append to add to it"),
    (["missing.csv", "-o", "x.csv"], "cannot read missing.csv: no such file (nor missing_000.csv, ...)"),
    (["cut.parquet", "-o", "cut.parquet", "--keys", "Temperature_C"],
     "finishing cut.parquet keeps every row: write the rows chosen to another file"),
    (["in.csv", "-o", "x.csv", "--since", "yesterday"], "bad time 'yesterday'"),
    (["in.csv", "-o", "x.csv", "--since", "10", "--until", "9"], "--since 10 is after --until 9"),
    (["in.csv", "-o", "x.txt"], "cannot tell the format of x.txt"),
])
def test_convert_errors(tmp_path: Path, args: list[str], message: str) -> None:
    for name in ("in.csv", "old.csv"):
        with open_writer(tmp_path / name) as writer:
            writer.write_many(ROWS[:2])
    (tmp_path / "cut.parquet.parts").mkdir()
    assert_one_line_error(run_korvel("convert", *args, cwd=tmp_path), "convert", message)
