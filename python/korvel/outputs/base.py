"""The one interface of an output: where readings go and must not be lost.

An output takes :class:`Block` after block, in the order the fleet gave them. A block is
rows as columns (:class:`~korvel.recording.Columns`: time, source, key and value, with the
sources and keys they index) and the fleet's other events (``NodeConnected``,
``NodeDisconnected``, ``NodeWarning``, a ``NodePacket`` no model could read), each with the
row it came before, as a :class:`Korvel.ReadingBatch` gives them. An output that has no use
for events skips them; one that publishes node states reads them in their places.

``flush`` hands on what was taken (to the system, the broker); ``sync`` makes it safe (on
disk, acknowledged) as far as the output can; ``close`` ends it, after which it takes
nothing. A failure raises from the call that met it (OSError for a file, the output's own
error otherwise) and leaves :meth:`Output.health` saying why.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from array import array
from collections.abc import Sequence
from dataclasses import dataclass
from types import TracebackType
from typing import Any, NamedTuple, Self

from ..recording import Columns


def empty_columns() -> Columns:
    """No rows: the columns of a block that holds only events."""
    return Columns(array("d"), array("q"), array("q"), array("d"), (), ())


class Block(NamedTuple):
    """Rows as columns and the events among them: ``(row, event)`` means that the event
    came after the rows before ``row`` and before row ``row`` (``columns.rows``: after
    every row). Events are in order."""

    columns: Columns
    events: Sequence[tuple[int, Any]] = ()

    @classmethod
    def of_event(cls, event: Any) -> Block:
        return cls(empty_columns(), ((0, event),))

    @property
    def rows(self) -> int:
        return self.columns.rows


@dataclass(frozen=True)
class Health:
    """What an output says of itself, for a status line or a health check."""

    ok: bool = True
    problem: str = ""  # why it is not ok, in one line ("" when ok)
    taken: int = 0  # readings it took since it opened
    held: int = 0  # readings taken but not yet where they go (in a buffer, unacknowledged)
    where: tuple[str, ...] = ()  # what it writes to: file names, a broker's address
    # An output that delivers over a network through a buffer and a spool also counts:
    sent: int = 0  # readings the far end acknowledged
    failed: int = 0  # sends that failed (each retried later, or refused for good: see dropped)
    spooled: int = 0  # readings waiting in the spool on disk
    spooled_bytes: int = 0  # the spool's size on disk
    dropped: int = 0  # readings given up: refused by the far end, or the oldest dropped from a full spool


class Output(ABC):
    """Takes blocks of readings and keeps them; a context manager that closes itself."""

    @abstractmethod
    def write(self, block: Block) -> None:
        """Takes a block, in order after the blocks before it."""

    @abstractmethod
    def flush(self) -> None:
        """Hands on what was taken so far, so that a reader keeps up."""

    def sync(self) -> None:
        """Makes what was taken so far safe from a crash, as far as the output can."""
        self.flush()

    def has_room(self) -> bool:
        """Whether a write now returns without waiting for room (for the far end, a
        broker, a full spool). Whoever feeds outputs that can wait takes nothing from the
        fleet while one has none: the fleet's queue fills and TCP holds the nodes back,
        while its own loop goes on (a watchdog's ping, a stop)."""
        return True

    @abstractmethod
    def close(self) -> None:
        """Flushes, syncs and lets go; closing twice does nothing."""

    @abstractmethod
    def health(self) -> Health: ...

    def __enter__(self) -> Self:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 trace: TracebackType | None) -> None:
        self.close()
