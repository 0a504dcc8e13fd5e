"""Recordings: rows written and read back through the one writer/reader interface, in CSV
(plain and gzip), JSON Lines and Parquet, row by row and as columns, with rotation by size
and by reading time, and the errors of bad files; what a crash, a kill or a full disk leaves
behind; earlier recordings under the same name."""

from __future__ import annotations

import errno
import gzip
import importlib.util
import io
import json
import math
import os
import shutil
import sys
import warnings
from array import array
from pathlib import Path

import pytest

from korvel.recording import (
    COLUMNS,
    Columns,
    CsvReader,
    CsvWriter,
    JsonLinesWriter,
    ParquetWriter,
    Reading,
    RecordingError,
    RecordingWarning,
    Source,
    open_reader,
    open_writer,
    read_recording,
)

FORMATS = [".csv", ".csv.gz", ".jsonl", ".jsonl.gz", ".parquet"]

T0 = 1_700_000_000.0

# Rows that stress the format: the identifier's extremes, an IPv6 node, negative and
# extreme 16-bit values of both models, keys of a model the toolkit does not know.
ROWS = [
    Reading(T0, "127.0.0.1:5000", 0x0102030405060708, "VESSIRA", "Temperature_C", 21.5),
    Reading(T0 + 0.000001, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Flowrate_LM", -5.05, "tank-3 inlet"),
    Reading(T0 + 0.25, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Pressure_PSI", 14.696, 'tank "3", inlet'),
    Reading(T0 + 1.5, "[::1]:5002", 0, "UNKNOWN", "Other", -327.68),
    Reading(T0 + 2.0, "node-7.example:65535", 1, "VESSIRA", "Temperature_C", 327.67),
]


def needs(suffix: str) -> None:
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")


def read_all(*paths: Path) -> tuple[list[Reading], list[str]]:
    """The rows, and the warnings the reading gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = list(read_recording(*paths))
    assert all(issubclass(w.category, RecordingWarning) for w in caught), caught
    return rows, [str(w.message) for w in caught]


class Clock:
    """A monotonic clock the test moves on."""

    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


@pytest.mark.parametrize("suffix", FORMATS)
def test_rows_come_back_as_written(tmp_path: Path, suffix: str) -> None:
    needs(suffix)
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
        "time,node,name,unique_id,model,key,value",
        "1700000000.000000,127.0.0.1:5000,,0x0102030405060708,VESSIRA,Temperature_C,21.5",
        "1700000000.000001,127.0.0.1:5001,tank-3 inlet,0xffffffffffffffff,STRAINOR,Flowrate_LM,-5.05",
        '1700000000.250000,127.0.0.1:5001,"tank ""3"", inlet",0xffffffffffffffff,STRAINOR,Pressure_PSI,14.696',
    ]


def test_json_lines_are_objects_with_the_csv_columns(tmp_path: Path) -> None:
    path = tmp_path / "rec.jsonl"
    with open_writer(path) as writer:
        writer.write_many(ROWS[1:3])
    assert [json.loads(line) for line in path.read_text().splitlines()] == [
        {"time": 1700000000.000001, "node": "127.0.0.1:5001", "name": "tank-3 inlet",
         "unique_id": "0xffffffffffffffff", "model": "STRAINOR", "key": "Flowrate_LM", "value": -5.05},
        {"time": 1700000000.25, "node": "127.0.0.1:5001", "name": 'tank "3", inlet',
         "unique_id": "0xffffffffffffffff", "model": "STRAINOR", "key": "Pressure_PSI", "value": 14.696},
    ]
    stream = io.StringIO()
    with open_writer("-", stdout=stream, stdout_format="jsonl") as writer:
        writer.write(ROWS[1])
    assert stream.getvalue() == path.read_text().splitlines(keepends=True)[0]


def as_columns(rows: list[Reading]) -> Columns:
    """The rows as the columns a fleet's batch gives."""
    sources = list(dict.fromkeys(Source(r.node, r.name, r.unique_id, r.model) for r in rows))
    keys = list(dict.fromkeys(r.key for r in rows))
    return Columns(array("d", [r.time for r in rows]),
                   array("q", [sources.index(Source(r.node, r.name, r.unique_id, r.model)) for r in rows]),
                   array("h", [keys.index(r.key) for r in rows]), array("d", [r.value for r in rows]), sources, keys)


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("rotation", [{}, {"rotate_size": 2000}, {"rotate_interval": 30.0}], ids=["whole", "size",
                                                                                                  "interval"])
def test_columns_write_the_rows_that_readings_write(tmp_path: Path, suffix: str, rotation: dict[str, float]) -> None:
    needs(suffix)
    rows = [row._replace(time=T0 + i * 0.5) for i in range(60) for row in ROWS]
    by_rows, by_columns = tmp_path / "rows", tmp_path / "columns"
    by_rows.mkdir()
    by_columns.mkdir()
    with open_writer(by_rows / f"rec{suffix}", **rotation) as writer:  # type: ignore[arg-type]
        writer.write_many(rows)
    with open_writer(by_columns / f"rec{suffix}", **rotation) as columns_writer:  # type: ignore[arg-type]
        columns_writer.write_columns(as_columns(rows[:7]))
        columns_writer.write_columns(as_columns(rows[7:]))
    assert columns_writer.rows == len(rows)
    files, expected = len(columns_writer.files), len(writer.files)
    # By size, a block rotates at the size it expects of its rows: about where rows would.
    assert files == expected if "rotate_size" not in rotation else abs(files - expected) <= expected // 4
    assert read_all(*columns_writer.files)[0] == read_all(*writer.files)[0] == rows


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_recordings_from_before_names_still_read(tmp_path: Path, suffix: str) -> None:
    needs(suffix)
    path = tmp_path / f"old{suffix}"
    rows = [(T0, "127.0.0.1:5000", 7, "VESSIRA", "Temperature_C", 21.5)]
    if suffix == ".csv":
        path.write_text("time,node,unique_id,model,key,value\n1700000000.000000,127.0.0.1:5000,0x7,VESSIRA,"
                        "Temperature_C,21.5\n")
    else:
        import pyarrow as pa
        import pyarrow.parquet as pq
        pq.write_table(pa.table(list(zip(*rows, strict=True)),
                                names=["time", "node", "unique_id", "model", "key", "value"]), path)
    assert list(open_reader(path)) == [Reading(*rows[0])]


# Files kept as they were written (recordings/), so that a change of a format fails here
# rather than following the code's own column list.
GOLDEN = Path(__file__).parent / "recordings"
GOLDEN_ROWS = [
    Reading(T0, "127.0.0.1:5000", 0x0102030405060708, "VESSIRA", "Temperature_C", 21.5),
    Reading(T0 + 0.000001, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Flowrate_LM", -5.05, "tank-3 inlet"),
    Reading(T0 + 0.25, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Pressure_PSI", 14.696, 'tank "3", inlet'),
    Reading(T0 + 1.5, "[::1]:5002", 0, "UNKNOWN", "Other", math.nan),
]
UNNAMED_ROWS = [Reading(T0, "127.0.0.1:5000", 0x0102030405060708, "VESSIRA", "Temperature_C", 21.5),
                Reading(T0 + 0.25, "127.0.0.1:5001", 2**64 - 1, "STRAINOR", "Pressure_PSI", 14.696)]


@pytest.mark.parametrize(("name", "rows"), [
    ("named.csv", GOLDEN_ROWS), ("named.jsonl", GOLDEN_ROWS), ("named.parquet", GOLDEN_ROWS),
    ("unnamed.csv", UNNAMED_ROWS), ("unnamed.parquet", UNNAMED_ROWS),  # before nodes had names
])
def test_kept_recordings_read_as_rows_and_as_tables(name: str, rows: list[Reading]) -> None:
    needs(Path(name).suffix)
    assert repr(list(read_recording(GOLDEN / name))) == repr(rows)  # repr: nan reads as nan
    if importlib.util.find_spec("pyarrow") is not None:
        from korvel.recording.table import read_table
        assert repr([Reading(**row) for row in read_table(GOLDEN / name).to_pylist()]) == repr(rows)


@pytest.mark.parametrize("suffix", [".csv", ".jsonl", ".parquet"])
def test_writers_write_what_the_kept_recordings_hold(tmp_path: Path, suffix: str) -> None:
    needs(suffix)
    path = tmp_path / f"named{suffix}"
    with open_writer(path) as writer:
        writer.write_many(GOLDEN_ROWS)
    if suffix == ".parquet":
        import pyarrow.parquet as pq
        assert pq.read_schema(path) == pq.read_schema(GOLDEN / path.name)
    else:
        assert path.read_bytes() == (GOLDEN / path.name).read_bytes()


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
        writer.row_group_rows = 100  # type: ignore[attr-defined]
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


# --- Formats --------------------------------------------------------------------------------


def test_each_format_is_what_its_name_says(tmp_path: Path) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    for name in ("rec.csv", "rec.csv.gz", "rec.parquet"):
        with open_writer(tmp_path / name) as writer:
            writer.write_many(ROWS)
    assert (tmp_path / "rec.csv").read_bytes().startswith(b"time,node,")
    assert gzip.decompress((tmp_path / "rec.csv.gz").read_bytes()) == (tmp_path / "rec.csv").read_bytes()
    metadata = pq.ParquetFile(tmp_path / "rec.parquet").metadata
    assert {metadata.row_group(0).column(i).compression for i in range(len(COLUMNS))} == {"ZSTD"}


@pytest.mark.parametrize("name", ["r.json", "r.csv.bz2", "r.txt", "r", "r.gz"])
def test_a_name_of_no_format_is_refused(tmp_path: Path, name: str) -> None:
    with pytest.raises(RecordingError, match=r"the formats are \.csv, \.csv\.gz .* and \.parquet"):
        open_writer(tmp_path / name)
    assert list(tmp_path.iterdir()) == []


def test_rotated_names_keep_the_whole_extension(tmp_path: Path) -> None:
    with open_writer(tmp_path / "rec.csv.gz", rotate_interval=0.5) as writer:
        writer.write_many(ROWS)
    assert [path.name for path in writer.files] == ["rec_000.csv.gz", "rec_001.csv.gz", "rec_002.csv.gz"]
    assert read_all(*writer.files) == (ROWS, [])


# --- Cut short: a crash, a kill, a full disk --------------------------------------------------


def test_csv_cut_anywhere_reads_up_to_its_last_whole_row(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    with open_writer(path) as writer:
        writer.write_many(ROWS)
    whole = path.read_bytes()
    ends = [i + 1 for i, byte in enumerate(whole) if byte == ord("\n")]  # after the header, after each row
    for cut in range(ends[0], len(whole) + 1):
        path.write_bytes(whole[:cut])
        rows, warned = read_all(path)
        complete = sum(1 for end in ends[1:] if end <= cut)
        assert rows == ROWS[:complete], cut
        assert len(warned) == (0 if cut in ends else 1), (cut, warned)


def test_gzip_cut_anywhere_reads_what_was_synced(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv.gz"
    synced = []  # the file's size once each row was synced
    with open_writer(path) as writer:
        for row in ROWS:
            writer.write(row)
            writer.sync()
            synced.append(path.stat().st_size)
    whole = path.read_bytes()
    for cut in range(synced[0] - 8, len(whole) + 1):
        path.write_bytes(whole[:cut])
        rows, warned = read_all(path)
        assert rows == ROWS[:len(rows)] and len(rows) >= sum(1 for size in synced if size <= cut), cut
        assert len(warned) == (0 if cut == len(whole) else 1), (cut, warned)


@pytest.mark.parametrize("suffix", FORMATS)
def test_synced_rows_are_on_disk_while_recording(tmp_path: Path, suffix: str) -> None:
    needs(suffix)
    clock = Clock()
    path = tmp_path / f"rec{suffix}"
    kind = {".parquet": ParquetWriter, ".jsonl": JsonLinesWriter, ".jsonl.gz": JsonLinesWriter}.get(suffix, CsvWriter)
    writer = kind(path, sync_every=60.0, clock=clock)
    try:
        first, second = many(300), many(300)[::-1]
        writer.write_many(first)
        clock.now = 59.0
        writer.flush()
        if suffix == ".parquet":
            assert read_all(path)[0] == []  # waits for its sync
        clock.now = 60.0
        writer.flush()
        writer.write_many(second)  # a kill now loses these at most
        crashed = tmp_path / "crashed"
        shutil.copytree(tmp_path, crashed, ignore=shutil.ignore_patterns("crashed"))
        rows, _ = read_all(crashed / path.name)
        assert rows[:len(first)] == first and rows == (first + second)[:len(rows)]
    finally:
        writer.close()
    assert read_all(path) == (first + second, [])


@pytest.mark.parametrize("suffix", FORMATS)
def test_full_disk_leaves_what_was_synced_and_one_clean_error(small_disk: Path, suffix: str) -> None:
    needs(suffix)
    path = small_disk / f"rec{suffix}"
    rows = many(50_000, step=0.001)
    writer = open_writer(path)
    done = synced = 0
    with pytest.raises(OSError) as failure:
        with writer:
            while done < len(rows):
                writer.write_many(rows[done:done + 200])
                done += 200
                writer.sync()
                synced = done
    assert (failure.value.errno, failure.value.filename) == (errno.ENOSPC, str(path))
    assert writer.failed and done < len(rows)
    writer.close()  # nothing more to say
    read, warned = read_all(path)
    assert read == rows[:len(read)] and len(read) >= synced > 0
    if suffix == ".csv":
        assert warned == [] and path.read_bytes().endswith(b"\n")  # whole lines only


# --- Row groups ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("group_rows", "group_bytes"), [(65536, 8 << 20), (10**6, 1 << 20)],
                         ids=["by rows", "by bytes"])
def test_parquet_row_groups_by_size_however_often_flushed_or_synced(tmp_path: Path, group_rows: int,
                                                                   group_bytes: int) -> None:
    pq = pytest.importorskip("pyarrow.parquet")
    clock = Clock()
    rows = many(200_000, step=0.001)
    path = tmp_path / "rec.parquet"
    with ParquetWriter(path, sync_every=60.0, clock=clock, row_group_rows=group_rows,
                       row_group_bytes=group_bytes) as writer:
        for start in range(0, len(rows), 250):  # what the command does four times a second
            writer.write_many(rows[start:start + 250])
            clock.now = start / 1000  # a sync every 60,000 rows
            writer.flush()
    metadata = pq.ParquetFile(path).metadata
    sizes = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    assert sum(sizes) == len(rows) and len(set(sizes[:-1])) == 1 and sizes[-1] <= sizes[0]
    if group_rows == 65536:
        assert sizes == [65536, 65536, 65536, 3392]
    else:
        table = pq.read_table(path)
        assert table.slice(0, sizes[0]).nbytes <= group_bytes < table.slice(0, sizes[0] + 1).nbytes
    assert len(sizes) == math.ceil(len(rows) / sizes[0])
    assert list(read_recording(path)) == rows


# --- An earlier recording under the same name ------------------------------------------------------


@pytest.mark.parametrize("suffix", FORMATS)
@pytest.mark.parametrize("if_exists", ["error", "overwrite", "append"])
def test_an_earlier_recording_is_kept_unless_told(tmp_path: Path, suffix: str, if_exists: str) -> None:
    needs(suffix)
    path = tmp_path / f"rec{suffix}"
    old, new = many(30), many(3, step=7.0)
    with open_writer(path) as writer:
        writer.write_many(old)
    before = path.read_bytes()
    if if_exists == "error":
        with pytest.raises(FileExistsError) as failure:
            open_writer(path)
        assert failure.value.filename == str(path) and path.read_bytes() == before
        return
    if if_exists == "append" and suffix == ".parquet":
        with pytest.raises(RecordingError, match="cannot append to .*: a Parquet file is written whole"):
            open_writer(path, if_exists="append")
        assert path.read_bytes() == before
        return
    with open_writer(path, if_exists=if_exists) as writer:  # type: ignore[arg-type]
        writer.write_many(new)
    assert read_all(path) == ((old if if_exists == "append" else []) + new, [])


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_an_earlier_rotated_recording(tmp_path: Path, suffix: str) -> None:
    needs(suffix)
    with open_writer(tmp_path / f"rec{suffix}", rotate_interval=10.0) as writer:
        writer.write_many(many(300))  # 30 s: three files
    earlier = sorted(tmp_path.iterdir())
    assert [p.name for p in earlier] == [f"rec_00{i}{suffix}" for i in range(3)]
    with pytest.raises(FileExistsError) as failure:
        open_writer(tmp_path / f"rec{suffix}", rotate_interval=10.0)
    assert failure.value.filename == str(earlier[0])
    with open_writer(tmp_path / f"rec{suffix}", rotate_interval=10.0, if_exists="append") as writer:
        writer.write_many(many(5))
    assert [p.name for p in writer.files] == [f"rec_003{suffix}"]
    with open_writer(tmp_path / f"rec{suffix}", rotate_interval=10.0, if_exists="overwrite") as writer:
        writer.write_many(many(5))
    assert sorted(p.name for p in tmp_path.iterdir()) == [f"rec_000{suffix}"]  # none of the old parts left over
    assert read_all(*writer.files) == (many(5), [])


@pytest.mark.parametrize(("name", "content", "message"), [
    ("rec.csv", b"a,b,c\n1,2,3\n", "its first line is not time,node,name,unique_id,model,key,value"),
    ("rec.csv", b"", "its first line is not"),
    ("rec.jsonl", b'{"a": 1}\n', "its first line is not a reading"),
    ("rec.jsonl", b'{"time": 1, "node": "n:1", "unique_id": 1, "model": "M", "key": "k"}\n', "not a reading"),
    ("rec.jsonl", b"[1, 2]\n", "its first line is not a reading"),
    ("rec.jsonl", b"time,node,name,unique_id,model,key,value\n", "its first line is not a reading"),
])
def test_appending_needs_a_recording(tmp_path: Path, name: str, content: bytes, message: str) -> None:
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(RecordingError, match=message):
        open_writer(path, if_exists="append")
    assert path.read_bytes() == content


@pytest.mark.parametrize("content", [
    b"",
    b'{"time":1.5,"node":"n:1","unique_id":"0x7","model":"VESSIRA","key":"Temperature_C","value":2.5}\n',  # no name
])
def test_json_lines_without_rows_or_from_before_names_are_added_to(tmp_path: Path, content: bytes) -> None:
    path = tmp_path / "rec.jsonl"
    path.write_bytes(content)
    with open_writer(path, if_exists="append") as writer:
        writer.write(ROWS[0])
    assert list(read_recording(path))[-1] == ROWS[0]


def test_appending_drops_a_last_line_cut_short_first(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    with open_writer(path) as writer:
        writer.write_many(ROWS[:2])
    path.write_bytes(path.read_bytes()[:-5])  # a crash in the middle of the second row
    with pytest.warns(RecordingWarning, match="cut short; dropped it before appending"):
        writer = open_writer(path, if_exists="append")
    with writer:
        writer.write_many(ROWS[2:])
    assert read_all(path) == ([ROWS[0], *ROWS[2:]], [])


def test_appending_to_gzip_cut_short_is_refused(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv.gz"
    with open_writer(path) as writer:
        writer.write_many(ROWS)
    path.write_bytes(path.read_bytes()[:-8])  # no end: a new member would be read as more of this one
    with pytest.raises(RecordingError, match="cannot append to .*: it is cut short or damaged"):
        open_writer(path, if_exists="append")
