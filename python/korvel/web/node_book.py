"""What the collector knows of each node between scrapes: :class:`NodeBook` follows the
fleet's events as a listener (in the thread that polls the fleet) and keeps, per node, its
state and why, when a node down is tried next, its model and identifier, its last status
events, and the latest value and time of each of its readings; :meth:`NodeBook.snapshot`
hands the HTTP thread a copy of it."""

from __future__ import annotations

import threading
import time
from collections import deque
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import NamedTuple

import Korvel

from ..models import DATA_HEADER, QUANTITIES, model_name
from ..nodes import NodeAddress, format_id
from ..notifier import Listener

# A node's state as the book tells it.
CONNECTING = "connecting"  # added, not connected yet
UP = "up"  # identified and streaming
DOWN = "down"  # its link ended or could not be made; the fleet tries again
EVENTS_KEPT = 100  # status events kept per node


class StatusEvent(NamedTuple):
    """A change of a node's link, or a warning: kind "connected", "disconnected" or "warning"."""

    time: float
    kind: str
    text: str
    reason: str = ""  # a DisconnectReason's name for "disconnected", else ""


@dataclass(frozen=True)
class BookEntry:
    """A node as the config names it."""

    address: NodeAddress
    name: str = ""
    tags: Mapping[str, str] = field(default_factory=lambda: MappingProxyType({}))


class Latest(NamedTuple):
    """A reading's latest value and when its packet arrived (seconds since the epoch)."""

    value: float
    time: float


@dataclass(frozen=True)
class NodeView:
    """One node at the time of a snapshot."""

    handle: int
    entry: BookEntry
    state: str
    since: float  # when it entered that state
    why: str  # the last link's end, in words ("" while none has ended)
    reason: str  # the same as a DisconnectReason's name ("" while none has ended)
    model: str  # "" until it identified itself; its last model after that
    unique_id: int | None  # None until it identified itself
    warning: str  # the last frame it sent that could not be used ("" when none)
    warning_time: float | None
    retry_at: float | None  # when a node down is tried next (None while not down)
    latest: Mapping[str, Latest]  # reading key -> value and time, in the order of the model table

    @property
    def up(self) -> bool:
        return self.state == UP


class _Node:
    """A node's mutable record; the book's lock guards every field."""

    __slots__ = ("entry", "state", "since", "why", "reason", "model", "unique_id", "warning", "warning_time",
                 "retry_at", "events")

    def __init__(self, entry: BookEntry, now: float) -> None:
        self.entry = entry
        self.state = CONNECTING
        self.since = now
        self.why = ""
        self.reason = ""
        self.model = ""
        self.unique_id: int | None = None
        self.warning = ""
        self.warning_time: float | None = None
        self.retry_at: float | None = None
        self.events: deque[StatusEvent] = deque(maxlen=EVENTS_KEPT)

    def state_now(self) -> tuple[BookEntry, str, float, str, str, str, int | None, str, float | None, float | None]:
        """Its fields in NodeView's order, between the handle and the readings."""
        return (self.entry, self.state, self.since, self.why, self.reason, self.model, self.unique_id, self.warning,
                self.warning_time, self.retry_at)


class NodeBook(Listener):
    """The nodes of :meth:`set_nodes` and what their events said. Events of a node the
    book does not know (not yet given, or taken out) are ignored, and so are its rows.
    Listener methods run in the polling thread, :meth:`snapshot` in any other; each holds
    the lock only for its own short update or copy."""

    def __init__(self, clock: Callable[[], float] = time.time) -> None:
        self._clock = clock  # when a node given by set_nodes starts connecting
        self._lock = threading.Lock()
        self._nodes: dict[int, _Node] = {}  # guarded by _lock; in the order given
        # (handle, key index) -> (value, time), guarded by _lock. Flat, so that a batch's last
        # rows go in with one update; rows of a node not known are dropped at the next snapshot.
        self._latest: dict[tuple[int, int], tuple[float, float]] = {}
        self._keys: tuple[str, ...] = tuple(QUANTITIES)  # what a key index names: the model table's keys first
        self._key_index: dict[str, int] = {key: number for number, key in enumerate(self._keys)}
        self._batch_keys: tuple[str, ...] = self._keys  # the last batch's keys, and their indices here
        self._batch_index: list[int] | None = None  # (None: the same)

    def set_nodes(self, nodes: Mapping[int, BookEntry]) -> None:
        """Makes `nodes` (fleet handle -> entry) the nodes the book knows: a node kept
        keeps its state and readings under its new name and tags, a new one starts as
        connecting, one no longer given is forgotten."""
        now = self._clock()
        with self._lock:
            old = self._nodes
            fresh: dict[int, _Node] = {}
            for handle, entry in nodes.items():
                node = old.get(handle)
                if node is None:
                    node = _Node(entry, now)
                else:
                    node.entry = entry
                fresh[handle] = node
            self._nodes = fresh
            self._latest = {place: last for place, last in self._latest.items() if place[0] in fresh}

    def snapshot(self) -> list[NodeView]:
        """Every known node as it stands, in the order :meth:`set_nodes` gave them."""
        with self._lock:
            latest = self._latest.copy()
            keys = self._keys
            nodes = [(handle, node.state_now()) for handle, node in self._nodes.items()]
            for place in [place for place in latest if place[0] not in self._nodes]:
                del self._latest[place]
        grouped: dict[int, list[tuple[int, float, float]]] = {}
        for (handle, key), (value, when) in latest.items():
            grouped.setdefault(handle, []).append((key, value, when))
        return [NodeView(handle, *state, MappingProxyType({
            keys[key]: Latest(value, when) for key, value, when in sorted(grouped.get(handle, ()))}))
            for handle, state in nodes]

    def events(self, handle: int) -> list[StatusEvent] | None:
        """The node's last EVENTS_KEPT status events, oldest first; None for a node not known."""
        with self._lock:
            node = self._nodes.get(handle)
            return None if node is None else list(node.events)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        with self._lock:
            node = self._nodes.get(event.node)
            if node is None:
                return
            node.state, node.since, node.retry_at = UP, event.time, None
            node.model, node.unique_id = model_name(event.device_type), event.unique_id
            node.events.append(StatusEvent(event.time, "connected", f"{node.model} {format_id(event.unique_id)}"))

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        with self._lock:
            node = self._nodes.get(event.node)
            if node is None:
                return
            if node.state != DOWN:  # a node that fails to connect again and again stays down since the first
                node.state, node.since = DOWN, event.time
            node.why, node.reason = event.message, event.reason.name
            node.retry_at = event.time + event.retry_in
            node.events.append(StatusEvent(event.time, "disconnected", event.message, event.reason.name))

    def on_warning(self, event: Korvel.NodeWarning) -> None:
        with self._lock:
            node = self._nodes.get(event.node)
            if node is not None:
                node.warning, node.warning_time = event.message, event.time
                node.events.append(StatusEvent(event.time, "warning", event.message))

    def on_packet(self, event: Korvel.NodePacket) -> None:
        # A fleet polled event by event hands out every data packet this way; batches only
        # the packets that gave no readings, which values() refuses again here.
        if event.header != DATA_HEADER:
            return
        try:
            values = event.values()
        except Korvel.LibraryError:
            return
        with self._lock:
            self._indices(tuple(values))
            index = self._key_index
            self._latest.update({(event.node, index[key]): (value, event.time) for key, value in values.items()})

    def on_readings(self, batch: Korvel.ReadingBatch, start: int, stop: int) -> None:
        # Only the last row of each (node, key) matters, and the module finds those: a few
        # rows a node instead of every row of the batch.
        rows = batch.last_rows(start, stop)
        node, key, value, time = batch.node, batch.key, batch.value, batch.time
        with self._lock:
            if batch.keys != self._batch_keys:
                self._batch_keys = batch.keys
                self._batch_index = self._indices(batch.keys)
            index = self._batch_index
            if index is None:
                self._latest.update(((node[row], key[row]), (value[row], time[row])) for row in rows)
            else:
                self._latest.update(((node[row], index[key[row]]), (value[row], time[row])) for row in rows)

    def _indices(self, keys: tuple[str, ...]) -> list[int] | None:
        """The book's index of each of `keys` (new names added), or None when each is its
        own, as the batches' keys are (the model table's). Holds the lock."""
        for key in keys:
            if key not in self._key_index:
                self._key_index[key] = len(self._keys)
                self._keys = (*self._keys, key)
        index = [self._key_index[key] for key in keys]
        return None if index == list(range(len(keys))) else index
