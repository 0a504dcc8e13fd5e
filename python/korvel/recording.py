"""Recordings of readings: one row per value (time, node, unique id, model, key, value).

Every format sits behind the same two interfaces, so the command and applications pick one
by file name alone: :func:`open_writer` gives a :class:`Writer` (``.csv`` or ``-`` for CSV,
``.parquet`` for Parquet, which needs the ``parquet`` extra), :func:`open_reader` a
:class:`Reader` that yields the rows back as :class:`Reading`.

A writer can rotate: with ``rotate_size`` (bytes) or ``rotate_interval`` (seconds of
reading time) it writes ``NAME_000.csv``, ``NAME_001.csv``, ... instead of ``NAME.csv``,
each a complete file of its own (CSV files each with their header line). A file writer
creates its first file at once, so a path that cannot be written fails before any reading.
"""

from __future__ import annotations

import csv
import importlib
import io
import math
import os
import struct
import sys
from abc import ABC, abstractmethod
from collections.abc import Iterable, Iterator
from pathlib import Path
from types import TracebackType
from typing import Any, NamedTuple, Self, TextIO

COLUMNS = ("time", "node", "unique_id", "model", "key", "value")


class Reading(NamedTuple):
    """One value of one packet of one node."""

    time: float  # seconds since the epoch when the packet was received (CSV keeps microseconds)
    node: str  # HOST:PORT
    unique_id: int
    model: str  # "VESSIRA", "STRAINOR" or "UNKNOWN"
    key: str  # e.g. "Temperature_C"
    value: float


class Quantity(NamedTuple):
    title: str
    unit: str


# The keys the known models send, in the order the toolkit shows them.
QUANTITIES = {
    "Temperature_C": Quantity("Temperature", "°C"),
    "Flowrate_LM": Quantity("Flow", "L/min"),
    "Pressure_PSI": Quantity("Pressure", "psi"),
}


class RecordingError(ValueError):
    """A file that is not a recording, or a recording that is damaged."""


# --- Writers -------------------------------------------------------------------------------


class Writer(ABC):
    """Takes readings and stores them; a context manager that closes itself. ``files``
    lists every file written so far, in order."""

    def __init__(self) -> None:
        self.files: list[Path] = []
        self.rows = 0

    @abstractmethod
    def write(self, reading: Reading) -> None: ...

    def write_many(self, readings: Iterable[Reading]) -> None:
        for reading in readings:
            self.write(reading)

    @abstractmethod
    def flush(self) -> None:
        """Makes what was written so far readable by others (a pipe's reader included)."""

    @abstractmethod
    def close(self) -> None: ...

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()


class _RotatingWriter(Writer):
    """Splits the rows over numbered files by size or by reading time. A new file starts
    before the row that would go past a limit, so every file holds at least one row."""

    def __init__(self, path: str | os.PathLike[str], rotate_size: int | None,
                 rotate_interval: float | None) -> None:
        super().__init__()
        if rotate_size is not None and rotate_size <= 0:
            raise ValueError("rotate_size must be positive")
        if rotate_interval is not None and not rotate_interval > 0:
            raise ValueError("rotate_interval must be positive")
        self.path = Path(path)
        self.rotate_size = rotate_size
        self.rotate_interval = rotate_interval
        self._file_start: float | None = None  # reading time of the first row; None before it
        self._closed = False

    @property
    def rotating(self) -> bool:
        return self.rotate_size is not None or self.rotate_interval is not None

    def _next_path(self) -> Path:
        if not self.rotating:
            return self.path
        return self.path.with_name(f"{self.path.stem}_{len(self.files):03d}{self.path.suffix}")

    def _start(self) -> None:
        """Opens the first file at once, so that an unwritable path fails before any reading."""
        self._open(self._next_path())

    def write(self, reading: Reading) -> None:
        if self._closed:
            raise ValueError("write to a closed recording")
        if self._file_start is None:
            self._file_start = reading.time
        elif self._due(reading):
            self._close_file()
            self._open(self._next_path())
            self._file_start = reading.time
        self._write(reading)
        self.rows += 1

    def _due(self, reading: Reading) -> bool:
        if self.rotate_size is not None and self._size() >= self.rotate_size:
            return True
        assert self._file_start is not None
        return self.rotate_interval is not None and reading.time - self._file_start >= self.rotate_interval

    def close(self) -> None:
        if not self._closed:
            self._closed = True
            self._close_file()

    # A format supplies these four.
    @abstractmethod
    def _open(self, path: Path) -> None: ...

    @abstractmethod
    def _write(self, reading: Reading) -> None: ...

    @abstractmethod
    def _size(self) -> int: ...

    @abstractmethod
    def _close_file(self) -> None: ...


def _float32(value: float) -> float:
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


def decimal_value(value: float) -> float:
    """The value a node meant. The module hands values over as 32-bit floats (14.696 arrives
    as 14.696000099182129); this gives the shortest decimal that is the same 32-bit float
    (14.696), so that recordings read as they should and give back what was written. A value
    that is no 32-bit float is returned unchanged."""
    if math.isfinite(value) and abs(value) <= 3.4e38 and _float32(value) == value:
        for digits in (7, 8, 9):  # 9 significant digits always identify a 32-bit float
            short = float(f"{value:.{digits}g}")
            if _float32(short) == value:
                return short
    return value


def _csv_line(reading: Reading) -> str:
    node = reading.node
    if any(c in node for c in ',"\r\n'):
        node = '"' + node.replace('"', '""') + '"'
    return (f"{reading.time:.6f},{node},0x{reading.unique_id:016x},{reading.model},"
            f"{reading.key},{reading.value!r}\n")


class CsvWriter(_RotatingWriter):
    """CSV with a header line. ``target`` is a path, or an open text stream (then there is
    no rotation and the stream is left open)."""

    def __init__(self, target: str | os.PathLike[str] | TextIO, *, rotate_size: int | None = None,
                 rotate_interval: float | None = None) -> None:
        self._stream: TextIO | None = None
        self._own_stream = True
        self._bytes = 0
        if isinstance(target, (str, os.PathLike)):
            super().__init__(target, rotate_size, rotate_interval)
            self._start()
        else:
            if rotate_size is not None or rotate_interval is not None:
                raise ValueError("a stream cannot rotate")
            super().__init__("-", None, None)
            self._stream = target
            self._own_stream = False
            self._stream.write(",".join(COLUMNS) + "\n")

    def _open(self, path: Path) -> None:
        if not self._own_stream:
            return
        self._stream = open(path, "w", encoding="utf-8", newline="")  # noqa: SIM115 (closed in _close_file)
        self.files.append(path)
        header = ",".join(COLUMNS) + "\n"
        self._stream.write(header)
        self._bytes = len(header)

    def _write(self, reading: Reading) -> None:
        assert self._stream is not None
        line = _csv_line(reading)
        self._stream.write(line)
        self._bytes += len(line)

    def _size(self) -> int:
        return self._bytes

    def flush(self) -> None:
        if self._stream is not None:
            self._stream.flush()

    def _close_file(self) -> None:
        if self._stream is not None:
            if self._own_stream:
                self._stream.close()
                self._stream = None
            else:
                self._stream.flush()



def _require_pyarrow() -> Any:
    try:  # untyped: no stubs for it
        pyarrow = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise RecordingError("Parquet needs pyarrow: pip install 'korvel[parquet]'") from None
    return pyarrow


class ParquetWriter(_RotatingWriter):
    """Parquet (needs pyarrow). Rows are buffered and written as row groups of
    ``row_group`` rows, so a file's size grows in steps of one group."""

    def __init__(self, path: str | os.PathLike[str], *, rotate_size: int | None = None,
                 rotate_interval: float | None = None, row_group: int = 65536) -> None:
        self._pa = _require_pyarrow()
        super().__init__(path, rotate_size, rotate_interval)
        self.row_group = row_group
        self._schema = self._pa.schema([
            ("time", self._pa.float64()), ("node", self._pa.string()), ("unique_id", self._pa.uint64()),
            ("model", self._pa.string()), ("key", self._pa.string()), ("value", self._pa.float64()),
        ])
        self._writer: Any = None
        self._path: Path | None = None
        self._pending: list[Reading] = []
        self._start()

    def _open(self, path: Path) -> None:
        self._writer = self._pa.parquet.ParquetWriter(path, self._schema)
        self._path = path
        self.files.append(path)

    def _write(self, reading: Reading) -> None:
        self._pending.append(reading)
        if len(self._pending) >= self.row_group:
            self._write_group()

    def _write_group(self) -> None:
        if self._pending:
            columns = list(zip(*self._pending, strict=True))
            self._writer.write_table(self._pa.table(columns, schema=self._schema))
            self._pending.clear()

    def _size(self) -> int:
        assert self._path is not None
        return self._path.stat().st_size

    def flush(self) -> None:
        if self._writer is not None:
            self._write_group()

    def _close_file(self) -> None:
        if self._writer is not None:
            self._write_group()
            self._writer.close()
            self._writer = None


def open_writer(target: str | os.PathLike[str], *, rotate_size: int | None = None,
                rotate_interval: float | None = None, stdout: TextIO | None = None) -> Writer:
    """A writer chosen by the name: ``-`` writes CSV to ``stdout`` (``sys.stdout`` unless
    given), ``*.parquet`` Parquet, anything else CSV. Raises OSError when the file cannot be
    created (at the first row), RecordingError when Parquet is asked for without pyarrow."""
    if os.fspath(target) == "-":
        return CsvWriter(stdout or sys.stdout, rotate_size=rotate_size, rotate_interval=rotate_interval)
    if Path(target).suffix.lower() == ".parquet":
        return ParquetWriter(target, rotate_size=rotate_size, rotate_interval=rotate_interval)
    return CsvWriter(target, rotate_size=rotate_size, rotate_interval=rotate_interval)


# --- Readers -------------------------------------------------------------------------------


class Reader(ABC):
    """Yields the rows of a recording as :class:`Reading`, in the order they were written."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)

    @abstractmethod
    def __iter__(self) -> Iterator[Reading]: ...


class CsvReader(Reader):
    """Reads what :class:`CsvWriter` writes. Raises RecordingError (naming the line) for a
    file without the header or with a malformed row."""

    def __init__(self, source: str | os.PathLike[str] | TextIO) -> None:
        if isinstance(source, (str, os.PathLike)):
            super().__init__(source)
            self._stream: TextIO | None = None
        else:
            super().__init__("-")
            self._stream = source

    def __iter__(self) -> Iterator[Reading]:
        try:
            if self._stream is not None:
                yield from self._rows(self._stream)
                return
            with open(self.path, encoding="utf-8", newline="") as stream:
                yield from self._rows(stream)
        except UnicodeDecodeError:
            # Its own text ('utf-8' codec can't decode ...) would not say which file.
            raise RecordingError(f"{self.path}: not a korvel recording (not UTF-8 text)") from None

    def _rows(self, stream: TextIO | io.TextIOBase) -> Iterator[Reading]:
        rows = csv.reader(stream)
        header = next(rows, None)
        if header is None or tuple(header) != COLUMNS:
            raise RecordingError(f"{self.path}: not a korvel recording (the first line must be "
                                 f"{','.join(COLUMNS)})")
        for row in rows:
            try:
                time, node, unique_id, model, key, value = row
                yield Reading(float(time), node, int(unique_id, 0), model, key, float(value))
            except ValueError:
                raise RecordingError(f"{self.path}, line {rows.line_num}: malformed row {row!r}") from None


def one_line(error: BaseException) -> str:
    """pyarrow's messages may span lines; errors are reported as one."""
    return " ".join(str(error).split())


class ParquetReader(Reader):
    """Reads what :class:`ParquetWriter` writes, one row group at a time."""

    def __iter__(self) -> Iterator[Reading]:
        pa = _require_pyarrow()
        try:
            source = pa.parquet.ParquetFile(self.path)
        except pa.ArrowException as error:
            raise RecordingError(f"{self.path}: not a Parquet file ({one_line(error)})") from None
        with source:
            names = tuple(source.schema_arrow.names)
            if names != COLUMNS:
                raise RecordingError(f"{self.path}: not a korvel recording (columns {', '.join(names)})")
            for group in range(source.num_row_groups):
                try:
                    columns = source.read_row_group(group).to_pydict()
                except (pa.ArrowException, OSError) as error:  # a damaged file; pyarrow's text does not name it
                    raise RecordingError(f"{self.path}: unreadable row group {group} ({one_line(error)})") from None
                for row in zip(*(columns[name] for name in COLUMNS), strict=True):
                    yield Reading(*row)


def open_reader(path: str | os.PathLike[str]) -> Reader:
    """A reader chosen by the name, as :func:`open_writer` chooses writers."""
    if Path(path).suffix.lower() == ".parquet":
        return ParquetReader(path)
    return CsvReader(path)


def read_recording(*paths: str | os.PathLike[str]) -> Iterator[Reading]:
    """The rows of one or more recording files (the parts of a rotated recording, say), one
    file after the other."""
    for path in paths:
        yield from open_reader(path)
