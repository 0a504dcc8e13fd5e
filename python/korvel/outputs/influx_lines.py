"""Blocks of readings as InfluxDB line protocol: one line per packet, in the measurement
named after the node's model, tagged with the node (address, name, model, identifier and
its extra tags), a field per key of the packet, and the packet's time in nanoseconds (or
the precision asked), never the same time twice for one node.

Rows of one packet are the consecutive rows of one source and one time with no key twice,
as the fleet hands them out. Pure formatting: no I/O.
"""

from __future__ import annotations

import math
import time
from array import array
from collections.abc import Callable, Mapping, Sequence
from decimal import ROUND_HALF_EVEN, Decimal

import Korvel

from ..nodes import format_id
from ..recording import Source
from .base import Block

# A line break ends a line and no escape lets one through; a name holding one is sent with
# a space in its place rather than refused, so that one odd name cannot stop a node's data.
# Backslashes are doubled so that one ending a name cannot escape the separator after it.
_MEASUREMENT = str.maketrans({"\\": "\\\\", ",": "\\,", " ": "\\ ", "\n": "\\ ", "\r": "\\ "})
_NAME = str.maketrans({"\\": "\\\\", ",": "\\,", "=": "\\=", " ": "\\ ", "\n": "\\ ", "\r": "\\ "})


def escape_measurement(text: str) -> str:
    return text.translate(_MEASUREMENT)


def escape_name(text: str) -> str:
    """A tag key, tag value or field key."""
    return text.translate(_NAME)


def nanoseconds(seconds: float) -> int:
    """The time in integer nanoseconds, rounded from the shortest decimal that reads back as
    `seconds`: the float's own digits beyond those are noise (about 0.2 µs at today's dates),
    so 1700000000.123456 is 1700000000123456000, not ...001."""
    return int(Decimal(repr(seconds)).scaleb(9).to_integral_value(ROUND_HALF_EVEN))


def series(source: Source, tags: Mapping[str, str] = {}) -> str:  # noqa: B006 (never changed)
    """The measurement and the tags of a node's lines, tags sorted by key. An empty tag value
    is left out (Influx refuses it); the node's own four tags win over extra tags of the
    same key, except an empty name, which an extra ``name`` tag fills."""
    own = {"node": source.node, "name": source.name, "model": source.model,
           "unique_id": format_id(source.unique_id)}
    merged = {**tags, **{key: value for key, value in own.items() if value}}
    pairs = sorted((escape_name(key), escape_name(value)) for key, value in merged.items() if key and value)
    return ",".join([escape_measurement(source.model), *(f"{key}={value}" for key, value in pairs)])


def influx_lines(block: Block, tags: Mapping[str, Mapping[str, str]] = {},  # noqa: B006
                 precision: str = "ns") -> bytes:
    """The block's rows as line protocol, a line per packet, each ending in a line break
    (b"" when no line is left). `tags` maps a node's address (``Source.node``) to its extra
    tags. Non-finite values are left out, and a packet with no value left has no line. The
    block's events are not readings and are skipped. Times are integers in `precision`
    (one of PRECISIONS, rounded down from the nanoseconds). A packet stamped no later than
    the packet of its node before it (packets that came in one read, or within one unit)
    is stamped a unit after that one, so that none overwrites another where the lines go."""
    return InfluxLines(lambda node: tags.get(node, {}), precision)(block)


NONE = -(2**63)  # no stamp yet
TAGS_AGAIN = 1.0  # seconds between asking a node's tags again
# What a time in the line protocol may count, and how many nanoseconds make one of it.
PRECISIONS = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}


class InfluxLines:
    """:func:`influx_lines` for one output, block after block: a node's measurement and tags
    are escaped once and kept while its extra tags (from `tags`, called with the node's
    address at every block) stay equal; the loop over the rows is the module's
    (``Korvel._influx_lines``), since 200,000 readings/s must cost a small part of a core
    and a float's shortest text alone takes Python a quarter of a microsecond."""

    def __init__(self, tags: Callable[[str], Mapping[str, str]] = lambda node: {}, precision: str = "ns",
                 clock: Callable[[], float] = time.monotonic) -> None:
        self._tags = tags
        self._clock = clock
        # The heads of the sources of the blocks, by place; the feed's list of sources only
        # grows, so at 100 blocks a second only new sources cost anything, and each node's
        # tags are asked for again once every TAGS_AGAIN seconds (a reload may change them).
        self._head_list: list[str] = []
        self._heads_of: Sequence[Source] | None = None
        self._asked = -math.inf
        self._cut = len(str(PRECISIONS[precision])) - 1  # the nanoseconds' digits a time leaves out
        self._heads: dict[Source, tuple[Mapping[str, str], str]] = {}  # source -> (its extra tags, its head)
        self._fields: dict[str, str] = {}  # key -> "KEY="
        # Each source's latest stamp, by its place in the sources; kept from block to block
        # while the blocks come with the same list of sources (the feed's, which only grows).
        self._latest = array("q")
        self._latest_of: Sequence[Source] | None = None

    def __call__(self, block: Block) -> bytes:
        columns = block.columns
        if not columns.rows:
            return b""
        heads = self._heads_for(columns.sources)
        fields = [self._field(key) for key in columns.keys]
        latest = self._latest_for(columns.sources)
        try:
            return Korvel._influx_lines(*columns[:4], heads, fields, self._cut, latest)
        except TypeError:  # columns that are not buffers of the usual types: as arrays
            return Korvel._influx_lines(array("d", columns.time), array("q", columns.source), array("q", columns.key),
                                        array("d", columns.value), heads, fields, self._cut, latest)

    def _latest_for(self, sources: Sequence[Source]) -> array[int]:
        if sources is not self._latest_of or len(self._latest) > len(sources):
            self._latest, self._latest_of = array("q"), sources
        if len(self._latest) != len(sources):
            self._latest.extend([NONE] * (len(sources) - len(self._latest)))
        return self._latest

    def _heads_for(self, sources: Sequence[Source]) -> list[str]:
        now = self._clock()
        if sources is not self._heads_of or len(self._head_list) > len(sources) or now - self._asked >= TAGS_AGAIN:
            self._head_list, self._heads_of, self._asked = [], sources, now
        if len(self._head_list) < len(sources):
            self._head_list.extend(self._head(source) for source in sources[len(self._head_list):])
        return self._head_list

    def _head(self, source: Source) -> str:
        tags = self._tags(source.node)
        known = self._heads.get(source)
        if known is None or (known[0] is not tags and known[0] != tags):
            known = self._heads[source] = (tags, series(source, tags))
        return known[1]

    def _field(self, key: str) -> str:
        text = self._fields.get(key)
        if text is None:
            text = self._fields[key] = escape_name(key) + "="
        return text
