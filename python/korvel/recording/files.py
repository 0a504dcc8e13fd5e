"""The files of a recording on disk: :class:`OutputFile`, which writes so that a failure
leaves a clean point behind, and the rules every format shares: where an unfinished
Parquet file keeps its parts (and reading them in its place), a recording cut short,
making a creation survive a power cut, errors that name the file the user knows."""

from __future__ import annotations

import os
import shutil
import warnings
from contextlib import suppress
from pathlib import Path

from .schema import RecordingWarning


def parts_dir(path: Path) -> Path:
    """Where the closed parts of the Parquet file `path` wait until it is finished."""
    return path.with_name(path.name + ".parts")


def parts_of(path: Path, stacklevel: int = 3) -> list[Path] | None:
    """The Parquet files that hold the recording `path`: a parts directory's parts, in
    order; the parts of a ``.parquet`` file that is missing while they are there (a
    recording cut short), with a :class:`RecordingWarning`; None for a file of its own."""
    if path.is_dir():
        return sorted(path.glob("part-*.parquet"))
    parts = parts_dir(path)
    if path.name.lower().endswith(".parquet") and not path.exists() and parts.is_dir():
        warnings.warn(f"{path} was not finished: reading the parts in {parts}", RecordingWarning,
                      stacklevel=stacklevel)
        return sorted(parts.glob("part-*.parquet"))
    return None


def warn_cut_short(path: Path | str, stacklevel: int = 4) -> None:
    warnings.warn(f"{path}: cut short; read up to its last whole row", RecordingWarning, stacklevel=stacklevel)


def named(error: OSError, path: Path) -> OSError:
    """The same error, naming `path` (the file the user knows) instead of whatever it named."""
    if error.errno is None:
        return error
    return OSError(error.errno, error.strerror or os.strerror(error.errno), str(path))


def fsync_dir(directory: Path) -> None:
    """Makes a file's creation, renaming or removal in `directory` survive a power cut."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path)
    else:
        path.unlink()


def whole_lines_end(path: Path) -> int:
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


class OutputFile:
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
            raise named(error, path) from None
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
            raise named(error, self.path) from None

    def sync(self) -> None:
        """Drains the buffer and forces the file to disk; it is clean up to here."""
        self.drain()
        try:
            os.fsync(self.fd)
        except OSError as error:
            raise named(error, self.path) from None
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
