"""The recent past of every reading, for the dashboard's charts: :class:`History` follows the
fleet's readings as a listener and keeps, per (node, key), the minimum and maximum of each
time bucket in two rings, fine (0.2 s buckets over 5 minutes) and coarse (2 s over an
hour), as float32. What it holds is bounded in bytes: when the nodes need more, the buckets
widen (each ring keeps its span with half as many buckets) rather than the memory grow.

Every ring shares one time axis: a bucket's place is its number modulo the ring's length,
and a ring knows its newest bucket, so that moving on clears whole columns at once and a
batch of rows goes in with a few numpy calls, never a Python step per row."""

from __future__ import annotations

import logging
import math
import threading
from collections.abc import Iterable, Sequence

import numpy as np
import numpy.typing as npt

import Korvel

from ..notifier import Listener
from ..serve.config import HISTORY_BYTES

log = logging.getLogger("korvel.http")

FINE = (0.2, 300.0)  # bucket width and span in seconds
COARSE = (2.0, 3600.0)
MIN_BUCKETS = 16  # a ring is not widened below this many buckets: new pairs are not kept then
GROW_BY = 64  # slots are added this many at a time at least

Floats = npt.NDArray[np.float32]
Times = npt.NDArray[np.float64]


class Ring:
    """Minima and maxima of `count` buckets of `width` seconds, a row per slot. The buckets
    held are those numbered head - count + 1 to head (bucket n: [n * width, (n+1) * width))."""

    def __init__(self, width: float, count: int, capacity: int) -> None:
        self.width = width
        self.count = count
        self.head: int | None = None  # the newest bucket's number, None while empty
        self.mins: Floats = np.full((capacity, count), np.nan, np.float32)
        self.maxs: Floats = np.full((capacity, count), np.nan, np.float32)

    @property
    def span(self) -> float:
        return self.width * self.count

    def oldest(self) -> float:
        """When its oldest bucket starts (infinity while empty)."""
        return math.inf if self.head is None else (self.head - self.count + 1) * self.width

    def resize(self, capacity: int) -> None:
        for name in ("mins", "maxs"):
            old = getattr(self, name)
            new = np.full((capacity, self.count), np.nan, np.float32)
            kept = min(capacity, old.shape[0])
            new[:kept] = old[:kept]
            setattr(self, name, new)

    def advance(self, newest: int) -> None:
        """Makes `newest` the newest bucket, clearing those it passes over."""
        if self.head is not None and newest <= self.head:
            return
        if self.head is None or newest - self.head >= self.count:
            self.mins.fill(np.nan)
            self.maxs.fill(np.nan)
        else:
            places = np.arange(self.head + 1, newest + 1) % self.count
            self.mins[:, places] = np.nan
            self.maxs[:, places] = np.nan
        self.head = newest

    def add(self, slots: npt.NDArray[np.int64], times: Times, values: Floats) -> None:
        """Takes rows (slot, time, value); rows older than the ring are dropped."""
        buckets = np.floor(times / self.width).astype(np.int64)
        self.advance(int(buckets.max()))
        assert self.head is not None
        keep = buckets > self.head - self.count
        if not keep.all():
            slots, buckets, values = slots[keep], buckets[keep], values[keep]
        cells = slots * self.count + buckets % self.count
        np.fmin.at(self.mins.reshape(-1), cells, values)
        np.fmax.at(self.maxs.reshape(-1), cells, values)

    def widen(self) -> None:
        """Doubles the width and halves the count: pairs of buckets merge into one."""
        if self.head is None:
            self.width, self.count = self.width * 2, self.count // 2
            self.mins = np.full((self.mins.shape[0], self.count), np.nan, np.float32)
            self.maxs = self.mins.copy()
            return
        numbers = np.arange(self.head - self.count + 1, self.head + 1)
        merged = numbers // 2
        starts = np.flatnonzero(np.r_[True, merged[1:] != merged[:-1]])
        mins = np.fmin.reduceat(self.mins[:, numbers % self.count], starts, axis=1)
        maxs = np.fmax.reduceat(self.maxs[:, numbers % self.count], starts, axis=1)
        self.width, self.count, self.head = self.width * 2, self.count // 2, self.head // 2
        kept = merged[starts] > self.head - self.count
        places = merged[starts][kept] % self.count
        self.mins = np.full((mins.shape[0], self.count), np.nan, np.float32)
        self.maxs = np.full((mins.shape[0], self.count), np.nan, np.float32)
        self.mins[:, places] = mins[:, kept]
        self.maxs[:, places] = maxs[:, kept]

    def columns(self, slots: npt.NDArray[np.int64], start: float, end: float,
                column: float) -> tuple[Times, Floats, Floats]:
        """The buckets from `start` to `end` of `slots`, merged to columns of `column`
        seconds: (column start times, minima [slot, column], maxima). Only buckets the ring
        holds count: none before its oldest, none after its newest."""
        if self.head is None or not len(slots):
            return _empty(len(slots))
        first = max(math.floor(start / self.width), self.head - self.count + 1)
        last = min(math.floor(end / self.width), self.head)
        if first > last:
            return _empty(len(slots))
        numbers = np.arange(first, last + 1)
        places = numbers % self.count
        grid = np.ix_(slots, places)
        index = np.floor(numbers * self.width / column).astype(np.int64)
        starts = np.flatnonzero(np.r_[True, index[1:] != index[:-1]])
        mins = np.fmin.reduceat(self.mins[grid], starts, axis=1)
        maxs = np.fmax.reduceat(self.maxs[grid], starts, axis=1)
        return index[starts] * column, mins, maxs


def _empty(rows: int) -> tuple[Times, Floats, Floats]:
    return np.empty(0, np.float64), np.empty((rows, 0), np.float32), np.empty((rows, 0), np.float32)


class History(Listener):
    """The fleet's readings of the last hour as minima and maxima per time bucket, bounded
    by `budget` bytes. :meth:`on_readings` runs in the polling thread, the queries in the
    HTTP thread; each holds the lock for its own numpy calls only."""

    def __init__(self, budget: int = HISTORY_BYTES, fine: tuple[float, float] = FINE,
                 coarse: tuple[float, float] = COARSE) -> None:
        self.budget = budget
        self._lock = threading.Lock()
        self._rings = [Ring(width, round(span / width), 0) for width, span in (fine, coarse)]  # guarded by _lock
        self._capacity = 0  # rows of each ring's arrays
        self._pairs: list[tuple[int, int] | None] = []  # slot -> (node, key index), None when free; guarded by _lock
        self._free: list[int] = []  # slots of nodes forgotten, for the next new pairs
        self._slot_of: npt.NDArray[np.int32] = np.full((0, 0), -1, np.int32)  # [node, key index] -> slot or -1
        self._keys: list[str] = []  # what a key index names
        self._key_index: dict[str, int] = {}
        self._batch_keys: tuple[str, ...] = ()  # the last batch's keys, and their indices here
        self._batch_index: npt.NDArray[np.int64] = np.empty(0, np.int64)
        self._full = False  # said once: pairs beyond the bound are not kept

    # --- Taking readings ------------------------------------------------------------------

    def on_readings(self, batch: Korvel.ReadingBatch, start: int, stop: int) -> None:
        if stop <= start:
            return
        nodes = np.asarray(batch.node)[start:stop]
        keys = np.asarray(batch.key)[start:stop]
        times = np.asarray(batch.time)[start:stop]
        values = np.asarray(batch.value)[start:stop].astype(np.float32)
        with self._lock:
            if batch.keys != self._batch_keys:
                self._batch_keys = batch.keys
                self._batch_index = np.array([self._key(key) for key in batch.keys], np.int64)
            self._add(nodes, self._batch_index[keys], times, values)

    def add(self, node: int, key: str, times: Sequence[float], values: Sequence[float]) -> None:
        """Takes values of one node's key (for tests and tools that have no batch)."""
        count = len(times)
        if not count:
            return
        with self._lock:
            self._add(np.full(count, node, np.int64), np.full(count, self._key(key), np.int64),
                      np.asarray(times, np.float64), np.asarray(values, np.float32))

    def _key(self, name: str) -> int:
        index = self._key_index.get(name)
        if index is None:
            index = self._key_index[name] = len(self._keys)
            self._keys.append(name)
        return index

    def _add(self, nodes: npt.NDArray[np.int64], keys: npt.NDArray[np.int64], times: Times, values: Floats) -> None:
        slots = self._slots(nodes, keys)
        kept = slots >= 0
        if not kept.all():
            slots, times, values = slots[kept], times[kept], values[kept]
            if not len(slots):
                return
        for ring in self._rings:
            ring.add(slots, times, values)

    def _slots(self, nodes: npt.NDArray[np.int64], keys: npt.NDArray[np.int64]) -> npt.NDArray[np.int64]:
        """Each row's slot, new pairs given one; -1 for a pair beyond the bound."""
        table = self._slot_of
        if nodes.min() < 0:
            raise ValueError("a node handle below 0")
        if nodes.max() >= table.shape[0] or keys.max() >= table.shape[1]:
            table = self._slot_of = _grown(table, int(nodes.max()) + 1, len(self._keys))
        slots = table[nodes, keys].astype(np.int64)
        if (slots >= 0).all():
            return slots
        new = np.unique(np.stack([nodes[slots < 0], keys[slots < 0]]), axis=1)
        if not self._make_room(len(self._pairs) + max(new.shape[1] - len(self._free), 0)):
            if not self._full:
                log.warning("history: %d readings of nodes kept at most; the others are not charted", len(self._pairs))
                self._full = True
            return slots
        for node, key in new.T.tolist():
            if self._free:
                slot = self._free.pop()
                self._pairs[slot] = (node, key)
            else:
                slot = len(self._pairs)
                self._pairs.append((node, key))
            table[node, key] = slot
        return table[nodes, keys].astype(np.int64)

    def forget(self, nodes: Iterable[int]) -> None:
        """Lets go of the history of `nodes` (taken out of the fleet): their room goes to
        the nodes that come next."""
        gone = set(nodes)
        with self._lock:
            for slot, pair in enumerate(self._pairs):
                if pair is not None and pair[0] in gone:
                    self._slot_of[pair] = -1
                    self._pairs[slot] = None
                    self._free.append(slot)
                    for ring in self._rings:
                        ring.mins[slot] = np.nan
                        ring.maxs[slot] = np.nan

    def _slot_bytes(self) -> int:
        return sum(ring.count for ring in self._rings) * 2 * np.dtype(np.float32).itemsize

    def _make_room(self, needed: int) -> bool:
        """Grows the rings to `needed` slots within the budget, widening their buckets if
        it must; False when even the widest buckets leave no room."""
        if needed <= self._capacity:
            return True
        while needed * self._slot_bytes() > self.budget:
            if min(ring.count for ring in self._rings) // 2 < MIN_BUCKETS:
                return False
            for ring in self._rings:
                ring.widen()
            log.info("history: buckets widened to %s s for %d readings of nodes",
                     " and ".join(f"{ring.width:g}" for ring in self._rings), needed)
        most = self.budget // self._slot_bytes()
        self._capacity = int(min(max(needed, 2 * self._capacity, GROW_BY), most))
        for ring in self._rings:
            ring.resize(self._capacity)
        return True

    # --- Queries ----------------------------------------------------------------------------

    @property
    def keys(self) -> tuple[str, ...]:
        with self._lock:
            return tuple(self._keys)

    @property
    def widths(self) -> tuple[float, ...]:
        """The rings' bucket widths, finest first."""
        with self._lock:
            return tuple(ring.width for ring in self._rings)

    def nbytes(self) -> int:
        """What the rings hold, in bytes."""
        with self._lock:
            return sum(ring.mins.nbytes + ring.maxs.nbytes for ring in self._rings)

    def keys_of(self, node: int) -> list[str]:
        """The keys `node` has history of, in the order they first came."""
        with self._lock:
            if node < 0 or node >= self._slot_of.shape[0]:
                return []
            return [self._keys[key] for key in np.flatnonzero(self._slot_of[node] >= 0).tolist()]

    def points(self, node: int, key: str, start: float, end: float, column: float) -> tuple[Times, Floats, Floats]:
        """The minima and maxima of `node`'s `key` from `start` to `end`, merged to columns
        of `column` seconds: (column start times, minima, maxima); NaN where a column has
        none. Empty for a pair it does not know."""
        times, mins, maxs = self.columns([(node, key)], start, end, column)
        return times, mins[0], maxs[0]

    def columns(self, pairs: Sequence[tuple[int, str]], start: float, end: float,
                column: float) -> tuple[Times, Floats, Floats]:
        """As :meth:`points` for many (node, key) pairs at once: the times, then minima and
        maxima with a row per pair (NaN throughout for a pair it does not know). The finest
        ring that holds `start` answers, else the coarsest."""
        if column <= 0 or end < start:
            raise ValueError(f"bad columns: {column} s from {start} to {end}")
        with self._lock:
            slots = np.array([self._slot(node, key) for node, key in pairs], np.int64)
            ring = next((ring for ring in self._rings if ring.oldest() <= start), self._rings[-1])
            known = slots >= 0
            times, mins, maxs = ring.columns(slots[known], start, end, column)
        if known.all():
            return times, mins, maxs
        full_mins = np.full((len(pairs), len(times)), np.nan, np.float32)
        full_maxs = full_mins.copy()
        full_mins[known], full_maxs[known] = mins, maxs
        return times, full_mins, full_maxs

    def _slot(self, node: int, key: str) -> int:
        index = self._key_index.get(key)
        if index is None or node < 0 or node >= self._slot_of.shape[0] or index >= self._slot_of.shape[1]:
            return -1
        return int(self._slot_of[node, index])


def _grown(table: npt.NDArray[np.int32], nodes: int, keys: int) -> npt.NDArray[np.int32]:
    """The node and key table grown to hold `nodes` rows and `keys` columns at least."""
    rows = max(nodes, table.shape[0], 2 * table.shape[0] if nodes > table.shape[0] else 0)
    new = np.full((rows, max(keys, table.shape[1])), -1, np.int32)
    new[:table.shape[0], :table.shape[1]] = table
    return new
