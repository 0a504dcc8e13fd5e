"""The MQTT output run beside other outputs: a thread of its own drives the broker link (as
the bridge's loop does) and takes blocks from a bounded queue only while the broker keeps
up. A full queue makes :meth:`MqttThread.write` wait: the feed stops, the fleet's queue
fills and TCP holds the nodes back, as the bridge holds them back; nothing is dropped."""

from __future__ import annotations

import contextlib
import logging
import os
import queue
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from typing import Any

from ..mqtt.engine import DRAIN_TIMEOUT, service_link
from .base import Block, Health, Output
from .feed import NodeEntry
from .mqtt import MqttOutput

log = logging.getLogger("korvel.serve")

QUEUE_BLOCKS = 16  # blocks waiting for the thread; a block is up to a poll's batch of rows
TICK = 1.0  # seconds between the link's ticks (reconnects, keep-alive)
WAIT_SLICE = 0.1  # seconds a write waits for room before it looks whether to give up
STOP = object()  # the last item of the queue: the thread closes the output and ends


class MqttThread(Output):
    """Owns `output` and the thread that drives it. Node changes go through :meth:`call`,
    so that they reach the output in their place among the blocks, from its own thread."""

    def __init__(self, output: MqttOutput, name: str, size: int = QUEUE_BLOCKS,
                 stopping: threading.Event | None = None) -> None:
        self.output = output
        self.name = name
        # Set when whoever writes is asked to stop: a write waiting for room then gives up
        # its block, so that a broker away cannot keep the service from stopping.
        self.stopping = stopping if stopping is not None else threading.Event()
        self.abandoned = 0  # readings given up so
        self._left = 0  # readings still queued when the thread gave up at its stop's deadline
        self._queue: queue.Queue[Any] = queue.Queue(size)
        self._wake_r, self._wake_w = os.pipe()
        for fd in (self._wake_r, self._wake_w):
            os.set_blocking(fd, False)
        self._problem = ""
        self._closed = False
        self._closing = False  # set by close, from whichever thread
        self._stop_by: float | None = None  # set by close: the loop gives up what still waits then
        self._thread = threading.Thread(target=self._run, name=f"korvel mqtt {name}", daemon=True)

    def start(self) -> None:
        """Connects to the broker (BridgeError when the first try fails) and starts the thread."""
        self.output.connect()
        self._thread.start()

    def write(self, block: Block) -> None:
        self._put(block)

    def has_room(self) -> bool:
        """Whether it may be given more now: its queue at most half full. The service takes
        nothing from the fleet otherwise, and its loop keeps turning (the watchdog's ping,
        a reload, a stop) while the fleet's queue fills and TCP holds the nodes back."""
        return self._queue.qsize() < self._queue.maxsize // 2

    def call(self, action: Callable[[], None]) -> None:
        """Runs `action` in the output's thread, after the blocks written before."""
        self._put(action)

    def follow(self, added: Mapping[int, NodeEntry], removed: Iterable[int], renamed: Mapping[int, str],
               wants_node: Callable[[str], bool] | None = None) -> None:
        """The nodes changed: those added (of them, those `wants_node` takes: a shard's) are
        published from now on, the removed ones' retained states cleared, the renamed ones'
        next states and readings carry their new names."""
        added, removed, renamed = dict(added), list(removed), dict(renamed)
        output = self.output

        def apply() -> None:
            for handle in removed:
                output.remove_node(handle)
            for handle, entry in added.items():
                if wants_node is None or wants_node(str(entry.address)):
                    output.add_node(handle, entry)
            for handle, name in renamed.items():
                output.rename_node(handle, name)
            if added or removed:
                output.announce_bridge()

        self.call(apply)

    def flush(self) -> None:
        """Nothing: the thread hands the broker each block as soon as it may."""

    def close(self) -> None:
        """Lets the thread hand on what waits (up to the output's drain timeout), say the nodes
        and itself offline and disconnect; returns once it has, or has given up."""
        if self._closed:
            return
        self._closed = True
        self._closing = True
        if self._thread.is_alive():
            self._stop_by = time.monotonic() + DRAIN_TIMEOUT
            self._put(STOP)
            self._thread.join(2 * DRAIN_TIMEOUT + TICK)  # the loop's drain, then the output's own
        if self.abandoned + self._left:
            log.warning("output %s: %d readings not handed to the broker at exit (it was away)", self.name,
                        self.abandoned + self._left)
        for fd in (self._wake_r, self._wake_w):
            with contextlib.suppress(OSError):
                os.close(fd)

    def health(self) -> Health:
        health = self.output.health()
        if self._problem:
            return Health(False, self._problem, health.taken, health.held, health.where)
        return health

    # --- the thread ----------------------------------------------------------------------

    def _put(self, item: Any) -> None:
        while True:
            try:
                self._queue.put(item, timeout=WAIT_SLICE)
                break
            except queue.Full:
                # Given up when the thread failed (what it would take goes nowhere), or when
                # stopping; STOP itself is not needed then: the loop ends at its deadline.
                if not self._thread.is_alive() or self._closing or self.stopping.is_set():
                    self.abandoned += item.rows if isinstance(item, Block) else 0
                    return
        with contextlib.suppress(OSError):
            os.write(self._wake_w, b"x")

    def _run(self) -> None:
        try:
            self._loop()
            self.output.close()
        except Exception as error:  # the service goes on without this output, which says why
            self._problem = f"the MQTT output stopped: {type(error).__name__}: {error}"
            log.error("output %s: %s", self.name, self._problem)

    def _loop(self) -> None:
        """Hands blocks to the output while it is ready, until STOP, or until the broker has
        kept them waiting past the stop's deadline."""
        link = self.output.link
        next_tick = 0.0
        while True:
            now = time.monotonic()
            if self._stop_by is not None and now >= self._stop_by:
                self._left = sum(item.rows for item in list(self._queue.queue) if isinstance(item, Block))
                return
            if now >= next_tick or (link.retry_at is not None and now >= link.retry_at):
                link.tick(now)
                next_tick = now + TICK
            link.flush_states()  # the states come before the readings in the window
            if self._take():
                return
            if service_link(link, [self._wake_r], next_tick - now):
                with contextlib.suppress(OSError):
                    os.read(self._wake_r, 4096)

    def _take(self) -> bool:
        while self.output.ready:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                return False
            if item is STOP:
                return True
            if callable(item):
                item()
            else:
                self.output.write(item)
        return False
