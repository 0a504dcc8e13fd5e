"""The bridge's engine: follows a fleet and publishes its nodes' readings and states to
an MQTT broker (topics and payloads in :mod:`.messages`). It knows no command line: it
raises :class:`~.settings.BridgeError`, and shows its progress on any :class:`StatusView`.
"""

from __future__ import annotations

import logging
import os
import select
import time
from collections.abc import Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Protocol

import Korvel

from ..log import EventLogger, node_logger
from ..models import DATA_HEADER
from ..nodes import NodeAddress
from ..notifier import Listener, Notifier
from .messages import NodeMessages, bridge_payload, bridge_topic, model_name
from .settings import BrokerSettings
from .shard import node_key

if TYPE_CHECKING:
    from .broker_link import BrokerLink

log = logging.getLogger("korvel.bridge")

DRAIN_TIMEOUT = 5.0  # seconds a stopping bridge waits for the broker to take what is outstanding


class StatusView(Protocol):
    """Where the bridge shows its progress: a line redrawn now and then, a last line."""

    def show(self, text: str, now: float) -> None: ...

    def clear(self) -> None: ...

    def finish(self, text: str) -> None: ...


@dataclass
class NodeState:
    key: str                              # "host:port"
    messages: NodeMessages | None = None  # known once the node has identified
    online: bool = False
    seq: int = 0                          # packets published for this node
    reason: str = ""
    name: str = ""                        # from the nodes file


class Bridge(Listener):
    """Publishes a fleet's readings and node states to one broker. `fleet` is a
    Korvel.Fleet or anything with the same add/start/stop/poll/fileno/stats.

    One thread runs one select loop over three descriptors: the fleet's (readable while
    events wait), the broker socket, and a wake-up pipe for stop(). Events are taken
    from the fleet only while the broker is connected, fewer than `window` QoS 1
    messages wait for the broker's acknowledgement and the socket has taken everything
    written so far. Otherwise the fleet's bounded queue fills and the fleet stops
    reading from the nodes: memory stays bounded and nothing is dropped."""

    def __init__(self, fleet: Any, nodes: Iterable[tuple[str, int]], settings: BrokerSettings, *,
                 prefix: str = "korvel", qos: int = 1, window: int = 1000, batch: int = 512,
                 shard: str = "", status: StatusView | None = None, names: dict[tuple[str, int], str] | None = None,
                 keys: Iterable[str] | None = None) -> None:
        from .broker_link import BrokerLink  # paho: the mqtt extra, imported only when a bridge is made

        self.fleet = fleet
        self.prefix = prefix
        self.qos = qos
        self.window = window
        self.batch = batch
        self.shard = shard
        self.status = status
        self.keys = None if keys is None else frozenset(keys)  # None: every key
        self.client_id = settings.client_id
        self.topic = bridge_topic(prefix, settings.client_id)
        # Names this run in every state it publishes, the last will included: a restarted
        # bridge has the same client id, and the statuses an earlier run left are not its.
        self.started = round(time.time(), 6)
        will = bridge_payload(False, "link lost", started=self.started)
        self.link: BrokerLink = BrokerLink(settings, (self.topic, will), self._announce)
        self.nodes: dict[int, NodeState] = {}
        addresses: dict[int, NodeAddress] = {}
        for host, port in nodes:
            handle = fleet.add(host, port)
            self.nodes[handle] = NodeState(node_key(host, port), name=(names or {}).get((host, port), ""))
            addresses[handle] = NodeAddress(host, port)
        self.addresses = addresses
        # Packets are not logged: at the bridge's rates one check each is worth saving.
        self.notifier = Notifier(fleet, [EventLogger(fleet, addresses, packets=False), self])
        self.readings_in = 0
        self.bad_packets = 0
        self._stopping = False
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._rates = (time.monotonic(), 0, 0)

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
            self.link.connect_first()
            self.fleet.start()
            self._loop()
            self._finish()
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
                if self.status is not None:
                    self.status.show(self.status_text(now), now)
            sock = link.client.socket()
            backlog = link.backlog
            take = link.connected and link.pending < self.window and not backlog
            readable = [self._wake_r, fleet_fd] if take else [self._wake_r]
            if sock is not None:
                readable.append(sock)
            timeout = next_tick - now
            if link.retry_at is not None:
                timeout = min(timeout, link.retry_at - now)
            ready, writable, _ = select.select(readable, [sock] if backlog and sock is not None else [], [],
                                               max(timeout, 0.0))
            if sock is not None and (ready or writable):
                link.service(sock in ready, bool(writable))
            if take and fleet_fd in ready:
                self._take_events()

    def _take_events(self) -> None:
        self.notifier.poll(0, max(1, min(self.batch, self.window - self.link.pending)))

    # --- events: the bridge is a listener of its notifier -------------------------------

    def on_packet(self, event: Korvel.NodePacket) -> None:
        state = self.nodes.get(event.node)
        if state is None or state.messages is None or event.header != DATA_HEADER:
            return
        try:
            values = event.values()
        except Korvel.LibraryError as error:  # a packet its model cannot read: counted, logged, skipped
            self.bad_packets += 1
            node_logger(self.addresses[event.node]).warning("unreadable data packet: %s", error)
            return
        state.seq += 1
        seq, messages, publish, qos, time_ = state.seq, state.messages, self.link.publish, self.qos, event.time
        keys = self.keys
        for key, value in values.items():
            if keys is None or key in keys:
                publish(messages.reading_topic(key), messages.reading_payload(time_, value, seq), qos)
                self.readings_in += 1

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        state = self.nodes.get(event.node)
        if state is None:
            return
        model = model_name(event.device_type)
        old = state.messages
        if old is None or (old.model, old.unique_id) != (model, event.unique_id):
            state.messages = NodeMessages(self.prefix, state.key, event.unique_id, model, state.name)
        state.online, state.reason = True, ""
        self._publish_node_status(state, event.time)

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        state = self.nodes.get(event.node)
        if state is not None and state.online:  # said once, not at every failed retry
            state.online, state.reason = False, f"{event.message} (code {event.code})"
            self._publish_node_status(state, event.time)

    def _publish_node_status(self, state: NodeState, when: float) -> None:
        if state.messages is not None:
            payload = state.messages.status_payload(state.online, when, self.client_id, state.reason,
                                                    bridge_started=self.started)
            self.link.publish(state.messages.status_topic, payload, 1, retain=True)

    def _announce(self) -> None:
        """On every connect: the bridge is online, and the nodes' states again (a broker
        that restarted without persistence has forgotten its retained messages)."""
        extra: dict[str, Any] = {"nodes": len(self.nodes)}
        if self.shard:
            extra["shard"] = self.shard
        extra["started"] = self.started
        self.link.publish(self.topic, bridge_payload(True, **extra), 1, retain=True)
        now = time.time()
        for state in self.nodes.values():
            self._publish_node_status(state, now)

    # --- the end ------------------------------------------------------------------------

    def _finish(self, drain_timeout: float = DRAIN_TIMEOUT) -> None:
        """Publishes the offline states, waits for the broker to acknowledge what is
        outstanding (up to `drain_timeout`), then disconnects cleanly."""
        now = time.time()
        for state in self.nodes.values():
            if state.online:
                state.online, state.reason = False, "bridge stopped"
                self._publish_node_status(state, now)
        self.link.publish(self.topic, bridge_payload(False, "stopped", started=self.started), 1, retain=True)
        deadline = time.monotonic() + drain_timeout
        while (self.link.pending or self.link.backlog) and time.monotonic() < deadline:
            self.link.tick(time.monotonic())
            self.link.wait(0.2)
        if self.link.pending:
            log.warning("%d messages not acknowledged by the broker at exit", self.link.pending)
        self.link.disconnect()

    def summary(self) -> str:
        return f"bridge: stopped; {self.readings_in} readings taken, {self.link.published} messages published"

    def status_text(self, now: float) -> str:
        then, readings, published = self._rates
        span = max(now - then, 1e-6)
        self._rates = (now, self.readings_in, self.link.published)
        stats = self.fleet.stats()
        return (f"bridge: {(self.readings_in - readings) / span:,.0f} readings/s in, "
                f"{(self.link.published - published) / span:,.0f} messages/s published, "
                f"queue {stats.queued}, in flight {self.link.pending}, "
                f"nodes {stats.streaming}/{stats.nodes} up, broker {'up' if self.link.connected else 'down'}")
