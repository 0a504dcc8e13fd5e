"""The far end of an output that delivers over a network (a database, a broker): what
:class:`~.delivery.Delivery` needs of it. Delivery owns the buffer, the spool on disk and
the thread that sends; a sink only turns blocks into records and sends records.

A record is bytes, complete in itself (lines of line protocol, rows of a COPY): records are
what the spool keeps, so a sink reads back whatever it encoded, after a restart too, and
must not depend on state that a restart loses.
"""

from __future__ import annotations

from abc import ABC, abstractmethod
from collections.abc import Sequence

from .base import Block


class SinkRefused(Exception):
    """The far end refused these records for good (they are malformed for it): sending them
    again cannot help. Anything else a send raises is taken as passing (a server away, a
    timeout) and the records are sent again later."""


class Sink(ABC):
    """Encodes blocks into records and sends records; used by one thread at a time."""

    kind: str = ""  # "influx", "postgres": the output's kind, as the config names it

    @abstractmethod
    def encode(self, block: Block) -> bytes:
        """The block's readings as one record (b"" when none of them goes). Pure: called by
        the thread that writes the block, not the one that sends."""

    @abstractmethod
    def send(self, records: Sequence[bytes]) -> None:
        """Delivers the records, in order, and returns once the far end has them. Raises
        SinkRefused when the far end refuses them for good; any other exception when it
        could not be reached or failed for now. Records sent again after a failure whose
        outcome was unknown may arrive twice: a sink makes that harmless where the far end
        can (an Influx point of the same series and time overwrites; a unique key)."""

    @property
    @abstractmethod
    def where(self) -> tuple[str, ...]:
        """What it sends to, for a status line: a URL without its secrets, a host and database."""

    def close(self) -> None:  # noqa: B027 (a sink without connections has nothing to let go)
        """Lets go of its connections; sending again opens them anew."""
