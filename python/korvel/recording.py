"""Recordings of readings: one row per value (time, node, name, unique id, model, key, value).

Every format sits behind the same two interfaces, so the command and applications pick one
by file name alone: :func:`open_writer` gives a :class:`Writer` (``.csv``; ``.csv.gz`` for
CSV compressed with gzip; ``.jsonl`` (and ``.jsonl.gz``) for JSON Lines, an object per row;
``-`` for CSV or JSON Lines on standard output; ``.parquet`` for Parquet, compressed with
zstd, which needs the ``parquet`` extra), :func:`open_reader` a :class:`Reader` that yields
the rows back as :class:`Reading`. A writer takes rows one at a time (:class:`Reading`) or
a block of them as columns (:class:`Columns`, what a fleet's reading batches give), which
costs no Python object per row.

A writer can rotate: with ``rotate_size`` (bytes) or ``rotate_interval`` (seconds of
reading time) it writes ``NAME_000.csv``, ``NAME_001.csv``, ... instead of ``NAME.csv``,
each a complete file of its own (CSV files each with their header line). A file writer
creates its first file at once, so a path that cannot be written fails before any reading;
an earlier recording under the same name is an error unless ``if_exists`` is ``"append"``
or ``"overwrite"``.

A recording cut short by a crash, a kill, a power cut or a full disk loses at most its
last ``sync_every`` seconds: that often, what was written is forced to disk (fsync). CSV
goes out in whole lines, and a file left with a line cut short reads up to its last whole
row, with a :class:`RecordingWarning`. A Parquet file is readable only once its footer is
written, at its close, so a Parquet file in progress is a directory ``NAME.parquet.parts``
of closed Parquet files, one per sync, joined into ``NAME.parquet`` at the end. Until then
(for good, after a crash) the directory reads as the recording: :func:`open_reader` falls
back to it, and pyarrow reads it as one table.
"""

from __future__ import annotations

import csv
import errno
import gzip
import importlib
import io
import json
import math
import os
import re
import shutil
import sys
import warnings
import zlib
from abc import ABC, abstractmethod
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import suppress
from pathlib import Path
from time import monotonic
from types import TracebackType
from typing import Any, Literal, NamedTuple, Self, TextIO

from .models import QUANTITIES as QUANTITIES
from .models import Quantity as Quantity

COLUMNS = ("time", "node", "name", "unique_id", "model", "key", "value")
HEADER = ",".join(COLUMNS) + "\n"
# What recordings made before nodes had names hold: read as rows without a name.
UNNAMED_COLUMNS = ("time", "node", "unique_id", "model", "key", "value")
FORMATS = (".csv", ".csv.gz", ".jsonl", ".jsonl.gz", ".parquet")
SYNC_EVERY = 60.0  # seconds; what a crash may lose
# zlib's own default: as small as 9 within a few percent, at a fifth of its CPU.
_GZIP_LEVEL = 6
_SLICE_ROWS = 1024  # rows of a block written between two checks for rotation
IfExists = Literal["error", "append", "overwrite"]


class Reading(NamedTuple):
    """One value of one packet of one node."""

    time: float  # seconds since the epoch when the packet was received (CSV keeps microseconds)
    node: str  # HOST:PORT
    unique_id: int
    model: str  # a name of the model table (korvel.models.model_name), or "UNKNOWN"
    key: str  # e.g. "Temperature_C"
    value: float
    name: str = ""  # the node's name, from a nodes file; "" when it has none


class Source(NamedTuple):
    """Who a block of rows came from: the columns of a row that name its node."""

    node: str  # HOST:PORT
    name: str
    unique_id: int
    model: str


class Columns(NamedTuple):
    """Rows as columns: row i is the value ``value[i]`` of key ``keys[key[i]]``, read at
    ``time[i]`` from ``sources[source[i]]``. The four columns are sequences of one length
    that support ``tolist()`` and slicing: numpy arrays, or memoryviews of a
    :class:`Korvel.ReadingBatch`'s columns."""

    time: Any  # float64
    source: Any  # an integer index into sources
    key: Any  # an integer index into keys
    value: Any  # float64
    sources: Sequence[Source]
    keys: Sequence[str]

    @property
    def rows(self) -> int:
        return len(self.time)

    def slice(self, start: int, stop: int) -> Columns:
        return self._replace(time=self.time[start:stop], source=self.source[start:stop], key=self.key[start:stop],
                             value=self.value[start:stop])

    def readings(self) -> Iterator[Reading]:
        """The rows one by one (slow: for formats without a way of their own)."""
        sources, keys = self.sources, self.keys
        for time, source, key, value in zip(self.time.tolist(), self.source.tolist(), self.key.tolist(),
                                            self.value.tolist(), strict=True):
            node = sources[source]
            yield Reading(time, node.node, node.unique_id, node.model, keys[key], value, node.name)


class RecordingError(ValueError):
    """A file that is not a recording, or a recording that is damaged."""


class RecordingWarning(UserWarning):
    """A recording cut short (a crash, a kill, a full disk): it reads up to its last whole row."""


def parts_dir(path: Path) -> Path:
    """Where the closed parts of the Parquet file `path` wait until it is finished."""
    return path.with_name(path.name + ".parts")


def _split(path: Path) -> tuple[str, str]:
    """The name without its format's extension, and that extension: ("rec", ".csv.gz")."""
    lower = path.name.lower()
    for suffix in FORMATS:
        if lower.endswith(suffix) and len(lower) > len(suffix):
            return path.name[:-len(suffix)], path.name[-len(suffix):]
    return path.stem, path.suffix


def _named(error: OSError, path: Path) -> OSError:
    """The same error, naming `path` (the file the user knows) instead of whatever it named."""
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror or os.strerror(error.errno), str(path))


def _fsync_dir(directory: Path) -> None:
    """Makes a file's creation, renaming or removal in `directory` survive a power cut."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


class _Output:
    """A file written with os.write through a buffer of its own, so that what a failed write
    leaves behind is known: the file is cut back to a clean point, the end of its last whole
    line (``lines``) or its last :meth:`sync`, never halfway through a row. Errors name the
    file. Also the file object that gzip and pyarrow write to."""

    CHUNK = 1 << 16

    def __init__(self, path: Path, *, append: bool = False, lines: bool = False) -> None:
        self.path = path
        self.lines = lines
        flags = os.O_WRONLY | os.O_CLOEXEC | (0 if append else os.O_CREAT | os.O_EXCL)
        try:
            self.fd = os.open(path, flags, 0o666)
        except OSError as error:
            raise _named(error, path) from None
        self.size = os.lseek(self.fd, 0, os.SEEK_END)
        self.appended = append
        self.safe = self.size  # where a failure cuts the file back to
        self.closed = False
        self._discard = False
        self._pending = bytearray()

    @property
    def length(self) -> int:
        return self.size + len(self._pending)

    def write(self, data: bytes | bytearray | memoryview) -> int:
        view = memoryview(data)
        if self._discard:  # abandoned: whatever gzip or pyarrow still have to say goes nowhere
            return view.nbytes
        if self.closed:
            raise ValueError(f"write to closed file {self.path}")
        self._pending += view
        if len(self._pending) >= self.CHUNK:
            self.drain()
        return view.nbytes

    def tell(self) -> int:
        return self.length

    def flush(self) -> None:
        if not self._discard:
            self.drain()

    def drain(self) -> None:
        try:
            while self._pending:
                done = os.write(self.fd, self._pending)
                if self.lines and (end := self._pending.rfind(b"\n", 0, done)) >= 0:
                    self.safe = self.size + end + 1
                del self._pending[:done]
                self.size += done
        except OSError as error:
            self._cut()
            raise _named(error, self.path) from None

    def sync(self) -> None:
        """Drains the buffer and forces the file to disk; it is clean up to here."""
        self.drain()
        try:
            os.fsync(self.fd)
        except OSError as error:
            raise _named(error, self.path) from None
        self.safe = self.size

    def close(self) -> None:
        if not self.closed:
            self.drain()
            self.closed = True
            os.close(self.fd)

    def abandon(self) -> None:
        """Closes the file after a failure, cut back to its last clean point."""
        if not self.closed:
            self._cut()
            self.closed = self._discard = True
            with suppress(OSError):
                os.close(self.fd)

    def _cut(self) -> None:
        self._pending.clear()
        with suppress(OSError):
            os.ftruncate(self.fd, self.safe)
            self.size = self.safe


# --- Writers -------------------------------------------------------------------------------


class Writer(ABC):
    """Takes readings and stores them; a context manager that closes itself. ``files``
    lists every file written so far, in order; ``failed`` tells that a write failed, after
    which the writer takes nothing more and its close only lets go of its files."""

    def __init__(self) -> None:
        self.files: list[Path] = []
        self.rows = 0
        self.failed = False

    @abstractmethod
    def write(self, reading: Reading) -> None: ...

    def write_many(self, readings: Iterable[Reading]) -> None:
        for reading in readings:
            self.write(reading)

    def write_columns(self, columns: Columns) -> None:
        """Writes a block of rows given as columns, in order."""
        self.write_many(columns.readings())

    @abstractmethod
    def flush(self) -> None:
        """Hands what was written so far to the system, so that a reader of a CSV file or
        pipe keeps up (Parquet rows become readable at each sync)."""

    def sync(self) -> None:
        """Forces what was written so far to disk, readable after a crash."""
        self.flush()

    @abstractmethod
    def close(self) -> None: ...

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()


class _RotatingWriter(Writer):
    """Splits the rows over numbered files by size or by reading time, and syncs every
    ``sync_every`` seconds (of ``clock``), checked at each write and flush. A new file
    starts before the row that would go past a limit, so every file holds at least one row.
    A failure in a format's work fails the writer: it abandons its files, cut back to what
    was synced, and raises the error."""

    def __init__(self, path: str | os.PathLike[str], rotate_size: int | None, rotate_interval: float | None, *,
                 sync_every: float | None, if_exists: IfExists, clock: Callable[[], float]) -> None:
        super().__init__()
        if rotate_size is not None and rotate_size <= 0:
            raise ValueError("rotate_size must be positive")
        if rotate_interval is not None and not rotate_interval > 0:
            raise ValueError("rotate_interval must be positive")
        if sync_every is not None and not sync_every > 0:
            raise ValueError("sync_every must be positive")
        if if_exists not in ("error", "append", "overwrite"):
            raise ValueError(f"if_exists must be 'error', 'append' or 'overwrite', not {if_exists!r}")
        self.path = Path(path)
        self.rotate_size = rotate_size
        self.rotate_interval = rotate_interval
        self.sync_every = sync_every
        self.if_exists = if_exists
        self._clock = clock
        self._synced = clock()
        self._base, self._ext = _split(self.path)
        self._number = 0  # of the next numbered file
        self._file_start: float | None = None  # reading time of the first row; None before it
        self._row_bytes = 64.0  # what a row added to the size, in the last block of columns
        self._closed = False

    @property
    def rotating(self) -> bool:
        return self.rotate_size is not None or self.rotate_interval is not None

    def _numbered(self, number: int) -> Path:
        return self.path.with_name(f"{self._base}_{number:03d}{self._ext}")

    def _next_path(self) -> Path:
        if not self.rotating:
            return self.path
        self._number += 1
        return self._numbered(self._number - 1)

    def _earlier(self) -> list[Path]:
        """What an earlier recording under this name left: the file (or the numbered files),
        with what else a format keeps beside a file."""
        if not self.rotating:
            return [path for path in self._own(self.path) if path.exists() or path.is_symlink()]
        pattern = re.compile(re.escape(self._base) + r"_(\d{3,})" + re.escape(self._ext) + r"(\.parts)?")
        numbered: list[tuple[int, Path]] = []
        if self.path.parent.is_dir():
            for path in self.path.parent.iterdir():
                if match := pattern.fullmatch(path.name):
                    numbered.append((int(match.group(1)), path))
        if numbered and self.if_exists == "append":
            self._number = max(number for number, _ in numbered) + 1
        return [path for _, path in sorted(numbered)]

    def _start(self) -> None:
        """Deals with an earlier recording as ``if_exists`` says, then opens the first file,
        so that an unwritable path fails before any reading. With rotation, appending adds
        numbered files after the last one there."""
        earlier = self._earlier()
        append = False
        if earlier:
            if self.if_exists == "error":
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(earlier[0]))
            if self.if_exists == "overwrite":
                for path in earlier:
                    _remove(path)
            else:
                append = not self.rotating
        self._guarded(self._open, self._next_path(), append)

    def _guarded(self, action: Callable[..., None], *args: Any) -> None:
        if self._closed:
            raise ValueError("write to a closed recording")
        try:
            action(*args)
        except BaseException as error:
            self._fail()
            if isinstance(error, OSError):
                raise self._blame(error) from None
            raise

    def _fail(self) -> None:
        if not self.failed:
            self.failed = self._closed = True
            with suppress(Exception):
                self._abandon()

    def write(self, reading: Reading) -> None:
        self._guarded(self._write_all, (reading,))

    def write_many(self, readings: Iterable[Reading]) -> None:
        self._guarded(self._write_all, readings)

    def write_columns(self, columns: Columns) -> None:
        self._guarded(self._write_all_columns, columns)

    def _write_all_columns(self, columns: Columns) -> None:
        # In slices, so that a file rotates about where it would row by row.
        start, count = 0, columns.rows
        while start < count:
            stop = min(count, start + self._slice_rows())
            before = self._size()
            times = columns.time[start:stop]
            first = times[0]
            if self._file_start is None:
                self._file_start = first
            elif self._due_at(first):
                self._close_file()
                self._open(self._next_path(), False)
                self._file_start = first
            if self.rotate_interval is not None:  # the rows up to the first one due for the next file
                stop = start + next((i for i, time in enumerate(times.tolist())
                                     if time - self._file_start >= self.rotate_interval), stop - start)
                stop = max(stop, start + 1)
            self._write_columns(columns.slice(start, stop))
            if (grown := self._size() - before) > 0:
                self._row_bytes = grown / (stop - start)
            self.rows += stop - start
            start = stop
        self._sync_if_due()

    def _slice_rows(self) -> int:
        """How many rows to write before the next check: by size, about those that fit."""
        if not self.rotating:
            return sys.maxsize
        if self.rotate_size is None:
            return _SLICE_ROWS
        room = self.rotate_size - self._size()
        return max(1, min(_SLICE_ROWS, int(room / self._row_bytes)))

    def _write_all(self, readings: Iterable[Reading]) -> None:
        for reading in readings:
            if self._file_start is None:
                self._file_start = reading.time
            elif self._due(reading):
                self._close_file()
                self._open(self._next_path(), False)
                self._file_start = reading.time
            self._write(reading)
            self.rows += 1
        self._sync_if_due()

    def _due(self, reading: Reading) -> bool:
        return self._due_at(reading.time)

    def _due_at(self, time: float) -> bool:
        if self.rotate_size is not None and self._size() >= self.rotate_size:
            return True
        assert self._file_start is not None
        return self.rotate_interval is not None and time - self._file_start >= self.rotate_interval

    def _sync_if_due(self) -> None:
        if self.sync_every is not None and self._clock() - self._synced >= self.sync_every:
            self._sync()

    def _sync(self) -> None:
        self._sync_file()
        self._synced = self._clock()

    def flush(self) -> None:
        if not self._closed:
            self._guarded(self._flush_and_sync_if_due)

    def _flush_and_sync_if_due(self) -> None:
        self._flush_file()
        self._sync_if_due()

    def sync(self) -> None:
        if not self._closed:
            self._guarded(self._sync)

    def close(self) -> None:
        if not self._closed:
            self._guarded(self._close_file)
            self._closed = True

    def _blame(self, error: OSError) -> OSError:
        """The error to raise for an OSError of a format's work."""
        return error

    def _own(self, path: Path) -> list[Path]:
        """The file `path` and what else the format keeps beside it."""
        return [path]

    # A format supplies these.
    @abstractmethod
    def _open(self, path: Path, append: bool) -> None: ...

    @abstractmethod
    def _write(self, reading: Reading) -> None: ...

    def _write_columns(self, columns: Columns) -> None:
        for reading in columns.readings():
            self._write(reading)

    @abstractmethod
    def _size(self) -> int: ...

    @abstractmethod
    def _flush_file(self) -> None: ...

    @abstractmethod
    def _sync_file(self) -> None: ...

    @abstractmethod
    def _close_file(self) -> None: ...

    @abstractmethod
    def _abandon(self) -> None:
        """Lets go of the files after a failure, writing nothing more."""


def _csv_text(text: str) -> str:
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def _csv_line(reading: Reading) -> str:
    return (f"{reading.time:.6f},{_csv_text(reading.node)},{_csv_text(reading.name)},0x{reading.unique_id:016x},"
            f"{_csv_text(reading.model)},{_csv_text(reading.key)},{reading.value!r}\n")


def _csv_source(source: Source) -> str:
    return f",{_csv_text(source.node)},{_csv_text(source.name)},0x{source.unique_id:016x},{_csv_text(source.model)},"


def _csv_lines(columns: Columns, sources: Sequence[str]) -> str:
    keys = [f"{_csv_text(key)}," for key in columns.keys]
    return "".join([f"{time:.6f}{sources[source]}{keys[key]}{value!r}\n" for time, source, key, value in zip(
        columns.time.tolist(), columns.source.tolist(), columns.key.tolist(), columns.value.tolist(), strict=True)])


class _PerSource:
    """What a format writes for each source of a block, made once per source: a writer
    is given the same growing list of sources block after block."""

    def __init__(self, make: Callable[[Source], Any]) -> None:
        self.make = make
        self.sources: Sequence[Source] = ()
        self.made: list[Any] = []

    def __call__(self, sources: Sequence[Source]) -> list[Any]:
        if sources is not self.sources or len(self.made) > len(sources):
            self.sources, self.made = sources, []
        if len(self.made) < len(sources):
            self.made += [self.make(source) for source in sources[len(self.made):]]
        return self.made


def _json_number(value: float) -> str:
    return repr(value) if math.isfinite(value) else "null"  # JSON has no NaN


def _json_line(reading: Reading) -> str:
    return (f'{{"time":{reading.time:.6f},"node":{json.dumps(reading.node)},"name":{json.dumps(reading.name)},'
            f'"unique_id":"0x{reading.unique_id:016x}","model":{json.dumps(reading.model)},'
            f'"key":{json.dumps(reading.key)},"value":{_json_number(reading.value)}}}\n')


def _json_source(source: Source) -> str:
    return (f',"node":{json.dumps(source.node)},"name":{json.dumps(source.name)},'
            f'"unique_id":"0x{source.unique_id:016x}","model":{json.dumps(source.model)},')


def _json_lines(columns: Columns, sources: Sequence[str]) -> str:
    keys = [f'"key":{json.dumps(key)},"value":' for key in columns.keys]
    return "".join([f'{{"time":{time:.6f}{sources[source]}{keys[key]}{_json_number(value)}}}\n'
                    for time, source, key, value in zip(columns.time.tolist(), columns.source.tolist(),
                                                        columns.key.tolist(), columns.value.tolist(), strict=True)])


class CsvWriter(_RotatingWriter):
    """CSV with a header line, compressed with gzip when the name ends in ``.gz``. ``target``
    is a path, or an open text stream (then there is no rotation and no syncing, and the
    stream is left open). Appending to a file needs its header; a last line cut short is
    dropped first (with a :class:`RecordingWarning`), so that it does not run into the rows
    added."""

    def __init__(self, target: str | os.PathLike[str] | TextIO, *, rotate_size: int | None = None,
                 rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                 if_exists: IfExists = "error", clock: Callable[[], float] = monotonic) -> None:
        self._stream: TextIO | None = None
        self._out: _Output | None = None
        self._gzip: gzip.GzipFile | None = None
        self._created = False
        self._plain = 0  # bytes given to gzip for the current file
        self._ratio: float | None = None  # compressed / plain bytes, as of the last sync
        self._sources = _PerSource(self._source_text)
        if isinstance(target, (str, os.PathLike)):
            super().__init__(target, rotate_size, rotate_interval, sync_every=sync_every, if_exists=if_exists,
                             clock=clock)
            self.compressed = self.path.name.lower().endswith(".gz")
            self._start()
        else:
            if rotate_size is not None or rotate_interval is not None:
                raise ValueError("a stream cannot rotate")
            super().__init__("-", None, None, sync_every=None, if_exists=if_exists, clock=clock)
            self.compressed = False
            self._stream = target
            self._stream.write(self._header)

    def _open(self, path: Path, append: bool) -> None:
        if append:
            self._check_append(path)
        self._created = not append
        self._out = _Output(path, append=append, lines=not self.compressed)
        self.files.append(path)
        self._plain = 0
        if self.compressed:  # appending adds a gzip member, which readers take as more of the same
            self._gzip = gzip.GzipFile(filename="", mode="wb", fileobj=self._out, compresslevel=_GZIP_LEVEL)
        if not append and self._header:
            self._put(self._header.encode())
        self._sync_file()
        if not append:
            _fsync_dir(path.parent)

    def _check_append(self, path: Path) -> None:
        try:
            if self.compressed:
                with gzip.open(path, "rb") as source:  # read to its end: a member cut short would swallow the next
                    first = source.readline()
                    while source.read(1 << 20):
                        pass
            else:
                with open(path, "rb") as source:
                    first = source.readline()
        except (EOFError, zlib.error, gzip.BadGzipFile) as error:
            raise RecordingError(f"cannot append to {path}: it is cut short or damaged ({error})") from None
        self._check_first_line(path, first)
        if not self.compressed and (end := _whole_lines_end(path)) < path.stat().st_size:
            os.truncate(path, end)
            warnings.warn(f"{path}: its last line was cut short; dropped it before appending", RecordingWarning,
                          stacklevel=2)

    _header = HEADER
    _source_text = staticmethod(_csv_source)

    def _check_first_line(self, path: Path, first: bytes) -> None:
        if first != HEADER.encode():
            raise RecordingError(f"cannot append to {path}: its first line is not {HEADER.strip()}")

    def _format(self, reading: Reading) -> str:
        return _csv_line(reading)

    def _format_columns(self, columns: Columns) -> str:
        return _csv_lines(columns, self._sources(columns.sources))

    def _put(self, data: bytes) -> None:
        if self._gzip is not None:
            self._gzip.write(data)
            self._plain += len(data)
        else:
            assert self._out is not None
            self._out.write(data)

    def _write(self, reading: Reading) -> None:
        self._put_text(self._format(reading))

    def _write_columns(self, columns: Columns) -> None:
        self._put_text(self._format_columns(columns))

    def _put_text(self, text: str) -> None:
        if self._stream is not None:
            self._stream.write(text)
        else:
            self._put(text.encode())

    def _size(self) -> int:
        if self._out is None:
            return 0
        if self._gzip is None:
            return self._out.length
        # Compressed: the compressor holds back what it has not emitted yet, so count the rows
        # at the ratio of the last sync (uncompressed before the first).
        return max(self._out.length, int(self._plain * (self._ratio or 1.0)))

    def _flush_file(self) -> None:
        if self._stream is not None:
            self._stream.flush()
        elif self._out is not None:
            self._out.drain()

    def _sync_file(self) -> None:
        if self._stream is not None:
            self._stream.flush()
            return
        assert self._out is not None
        if self._gzip is not None:
            self._gzip.flush(zlib.Z_SYNC_FLUSH)  # everything so far decompresses from the file alone
        self._out.sync()
        if self._gzip is not None and self._plain >= 1 << 16 and not self._out.appended:  # more than a header
            self._ratio = self._out.size / self._plain

    def _close_file(self) -> None:
        if self._stream is not None:
            self._stream.flush()
            return
        assert self._out is not None
        if self._gzip is not None:
            self._gzip.close()
            self._gzip = None
        self._out.sync()
        self._out.close()
        self._out = None

    def _abandon(self) -> None:
        out, self._out = self._out, None
        if out is None:
            return
        out.abandon()
        if self._gzip is not None:
            self._gzip.close()  # into the void: the file is closed already
            self._gzip = None
        if self._created and out.size == 0:  # not even its header: no file is better than that
            out.path.unlink(missing_ok=True)
            self.files.remove(out.path)


class JsonLinesWriter(CsvWriter):
    """JSON Lines: one object per row, with the CSV's columns as its fields (``unique_id``
    as the CSV's text, 0x and 16 hex digits: a 64-bit number is more than many JSON
    readers keep exactly). Compressed with gzip when the name ends in ``.gz``; otherwise as
    :class:`CsvWriter`, without a header."""

    _header = ""
    _source_text = staticmethod(_json_source)

    def _check_first_line(self, path: Path, first: bytes) -> None:
        if first and not first.startswith(b"{"):
            raise RecordingError(f"cannot append to {path}: it is not JSON Lines")

    def _format(self, reading: Reading) -> str:
        return _json_line(reading)

    def _format_columns(self, columns: Columns) -> str:
        return _json_lines(columns, self._sources(columns.sources))


def _whole_lines_end(path: Path) -> int:
    """Where the last whole line of a file ends."""
    with open(path, "rb") as source:
        end = source.seek(0, os.SEEK_END)
        while end > 0:
            start = max(0, end - 65536)
            source.seek(start)
            chunk = source.read(end - start)
            if (newline := chunk.rfind(b"\n")) >= 0:
                return start + newline + 1
            end = start
    return 0


def _require_pyarrow() -> Any:
    try:  # untyped: no stubs for it
        pyarrow = importlib.import_module("pyarrow")
        importlib.import_module("pyarrow.parquet")
    except ImportError:
        raise RecordingError("Parquet needs pyarrow: pip install 'korvel[parquet]'") from None
    return pyarrow


_ROW_BYTES = 40  # a row's fixed columns and string offsets in memory, besides its strings
# Dictionaries only for the columns that repeat: trying one on every time and value costs
# a writer two thirds of its time, for nothing.
_PARQUET_OPTIONS = {"compression": "zstd", "use_dictionary": ["node", "name", "unique_id", "model", "key"]}


class ParquetWriter(_RotatingWriter):
    """Parquet (needs pyarrow), compressed with zstd, in row groups of ``row_group_rows``
    rows or ``row_group_bytes`` bytes (in memory), whichever comes first.

    A Parquet file is readable only once closed, and its writer keeps every row group's
    description until then, so rows wait in memory for a full group or a sync; a sync
    closes them as a part, ``NAME.parquet.parts/part-NNNNNN.parquet`` (written under a
    hidden name, then renamed). Closing the file joins its parts into ``NAME.parquet`` and
    removes the directory; after a failure the parts stay, readable as they are. Rotation
    by size counts the bytes written and, for the rows in memory, the bytes a row took in
    the last group (their size in memory before any). Appending is only by rotation: new
    numbered files."""

    def __init__(self, path: str | os.PathLike[str], *, rotate_size: int | None = None,
                 rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                 if_exists: IfExists = "error", row_group_rows: int = 65536, row_group_bytes: int = 8 << 20,
                 clock: Callable[[], float] = monotonic) -> None:
        self._pa = _require_pyarrow()
        super().__init__(path, rotate_size, rotate_interval, sync_every=sync_every, if_exists=if_exists,
                         clock=clock)
        if row_group_rows < 1 or row_group_bytes < 1:
            raise ValueError("row groups must hold at least a row and a byte")
        self.row_group_rows = row_group_rows
        self.row_group_bytes = row_group_bytes
        self._schema = self._pa.schema([
            ("time", self._pa.float64()), ("node", self._pa.string()), ("name", self._pa.string()),
            ("unique_id", self._pa.uint64()), ("model", self._pa.string()), ("key", self._pa.string()),
            ("value", self._pa.float64()),
        ])
        self._current: Path | None = None
        self._parts: list[Path] = []  # of the current file, closed
        self._parts_bytes = 0
        self._part: _Output | None = None  # the part being written
        self._part_writer: Any = None
        self._joined: _Output | None = None  # the file being joined from the parts
        self._pending: list[Reading] = []  # rows written one by one, not yet in _tables
        self._pending_tables: list[Any] = []  # rows waiting for their group, in order
        self._pending_count = 0  # rows in both
        self._pending_bytes = 0
        self._row_size: float | None = None  # bytes a row took on disk in the last group written
        self._arrays: tuple[Sequence[Source], int, tuple[Any, Any, Any, Any]] | None = None
        self._start()

    def _own(self, path: Path) -> list[Path]:
        return [path, parts_dir(path)]

    def _blame(self, error: OSError) -> OSError:
        # The user knows the file, not its parts.
        return _named(error, self._current) if self._current is not None else error

    def _open(self, path: Path, append: bool) -> None:
        if append:
            raise RecordingError(f"cannot append to {path}: a Parquet file is written whole (record to "
                                 "another file, or rotate: appending then adds numbered files)")
        try:
            parts_dir(path).mkdir()
        except OSError as error:
            raise _named(error, path) from None
        _fsync_dir(path.parent)
        self._current = path
        self._parts = []
        self._parts_bytes = 0
        self.files.append(path)

    def _write(self, reading: Reading) -> None:
        self._pending.append(reading)
        self._pending_count += 1
        self._pending_bytes += _ROW_BYTES + sum(map(len, (reading.node, reading.name, reading.model, reading.key)))
        self._write_group_if_full()

    def _write_columns(self, columns: Columns) -> None:
        pa = self._pa
        self._hold_rows()
        count = columns.rows
        source = _arrow_column(pa, columns.source, pa.int64())
        node, name, unique_id, model = self._source_arrays(columns.sources)
        table = pa.table([
            _arrow_column(pa, columns.time, pa.float64()),
            node.take(source),
            name.take(source),
            unique_id.take(source),
            model.take(source),
            pa.array(columns.keys, type=pa.string()).take(_arrow_column(pa, columns.key, pa.int32())),
            _arrow_column(pa, columns.value, pa.float64()),
        ], schema=self._schema)
        self._pending_tables.append(table)
        self._pending_count += count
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
            columns = list(zip(*self._pending, strict=True))
            # Reading's fields in the file's order: the name comes after the node.
            self._pending_tables.append(self._pa.table(columns[:2] + [columns[6]] + columns[2:6], schema=self._schema))
            self._pending.clear()

    def _write_group_if_full(self) -> None:
        if self._pending_count >= self.row_group_rows or self._pending_bytes >= self.row_group_bytes:
            self._write_group()

    def _write_group(self) -> None:
        self._hold_rows()
        if not self._pending_tables:
            return
        assert self._current is not None
        table = self._pa.concat_tables(self._pending_tables)
        if self._part is None:
            self._part = _Output(parts_dir(self._current) / f".part-{len(self._parts):06d}.parquet.tmp")
            self._part_writer = self._pa.parquet.ParquetWriter(self._part, self._schema, **_PARQUET_OPTIONS)
        before = self._part.length
        self._part_writer.write_table(table, row_group_size=table.num_rows)
        self._row_size = (self._part.length - before) / table.num_rows
        self._pending_tables.clear()
        self._pending_count = 0
        self._pending_bytes = 0

    def _size(self) -> int:
        written = self._parts_bytes + (self._part.length if self._part is not None else 0)
        if self._row_size is None:
            return written + self._pending_bytes
        return written + int(self._pending_count * self._row_size)

    def _flush_file(self) -> None:
        pass  # rows become readable at a sync; a part per flush would be parts of a few rows

    def _sync_file(self) -> None:
        self._write_group()
        if self._part is None:
            return
        part = self._part
        self._part_writer.close()
        part.sync()
        part.close()
        done = part.path.with_name(part.path.name[1:].removesuffix(".tmp"))
        os.replace(part.path, done)
        _fsync_dir(done.parent)
        self._part = self._part_writer = None
        self._parts.append(done)
        self._parts_bytes += part.size

    def _close_file(self) -> None:
        self._sync_file()
        assert self._current is not None
        path, parts = self._current, parts_dir(self._current)
        if len(self._parts) == 1:  # already in groups by size
            os.replace(self._parts[0], path)
        else:
            self._join(parts / ".joined.parquet.tmp", path)
        _fsync_dir(path.parent)
        shutil.rmtree(parts)
        self._current = None

    def _join(self, temporary: Path, path: Path) -> None:
        out = self._joined = _Output(temporary)
        writer = self._pa.parquet.ParquetWriter(out, self._schema, **_PARQUET_OPTIONS)
        for table in _regroup(self._pa, self._tables(), self.row_group_rows, self.row_group_bytes):
            writer.write_table(table, row_group_size=table.num_rows)
        writer.close()
        out.sync()
        out.close()
        os.replace(temporary, path)
        self._joined = None

    def _tables(self) -> Iterator[Any]:
        for part in self._parts:
            with self._pa.parquet.ParquetFile(part) as source:
                for group in range(source.num_row_groups):
                    yield source.read_row_group(group)

    def _abandon(self) -> None:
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


def _arrow_column(pa: Any, column: Any, kind: Any) -> Any:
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


def _regroup(pa: Any, tables: Iterable[Any], rows: int, size: int) -> Iterator[Any]:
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


def open_writer(target: str | os.PathLike[str], *, rotate_size: int | None = None,
                rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                if_exists: IfExists = "error", stdout: TextIO | None = None,
                stdout_format: Literal["csv", "jsonl"] = "csv") -> Writer:
    """A writer chosen by the name: ``-`` writes CSV (or JSON Lines, by ``stdout_format``)
    to ``stdout`` (``sys.stdout`` unless given), ``*.csv`` CSV, ``*.csv.gz`` CSV compressed
    with gzip, ``*.jsonl`` JSON Lines (``*.jsonl.gz`` compressed), ``*.parquet`` Parquet.
    Raises RecordingError for another name, or Parquet without pyarrow; FileExistsError for
    an earlier recording under the name (see ``if_exists``); OSError when the file cannot be
    created."""
    if os.fspath(target) == "-":
        kind = JsonLinesWriter if stdout_format == "jsonl" else CsvWriter
        return kind(stdout or sys.stdout, rotate_size=rotate_size, rotate_interval=rotate_interval)
    suffix = _split(Path(target))[1].lower()
    if suffix == ".parquet":
        return ParquetWriter(target, rotate_size=rotate_size, rotate_interval=rotate_interval,
                             sync_every=sync_every, if_exists=if_exists)
    if suffix in (".csv", ".csv.gz"):
        return CsvWriter(target, rotate_size=rotate_size, rotate_interval=rotate_interval, sync_every=sync_every,
                         if_exists=if_exists)
    if suffix in (".jsonl", ".jsonl.gz"):
        return JsonLinesWriter(target, rotate_size=rotate_size, rotate_interval=rotate_interval,
                               sync_every=sync_every, if_exists=if_exists)
    raise RecordingError(f"cannot tell the format of {target}: the formats are .csv, .csv.gz (CSV compressed "
                         "with gzip), .jsonl, .jsonl.gz (JSON Lines) and .parquet")


# --- Readers -------------------------------------------------------------------------------


class Reader(ABC):
    """Yields the rows of a recording as :class:`Reading`, in the order they were written."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)

    @abstractmethod
    def __iter__(self) -> Iterator[Reading]: ...


class CsvReader(Reader):
    """Reads what :class:`CsvWriter` writes, compressed with gzip when the name ends in
    ``.gz``. A file cut short (a crash, a kill, a full disk) reads up to its last whole row,
    with one :class:`RecordingWarning`. Raises RecordingError (naming the line) for a file
    without the header or with a malformed row."""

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
            elif self.path.name.lower().endswith(".gz"):
                try:
                    with gzip.open(self.path, "rt", encoding="utf-8", newline="") as stream:
                        yield from self._rows(stream)
                except (gzip.BadGzipFile, zlib.error) as error:
                    raise RecordingError(f"{self.path}: not a gzip file, or a damaged one ({error})") from None
            else:
                with open(self.path, encoding="utf-8", newline="") as stream:
                    yield from self._rows(stream)
        except UnicodeDecodeError:
            # Its own text ('utf-8' codec can't decode ...) would not say which file.
            raise RecordingError(f"{self.path}: not a korvel recording (not UTF-8 text)") from None

    def _lines(self, stream: TextIO | io.TextIOBase) -> Iterator[str]:
        """The whole lines: a last line without its newline was cut short (the header aside,
        which the check of the header judges)."""
        first = True
        try:
            for line in stream:
                if not line.endswith("\n") and not first:
                    self._cut_short()
                    return
                first = False
                yield line
        except EOFError:  # a gzip stream without its end
            self._cut_short()

    def _cut_short(self) -> None:
        warnings.warn(f"{self.path}: cut short; read up to its last whole row", RecordingWarning, stacklevel=4)

    def _rows(self, stream: TextIO | io.TextIOBase) -> Iterator[Reading]:
        rows = csv.reader(self._lines(stream))
        header = self._next(rows)
        if header is None or tuple(header) not in (COLUMNS, UNNAMED_COLUMNS):
            raise RecordingError(f"{self.path}: not a korvel recording (the first line must be "
                                 f"{','.join(COLUMNS)})")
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


def one_line(error: BaseException) -> str:
    """pyarrow's messages may span lines; errors are reported as one."""
    return " ".join(str(error).split())


class ParquetReader(Reader):
    """Reads what :class:`ParquetWriter` writes, one row group at a time: a file, or the
    directory of parts of a file not finished."""

    def __iter__(self) -> Iterator[Reading]:
        pa = _require_pyarrow()
        if self.path.is_dir():
            for part in sorted(self.path.glob("part-*.parquet")):
                yield from self._file(pa, part)
        else:
            yield from self._file(pa, self.path)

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


class JsonLinesReader(CsvReader):
    """Reads what :class:`JsonLinesWriter` writes (gzip when the name ends in ``.gz``): an
    object per line with the fields of the CSV's columns (``name`` may be missing). A last
    line cut short is dropped, with one :class:`RecordingWarning`; raises RecordingError
    (naming the line) for a line that is not such an object."""

    def _rows(self, stream: TextIO | io.TextIOBase) -> Iterator[Reading]:
        for number, line in enumerate(self._lines(stream), 1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
                unique_id = row["unique_id"]
                value = row["value"]
                yield Reading(float(row["time"]), str(row["node"]),
                              int(unique_id, 0) if isinstance(unique_id, str) else int(unique_id), str(row["model"]),
                              str(row["key"]), math.nan if value is None else float(value), str(row.get("name", "")))
            except (ValueError, KeyError, TypeError, AttributeError):
                raise RecordingError(f"{self.path}, line {number}: not a reading {line.strip()[:80]!r}") from None

    def _lines(self, stream: TextIO | io.TextIOBase) -> Iterator[str]:
        # Without a header, the first line too is cut short when it has no newline.
        try:
            for line in stream:
                if not line.endswith("\n"):
                    self._cut_short()
                    return
                yield line
        except EOFError:
            self._cut_short()


def open_reader(path: str | os.PathLike[str]) -> Reader:
    """A reader chosen by the name, as :func:`open_writer` chooses writers. A directory is
    read as the parts of a Parquet file; a ``.parquet`` file that is missing while its parts
    are there (a recording cut short) is read from them, with a :class:`RecordingWarning`."""
    path = Path(path)
    if path.is_dir():
        return ParquetReader(path)
    if path.name.lower().endswith(".parquet"):
        parts = parts_dir(path)
        if not path.exists() and parts.is_dir():
            warnings.warn(f"{path} was not finished: reading the parts in {parts}", RecordingWarning, stacklevel=2)
            return ParquetReader(parts)
        return ParquetReader(path)
    if _split(path)[1].lower() in (".jsonl", ".jsonl.gz"):
        return JsonLinesReader(path)
    return CsvReader(path)


def read_recording(*paths: str | os.PathLike[str]) -> Iterator[Reading]:
    """The rows of one or more recording files (the parts of a rotated recording, say), one
    file after the other."""
    for path in paths:
        yield from open_reader(path)
