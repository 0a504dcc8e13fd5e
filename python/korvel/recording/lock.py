"""One writer per recording: an exclusive lock on a recording's name (its file, a rotated
set of numbered files, a Parquet file's parts), held for as long as a writer writes it,
so that a second recorder is refused instead of interleaving rows or wiping the first's."""

from __future__ import annotations

import fcntl
import os
from contextlib import suppress
from pathlib import Path
from types import TracebackType
from typing import Self

from .files import named
from .schema import RecordingError


class RecordingBusyError(RecordingError):
    """Another writer holds the recording's lock."""

    def __init__(self, path: Path, pid: int | None) -> None:
        holder = f" (process {pid})" if pid else ""
        super().__init__(f"{path} is being written by another recording{holder}")
        self.path = path
        self.pid = pid


def lock_path(path: Path) -> Path:
    """The lock file of the recording `path`: hidden beside it, so that it never reads as
    a recording or a numbered file of one."""
    return path.with_name(f".{path.name}.lock")


class RecordingLock:
    """Holds the lock of the recording `path` from :meth:`acquire` to :meth:`release`
    (flock on a lock file that holds the holder's process id; the kernel lets go of it when
    the process ends, however it ends). Raises :class:`RecordingBusyError` when another
    writer holds it, OSError (naming `path`) when the lock file cannot be made."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.file = lock_path(path)
        self._fd: int | None = None

    def acquire(self) -> Self:
        while self._fd is None:
            try:
                fd = os.open(self.file, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
            except OSError as error:
                raise named(error, self.path) from None
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                pid = _pid(fd)
                os.close(fd)
                raise RecordingBusyError(self.path, pid) from None
            # The holder before may have removed the file as we opened it: lock the one there.
            with suppress(FileNotFoundError):
                if os.path.samestat(os.fstat(fd), os.stat(self.file)):
                    os.ftruncate(fd, 0)
                    os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
                    self._fd = fd
                    continue
            os.close(fd)
        return self

    def release(self) -> None:
        if self._fd is not None:
            with suppress(OSError):
                self.file.unlink()  # while still held: no one locks a file about to go
            os.close(self._fd)
            self._fd = None

    def __enter__(self) -> Self:
        return self.acquire()

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.release()


def _pid(fd: int) -> int | None:
    with suppress(OSError, ValueError):
        return int(os.pread(fd, 32, 0).decode().strip()) or None
    return None
