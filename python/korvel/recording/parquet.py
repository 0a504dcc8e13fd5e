"""Parquet (needs pyarrow), compressed with zstd: its writer, its row reader and its table
reader. A Parquet file is readable only once its footer is written, at its close, so a
file in progress is a directory ``NAME.parquet.parts`` of closed Parquet files, one per
sync, joined into ``NAME.parquet`` at the end; until then (for good, after a crash) the
directory reads as the recording."""

from __future__ import annotations

import os
import shutil
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import suppress
from pathlib import Path
from time import monotonic
from typing import Any

from .arrow import require_pyarrow
from .files import OutputFile, fsync_dir, named, parts_dir, parts_of
from .reader import Reader
from .rotation import SYNC_EVERY, IfExists, RecordingWriter
from .schema import (
    COLUMNS,
    TEXT_COLUMNS,
    UNNAMED_COLUMNS,
    Columns,
    Reading,
    RecordingError,
    Source,
    arrow_schema,
    check_columns,
    one_line,
)
from .writer import FormatFile, Writer

ROW_BYTES = 40  # a row's fixed columns and string offsets in memory, besides its strings
# Dictionaries only for the columns that repeat: trying one on every time and value costs
# a writer two thirds of its time, for nothing.
OPTIONS = {"compression": "zstd", "use_dictionary": ["node", "name", "unique_id", "model", "key"]}


class ParquetFile(FormatFile):
    """One Parquet file, in row groups of ``row_group_rows`` rows or ``row_group_bytes``
    bytes (in memory), whichever comes first.

    Its writer keeps every row group's description until the close, so rows wait in memory
    for a full group or a sync; a sync closes them as a part,
    ``NAME.parquet.parts/part-NNNNNN.parquet`` (written under a hidden name, then renamed).
    Closing the file joins its parts into ``NAME.parquet`` and removes the directory; after
    a failure the parts stay, readable as they are. Its size is the bytes written and, for
    the rows in memory, the bytes a row took in the last group (their size in memory before
    any)."""

    def __init__(self, path: Path, append: bool = False, *, row_group_rows: int = 65536,
                 row_group_bytes: int = 8 << 20) -> None:
        super().__init__(path)
        if append:
            raise RecordingError(f"cannot append to {path}: a Parquet file is written whole (record to another "
                                 "file, or rotate: appending then adds numbered files)")
        if row_group_rows < 1 or row_group_bytes < 1:
            raise ValueError("row groups must hold at least a row and a byte")
        self.row_group_rows = row_group_rows
        self.row_group_bytes = row_group_bytes
        self._pa = require_pyarrow()
        self._schema = arrow_schema(self._pa)
        self._parts: list[Path] = []  # closed
        self._parts_bytes = 0
        self._part: OutputFile | None = None  # the part being written
        self._part_writer: Any = None
        self._joined: OutputFile | None = None  # the file being joined from the parts
        self._pending: list[Reading] = []  # rows written one by one, not yet in _pending_tables
        self._pending_tables: list[Any] = []  # rows waiting for their group, in order
        self._pending_count = 0  # rows in both
        self._pending_bytes = 0
        self._row_size: float | None = None  # bytes a row took on disk in the last group written
        self._arrays: tuple[Sequence[Source], int, tuple[Any, Any, Any, Any]] | None = None
        try:
            parts_dir(path).mkdir()
        except OSError as error:
            raise named(error, path) from None
        fsync_dir(path.parent)

    @classmethod
    def own(cls, path: Path) -> list[Path]:
        return [path, parts_dir(path)]

    def write(self, reading: Reading) -> None:
        self._pending.append(reading)
        self._pending_count += 1
        self._pending_bytes += ROW_BYTES + sum(map(len, (reading.node, reading.name, reading.model, reading.key)))
        self._write_group_if_full()

    def write_columns(self, columns: Columns) -> None:
        pa = self._pa
        self._hold_rows()
        source = arrow_column(pa, columns.source, pa.int64())
        node, name, unique_id, model = self._source_arrays(columns.sources)
        table = pa.table([
            arrow_column(pa, columns.time, pa.float64()),
            node.take(source),
            name.take(source),
            unique_id.take(source),
            model.take(source),
            pa.array(columns.keys, type=pa.string()).take(arrow_column(pa, columns.key, pa.int32())),
            arrow_column(pa, columns.value, pa.float64()),
        ], schema=self._schema)
        self._pending_tables.append(table)
        self._pending_count += columns.rows
        self._pending_bytes += table.nbytes
        self._write_group_if_full()

    def _source_arrays(self, sources: Sequence[Source]) -> tuple[Any, Any, Any, Any]:
        """The sources' columns as Arrow arrays, made again only when sources were added."""
        if self._arrays is None or self._arrays[0] is not sources or self._arrays[1] != len(sources):
            pa = self._pa
            node, name, unique_id, model = zip(*sources, strict=True) if sources else ((), (), (), ())
            self._arrays = (sources, len(sources), (pa.array(node, type=pa.string()),
                                                    pa.array(name, type=pa.string()),
                                                    pa.array(unique_id, type=pa.uint64()),
                                                    pa.array(model, type=pa.string())))
        return self._arrays[2]

    def _hold_rows(self) -> None:
        """The rows written one by one, into a table after those waiting."""
        if self._pending:
            fields = dict(zip(Reading._fields, zip(*self._pending, strict=True), strict=True))
            self._pending_tables.append(self._pa.table([fields[name] for name in COLUMNS], schema=self._schema))
            self._pending.clear()

    def _write_group_if_full(self) -> None:
        if self._pending_count >= self.row_group_rows or self._pending_bytes >= self.row_group_bytes:
            self._write_group()

    def _write_group(self) -> None:
        self._hold_rows()
        if not self._pending_tables:
            return
        table = self._pa.concat_tables(self._pending_tables)
        if self._part is None:
            self._part = OutputFile(parts_dir(self.path) / f".part-{len(self._parts):06d}.parquet.tmp")
            self._part_writer = self._pa.parquet.ParquetWriter(self._part, self._schema, **OPTIONS)
        before = self._part.length
        self._part_writer.write_table(table, row_group_size=table.num_rows)
        self._row_size = (self._part.length - before) / table.num_rows
        self._pending_tables.clear()
        self._pending_count = 0
        self._pending_bytes = 0

    def size(self) -> int:
        written = self._parts_bytes + (self._part.length if self._part is not None else 0)
        if self._row_size is None:
            return written + self._pending_bytes
        return written + int(self._pending_count * self._row_size)

    def flush(self) -> None:
        pass  # rows become readable at a sync; a part per flush would be parts of a few rows

    def sync(self) -> None:
        self._write_group()
        if self._part is None:
            return
        part = self._part
        self._part_writer.close()
        part.sync()
        part.close()
        done = part.path.with_name(part.path.name[1:].removesuffix(".tmp"))
        os.replace(part.path, done)
        fsync_dir(done.parent)
        self._part = self._part_writer = None
        self._parts.append(done)
        self._parts_bytes += part.size

    def close(self) -> None:
        self.sync()
        if len(self._parts) == 1:  # already in groups by size
            os.replace(self._parts[0], self.path)
        else:
            self._join(parts_dir(self.path) / ".joined.parquet.tmp")
        fsync_dir(self.path.parent)
        shutil.rmtree(parts_dir(self.path))

    def _join(self, temporary: Path) -> None:
        out = self._joined = OutputFile(temporary)
        join(self._pa, self._parts, out, self.row_group_rows, self.row_group_bytes)
        out.sync()
        out.close()
        os.replace(temporary, self.path)
        self._joined = None

    def abandon(self) -> bool:
        self._pending.clear()
        self._pending_tables.clear()
        for out in (self._part, self._joined):
            if out is not None:
                out.abandon()
                out.path.unlink(missing_ok=True)
        if self._part_writer is not None:
            with suppress(Exception):
                self._part_writer.close()  # into the void: the file is closed already
        self._part = self._part_writer = self._joined = None
        return False


def join(pa: Any, files: Iterable[Path], out: Any, rows: int, size: int) -> None:
    """Writes the rows of the Parquet `files`, in order, to `out` as one Parquet file, in
    row groups of `rows` rows or `size` bytes."""
    writer = pa.parquet.ParquetWriter(out, arrow_schema(pa), **OPTIONS)
    for table in regroup(pa, _groups(pa, files), rows, size):
        writer.write_table(table, row_group_size=table.num_rows)
    writer.close()


def _groups(pa: Any, files: Iterable[Path]) -> Iterator[Any]:
    for part in files:
        with pa.parquet.ParquetFile(part) as source:
            for group in range(source.num_row_groups):
                yield source.read_row_group(group)


class ParquetWriter(RecordingWriter):
    """Parquet files (see :class:`ParquetFile`), rotated as every format is. Appending is
    only by rotation: new numbered files."""

    format_file = ParquetFile

    def __init__(self, path: str | os.PathLike[str], *, rotate_size: int | None = None,
                 rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                 if_exists: IfExists = "error", row_group_rows: int = 65536, row_group_bytes: int = 8 << 20,
                 clock: Callable[[], float] = monotonic) -> None:
        require_pyarrow()  # before any file is made
        super().__init__(path, rotate_size=rotate_size, rotate_interval=rotate_interval, sync_every=sync_every,
                         if_exists=if_exists, clock=clock, row_group_rows=row_group_rows,
                         row_group_bytes=row_group_bytes)

    @property
    def row_group_rows(self) -> int:
        return int(self.options["row_group_rows"])

    @row_group_rows.setter
    def row_group_rows(self, rows: int) -> None:
        self.options["row_group_rows"] = rows
        if isinstance(self._file, ParquetFile):
            self._file.row_group_rows = rows

    @property
    def row_group_bytes(self) -> int:
        return int(self.options["row_group_bytes"])

    @row_group_bytes.setter
    def row_group_bytes(self, size: int) -> None:
        self.options["row_group_bytes"] = size
        if isinstance(self._file, ParquetFile):
            self._file.row_group_bytes = size


def arrow_column(pa: Any, column: Any, kind: Any) -> Any:
    """A column as an Arrow array of `kind`: without a copy when it is a buffer of numbers
    (a batch's memoryview, a numpy or standard array)."""
    try:
        view = memoryview(column)
    except TypeError:
        return pa.array(list(column), type=kind)
    found = {"d": pa.float64(), "q": pa.int64(), "l": pa.int64(), "i": pa.int32(), "h": pa.int16()}.get(
        view.format.lstrip("<=@"))
    if found is None or not view.c_contiguous or view.ndim != 1:
        return pa.array(view.tolist(), type=kind)
    array = pa.Array.from_buffers(found, len(view), [None, pa.py_buffer(view)])
    return array if found == kind else array.cast(kind)


def regroup(pa: Any, tables: Iterable[Any], rows: int, size: int) -> Iterator[Any]:
    """The rows of `tables`, in order, as tables of `rows` rows or `size` bytes, whichever
    is less; the last one smaller."""
    held: list[Any] = []
    count = held_bytes = 0
    for table in tables:
        held.append(table)
        count += table.num_rows
        held_bytes += table.nbytes
        while count and (count >= rows or held_bytes >= size):
            whole = pa.concat_tables(held)
            take = min(rows, count, max(1, int(size * count / max(held_bytes, 1))))
            yield whole.slice(0, take)
            rest = whole.slice(take)
            held, count, held_bytes = [rest], rest.num_rows, rest.nbytes
    if count:
        yield pa.concat_tables(held)


class ParquetReader(Reader):
    """Reads what :class:`ParquetWriter` writes, one row group at a time: a file, or the
    directory of parts of a file not finished."""

    def __iter__(self) -> Iterator[Reading]:
        pa = require_pyarrow()
        files = parts_of(self.path, stacklevel=4)
        for path in files if files is not None else [self.path]:
            yield from self._file(pa, path)

    def _file(self, pa: Any, path: Path) -> Iterator[Reading]:
        try:
            source = pa.parquet.ParquetFile(path)
        except pa.ArrowException as error:
            raise RecordingError(f"{path}: not a Parquet file ({one_line(error)})") from None
        with source:
            names = tuple(source.schema_arrow.names)
            if names not in (COLUMNS, UNNAMED_COLUMNS):
                raise RecordingError(f"{path}: not a korvel recording (columns {', '.join(names)})")
            for group in range(source.num_row_groups):
                try:
                    columns = source.read_row_group(group).to_pydict()
                except (pa.ArrowException, OSError) as error:  # a damaged file; pyarrow's text does not name it
                    raise RecordingError(f"{self.path}: unreadable row group {group} ({one_line(error)})") from None
                names_column = columns.get("name") or [""] * len(columns["time"])
                for row in zip(*(columns[name] for name in UNNAMED_COLUMNS), names_column, strict=True):
                    yield Reading(*row)


WRITER: type[Writer] = ParquetWriter
READER = ParquetReader


def tables(path: Path, text: Any) -> Iterator[Any]:
    """The tables of a file, or of its parts (a directory, or a file not finished), a row
    group at a time: text columns read as dictionaries, with the columns the files have."""
    files = parts_of(path, stacklevel=5)
    for file in files if files is not None else [path]:
        yield from _row_groups(file)


def _row_groups(path: Path) -> Iterator[Any]:
    pa = require_pyarrow()
    with open(path, "rb"):  # the system's error, naming the file: pyarrow's would not be one line
        pass
    try:
        names = list(pa.parquet.read_schema(path).names)
        check_columns(path, names, f"columns {', '.join(names)}")
        # Text read as dictionaries: a few distinct strings, not one object per row.
        source = pa.parquet.ParquetFile(path, read_dictionary=[name for name in names if name in TEXT_COLUMNS])
    except (pa.ArrowException, OSError) as error:
        raise RecordingError(f"{path}: not a Parquet file ({one_line(error)})") from None
    with source:
        if not source.num_row_groups:
            yield source.schema_arrow.empty_table()
        for group in range(source.num_row_groups):
            try:
                table = source.read_row_group(group)
            except (pa.ArrowException, OSError) as error:  # a damaged file; pyarrow's text does not name it
                raise RecordingError(f"{path}: unreadable row group {group} ({one_line(error)})") from None
            yield table
