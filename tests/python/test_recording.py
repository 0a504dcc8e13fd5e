"""Recordings: rows written and read back through the one writer/reader interface, in CSV
and Parquet, with rotation by size and by reading time, and the errors of bad files."""

from __future__ import annotations

import io
import os
import struct
import sys
from pathlib import Path

import pytest

from korvel.recording import (
    COLUMNS,
    CsvReader,
    CsvWriter,
    Reading,
    RecordingError,
    decimal_value,
    open_reader,
    open_writer,
    read_recording,
)

T0 = 1_700_000_000.0

# Rows that stress the format: the identifier's extremes, an IPv6 node, negative and
# extreme 16-bit values of both models, keys of a model the toolkit does not know.
ROWS = [
    Reading(T0, "127.0.0.1:5000", 0x0102030405060708, "VESSIRA", "Temperature_C", 21.5),
    Reading(T0 + 0.000001, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Flowrate_LM", -5.05),
    Reading(T0 + 0.25, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Pressure_PSI", 14.696),
    Reading(T0 + 1.5, "[::1]:5002", 0, "UNKNOWN", "Other", -327.68),
    Reading(T0 + 2.0, "node-7.example:65535", 1, "VESSIRA", "Temperature_C", 327.67),
]


def float32(value: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


@pytest.mark.parametrize("meant", [21.5, 14.696, -5.05, -327.68, 327.67, 0.01, -0.001, 0.0])
def test_decimal_value_undoes_the_32_bit_float(meant: float) -> None:
    assert decimal_value(float32(meant)) == meant


def test_decimal_value_leaves_other_values_alone() -> None:
    third = 1 / 3  # not a 32-bit float
    assert decimal_value(third) == third
    assert decimal_value(float("nan")) != decimal_value(float("nan"))
    assert decimal_value(float("inf")) == float("inf")


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_rows_come_back_as_written(tmp_path: Path, suffix: str) -> None:
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    path = tmp_path / f"rec{suffix}"
    with open_writer(path) as writer:
        writer.write_many(ROWS)
    assert writer.files == [path] and writer.rows == len(ROWS)
    assert list(open_reader(path)) == ROWS


def test_csv_text_is_plain(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    with open_writer(path) as writer:
        writer.write_many(ROWS[:3])
    assert path.read_text().splitlines() == [
        "time,node,unique_id,model,key,value",
        "1700000000.000000,127.0.0.1:5000,0x0102030405060708,VESSIRA,Temperature_C,21.5",
        "1700000000.000001,127.0.0.1:5001,0xffffffffffffffff,STRAINOR,Flowrate_LM,-5.05",
        "1700000000.250000,127.0.0.1:5001,0xffffffffffffffff,STRAINOR,Pressure_PSI,14.696",
    ]


def test_csv_to_a_stream_writes_header_and_rows_and_leaves_it_open() -> None:
    stream = io.StringIO()
    with open_writer("-", stdout=stream) as writer:
        writer.write(ROWS[0])
    assert not stream.closed and writer.files == []
    stream.seek(0)
    assert list(CsvReader(stream)) == [ROWS[0]]


def test_empty_recording_is_a_header_only(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    open_writer(path).close()
    assert path.read_text() == ",".join(COLUMNS) + "\n"
    assert list(read_recording(path)) == []


def many(count: int, step: float = 0.1) -> list[Reading]:
    return [Reading(T0 + i * step, "127.0.0.1:5000", 7, "VESSIRA", "Temperature_C", i / 100) for i in range(count)]


def test_rotation_by_size_keeps_every_file_near_the_limit(tmp_path: Path) -> None:
    rows = many(200)
    with CsvWriter(tmp_path / "rec.csv", rotate_size=1000) as writer:
        writer.write_many(rows)
    names = [p.name for p in writer.files]
    assert names[:3] == ["rec_000.csv", "rec_001.csv", "rec_002.csv"] and len(names) > 5
    assert not (tmp_path / "rec.csv").exists()
    longest = max(len(line) for line in (tmp_path / "rec_000.csv").read_text().splitlines(keepends=True))
    for path in writer.files:
        text = path.read_text()
        assert text.startswith(",".join(COLUMNS) + "\n")
        assert len(text) < 1000 + longest  # a file ends with the row that reached the limit
    assert list(read_recording(*writer.files)) == rows


def test_rotation_by_reading_time(tmp_path: Path) -> None:
    rows = many(80, step=0.125)  # 10 s of readings, at times exact in binary
    with CsvWriter(tmp_path / "rec.csv", rotate_interval=3.0) as writer:
        writer.write_many(rows)
    parts = [list(CsvReader(path)) for path in writer.files]
    assert [len(part) for part in parts] == [24, 24, 24, 8]
    for part in parts:
        assert part[-1].time - part[0].time < 3.0
    assert [row for part in parts for row in part] == rows


def test_parquet_rotation_by_size(tmp_path: Path) -> None:
    pytest.importorskip("pyarrow")
    rows = many(1000)
    with open_writer(tmp_path / "rec.parquet", rotate_size=2000) as writer:
        assert type(writer).__name__ == "ParquetWriter"
        writer.row_group = 100  # type: ignore[attr-defined]
        writer.write_many(rows)
    assert len(writer.files) > 1
    assert [p.suffix for p in writer.files] == [".parquet"] * len(writer.files)
    assert list(read_recording(*writer.files)) == rows


@pytest.mark.parametrize(("content", "message"), [
    ("", "not a korvel recording"),
    ("a,b,c\n1,2,3\n", "not a korvel recording"),
    ("time,node,unique_id,model,key,value\n1.0,n:1,0x1,VESSIRA,T\n", "line 2: malformed row"),
    ("time,node,unique_id,model,key,value\n1.0,n:1,zz,VESSIRA,T,1\n", "line 2: malformed row"),
    ("time,node,unique_id,model,key,value\n1.0,n:1,1,VESSIRA,T,1\nx,n:1,1,VESSIRA,T,1\n", "line 3: malformed row"),
])
def test_bad_csv_is_named_with_its_line(tmp_path: Path, content: str, message: str) -> None:
    path = tmp_path / "bad.csv"
    path.write_text(content)
    with pytest.raises(RecordingError, match=message):
        list(read_recording(path))


def test_csv_file_given_as_parquet_is_refused(tmp_path: Path) -> None:
    pytest.importorskip("pyarrow")
    path = tmp_path / "rec.parquet"
    path.write_text("time,node,unique_id,model,key,value\n")
    with pytest.raises(RecordingError, match="not a Parquet file"):
        list(read_recording(path))


@pytest.mark.skipif(os.geteuid() == 0, reason="root may write anywhere")
def test_unwritable_path_fails_before_any_row(tmp_path: Path) -> None:
    tmp_path.chmod(0o500)
    try:
        with pytest.raises(PermissionError):
            open_writer(tmp_path / "rec.csv")
    finally:
        tmp_path.chmod(0o700)


def test_missing_directory_fails_before_any_row(tmp_path: Path) -> None:
    with pytest.raises(FileNotFoundError):
        open_writer(tmp_path / "no" / "rec.csv")


def test_parquet_without_pyarrow_says_which_extra(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    with pytest.raises(RecordingError, match=r"pip install 'korvel\[parquet\]'"):
        open_writer(tmp_path / "rec.parquet")


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"rotate_size": 0}, "rotate_size"),
    ({"rotate_interval": -1.0}, "rotate_interval"),
])
def test_bad_rotation_settings(tmp_path: Path, kwargs: dict[str, float], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        CsvWriter(tmp_path / "rec.csv", **kwargs)  # type: ignore[arg-type]


def test_a_stream_cannot_rotate() -> None:
    with pytest.raises(ValueError, match="cannot rotate"):
        open_writer("-", rotate_size=10, stdout=io.StringIO())


def test_write_after_close_is_refused(tmp_path: Path) -> None:
    writer = open_writer(tmp_path / "rec.csv")
    writer.close()
    writer.close()  # twice is fine
    with pytest.raises(ValueError, match="closed"):
        writer.write(ROWS[0])
