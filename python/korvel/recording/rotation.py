"""The writer of a recording: wraps the files of a format (:class:`~.writer.FormatFile`)
with what every format shares: rotation by size or reading time over numbered files,
syncing every so often, an earlier recording under the same name, the recording's lock,
and failing cleanly."""

from __future__ import annotations

import errno
import os
import re
import sys
from collections.abc import Callable, Iterable
from contextlib import suppress
from pathlib import Path
from time import monotonic
from typing import Any, ClassVar, Literal, TextIO

from .files import named, remove
from .lock import RecordingLock
from .schema import Columns, Reading
from .suffixes import split
from .writer import FormatFile, Writer

SYNC_EVERY = 60.0  # seconds; what a crash may lose
SLICE_ROWS = 1024  # rows of a block written between two checks for rotation
IfExists = Literal["error", "append", "overwrite"]


class RecordingWriter(Writer):
    """Writes the files of :attr:`format_file` (a format module's subclass names it), a
    file at `target` or, with ``rotate_size`` (bytes) or ``rotate_interval`` (seconds of
    reading time), numbered files ``NAME_000.csv``, ``NAME_001.csv``, ... A new file starts
    before the row that would go past a limit, so every file holds at least one row.
    Every ``sync_every`` seconds (of ``clock``), checked at each write and flush, what was
    written is forced to disk. `target` may be an open text stream for a format that
    writes text: then there is no rotation, syncing or lock, and the stream stays open.

    The recording's lock is held from the start to :meth:`close` (a second writer of the
    same name gets :class:`~.lock.RecordingBusyError`). An earlier recording under the name
    is an error unless `if_exists` is ``"append"`` or ``"overwrite"``. A failure in a
    format's work fails the writer: it abandons its files, cut back to what was synced,
    and raises the error."""

    format_file: ClassVar[type[FormatFile]]

    def __init__(self, target: str | os.PathLike[str] | TextIO, *, rotate_size: int | None = None,
                 rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                 if_exists: IfExists = "error", clock: Callable[[], float] = monotonic, **options: Any) -> None:
        super().__init__()
        if rotate_size is not None and rotate_size <= 0:
            raise ValueError("rotate_size must be positive")
        if rotate_interval is not None and not rotate_interval > 0:
            raise ValueError("rotate_interval must be positive")
        if sync_every is not None and not sync_every > 0:
            raise ValueError("sync_every must be positive")
        if if_exists not in ("error", "append", "overwrite"):
            raise ValueError(f"if_exists must be 'error', 'append' or 'overwrite', not {if_exists!r}")
        self.stream: TextIO | None = None if isinstance(target, (str, os.PathLike)) else target
        if self.stream is not None and (rotate_size is not None or rotate_interval is not None):
            raise ValueError("a stream cannot rotate")
        self.path = Path("-" if self.stream is not None else target)  # type: ignore[arg-type]
        self.rotate_size = rotate_size
        self.rotate_interval = rotate_interval
        self.sync_every = sync_every if self.stream is None else None
        self.if_exists = if_exists
        self.options = options  # for each file of the format
        self._clock = clock
        self._synced = clock()
        self._base, self._ext = split(self.path)
        self._number = 0  # of the next numbered file
        self._file: FormatFile | None = None
        self._current: Path | None = None  # the file being written, or the last
        self._file_start: float | None = None  # reading time of the first row; None before it
        self._row_bytes = 64.0  # what a row added to the size, in the last block of columns
        self._closed = False
        self.synced_rows = 0  # rows on disk for sure: a crash loses those after them
        self._lock: RecordingLock | None = None
        self._start()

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
            return [path for path in self.format_file.own(self.path) if path.exists() or path.is_symlink()]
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
        """Takes the lock, deals with an earlier recording as ``if_exists`` says, then opens
        the first file, so that an unwritable path fails before any reading. With rotation,
        appending adds numbered files after the last one there."""
        if self.stream is not None:
            self._guarded(self._open, self.path, False)
            return
        try:
            self._lock = RecordingLock(self.path).acquire()
        except OSError as error:  # named after the first file it would have written
            raise named(error, self._numbered(0) if self.rotating else self.path) from None
        try:
            earlier = self._earlier()
            append = False
            if earlier:
                if self.if_exists == "error":
                    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), str(earlier[0]))
                if self.if_exists == "overwrite":
                    for path in earlier:
                        remove(path)
                else:
                    append = not self.rotating
        except BaseException:
            self._unlock()
            raise
        self._guarded(self._open, self._next_path(), append)

    def _open(self, path: Path, append: bool) -> None:
        self._current = path
        if self.stream is not None:  # a format of text lines: the others take no stream
            self._file = self.format_file(path, False, stream=self.stream, **self.options)  # type: ignore[call-arg]
            return
        self._file = self.format_file(path, append, **self.options)  # type: ignore[call-arg]
        self.files.append(path)

    def _guarded(self, action: Callable[..., None], *args: Any) -> None:
        if self._closed:
            raise ValueError("write to a closed recording")
        try:
            action(*args)
        except BaseException as error:
            self._fail()
            if isinstance(error, OSError) and self._current is not None and self.stream is None:
                raise named(error, self._current) from None  # the user knows the file, not its parts
            raise

    def _fail(self) -> None:
        if not self.failed:
            self.failed = self._closed = True
            with suppress(Exception):
                file, self._file = self._file, None
                if file is not None and file.abandon() and file.path in self.files:
                    self.files.remove(file.path)
            self._unlock()

    def _unlock(self) -> None:
        if self._lock is not None:
            self._lock.release()
            self._lock = None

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
                self._next_file()
                self._file_start = first
            if self.rotate_interval is not None:  # the rows up to the first one due for the next file
                stop = start + next((i for i, time in enumerate(times.tolist())
                                     if time - self._file_start >= self.rotate_interval), stop - start)
                stop = max(stop, start + 1)
            self._opened().write_columns(columns.slice(start, stop))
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
            return SLICE_ROWS
        room = self.rotate_size - self._size()
        return max(1, min(SLICE_ROWS, int(room / self._row_bytes)))

    def _write_all(self, readings: Iterable[Reading]) -> None:
        for reading in readings:
            if self._file_start is None:
                self._file_start = reading.time
            elif self._due_at(reading.time):
                self._next_file()
                self._file_start = reading.time
            self._opened().write(reading)
            self.rows += 1
        self._sync_if_due()

    def _next_file(self) -> None:
        self._opened().close()
        self._file = None
        self._open(self._next_path(), False)

    def _opened(self) -> FormatFile:
        assert self._file is not None
        return self._file

    def _size(self) -> int:
        return self._file.size() if self._file is not None else 0

    def _due_at(self, time: float) -> bool:
        if self.rotate_size is not None and self._size() >= self.rotate_size:
            return True
        assert self._file_start is not None
        return self.rotate_interval is not None and time - self._file_start >= self.rotate_interval

    def _sync_if_due(self) -> None:
        if self.sync_every is not None and self._clock() - self._synced >= self.sync_every:
            self._sync()

    def _sync(self) -> None:
        self._opened().sync()
        self._synced = self._clock()
        self.synced_rows = self.rows

    def flush(self) -> None:
        if not self._closed:
            self._guarded(self._flush_and_sync_if_due)

    def _flush_and_sync_if_due(self) -> None:
        self._opened().flush()
        self._sync_if_due()

    def sync(self) -> None:
        if not self._closed:
            self._guarded(self._sync)

    def close(self) -> None:
        if not self._closed:
            self._guarded(self._close_file)
            self._closed = True
            self.synced_rows = self.rows
            self._unlock()

    def _close_file(self) -> None:
        self._opened().close()
        self._file = None
