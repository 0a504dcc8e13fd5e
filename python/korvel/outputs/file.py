"""The file output: blocks of readings into a recording (:mod:`korvel.recording`: one
file or a rotated set, in any of its formats). Events are not recorded."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from typing import TYPE_CHECKING, Any

from ..recording import Writer
from .base import Block, Health, Output
from .feed import OutputFeed

if TYPE_CHECKING:
    from ..tracker import FleetTracker


class FileOutput(Output):
    """Writes the rows of each block to `writer` (see :func:`korvel.recording.open_writer`)
    and owns it: closing the output closes the writer."""

    def __init__(self, writer: Writer) -> None:
        self.writer = writer
        self._problem = ""

    def write(self, block: Block) -> None:
        if block.rows:
            self._guarded(self.writer.write_columns, block.columns)

    def flush(self) -> None:
        self._guarded(self.writer.flush)

    def sync(self) -> None:
        self._guarded(self.writer.sync)

    def close(self) -> None:
        self._guarded(self.writer.close)

    def health(self) -> Health:
        # Held: the rows written since the last sync, which a crash would lose (a writer
        # that does not sync, to a stream, holds none).
        ok = not self.writer.failed
        held = self.writer.rows - getattr(self.writer, "synced_rows", self.writer.rows)
        return Health(ok, "" if ok else self._problem or "a write failed", self.writer.rows, held,
                      tuple(map(str, self.writer.files)))

    def _guarded(self, action: Callable[..., None], *args: Any) -> None:
        try:
            action(*args)
        except Exception as error:
            self._problem = " ".join(str(error).split())
            raise


class Recorder(OutputFeed):
    """A fleet's readings into one recording: the feed of a :class:`FileOutput` over
    `writer`, with the nodes `tracker` follows. The writer stays the caller's to close."""

    def __init__(self, tracker: FleetTracker, writer: Writer, keys: Iterable[str] | None = None,
                 only: Sequence[str] | None = None) -> None:
        super().__init__(tracker.info, [FileOutput(writer)], keys, only)
        self.tracker = tracker
        self.writer = writer
