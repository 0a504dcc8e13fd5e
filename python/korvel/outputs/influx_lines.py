"""Blocks of readings as InfluxDB line protocol: one line per packet, in the measurement
named after the node's model, tagged with the node (address, name, model, identifier and
its extra tags), a field per key of the packet, and the packet's time in nanoseconds.

Rows of one packet are the consecutive rows of one source and one time with no key twice,
as the fleet hands them out. Pure formatting: no I/O.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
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


def influx_lines(block: Block, tags: Mapping[str, Mapping[str, str]] = {}) -> bytes:  # noqa: B006
    """The block's rows as line protocol, a line per packet, each ending in a line break
    (b"" when no line is left). `tags` maps a node's address (``Source.node``) to its extra
    tags. Non-finite values are left out, and a packet with no value left has no line. The
    block's events are not readings and are skipped."""
    columns = block.columns
    heads = [series(source, tags.get(source.node, {})) for source in columns.sources]
    fields = [escape_name(key) for key in columns.keys]
    out: list[str] = []
    packet: list[str] = []
    seen: set[int] = set()
    last: tuple[int, float] | None = None
    for time, source, key, value in zip(columns.time.tolist(), columns.source.tolist(), columns.key.tolist(),
                                        columns.value.tolist(), strict=True):
        if (source, time) != last or key in seen:
            _end_packet(out, packet, heads, last)
            packet, seen, last = [], set(), (source, time)
        seen.add(key)
        if math.isfinite(value):
            packet.append(f"{fields[key]}={float(value)!r}")
    _end_packet(out, packet, heads, last)
    return "".join(out).encode()


def _end_packet(out: list[str], packet: list[str], heads: list[str], last: tuple[int, float] | None) -> None:
    if packet and last is not None:
        source, time = last
        out.append(f"{heads[source]} {','.join(packet)} {nanoseconds(time)}\n")
