"""asyncio over the fleet: the fleet's descriptor is registered with the running loop, and
the events that wait are taken in batches, so that one loop serves any number of nodes with
no thread of its own and no timer::

    async with korvel.aio.Fleet(["127.0.0.1:5000", "127.0.0.1:5001"]) as fleet:
        async for event in fleet:
            if isinstance(event, Korvel.NodePacket):
                print(fleet.address(event.node), event.values())

or, with every value as columns and no Python object per value (see
:class:`Korvel.ReadingBatch`)::

    async with korvel.aio.Fleet(nodes) as fleet:
        async for batch in fleet.readings():
            values = numpy.asarray(batch.value)

Leaving the ``async with`` block (by an exception or a cancellation too) stops the fleet;
a consumer that is still waiting then sees the iteration end.
"""

from __future__ import annotations

import asyncio
from collections import deque
from collections.abc import AsyncIterator, Iterable
from types import TracebackType
from typing import Self

import Korvel

from .log import EventLogger
from .nodes import NodeAddress, parse_node

NodeSpec = str | NodeAddress | tuple[str, int]
DEFAULTS = Korvel.FLEET_DEFAULTS  # the keyword options' defaults, as the module has them


def _address(node: NodeSpec, port: int | None = None) -> NodeAddress:
    if port is not None:
        if not isinstance(node, str):
            raise TypeError("give a port only with a host name or address")
        return NodeAddress(node, port)
    if isinstance(node, str):
        return parse_node(node)
    return NodeAddress(*node)


class Fleet:
    """A :class:`Korvel.Fleet` for asyncio. ``nodes`` are added at once (``HOST:PORT`` text
    or ``(host, port)``); the keyword options are those of :class:`Korvel.Fleet`. Each event
    handed out is logged on its node's logger first (see :mod:`korvel.log`) unless
    ``log_events`` is false. ``batch`` bounds the events taken from the fleet at a time."""

    def __init__(self, nodes: Iterable[NodeSpec] = (), *, connect_timeout: float = DEFAULTS["connect_timeout"],
                 backoff_min: float = DEFAULTS["backoff_min"], backoff_max: float = DEFAULTS["backoff_max"],
                 queue_size: int = DEFAULTS["queue_size"], threads: int = DEFAULTS["threads"], batch: int = 4096,
                 log_events: bool = True, queue_bytes: int = DEFAULTS["queue_bytes"],
                 max_latency: float = DEFAULTS["max_latency"], backend: str = DEFAULTS["backend"],
                 inactivity_limit: float = DEFAULTS["inactivity_limit"]) -> None:
        if batch < 1:
            raise ValueError("batch must be at least 1")
        self.fleet = Korvel.Fleet(connect_timeout=connect_timeout, backoff_min=backoff_min,
                                  backoff_max=backoff_max, queue_size=queue_size, threads=threads,
                                  queue_bytes=queue_bytes, max_latency=max_latency, backend=backend,
                                  inactivity_limit=inactivity_limit)
        self.batch = batch
        self.addresses: dict[int, NodeAddress] = {}
        self._log = EventLogger(self.fleet) if log_events else None
        self._events: deque[Korvel.FleetEvent] = deque()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._waiter: asyncio.Future[None] | None = None
        self._waiting = 0  # consumers awaiting _waiter
        self._started = False
        self._closed = False
        for node in nodes:
            self.add(node)

    # --- Nodes -------------------------------------------------------------------------

    def add(self, node: NodeSpec, port: int | None = None) -> int:
        """Adds a node (``"host:port"``, ``(host, port)`` or ``host, port``) and returns its
        handle. Raises ValueError for a malformed address."""
        address = _address(node, port)
        handle = self.fleet.add(address.host, address.port)
        self.addresses[handle] = address
        if self._log is not None:
            self._log.name_node(handle, address)
        return handle

    def remove(self, node: int) -> None:
        self.fleet.remove(node)
        self.addresses.pop(node, None)
        if self._log is not None:
            self._log.forget(node)

    def address(self, node: int) -> NodeAddress:
        return self.addresses[node]

    def nodes(self) -> list[int]:
        return self.fleet.nodes()

    def status(self, node: int) -> Korvel.NodeStatus:
        return self.fleet.status(node)

    def stats(self) -> Korvel.FleetStats:
        return self.fleet.stats()

    async def send_packet(self, node: int, data: bytes) -> None:
        """Sends a packet body (header byte and data) to a streaming node. Raises
        :class:`Korvel.LogicError` when it is not streaming."""
        self.fleet.send_packet(node, bytes(data))

    # --- Life --------------------------------------------------------------------------

    def start(self) -> None:
        """Starts the fleet; events are then taken in the loop that is running now."""
        if self._closed:
            raise RuntimeError("the fleet is closed")
        self._loop = asyncio.get_running_loop()
        if not self._started:
            self._started = True
            self.fleet.start()

    def close(self) -> None:
        """Stops the fleet and ends every consumer's iteration. Idempotent."""
        if self._closed:
            return
        self._closed = True
        self._events.clear()
        self._wake()
        self.fleet.stop()

    async def __aenter__(self) -> Self:
        self.start()
        return self

    async def __aexit__(self, kind: type[BaseException] | None, error: BaseException | None,
                        trace: TracebackType | None) -> None:
        self.close()

    # --- Events ------------------------------------------------------------------------

    def __aiter__(self) -> Self:
        return self

    async def __anext__(self) -> Korvel.FleetEvent:
        while not self._events:
            if not await self._fill():
                raise StopAsyncIteration
        return self._events.popleft()

    async def next_batch(self) -> list[Korvel.FleetEvent]:
        """Every event waiting (at most ``batch``), after waiting for one if none is; an
        empty list once the fleet is closed. Cheaper than one event at a time."""
        if not self._events and not await self._fill():
            return []
        batch = list(self._events)
        self._events.clear()
        return batch

    async def readings(self) -> AsyncIterator[Korvel.ReadingBatch]:
        """Yields the values of the data packets waiting as columns (a
        :class:`Korvel.ReadingBatch` of at most ``batch`` events), after waiting for some if
        none wait; ends once the fleet is closed. The other events (connects, warnings,
        disconnects, packets no model reads) are in each batch's ``events``, in their
        places among the rows, and are logged as the iteration's events are. Take the
        events either this way or by iterating the fleet, not both at once."""
        while not self._closed:
            batch = self.fleet.poll_readings(0, self.batch)
            if len(batch) or batch.events:
                if self._log is not None:
                    for _, event in batch.events:
                        self._log.log(event)
                yield batch
            else:
                await self._readable()

    async def _fill(self) -> bool:
        """Waits until the fleet has events and takes a batch. False once closed."""
        while not self._closed:
            events = self.fleet.poll(0, self.batch)
            if events:
                if self._log is not None:
                    for event in events:
                        self._log.log(event)
                self._events.extend(events)
                return True
            await self._readable()
        return False

    async def _readable(self) -> None:
        if self._loop is None:
            raise RuntimeError("start the fleet first (async with korvel.aio.Fleet(...))")
        if self._waiter is None:
            self._waiter = self._loop.create_future()
            self._loop.add_reader(self.fleet.fileno(), self._wake)
        waiter = self._waiter
        self._waiting += 1
        try:
            # Shielded: one consumer's cancellation must not end the others' wait.
            await asyncio.shield(waiter)
        finally:
            self._waiting -= 1
            if self._waiting == 0 and self._waiter is waiter:
                self._unregister()

    def _wake(self) -> None:
        waiter = self._waiter
        self._unregister()
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    def _unregister(self) -> None:
        if self._waiter is not None:
            self._waiter = None
            if self._loop is not None and not self._loop.is_closed():
                self._loop.remove_reader(self.fleet.fileno())
