"""Which rows of a recording to keep: by node, by key, by time. One rule for the commands
that read recordings (``convert``, ``plot``) and the one that writes them (``record
--node``): a :class:`RowFilter` keeps rows as :class:`~.schema.Reading`, as a pyarrow
table, or says whether a node is wanted; :func:`parse_time` reads ``--since``/``--until``.

A node is named by its name (from a nodes file), its unique id (``0x0102...`` or decimal)
or its ``HOST:PORT``, or by a pattern of names or ``HOST:PORT``s (``tank-1*``): see
:func:`node_matches`."""

from __future__ import annotations

import contextlib
import fnmatch
import math
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from datetime import datetime, tzinfo
from datetime import time as dt_time
from typing import Any

from .arrow import require_pyarrow
from .schema import Reading


@dataclass(frozen=True)
class Moment:
    """A ``--since`` or ``--until`` as given: seconds since 1970, a date and time, or a time
    of day on the recording's first day; :meth:`at` tells the seconds since 1970."""

    text: str
    seconds: float | None = None
    when: datetime | None = None  # without a zone: in the command's zone
    of_day: dt_time | None = None  # on the day of the recording's first row

    @property
    def needs_first(self) -> bool:
        """Whether :meth:`at` needs the time of the recording's first row."""
        return self.of_day is not None

    def at(self, first: float | None = None, zone: tzinfo | None = None) -> float:
        """Seconds since 1970: a date or time without a zone is in `zone` (None: local time);
        a time of day is on the day of `first` (seconds since 1970; None: no rows)."""
        if self.seconds is not None:
            return self.seconds
        if self.when is not None:
            return (self.when if self.when.tzinfo is not None else self.when.replace(tzinfo=zone)).timestamp()
        assert self.of_day is not None
        zone = self.of_day.tzinfo or zone
        day = datetime.fromtimestamp(first or 0.0, zone).date()
        return datetime.combine(day, self.of_day.replace(tzinfo=None), tzinfo=zone).timestamp()


def parse_time(text: str) -> Moment:
    """A ``--since`` or ``--until``: seconds since 1970 (``1700000000.5``), a date and time
    in ISO 8601 (``2026-12-14``, ``2026-12-14T09:30``, ``2026-12-14 09:30:00+01:00``) or a
    time of day (``09:30``, ``09:30Z``); without a zone in the command's zone. Raises
    ValueError for anything else."""
    stripped = text.strip()
    seconds = _number(stripped)
    if seconds is not None:
        if not math.isfinite(seconds):
            raise _bad_time(text)
        return Moment(text, seconds=seconds)
    with contextlib.suppress(ValueError):
        return Moment(text, of_day=dt_time.fromisoformat(stripped))
    with contextlib.suppress(ValueError):
        return Moment(text, when=datetime.fromisoformat(stripped))
    raise _bad_time(text)


def _number(text: str) -> float | None:
    try:
        return float(text)
    except ValueError:
        return None


def _bad_time(text: str) -> ValueError:
    return ValueError(f"bad time {text!r}: expected a date and time (2026-12-14T09:30), a time of day (09:30) or "
                      "seconds since 1970")


def time_span(since: Moment | None, until: Moment | None, first: float | None = None,
              zone: tzinfo | None = None) -> tuple[float | None, float | None]:
    """`since` and `until` in seconds since 1970 (see :meth:`Moment.at`); ValueError when
    `since` comes after `until`."""
    start, end = (None if moment is None else moment.at(first, zone) for moment in (since, until))
    if start is not None and end is not None and start > end:
        assert since is not None and until is not None
        raise ValueError(f"--since {since.text} is after --until {until.text}")
    return start, end


def node_id(text: str) -> int | None:
    """The unique id `text` names (0x... or decimal), or None."""
    try:
        return int(text, 0)
    except ValueError:
        return None


def is_pattern(text: str) -> bool:
    return any(c in text for c in "*?[")


def node_matches(text: str, node: str, name: str, unique_id: int) -> bool:
    """Whether `text` names the node at HOST:PORT `node`, with `name` and `unique_id`: its
    name, HOST:PORT or unique id exactly, or else a pattern (``*``, ``?``, ``[...]``; case
    counts) that its name or HOST:PORT matches."""
    if (name and text == name) or text == node or node_id(text) == unique_id:
        return True
    return is_pattern(text) and ((bool(name) and fnmatch.fnmatchcase(name, text)) or fnmatch.fnmatchcase(node, text))


@dataclass(frozen=True)
class RowFilter:
    """Rows of the `nodes` (each a name, unique id or HOST:PORT), of the `keys`, read from
    `since` (inclusive) until `until` (exclusive), seconds since the epoch; None: all."""

    nodes: Sequence[str] | None = None
    keys: Sequence[str] | None = None
    since: float | None = None
    until: float | None = None

    @property
    def everything(self) -> bool:
        return self.nodes is None and self.keys is None and self.since is None and self.until is None

    def wants_node(self, node: str, name: str, unique_id: int) -> bool:
        return self.nodes is None or any(node_matches(text, node, name, unique_id) for text in self.nodes)

    def wants(self, reading: Reading) -> bool:
        return ((self.keys is None or reading.key in self.keys)
                and (self.since is None or reading.time >= self.since)
                and (self.until is None or reading.time < self.until)
                and self.wants_node(reading.node, reading.name, reading.unique_id))

    def readings(self, readings: Iterable[Reading]) -> Iterator[Reading]:
        if self.everything:
            yield from readings
        else:
            yield from (reading for reading in readings if self.wants(reading))

    def table(self, table: Any) -> Any:
        """The rows of a pyarrow table of recordings (:data:`~.table.SCHEMA`) it keeps."""
        if self.everything:
            return table
        pa = require_pyarrow()
        pc = pa.compute
        keep = pa.array([True] * table.num_rows) if table.num_rows else pa.array([], pa.bool_())
        if self.keys is not None:
            keep = pc.and_(keep, pc.is_in(table.column("key").cast(pa.string()), pa.array(list(self.keys),
                                                                                         pa.string())))
        if self.since is not None:
            keep = pc.and_(keep, pc.greater_equal(table.column("time"), self.since))
        if self.until is not None:
            keep = pc.and_(keep, pc.less(table.column("time"), self.until))
        if self.nodes is not None:
            keep = pc.and_(keep, self._node_mask(pa, pc, table))
        return table.filter(keep)

    def _node_mask(self, pa: Any, pc: Any, table: Any) -> Any:
        # Judged once per distinct node, not per row.
        sources = table.select(["node", "name", "unique_id"])
        keys = pc.binary_join_element_wise(sources.column("node").cast(pa.string()),
                                           sources.column("name").cast(pa.string()),
                                           sources.column("unique_id").cast(pa.string()), "\0")
        distinct = pc.unique(keys).to_pylist()
        wanted = [text for text in distinct if self.wants_node(*_source(text))]
        return pc.is_in(keys, pa.array(wanted, pa.string()))


def _source(text: str) -> tuple[str, str, int]:
    node, name, unique_id = text.split("\0")
    return node, name, int(unique_id)
