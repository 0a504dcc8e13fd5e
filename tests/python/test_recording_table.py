"""Recordings read as columns (korvel.recording_table.read_table), checked against the row
reader (korvel.read_recording) on the files the recorder writes, whole and cut short."""

from __future__ import annotations

import gzip
import warnings
from pathlib import Path
from typing import Any, NamedTuple

import pytest

pytest.importorskip("pyarrow")

from korvel.recording import Reading, RecordingError, RecordingWarning, jsonl, open_writer, read_recording
from korvel.recording_table import SCHEMA, read_table

T0 = 1_700_000_000.0
ROWS = [Reading(T0 + i / 8, f"127.0.0.1:{5000 + i % 3}", [1, 0xFFFFFFFFFFFFFFFF, 0x0102030405060709][i % 3],
                ["VESSIRA", "VESSIRA", "STRAINOR"][i % 3], ["Temperature_C", "Flowrate_LM"][i % 2], 20 + i / 3)
        for i in range(40)]
OLD_HEADER = "time,node,unique_id,model,key,value\n"
NAMED_HEADER = "time,node,name,unique_id,model,key,value\n"


def as_rows(table: Any) -> list[tuple[Any, ...]]:
    """The table's rows as (Reading, name)."""
    assert table.schema == SCHEMA
    return [(Reading(r["time"], r["node"], r["unique_id"], r["model"], r["key"], r["value"]), r["name"])
            for r in table.to_pylist()]


def both(*paths: Path) -> tuple[list[tuple[Any, ...]], list[str], list[Reading], list[str]]:
    """What read_table and read_recording each give, and the warnings each gave."""
    with warnings.catch_warnings(record=True) as table_warnings:
        warnings.simplefilter("always")
        table = as_rows(read_table(*paths))
    with warnings.catch_warnings(record=True) as row_warnings:
        warnings.simplefilter("always")
        rows = list(read_recording(*paths))
    assert all(issubclass(w.category, RecordingWarning) for w in table_warnings + row_warnings)
    return table, [str(w.message) for w in table_warnings], rows, [str(w.message) for w in row_warnings]


@pytest.mark.parametrize("name", ["rec.csv", "rec.csv.gz", "rec.parquet"])
@pytest.mark.parametrize("rotate", [None, 600], ids=["one file", "rotated"])
def test_recorder_files_read_as_the_rows_they_hold(tmp_path: Path, name: str, rotate: int | None) -> None:
    with open_writer(tmp_path / name, rotate_size=rotate) as writer:
        writer.write_many(ROWS)
    assert (len(writer.files) > 1) == (rotate is not None)
    table, warned, rows, _ = both(*writer.files)
    assert table == [(row, "") for row in ROWS] and rows == ROWS and warned == []


def test_files_with_and_without_names_mix(tmp_path: Path) -> None:
    named = tmp_path / "named.csv"
    named.write_text(NAMED_HEADER + '1.5,n:1,kitchen,0x10,VESSIRA,Temperature_C,3.5\n'
                     '2.5,n:2,,16,VESSIRA,Temperature_C,4\n'
                     '3.5,n:3,"tank, north",0xffffffffffffffff,STRAINOR,Pressure_PSI,nan\n')
    old = tmp_path / "old.csv"
    old.write_text(OLD_HEADER + "4.5,n:1,0x10,VESSIRA,Temperature_C,-1e3\n")
    table = as_rows(read_table(named, old))
    assert [(row.time, name, row.unique_id) for row, name in table] == [
        (1.5, "kitchen", 16), (2.5, "", 16), (3.5, "tank, north", 2**64 - 1), (4.5, "", 16)]
    assert [row.value for row, _ in table][3] == -1000.0 and table[2][0].value != table[2][0].value  # nan


def test_csv_cut_anywhere_reads_what_the_row_reader_reads(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    with open_writer(path) as writer:
        writer.write_many(ROWS[:6])
    whole = path.read_bytes()
    for cut in range(whole.index(b"\n") + 1, len(whole) + 1):  # from the end of the header on
        path.write_bytes(whole[:cut])
        table, warned, rows, row_warned = both(path)
        assert [row for row, _ in table] == rows and warned == row_warned, cut


def test_gzip_cut_anywhere_reads_at_least_what_the_row_reader_reads(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv.gz"
    with open_writer(path) as writer:
        header_end = path.stat().st_size  # the header is synced as the file is created
        for row in ROWS[:6]:
            writer.write(row)
            writer.sync()
    whole = path.read_bytes()
    for cut in range(header_end, len(whole) + 1):
        path.write_bytes(whole[:cut])
        table, warned, rows, row_warned = both(path)
        assert [row for row, _ in table][:len(rows)] == rows and len(table) <= 6, cut
        assert len(warned) == len(row_warned) == (0 if cut == len(whole) else 1), cut


def test_unfinished_parquet_reads_its_parts(tmp_path: Path) -> None:
    path = tmp_path / "rec.parquet"
    writer = open_writer(path)
    try:
        writer.write_many(ROWS)
        writer.sync()
        table, warned, rows, _ = both(path)
    finally:
        writer.close()
    assert [row for row, _ in table] == rows == ROWS
    assert warned == [f"{path} was not finished: reading the parts in {path}.parts"]


def test_appended_gzip_reads_every_member(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv.gz"
    for part in (ROWS[:10], ROWS[10:]):
        with open_writer(path, if_exists="append") as writer:
            writer.write_many(part)
    assert [row for row, _ in as_rows(read_table(path))] == ROWS


@pytest.mark.parametrize(("content", "message"), [
    (b"", "bad.csv: not a korvel recording (the first line must be"),
    (b"a,b,c\n1,2,3\n", "bad.csv: not a korvel recording (the first line must be"),
    (b"time,node,unique_id,model,key,value,name,name\n", "bad.csv: not a korvel recording"),
    (OLD_HEADER.encode() + b"1.0,n:1,0x1,VESSIRA,T\n", "bad.csv: malformed row (CSV parse error: Expected 6 columns"),
    (OLD_HEADER.encode() + b"1.0,n:1,zz,VESSIRA,T,1\n", "bad.csv: malformed row (unique_id 'zz')"),
    (OLD_HEADER.encode() + b"1.0,n:1,0x10000000000000000,VESSIRA,T,1\n", "malformed row (unique_id '0x1"),
    (OLD_HEADER.encode() + b"1.0,n:1,-1,VESSIRA,T,1\n", "malformed row (unique_id '-1')"),
    (OLD_HEADER.encode() + b"x,n:1,1,VESSIRA,T,1\n", "bad.csv: malformed row"),
    (OLD_HEADER.encode() + b"1.0,n:1,1,VESSIRA,T,\n", "bad.csv: malformed row"),
    (bytes(range(256)) * 4, "bad.csv: not a korvel recording (not UTF-8 text)"),
    (OLD_HEADER.encode() + b"1.0,n\xff:1,1,VESSIRA,T,1\n", "bad.csv: not a korvel recording (not UTF-8 text)"),
    (gzip.compress(OLD_HEADER.encode(), mtime=0),  # no time in it: the case's id is the same in every worker
     "bad.csv: not a korvel recording (not UTF-8 text; it is compressed with gzip: name it bad.csv.gz)"),
])
def test_bad_csv_is_one_error_naming_the_file(tmp_path: Path, content: bytes, message: str) -> None:
    path = tmp_path / "bad.csv"
    path.write_bytes(content)
    with pytest.raises(RecordingError) as caught:
        read_table(path)
    assert message in str(caught.value) and "\n" not in str(caught.value)


@pytest.mark.parametrize(("name", "content", "message"), [
    ("rec.parquet", b"time,node\n", "rec.parquet: not a Parquet file"),
    ("rec.csv.gz", b"not gzip at all", "rec.csv.gz: not a gzip file, or a damaged one"),
])
def test_a_file_of_another_format_is_refused(tmp_path: Path, name: str, content: bytes, message: str) -> None:
    (tmp_path / name).write_bytes(content)
    with pytest.raises(RecordingError, match=message):
        read_table(tmp_path / name)


def test_missing_file_is_the_system_error_naming_it(tmp_path: Path) -> None:
    for name in ("missing.csv", "missing.parquet"):
        with pytest.raises(FileNotFoundError) as caught:
            read_table(tmp_path / name)
        assert caught.value.filename == str(tmp_path / name)


def test_no_rows_is_an_empty_table(tmp_path: Path) -> None:
    open_writer(tmp_path / "empty.csv").close()
    assert read_table(tmp_path / "empty.csv").num_rows == read_table().num_rows == 0


class NamedReading(NamedTuple):
    """A row as the recorder gives it once nodes have names."""

    time: float
    node: str
    unique_id: int
    model: str
    key: str
    value: float
    name: str = ""


def test_json_lines_are_read_through_the_row_reader(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    rows = [NamedReading(T0, "n:1", 2**64 - 1, "VESSIRA", "Temperature_C", 21.5, "kitchen"),
            NamedReading(T0 + 1, "n:2", 2, "STRAINOR", "Pressure_PSI", 14.7)]
    opened = []

    def reader(path: Path) -> list[NamedReading]:
        opened.append(path)
        return rows

    monkeypatch.setattr(jsonl, "JsonLinesReader", reader)
    table = read_table(tmp_path / "rec.jsonl", tmp_path / "rec.jsonl.gz")
    assert opened == [tmp_path / "rec.jsonl", tmp_path / "rec.jsonl.gz"]
    assert as_rows(table)[:2] == [
        (Reading(*rows[0][:6]), "kitchen"), (Reading(*rows[1][:6]), "")]
