"""CSV: a header line of the column names, then a row per line (``unique_id`` as 0x and
16 hex digits, the time with microseconds, the value as Python's shortest repr). Its writer,
its row reader and its table reader (pyarrow's CSV reader, no Python object per row)."""

from __future__ import annotations

import codecs
import csv
import os
import zlib
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO

from .arrow import require_pyarrow
from .files import warn_cut_short
from .lines import LineFile, not_text, read_lines
from .reader import Reader
from .rotation import RecordingWriter
from .schema import COLUMNS, UNNAMED_COLUMNS, Columns, Reading, RecordingError, Source, check_columns, one_line
from .writer import Writer

HEADER = ",".join(COLUMNS) + "\n"
HEADER_RULE = f"the first line must be {','.join(COLUMNS)}"


def _text(text: str) -> str:
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


class CsvFile(LineFile):
    header = HEADER

    @staticmethod
    def line(reading: Reading) -> str:
        return (f"{reading.time:.6f},{_text(reading.node)},{_text(reading.name)},0x{reading.unique_id:016x},"
                f"{_text(reading.model)},{_text(reading.key)},{reading.value!r}\n")

    @staticmethod
    def source_text(source: Source) -> str:
        return f",{_text(source.node)},{_text(source.name)},0x{source.unique_id:016x},{_text(source.model)},"

    @staticmethod
    def lines(columns: Columns, sources: Sequence[str]) -> str:
        keys = [f"{_text(key)}," for key in columns.keys]
        return "".join([f"{time:.6f}{sources[source]}{keys[key]}{value!r}\n" for time, source, key, value in zip(
            columns.time.tolist(), columns.source.tolist(), columns.key.tolist(), columns.value.tolist(),
            strict=True)])

    def check_first_line(self, first: bytes) -> None:
        if first != HEADER.encode():
            raise RecordingError(f"cannot append to {self.path}: its first line is not {HEADER.strip()}")


class CsvWriter(RecordingWriter):
    """CSV with a header line, compressed with gzip when the name ends in ``.gz``. ``target``
    is a path, or an open text stream (then there is no rotation and no syncing, and the
    stream is left open). Appending to a file needs its header."""

    format_file = CsvFile


class CsvReader(Reader):
    """Reads what :class:`CsvWriter` writes, compressed with gzip when the name ends in
    ``.gz``. A file cut short (a crash, a kill, a full disk) reads up to its last whole row,
    with one :class:`RecordingWarning`. Raises RecordingError (naming the line) for a file
    without the header or with a malformed row."""

    def __init__(self, source: str | os.PathLike[str] | TextIO) -> None:
        self._stream = None if isinstance(source, (str, os.PathLike)) else source
        super().__init__("-" if self._stream is not None else source)  # type: ignore[arg-type]

    def __iter__(self) -> Iterator[Reading]:
        return read_lines(self.path, self._stream, self._rows, header=True)

    def _rows(self, lines: Iterator[str]) -> Iterator[Reading]:
        rows = csv.reader(lines)
        header = self._next(rows)
        if header is None or tuple(header) not in (COLUMNS, UNNAMED_COLUMNS):
            raise RecordingError(f"{self.path}: not a korvel recording ({HEADER_RULE})")
        named = tuple(header) == COLUMNS
        while (row := self._next(rows)) is not None:
            try:
                if named:
                    time, node, name, unique_id, model, key, value = row
                else:
                    (time, node, unique_id, model, key, value), name = row, ""
                reading = Reading(float(time), node, int(unique_id, 0), model, key, float(value), name)
            except ValueError:
                raise RecordingError(f"{self.path}, line {rows.line_num}: malformed row {row!r}") from None
            yield reading

    def _next(self, rows: Any) -> list[str] | None:
        try:
            return next(rows, None)
        except csv.Error as error:
            raise RecordingError(f"{self.path}, line {rows.line_num}: malformed row ({error})") from None


WRITER: type[Writer] = CsvWriter
READER = CsvReader


# --- As a table ----------------------------------------------------------------------------


def tables(path: Path, text: Any) -> Iterator[Any]:
    """The file's rows as a pyarrow table, its text columns of type `text`, unique_id as
    numbers, with the columns the file has."""
    pa = require_pyarrow()
    data, cut = _bytes(pa, path)
    data, cut_line = _whole_lines(data)
    header = _header(path, data)
    if cut or cut_line:
        warn_cut_short(path, stacklevel=5)
    types = {name: text for name in header}
    types.update(time=pa.float64(), value=pa.float64())  # unique_id stays text: it is written in hex
    options = pa.csv.ConvertOptions(column_types=types, null_values=[], strings_can_be_null=False,
                                    quoted_strings_can_be_null=False)
    try:
        table = pa.csv.read_csv(pa.BufferReader(data), convert_options=options)
    except pa.ArrowInvalid as error:
        if "UTF8" in str(error):
            raise not_text(path) from None
        raise RecordingError(f"{path}: malformed row ({one_line(error)})") from None
    column = table.column("unique_id")
    yield table.set_column(table.column_names.index("unique_id"), "unique_id", _unique_ids(pa, path, column))


def _bytes(pa: Any, path: Path) -> tuple[Any, bool]:
    """The file's bytes, decompressed when its name ends in .gz, and whether a gzip stream
    ended before its end (then it gives what it holds)."""
    with open(path, "rb"):  # the system's error, naming the file: pyarrow's would not be one line
        pass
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
        raise not_text(path) from None
    names = next(csv.reader([text.partition("\n")[0].rstrip("\r")]), [])
    check_columns(path, names, "the first line must be time,node,unique_id,model,key,value, or with name "
                               "after node")
    return names


def _unique_ids(pa: Any, path: Path, column: Any) -> Any:
    """The ids as numbers ("0x0102030405060708" or decimal): each distinct text is read once."""
    chunks = []
    for chunk in column.unify_dictionaries().chunks:
        texts = chunk.dictionary.to_pylist()
        try:
            numbers = pa.array([int(text, 0) for text in texts], pa.uint64())
        except (ValueError, OverflowError, pa.ArrowException):
            bad = next(text for text in texts if not _is_id(text))
            raise RecordingError(f"{path}: malformed row (unique_id {bad!r})") from None
        chunks.append(pa.compute.take(numbers, chunk.indices))
    return pa.chunked_array(chunks, pa.uint64())


def _is_id(text: str) -> bool:
    try:
        return 0 <= int(text, 0) < 1 << 64
    except ValueError:
        return False
