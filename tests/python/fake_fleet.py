"""A stand-in for Korvel.Fleet whose events the test pushes: a bounded queue, a
descriptor readable while events wait, and a count of what the consumer took. It lets
the bridge's own behaviour (back-pressure, ordering, statuses) be checked exactly.

The module's event classes can be neither made nor subclassed from Python, so the
stand-ins give the class they play as their __class__ (as a mock made after a class does):
isinstance takes them for the real thing, as the notifier's dispatch needs."""

from __future__ import annotations

import os
import threading
from array import array
from collections import deque
from dataclasses import dataclass, field
from types import SimpleNamespace
from typing import Any

import Korvel

VESSIRA = Korvel.DeviceType.VESSIRA
STRAINOR = Korvel.DeviceType.STRAINOR


def plays(real: type) -> Any:
    """A property that makes isinstance(stand_in, real) true."""
    return property(lambda self: real)


@dataclass
class NodeConnected:
    node: int
    time: float
    device_type: Korvel.DeviceType
    unique_id: int
    __class__ = plays(Korvel.NodeConnected)


@dataclass
class NodePacket:
    node: int
    time: float
    readings: dict[str, float]
    header: int = 253
    data: bytes = b""
    __class__ = plays(Korvel.NodePacket)

    def values(self) -> dict[str, float]:
        if not self.readings:
            raise Korvel.ProtocolError("Protocol: Data is empty.")
        return dict(self.readings)


@dataclass
class NodeWarning:
    node: int
    time: float
    code: int
    message: str
    __class__ = plays(Korvel.NodeWarning)


@dataclass
class NodeDisconnected:
    node: int
    time: float
    code: int
    message: str
    retry_in: float
    reason: Korvel.DisconnectReason = Korvel.DisconnectReason.NONE
    __class__ = plays(Korvel.NodeDisconnected)


KEYS = tuple(value.key for model in Korvel.MODELS for value in model.values)


@dataclass
class ReadingBatch:
    """What Korvel.ReadingBatch gives: the columns, the keys they index, the events."""

    time: array[float] = field(default_factory=lambda: array("d"))
    node: array[int] = field(default_factory=lambda: array("q"))
    key: array[int] = field(default_factory=lambda: array("q"))
    value: array[float] = field(default_factory=lambda: array("d"))
    keys: tuple[str, ...] = KEYS
    events: list[tuple[int, Any]] = field(default_factory=list)

    def add(self, time: float, node: int, key: int, value: float) -> None:
        self.time.append(time)
        self.node.append(node)
        self.key.append(key)
        self.value.append(value)

    def __len__(self) -> int:
        return len(self.time)

    def last_rows(self, start: int = 0, stop: int | None = None) -> list[int]:
        stop = len(self) if stop is None else min(stop, len(self))
        last = {(self.node[row], self.key[row]): row for row in range(min(start, stop), stop)}
        return sorted(last.values())


@dataclass
class FakeFleet:
    queue_size: int = 64
    addresses: list[tuple[str, int]] = field(default_factory=list)
    queue: deque[Any] = field(default_factory=deque)
    taken: int = 0
    started: bool = False
    stopped: bool = False
    changed: threading.Condition = field(default_factory=threading.Condition)

    def __post_init__(self) -> None:
        self._read, self._write = os.pipe()
        os.set_blocking(self._read, False)

    def add(self, host: str, port: int) -> int:
        self.addresses.append((host, port))
        return len(self.addresses) - 1

    def start(self) -> None:
        self.started = True

    def stop(self) -> None:
        self.stopped = True

    def fileno(self) -> int:
        return self._read

    def push(self, event: Any, timeout: float = 0.0) -> bool:
        """Queues `event`; False if the queue stays full for `timeout` seconds (what the
        real fleet does then is stop reading from the node)."""
        with self.changed:
            if not self.changed.wait_for(lambda: len(self.queue) < self.queue_size, timeout):
                return False
            if not self.queue:
                os.write(self._write, b"x")
            self.queue.append(event)
            return True

    def poll(self, timeout: float | None = None, max_events: int = 4096) -> list[Any]:
        with self.changed:
            events = [self.queue.popleft() for _ in range(min(max_events, len(self.queue)))]
            if events and not self.queue:
                os.read(self._read, 1)
            self.taken += len(events)
            self.changed.notify_all()
            return events

    def poll_readings(self, timeout: float | None = None, max_events: int = 4096) -> ReadingBatch:
        """As the real fleet's: the values of the data packets as columns, the other
        events (an unreadable packet among them) each with the row it comes before."""
        batch = ReadingBatch()
        for event in self.poll(timeout, max_events):
            values = None
            if isinstance(event, NodePacket) and event.header == 253:
                try:
                    values = event.values()
                except Korvel.LibraryError:
                    pass
            if values is None:
                batch.events.append((len(batch), event))
                continue
            for key, value in values.items():
                batch.add(event.time, event.node, KEYS.index(key), value)
        return batch

    def stats(self) -> SimpleNamespace:
        with self.changed:
            return SimpleNamespace(nodes=len(self.addresses), streaming=len(self.addresses), packets=0,
                                   bad_frames=0, reconnects=0, queued=len(self.queue), queue_size=self.queue_size)

    def close(self) -> None:
        os.close(self._read)
        os.close(self._write)
