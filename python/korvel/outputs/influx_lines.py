"""Blocks of readings as InfluxDB line protocol: one line per packet, in the measurement
named after the node's model, tagged with the node (address, name, model, identifier and
its extra tags), a field per key of the packet, and the packet's time in nanoseconds.

Rows of one packet are the consecutive rows of one source and one time with no key twice,
as the fleet hands them out. Pure formatting: no I/O.
"""

from __future__ import annotations

import functools
import itertools
import math
import operator
from collections.abc import Callable, Iterable, Mapping, Sequence
from decimal import ROUND_HALF_EVEN, Decimal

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
    (one of PRECISIONS, rounded down from the nanoseconds). A packet that follows one of
    the same node and time (packets the node sent that came in one read) is stamped one
    unit later per such packet, so that none overwrites another where the lines go."""
    return InfluxLines(lambda node: tags.get(node, {}), precision)(block)


# What a time in the line protocol may count, and how many nanoseconds make one of it.
PRECISIONS = {"ns": 1, "us": 1_000, "ms": 1_000_000, "s": 1_000_000_000}


class InfluxLines:
    """:func:`influx_lines` for one output, block after block: a node's measurement and tags
    are escaped once and kept while its extra tags (from `tags`, called with the node's
    address at every block) stay equal. Rows are taken a block at a time through builtins
    (``map``, slices, ``str.join``) rather than a Python step per row: 200,000 readings/s
    must cost a small part of a core."""

    def __init__(self, tags: Callable[[str], Mapping[str, str]] = lambda node: {}, precision: str = "ns") -> None:
        self._tags = tags
        self._digits = len(str(PRECISIONS[precision])) - 1  # the nanoseconds' digits a time leaves out
        self._heads: dict[Source, tuple[Mapping[str, str], str]] = {}  # source -> (its extra tags, "HEAD ")
        self._fields: dict[str, str] = {}  # key -> "KEY="

    def __call__(self, block: Block) -> bytes:
        columns = block.columns
        if not columns.rows:
            return b""
        times, sources, keys = columns.time.tolist(), columns.source.tolist(), columns.key.tolist()
        values = columns.value.tolist()
        fields = [self._field(key) for key in columns.keys]
        texts = list(map(operator.add, map(fields.__getitem__, keys), map(repr, values)))
        starts, repeats = packet_starts(times, sources, keys)
        ends = [*starts[1:], len(times)]
        parts: Iterable[Iterable[str]] = map(texts.__getitem__, map(slice, starts, ends))
        if not all(map(math.isfinite, values)):  # left out: their texts emptied, then filtered out
            for row in itertools.compress(range(len(values)), map(operator.not_, map(math.isfinite, values))):
                texts[row] = ""
            parts = map(functools.partial(filter, None), parts)
        packets = list(map(",".join, parts))
        stamps = nanosecond_texts(list(map(times.__getitem__, starts)), self._digits)
        for line, bump in repeats:
            stamps[line] = str(int(stamps[line]) + bump)
        heads = self.heads(columns.sources)
        lines: Iterable[str] = map(_LINE.format, map(heads.__getitem__, map(sources.__getitem__, starts)), packets,
                                   stamps)
        if "" in packets:  # a packet whose every value was left out: no line
            lines = itertools.compress(lines, packets)
        return "".join(lines).encode()

    def heads(self, sources: Sequence[Source]) -> list[str]:
        """Each source's measurement and tags."""
        return [self._head(source) for source in sources]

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


_LINE = "{} {} {}\n"


def packet_starts(times: list[float], sources: list[int], keys: list[int]) -> tuple[list[int], list[tuple[int, int]]]:
    """Where each packet starts among the rows, and the packets (their places among the
    packets) that follow one of the same source and time, each with how many such packets
    come before it in a row. A packet is the consecutive rows of one source and time with
    no key twice."""
    rows = len(times)
    moved = list(map(operator.or_, map(operator.ne, sources[1:], sources), map(operator.ne, times[1:], times)))
    new = [True, *moved]
    # A packet's keys come in the model table's order, so a key not above the one before it
    # in a packet starts a packet again; those few rows are looked at one by one, and keys
    # in another order are sorted out row by row.
    doubtful = list(map(operator.gt, map(operator.le, keys[1:], keys), moved))
    for row in itertools.compress(range(1, rows), doubtful):
        start = row - 1
        while not new[start]:
            start -= 1
        if keys[row] not in keys[start:row]:
            new = packets_row_by_row(sources, times, keys)
            break
        new[row] = True
    starts = list(itertools.compress(range(rows), new))
    repeats: list[tuple[int, int]] = []
    if len(starts) > 1 + sum(moved):
        run = 0
        for line, row in enumerate(starts):
            run = run + 1 if row and not moved[row - 1] else 0
            if run:
                repeats.append((line, run))
    return starts, repeats


def packets_row_by_row(sources: list[int], times: list[float], keys: list[int]) -> list[bool]:
    """Whether each row starts a packet."""
    new: list[bool] = []
    seen: set[int] = set()
    last: tuple[int, float] | None = None
    for source, time, key in zip(sources, times, keys, strict=True):
        here = (source, time)
        start = here != last or key in seen
        if start:
            seen.clear()
            last = here
        seen.add(key)
        new.append(start)
    return new


def nanosecond_texts(times: list[float], digits: int = 0) -> list[str]:
    """:func:`nanoseconds` of each time as text, without its last `digits` digits (rounded
    down). Times of today's dates (any time of a second or more written without an
    exponent) have at most nine decimals in their shortest form, whose digits then are the
    nanoseconds: no arithmetic on each."""
    texts = list(map(repr, times))
    if times and min(times) >= 1.0 and "e" not in "".join(texts):
        whole, _, fraction = zip(*map(str.partition, texts, itertools.repeat(".")), strict=True)
        if max(map(len, fraction)) <= 9:
            nanos = map(operator.getitem, map(str.ljust, fraction, itertools.repeat(9), itertools.repeat("0")),
                        itertools.repeat(slice(0, 9 - digits)))
            return list(map(operator.add, whole, nanos))
    return [str(nanoseconds(time) // 10**digits) for time in times]
