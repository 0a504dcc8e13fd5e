"""Which rows of a recording to keep: by node, by key, by time. One rule for the commands
that read recordings (``convert``, ``plot``) and the one that writes them (``record
--node``): a :class:`RowFilter` keeps rows as :class:`~.schema.Reading`, as a pyarrow
table, or says whether a node is wanted; :func:`parse_time` reads ``--since``/``--until``.

A node is named by its name (from a nodes file), its unique id (``0x0102...`` or decimal)
or its ``HOST:PORT``."""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass
from datetime import datetime
from typing import Any

from .arrow import require_pyarrow
from .schema import Reading


def parse_time(text: str) -> float:
    """Seconds since the epoch: a number of them, or a date and time in ISO 8601
    (``2026-12-14``, ``2026-12-14T09:30``, ``2026-12-14 09:30:00+01:00``; local time unless
    it says its offset or Z). Raises ValueError for anything else."""
    stripped = text.strip()
    if re.fullmatch(r"\d+(\.\d*)?", stripped):
        return float(stripped)
    try:
        when = datetime.fromisoformat(stripped)
    except ValueError:
        raise ValueError(f"bad time {text!r}: expected seconds since the epoch or a date and time such as "
                         "2026-12-14T09:30") from None
    return when.timestamp()  # a naive time is local time


def node_id(text: str) -> int | None:
    """The unique id `text` names (0x... or decimal), or None."""
    try:
        return int(text, 0)
    except ValueError:
        return None


def node_matches(text: str, node: str, name: str, unique_id: int) -> bool:
    """Whether `text` names the node at HOST:PORT `node`, with `name` and `unique_id`."""
    return (bool(name) and text == name) or text == node or node_id(text) == unique_id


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
