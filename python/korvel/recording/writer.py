"""The two interfaces of writing: :class:`Writer`, what applications and the commands
write readings to (whatever the format, rotated or not), and :class:`FormatFile`, one open
file of one format, which a format module supplies and :mod:`.rotation` wraps."""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Iterable
from pathlib import Path
from types import TracebackType
from typing import Self

from .schema import Columns, Reading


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


class FormatFile(ABC):
    """One file of one format, open for writing (created, or added to with `append`): it
    formats rows and knows its size; rotation, syncing on time, earlier recordings, locks
    and failures are the wrapping writer's (:class:`~.rotation.RecordingWriter`)."""

    def __init__(self, path: Path) -> None:
        self.path = path

    @classmethod
    def own(cls, path: Path) -> list[Path]:
        """The file `path` and what else the format keeps beside it."""
        return [path]

    def write_many(self, readings: Iterable[Reading]) -> None:
        for reading in readings:
            self.write(reading)

    @abstractmethod
    def write(self, reading: Reading) -> None: ...

    def write_columns(self, columns: Columns) -> None:
        self.write_many(columns.readings())

    @abstractmethod
    def size(self) -> int:
        """Bytes the file holds, or will once what waits is written."""

    @abstractmethod
    def flush(self) -> None: ...

    @abstractmethod
    def sync(self) -> None: ...

    @abstractmethod
    def close(self) -> None: ...

    @abstractmethod
    def abandon(self) -> bool:
        """Lets go of the file after a failure, writing nothing more; True when it removed
        the file (it held nothing worth keeping)."""
