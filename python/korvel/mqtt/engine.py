"""The bridge's engine: follows a fleet and hands its readings and events to the MQTT
output (:mod:`korvel.outputs.mqtt`, which publishes them), taking them only as fast as
the broker does. It knows no command line: it raises :class:`~.settings.BridgeError`,
and shows its progress on any :class:`StatusView`.
"""

from __future__ import annotations

import logging
import os
import select
import time
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, Any, Protocol

from ..log import EventLogger
from ..models import MOST_VALUES
from ..nodes import NamedNode, NodeAddress, NodeInfo
from ..notifier import Notifier
from ..outputs.feed import OutputFeed
from .discovery import DISCOVERY_PREFIX
from .settings import BrokerSettings

if TYPE_CHECKING:
    from ..outputs.mqtt import MqttOutput
    from .broker_link import BrokerLink

log = logging.getLogger("korvel.bridge")

DRAIN_TIMEOUT = 5.0  # seconds a stopping bridge waits for the broker to take what is outstanding


def service_link(link: BrokerLink, readable: list[int], timeout: float) -> list[int]:
    """Waits up to `timeout` seconds (less when the link is due to try the broker again) for
    the broker's socket or a descriptor of `readable`, services the link with what its
    socket is ready for, and returns the descriptors of `readable` that are readable. The
    one wait of whoever drives a link: the bridge's loop, the service's MQTT thread."""
    sock = link.socket()
    if link.retry_at is not None:
        timeout = min(timeout, link.retry_at - time.monotonic())
    waited: list[Any] = [*readable, sock] if sock is not None else list(readable)
    ready, writable, _ = select.select(waited, [sock] if link.backlog and sock is not None else [], [],
                                       max(timeout, 0.0))
    if sock is not None and (ready or writable):
        link.service(sock in ready, bool(writable))
    return [fd for fd in ready if fd is not sock and fd in readable]


class StatusView(Protocol):
    """Where the bridge shows its progress: a line redrawn now and then, a last line."""

    def show(self, text: str, now: float) -> None: ...

    def clear(self) -> None: ...

    def finish(self, text: str) -> None: ...


class Bridge:
    """Publishes a fleet's readings and node states to one broker: the fleet's events go
    through an :class:`~korvel.outputs.feed.OutputFeed` to an
    :class:`~korvel.outputs.mqtt.MqttOutput`, which does the publishing. `fleet` is a
    Korvel.Fleet or anything with the same add/start/stop/poll_readings/fileno/stats.

    One thread runs one select loop over three descriptors: the fleet's (readable while
    events wait), the broker socket, and a wake-up pipe for stop(). Events are taken
    from the fleet only while the output is ready: the broker connected, fewer than
    `window` QoS 1 messages waiting for its acknowledgement and the socket has taken
    everything written so far. Otherwise the fleet's bounded queue fills and the fleet
    stops reading from the nodes: memory stays bounded and nothing is dropped.

    With `nodes_changed`, asked about once a second, the bridge follows the nodes it
    returns whenever it returns some (None: no change); see :meth:`follow`. With
    `home_assistant`, the nodes' sensors are announced to Home Assistant under
    `discovery_prefix` (see :mod:`.discovery`)."""

    def __init__(self, fleet: Any, nodes: Iterable[tuple[str, int]], settings: BrokerSettings, *,
                 prefix: str = "korvel", qos: int = 1, window: int = 1000, batch: int = 512,
                 shard: str = "", status: StatusView | None = None, names: dict[tuple[str, int], str] | None = None,
                 payload: str = "reading",
                 keys: Iterable[str] | None = None,
                 nodes_changed: Callable[[float], list[NamedNode] | None] | None = None,
                 home_assistant: bool = False, discovery_prefix: str = DISCOVERY_PREFIX) -> None:
        from ..outputs.mqtt import MqttOutput  # imported only when a bridge is made

        self.fleet = fleet
        self.window = window
        self.batch = batch
        self.status = status
        self.nodes_changed = nodes_changed
        self.entries = entries = {
            fleet.add(host, port): NodeInfo(NodeAddress(host, port), (names or {}).get((host, port), ""))
            for host, port in nodes}
        keys = None if keys is None else tuple(keys)
        self.output: MqttOutput = MqttOutput(settings, entries, prefix=prefix, qos=qos, window=window, shard=shard,
                                             drain_timeout=DRAIN_TIMEOUT, keys=keys, payload=payload,
                                             home_assistant=home_assistant, discovery_prefix=discovery_prefix)
        self.feed = OutputFeed(entries, [self.output], keys)
        # Packets are not logged: at the bridge's rates one check each is worth saving.
        addresses = {handle: entry.address for handle, entry in entries.items()}
        self.events = EventLogger(fleet, addresses, packets=False)
        self.notifier = Notifier(fleet, [self.events, self.feed])
        self._stopping = False
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._rates = (time.monotonic(), 0, 0)

    @property
    def link(self) -> BrokerLink:
        return self.output.link

    @property
    def started(self) -> float:
        return self.output.started

    @property
    def readings_in(self) -> int:
        return self.output.taken

    @property
    def bad_packets(self) -> int:
        return self.feed.unreadable

    def follow(self, nodes: list[NamedNode]) -> None:
        """Watches `nodes` from now on: the new ones are connected and published, those no
        longer among them let go (their retained statuses cleared), the others renamed."""
        added, removed, renamed = self.feed.follow(self.fleet, self.entries, nodes)
        for handle in removed:
            self.output.remove_node(handle)
        for handle in added:
            entry = self.entries[handle]
            self.events.name_node(handle, entry.address)
            self.output.add_node(handle, entry)
        for handle in renamed:
            self.output.rename_node(handle, self.entries[handle].name)
        if added or removed:
            self.output.announce_bridge()
            log.info("nodes: %d added, %d removed; %d now", len(added), len(removed), len(self.entries))

    def stop(self) -> None:
        """Ends run() soon; safe from a signal handler or another thread."""
        self._stopping = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    def run(self) -> None:
        """Connects to the broker (BridgeError if it cannot), starts the fleet and
        publishes until stop(); then says the nodes and the bridge are offline."""
        try:
            self.output.connect()
            self.fleet.start()
            self._loop()
            self.output.close()
            if self.status is not None:
                self.status.finish(self.summary())
        finally:
            if self.status is not None:
                self.status.clear()
            self.fleet.stop()
            os.close(self._wake_r)
            os.close(self._wake_w)

    # --- the loop ---------------------------------------------------------------------

    def _loop(self) -> None:
        link = self.link
        fleet_fd = self.fleet.fileno()
        next_tick = 0.0
        while not self._stopping:
            now = time.monotonic()
            if now >= next_tick or (link.retry_at is not None and now >= link.retry_at):
                link.tick(now)
                next_tick = now + 1.0
                if self.nodes_changed is not None and (nodes := self.nodes_changed(now)) is not None:
                    self.follow(nodes)
                if self.status is not None:
                    self.status.show(self.status_text(now), now)
            link.flush_states()  # the states come before the readings in the window
            take = self.output.ready and self._packets_room() > 0
            ready = service_link(link, [self._wake_r, fleet_fd] if take else [self._wake_r], next_tick - now)
            if take and fleet_fd in ready:
                self._take_events()

    def _take_events(self) -> None:
        # As columns: the rows of many packets go to the output in one block.
        self.notifier.poll_readings(0, min(self.batch, self._packets_room()))

    def _packets_room(self) -> int:
        """The packets the window has room for, each a message per value at most (one
        packet when nothing waits, so that a window smaller than a packet still moves)."""
        room = (self.window - self.link.pending) // MOST_VALUES
        return room if room or self.link.pending else 1

    def summary(self) -> str:
        return f"bridge: stopped; {self.readings_in} readings taken, {self.link.published} messages published"

    def status_text(self, now: float) -> str:
        then, readings, published = self._rates
        span = max(now - then, 1e-6)
        self._rates = (now, self.readings_in, self.link.published)
        stats = self.fleet.stats()
        # What matters most first: a terminal narrower than the line shows only its start.
        return (f"bridge: broker {'up' if self.link.connected else 'down'}, "
                f"nodes {stats.streaming}/{stats.nodes} up, "
                f"{(self.readings_in - readings) / span:,.0f} readings/s in, "
                f"{(self.link.published - published) / span:,.0f} messages/s out, "
                f"queue {stats.queued}, in flight {self.link.pending}")
