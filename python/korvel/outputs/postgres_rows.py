"""Blocks of readings as rows of PostgreSQL's binary COPY format, without the stream's
header and trailer, so that rows of many blocks make one COPY.

A row's fields, in the order of :data:`COPY_COLUMNS`: the numbers first (fixed width: the
time as microseconds since 2000-01-01 UTC, the value as float8), then the node's text
(address, name, identifier, model and tags as jsonb), then the key. So a row is a packed
head of 26 bytes and a tail of text that depends only on the node and the key: each tail
is encoded once and kept, the heads are packed with numpy, and the rows whose tails have
one length are laid out as one matrix (head bytes beside tail bytes). No Python code runs
per row or per node and key already seen: this is the hot path of the postgres output.
Rows come out grouped by that length, not in the block's order: a COPY's rows have no
order that a table keeps.

Each row of a node and key gets a time of its own (the table's unique key is on time,
node and key): at least 1 µs after the time of that node and key's row before it, in this
block or an earlier one. The packets that one read from a node's socket brought share the
read's time, and two reads may come a microsecond apart; without this, the unique key
would keep one of them. A time further back than :data:`WINDOW` is the clock set back, and
is kept as it is.
"""

from __future__ import annotations

import json
import time
from collections.abc import Callable, Mapping, Sequence
from types import ModuleType
from typing import Any

from ..nodes import format_id
from ..recording import Columns, Source

# Records in a spool are read back in this order: changing it refuses an old spool.
COPY_COLUMNS = ("time", "value", "node", "name", "unique_id", "model", "tags", "key")
HEAD_SIZE = 26  # field count, time's length and value, value's length and value
EPOCH = 946_684_800_000_000  # PostgreSQL's epoch, 2000-01-01 UTC, in microseconds of the Unix epoch
WINDOW = 1000  # µs: a node's time further back than this before its last is a clock set back
NEVER = -(1 << 62)  # the last time of a node and key not seen yet
TAGS_EVERY = 1.0  # seconds: how often a node's tags are asked for again (a reload may change them)


def text_field(text: str) -> bytes:
    """A text field: its length and UTF-8. PostgreSQL's text cannot hold NUL: it becomes
    U+FFFD rather than refusing the node's every row."""
    data = text.replace("\0", "\ufffd").encode()
    return len(data).to_bytes(4, "big") + data


def jsonb_field(tags: Mapping[str, str]) -> bytes:
    """A jsonb field: its length, the format version 1 and the JSON text (no NUL either)."""
    data = b"\x01" + json.dumps(dict(tags), ensure_ascii=False, sort_keys=True).replace("\\u0000", "\ufffd").encode()
    return len(data).to_bytes(4, "big") + data


class RowEncoder:
    """Encodes blocks' columns into rows; `tags(address)` gives a node's tags. Keeps what it
    learnt between blocks (the nodes' and keys' text, each node and key's last time): one
    thread encodes."""

    def __init__(self, np: ModuleType, tags: Callable[[str], Mapping[str, str]],
                 clock: Callable[[], float] = time.monotonic) -> None:
        self.np = np
        self.tags = tags
        self.clock = clock
        self._head = np.dtype([("fields", ">i2"), ("time_size", ">i4"), ("time", ">i8"), ("value_size", ">i4"),
                               ("value", ">f8")])
        # Keys and nodes (a source with its tags) by slot, each slot's text fields.
        self._keys: dict[str, int] = {}
        self._key_names: list[str] = []
        self._key_fields: list[bytes] = []
        self._key_maps: dict[tuple[str, ...], Any] = {}  # a block's keys -> their slots
        self._nodes: dict[tuple[Source, tuple[tuple[str, str], ...]], int] = {}
        self._node_fields: list[bytes] = []
        self._node_addresses: list[str] = []
        # The block's list of sources (the feed's, which only grows): each entry's node slot,
        # and the generation of the clock at which its tags were read (-1: not yet).
        self._sources: Sequence[Source] | None = None
        self._source_slot = np.zeros(0, np.int64)
        self._source_read = np.zeros(0, np.int64)
        self._generation, self._generation_at = 0, clock()
        # (node slot, key slot) -> its tail's number, -1 when none yet. Per tail: its size,
        # its row in the matrix of tails of that size, and the number of its node and key.
        self._pairs = np.full((0, 0), -1, np.int64)
        self._tail_size: list[int] = []
        self._tail_row: list[int] = []
        self._tail_number: list[int] = []
        self._tail_arrays: tuple[Any, Any, Any] | None = None
        self._by_size: dict[int, list[bytes]] = {}
        self._matrices: dict[int, Any] = {}
        # (address, key) -> number; _last[number]: the last time in µs given to its rows.
        self._numbers: dict[tuple[str, str], int] = {}
        self._last = np.full(1024, NEVER, np.int64)

    def encode(self, columns: Columns) -> bytes:
        rows = columns.rows
        if rows == 0:
            return b""
        np = self.np
        source = np.asarray(columns.source, dtype=np.int64)
        node = self._node_slots(columns.sources, source)[source]
        key = self._key_map(columns.keys)[np.asarray(columns.key, dtype=np.int64)]
        tails = self._tails_of(node, key)
        sizes, matrix_rows, numbers = (array[tails] for array in self._tail_columns())
        head = np.empty(rows, self._head)
        head["fields"] = len(COPY_COLUMNS)
        head["time_size"] = head["value_size"] = 8
        head["time"] = self._distinct(self._micros(np.asarray(columns.time, dtype=np.float64)), numbers) - EPOCH
        head["value"] = np.asarray(columns.value, dtype=np.float64)
        heads = head.view(np.uint8).reshape(rows, HEAD_SIZE)
        order = np.argsort(sizes, kind="stable")
        bounds = np.flatnonzero(np.diff(sizes[order])) + 1
        out = []
        for taken in np.split(order, bounds):
            size = int(sizes[taken[0]])
            group = np.empty((len(taken), HEAD_SIZE + size), np.uint8)
            group[:, :HEAD_SIZE] = heads[taken]
            group[:, HEAD_SIZE:] = self._matrices[size][matrix_rows[taken]]
            out.append(group.tobytes())
        return b"".join(out)

    # --- Times ---------------------------------------------------------------------------

    def _micros(self, seconds: Any) -> Any:
        """Seconds as whole microseconds, rounded from the float's exact value as the CSV
        recording's six decimals are (seconds times 1e6 would round first, at 0.25 µs)."""
        np = self.np
        whole = np.floor(seconds)
        return whole.astype(np.int64) * 1_000_000 + np.rint((seconds - whole) * 1e6).astype(np.int64)

    def _distinct(self, micros: Any, numbers: Any) -> Any:
        """The times made unique for each node and key (`numbers`, a row's): each at least
        1 µs after the one before it, unless it is more than WINDOW before it."""
        np = self.np
        rows = len(micros)
        order = np.argsort(numbers, kind="stable")  # each node and key's rows together, in the order they came
        number, time_ = numbers[order], micros[order]
        first = np.ones(rows, bool)
        first[1:] = number[1:] != number[:-1]
        last_of = np.empty(rows, bool)
        last_of[:-1], last_of[-1] = first[1:], True
        # A node and key's first row follows the last time that it was given before.
        before, start = self._last[number[first]], time_[first]
        time_[first] = np.where((before >= start) & (before - start < WINDOW), before + 1, start)
        runs = first.copy()
        runs[1:] |= time_[1:] < time_[:-1] - WINDOW
        place = np.arange(rows)
        run = np.cumsum(runs) - 1
        # Within a run: given_i = max(time_i, given_(i-1) + 1) = max over j <= i of (time_j - j) + i.
        rise = time_ - place
        low = int(rise.min())
        step = int(rise.max()) - low + 1
        if step * (int(run[-1]) + 1) >= 1 << 62:  # a block spanning years: too wide for one running maximum
            given = self._distinct_slowly(time_, runs)
        else:
            given = np.maximum.accumulate(rise - low + run * step) - run * step + low + place
        self._last[number[last_of]] = given[last_of]
        out = np.empty(rows, np.int64)
        out[order] = given
        return out

    @staticmethod
    def _distinct_slowly(time_: Any, runs: Any) -> Any:
        given = time_.copy()
        for row in range(1, len(given)):
            if not runs[row] and given[row] <= given[row - 1]:
                given[row] = given[row - 1] + 1
        return given

    # --- What is kept of nodes and keys ----------------------------------------------------

    def _node_slots(self, sources: Sequence[Source], used: Any) -> Any:
        """Each source's node slot, for the indices `used` read again when their tags were
        last read before the clock's current generation."""
        np = self.np
        if sources is not self._sources:
            self._sources = sources
            self._source_slot = np.zeros(0, np.int64)
            self._source_read = np.zeros(0, np.int64)
        grown = len(sources) - len(self._source_slot)
        if grown > 0:
            self._source_slot = np.concatenate([self._source_slot, np.zeros(grown, np.int64)])
            self._source_read = np.concatenate([self._source_read, np.full(grown, -1, np.int64)])
        now = self.clock()
        if now - self._generation_at >= TAGS_EVERY:
            self._generation, self._generation_at = self._generation + 1, now
        counts = np.bincount(used, minlength=len(sources))
        for index in np.flatnonzero((counts > 0) & (self._source_read != self._generation)).tolist():
            self._source_slot[index] = self._node_slot(sources[index])
            self._source_read[index] = self._generation
        return self._source_slot

    def _node_slot(self, source: Source) -> int:
        tags = self.tags(source.node)
        known = (source, tuple(sorted(tags.items())))
        slot = self._nodes.get(known)
        if slot is None:
            slot = self._nodes[known] = len(self._node_fields)
            self._node_fields.append(b"".join([text_field(source.node), text_field(source.name),
                                               text_field(format_id(source.unique_id)), text_field(source.model),
                                               jsonb_field(tags)]))
            self._node_addresses.append(source.node)
        return slot

    def _key_map(self, keys: Sequence[str]) -> Any:
        """The key slot of each of a block's keys."""
        names = tuple(keys)
        found = self._key_maps.get(names)
        if found is None:
            for name in names:
                if name not in self._keys:
                    self._keys[name] = len(self._key_fields)
                    self._key_names.append(name)
                    self._key_fields.append(text_field(name))
            found = self._key_maps[names] = self.np.array([self._keys[name] for name in names], self.np.int64)
        return found

    def _tails_of(self, node: Any, key: Any) -> Any:
        """Each row's tail number; tails not made yet are made."""
        np = self.np
        pairs = self._pairs
        if len(self._node_fields) > pairs.shape[0] or len(self._key_fields) > pairs.shape[1]:
            grown = np.full((2 * len(self._node_fields), 2 * len(self._key_fields)), -1, np.int64)
            grown[:pairs.shape[0], :pairs.shape[1]] = pairs
            pairs = self._pairs = grown
        tails = pairs[node, key]
        if (tails < 0).any():
            missing = np.flatnonzero(tails < 0)
            for node_slot, key_slot in set(zip(node[missing].tolist(), key[missing].tolist(), strict=True)):
                pairs[node_slot, key_slot] = self._new_tail(node_slot, key_slot)
            tails = pairs[node, key]
        return tails

    def _new_tail(self, node: int, key: int) -> int:
        tail = self._node_fields[node] + self._key_fields[key]
        same = self._by_size.setdefault(len(tail), [])
        same.append(tail)
        self._matrices.pop(len(tail), None)
        number = self._numbers.setdefault((self._node_addresses[node], self._key_names[key]), len(self._numbers))
        if number == len(self._last):
            self._last = self.np.concatenate([self._last, self.np.full(number, NEVER, self.np.int64)])
        self._tail_size.append(len(tail))
        self._tail_row.append(len(same) - 1)
        self._tail_number.append(number)
        self._tail_arrays = None
        return len(self._tail_size) - 1

    def _tail_columns(self) -> tuple[Any, Any, Any]:
        """Per tail: its size, its row in its matrix, its node and key's number; and every
        size's matrix made, after new tails."""
        if self._tail_arrays is None:
            np = self.np
            self._tail_arrays = (np.array(self._tail_size, np.int64), np.array(self._tail_row, np.int64),
                                 np.array(self._tail_number, np.int64))
            for size, tails in self._by_size.items():
                if size not in self._matrices:
                    self._matrices[size] = np.frombuffer(b"".join(tails), np.uint8).reshape(len(tails), size)
        return self._tail_arrays
