"""Recordings read as columns: :func:`read_table` gives one :class:`pyarrow.Table` for one
or more recording files (``.csv``, ``.csv.gz``, ``.parquet``, or the parts folder of a
Parquet file cut short), read one after the other, without a Python object per row: a
million rows of CSV in about 0.4 s and of Parquet in 0.1 s, where
:func:`korvel.read_recording` yields them in 1.4 s and 0.9 s (and each row then costs
memory and time of its own). Other formats of :mod:`korvel.recording` (JSON Lines) are
read through its row reader. Needs pyarrow (the ``parquet`` or ``plot`` extra).

Every table has the same columns, whatever the files held::

    time       float64                 seconds since the epoch
    node       dictionary<string>      HOST:PORT
    name       dictionary<string>      the node's name; "" where the file has none
    unique_id  uint64
    model      dictionary<string>
    key        dictionary<string>
    value      float64

Files with and without a ``name`` column mix freely. A file is judged as
:func:`korvel.recording.open_reader` judges it: a header or columns of another kind, text
that is not UTF-8 or a malformed row raise :class:`~korvel.recording.RecordingError` naming
the file; a CSV file cut short is read up to its last whole row, and a Parquet file that
was never finished from its parts, each with one :class:`~korvel.recording.RecordingWarning`.
"""

from __future__ import annotations

import codecs
import csv
import importlib
import os
import warnings
import zlib
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

import numpy as np

from .recording import Reading, RecordingError, RecordingWarning, one_line, open_reader, parts_dir

# pyarrow has no type hints: its modules are Any, as in korvel.recording.
pa: Any = importlib.import_module("pyarrow")
pc: Any = importlib.import_module("pyarrow.compute")
pa_csv: Any = importlib.import_module("pyarrow.csv")
pq: Any = importlib.import_module("pyarrow.parquet")

# The columns every recording has; "name" came later and may be missing.
REQUIRED = ("time", "node", "unique_id", "model", "key", "value")
OPTIONAL = ("name",)
TEXT_COLUMNS = ("node", "name", "model", "key")
TEXT = pa.dictionary(pa.int32(), pa.string())
# Formats read through the row reader (korvel.recording), a Python object per row: slower,
# but whatever it reads.
ROW_FORMATS = (".jsonl", ".jsonl.gz")
SCHEMA = pa.schema([("time", pa.float64()), ("node", TEXT), ("name", TEXT), ("unique_id", pa.uint64()),
                    ("model", TEXT), ("key", TEXT), ("value", pa.float64())])


def read_table(*paths: str | os.PathLike[str]) -> Any:
    """The rows of every file in `paths`, one file after the other, as one pyarrow.Table of
    :data:`SCHEMA` (no rows when no file has any)."""
    tables = [_normal(table) for path in paths for table in _tables(Path(path))]
    if not tables:
        return SCHEMA.empty_table()
    # One dictionary per column, so that a column's codes mean the same in every chunk.
    return pa.concat_tables(tables).unify_dictionaries()


def _tables(path: Path) -> Iterator[Any]:
    if path.is_dir():
        yield from _parts(path)
    elif path.name.lower().endswith(".parquet"):
        parts = parts_dir(path)
        if not path.exists() and parts.is_dir():
            warnings.warn(f"{path} was not finished: reading the parts in {parts}", RecordingWarning, stacklevel=4)
            yield from _parts(parts)
        else:
            yield _parquet(path)
    elif path.name.lower().endswith(ROW_FORMATS):
        yield table_of(open_reader(path))
    else:
        yield _csv(path)


def table_of(readings: Iterable[Reading]) -> Any:
    """Readings (korvel.recording.Reading, with or without a name) as a table of SCHEMA."""
    columns: dict[str, list[Any]] = {name: [] for name in SCHEMA.names}
    for reading in readings:
        fields = reading._asdict()
        for name, values in columns.items():
            values.append(fields.get(name, ""))
    return pa.table({name: pa.array(values, SCHEMA.field(name).type.value_type if name in TEXT_COLUMNS
                                    else SCHEMA.field(name).type) for name, values in columns.items()}).cast(SCHEMA)


def _check_readable(path: Path) -> None:
    """Raises the system's error for a file that cannot be opened; pyarrow's own would not
    say it as one line naming the file."""
    with open(path, "rb"):
        pass


def _check_columns(path: Path, names: list[str], what: str) -> None:
    columns = set(names)
    if len(columns) != len(names) or columns - set(OPTIONAL) != set(REQUIRED):
        raise RecordingError(f"{path}: not a korvel recording ({what})")


def _normal(table: Any) -> Any:
    """`table` with the columns of SCHEMA, in its order: "name" added where missing."""
    if "name" not in table.column_names:
        indices = pa.array(np.zeros(table.num_rows, np.int32))
        table = table.append_column("name", pa.DictionaryArray.from_arrays(indices, pa.array([""])))
    return table.select(SCHEMA.names).cast(SCHEMA)


# --- Parquet -------------------------------------------------------------------------------


def _parts(folder: Path) -> Iterator[Any]:
    for part in sorted(folder.glob("part-*.parquet")):
        yield _parquet(part)


def _parquet(path: Path) -> Any:
    _check_readable(path)
    try:
        names = list(pq.read_schema(path).names)
        _check_columns(path, names, f"columns {', '.join(names)}")
        # Text read as dictionaries: a few distinct strings, not one object per row.
        source = pq.ParquetFile(path, read_dictionary=[name for name in names if name in TEXT_COLUMNS])
    except (pa.ArrowException, OSError) as error:
        raise RecordingError(f"{path}: not a Parquet file ({one_line(error)})") from None
    with source:
        groups = []
        for group in range(source.num_row_groups):
            try:
                groups.append(source.read_row_group(group))
            except (pa.ArrowException, OSError) as error:  # a damaged file; pyarrow's text does not name it
                raise RecordingError(f"{path}: unreadable row group {group} ({one_line(error)})") from None
    if not groups:
        return source.schema_arrow.empty_table()
    return pa.concat_tables(groups)


# --- CSV -----------------------------------------------------------------------------------


def _csv(path: Path) -> Any:
    data, cut = _csv_bytes(path)
    data, cut_line = _whole_lines(data)
    header = _header(path, data)
    if cut or cut_line:
        warnings.warn(f"{path}: cut short; read up to its last whole row", RecordingWarning, stacklevel=5)
    types = {name: TEXT for name in header}
    types.update(time=pa.float64(), value=pa.float64())  # unique_id stays text: it is written in hex
    options = pa_csv.ConvertOptions(column_types=types, null_values=[], strings_can_be_null=False,
                                    quoted_strings_can_be_null=False)
    try:
        table = pa_csv.read_csv(pa.BufferReader(data), convert_options=options)
    except pa.ArrowInvalid as error:
        if "UTF8" in str(error):
            raise RecordingError(f"{path}: not a korvel recording (not UTF-8 text)") from None
        raise RecordingError(f"{path}: malformed row ({one_line(error)})") from None
    column = table.column("unique_id")
    return table.set_column(table.column_names.index("unique_id"), "unique_id", _unique_ids(path, column))


def _csv_bytes(path: Path) -> tuple[Any, bool]:
    """The file's bytes, decompressed when its name ends in .gz, and whether a gzip stream
    ended before its end (then it gives what it holds)."""
    _check_readable(path)
    if not path.name.lower().endswith(".gz"):
        with pa.memory_map(str(path)) as source:
            return source.read_buffer(), False
    compressed = path.read_bytes()
    plain = []
    try:
        # Member after member: appending to a .csv.gz adds one.
        while compressed.strip(b"\0"):  # gzip allows zero padding after the last member
            member = zlib.decompressobj(wbits=31)
            plain.append(member.decompress(compressed))
            if not member.eof:
                return pa.py_buffer(b"".join(plain)), True
            compressed = member.unused_data
    except zlib.error as error:
        raise RecordingError(f"{path}: not a gzip file, or a damaged one ({error})") from None
    return pa.py_buffer(b"".join(plain)), False


def _whole_lines(data: Any) -> tuple[Any, bool]:
    """`data` up to the end of its last whole line, and whether a last line without its
    newline was dropped (one that is the only line, the header, stays for _header to judge)."""
    end = data.size
    if end == 0 or data[end - 1] == ord("\n"):
        return data, False
    step = 1 << 16
    while end > 0:
        start = max(0, end - step)
        newline = data.slice(start, end - start).to_pybytes().rfind(b"\n")
        if newline >= 0:
            return data.slice(0, start + newline + 1), True
        end = start
    return data, False


def _header(path: Path, data: Any) -> list[str]:
    """The column names of the first line; the start of the file must be UTF-8 text."""
    start = data.slice(0, min(data.size, 1 << 16)).to_pybytes()
    try:
        text = codecs.getincrementaldecoder("utf-8")().decode(start, final=data.size <= len(start))
    except UnicodeDecodeError:
        raise RecordingError(f"{path}: not a korvel recording (not UTF-8 text)") from None
    names = next(csv.reader([text.partition("\n")[0].rstrip("\r")]), [])
    _check_columns(path, names, f"the first line must be {','.join(REQUIRED)}, or with name after node")
    return names


def _unique_ids(path: Path, column: Any) -> Any:
    """The ids as numbers ("0x0102030405060708" or decimal): each distinct text is read once."""
    chunks = []
    for chunk in column.unify_dictionaries().chunks:
        texts = chunk.dictionary.to_pylist()
        try:
            numbers = pa.array([int(text, 0) for text in texts], pa.uint64())
        except (ValueError, OverflowError, pa.ArrowException):
            bad = next(text for text in texts if not _is_id(text))
            raise RecordingError(f"{path}: malformed row (unique_id {bad!r})") from None
        chunks.append(pc.take(numbers, chunk.indices))
    return pa.chunked_array(chunks, pa.uint64())


def _is_id(text: str) -> bool:
    try:
        return 0 <= int(text, 0) < 1 << 64
    except ValueError:
        return False
