"""The MQTT output: blocks of readings to a broker, one message per reading (or, with
payload "batch", one per node and block), and the nodes' states from the events among them
(topics and payloads in :mod:`korvel.mqtt.messages`, the link in
:mod:`korvel.mqtt.broker_link`), and, for Home Assistant, each node's discovery configs
(:mod:`korvel.mqtt.discovery`). The readings' messages are made in C++
(`Korvel._ReadingMessages`) straight from the block's columns.

Rows of one packet share a `seq`: a block never splits a packet, and within a block a
packet's rows are the consecutive rows of one source and one time with no key twice.
"""

from __future__ import annotations

import itertools
import logging
import time
from array import array
from collections import Counter
from collections.abc import Collection, Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any

import Korvel

from ..models import model_name
from ..mqtt.broker_link import BrokerLink
from ..mqtt.discovery import DISCOVERY_PREFIX, Discovery
from ..mqtt.messages import NodeMessages, bridge_payload, bridge_topic, check_client_id
from ..mqtt.settings import PAYLOADS, BrokerSettings
from ..recording import Columns, Source
from .base import Block, Health, Output
from .feed import NodeEntry

log = logging.getLogger("korvel.bridge")


@dataclass
class NodeState:
    key: str                              # "host:port"
    name: str = ""                        # from the nodes file
    messages: NodeMessages | None = None  # known once the node has identified
    online: bool = False
    reason: str = ""
    slot: int = -1                        # its slot in the output's _ReadingMessages (which counts its seq)
    configs: dict[str, bytes] = field(default_factory=dict)  # its discovery configs published, by topic


class MqttOutput(Output):
    """Publishes blocks to the broker of `settings`: each row on
    <prefix>/<unique id>/<key> at `qos` (with `payload` "batch", a message per node and
    block on <prefix>/<unique id>/readings instead), the state of the nodes of `nodes` (fleet handle
    -> address and name) from their NodeConnected and NodeDisconnected events, and its
    own state (with `shard` and the number of nodes) as a retained message and last will.
    With `home_assistant`, each identified node's discovery configs too (retained, under
    `discovery_prefix`; one per key of its model among `keys`), again at every connect,
    and cleared when the node is removed.

    :meth:`connect` must succeed first (BridgeError if not); the link then comes back by
    itself. Whoever drives it services `link` (its socket, `tick`) and writes only while
    :attr:`ready`: at most `window` messages wait for the broker's acknowledgement, and
    writing while the broker is away would pile up readings in memory."""

    def __init__(self, settings: BrokerSettings, nodes: Mapping[int, NodeEntry], *, prefix: str = "korvel",
                 qos: int = 1, window: int = 1000, shard: str = "", drain_timeout: float = 5.0,
                 keys: Collection[str] | None = None, payload: str = "reading", home_assistant: bool = False,
                 discovery_prefix: str = DISCOVERY_PREFIX) -> None:
        if payload not in PAYLOADS:
            raise ValueError(f"payload must be one of {', '.join(PAYLOADS)}, not {payload!r}")
        self.prefix = prefix
        self.batch = payload == "batch"  # else a message per reading
        self.qos = qos
        self.shard = shard
        self.drain_timeout = drain_timeout
        self.client_id = check_client_id(settings.client_id, prefix)
        self.topic = bridge_topic(prefix, settings.client_id)
        self.discovery = Discovery(self.topic, discovery_prefix, payload, qos, keys) if home_assistant else None
        self._configs_held: Counter[str] = Counter()  # config topic -> nodes that publish it
        # Names this run in every state it publishes, the last will included: a restarted
        # bridge has the same client id, and the statuses an earlier run left are not its.
        self.started = round(time.time(), 6)
        self.nodes = nodes
        self._states = {handle: NodeState(str(node.address), node.name) for handle, node in nodes.items()}
        self._by_key = {state.key: state for state in self._states.values()}
        self._sources: Any = None  # the sources list of the last block, and the slot of each of its entries
        self._slots = array("q")
        self._messages = Korvel._ReadingMessages()
        self._slot_ids = itertools.count()
        self.taken = 0
        self._closed = False
        will = bridge_payload(False, "link lost", started=self.started)
        self.link = BrokerLink(settings, (self.topic, will), self._announce, window=window)

    def connect(self) -> None:
        self.link.connect_first()

    @property
    def ready(self) -> bool:
        """It may be given more: connected, room in the window, the socket keeping up."""
        link = self.link
        return link.connected and link.room and not link.backlog

    # --- the interface --------------------------------------------------------------------

    def write(self, block: Block) -> None:
        columns, start = block.columns, 0
        for row, event in block.events:
            if row > start:
                self._publish_rows(columns, start, row)
                start = row
            self._take_event(event)
        if columns.rows > start:
            self._publish_rows(columns, start, columns.rows)

    def flush(self) -> None:
        """Hands waiting states to the session and what it holds to the socket, without waiting."""
        self.link.flush_states()
        self.link.send()

    def sync(self) -> None:
        """Waits up to `drain_timeout` for the broker to acknowledge everything."""
        link = self.link
        deadline = time.monotonic() + self.drain_timeout
        while (link.pending or link.backlog or link.states_waiting) and time.monotonic() < deadline:
            link.tick(time.monotonic())
            link.wait(0.2)
            link.flush_states()
        if link.pending or link.states_waiting:
            log.warning("%d messages not acknowledged by the broker at exit", link.pending + link.states_waiting)

    def close(self) -> None:
        """Says the nodes and the bridge are offline, syncs, and disconnects cleanly (the
        broker then drops the last will)."""
        if self._closed:
            return
        self._closed = True
        now = time.time()
        for state in self._states.values():
            if state.online:
                state.online, state.reason = False, "bridge stopped"
                self._publish_state(state, now)
        self.link.publish_state(self.topic, bridge_payload(False, "stopped", started=self.started))
        self.sync()
        self.link.disconnect()

    def health(self) -> Health:
        link = self.link
        if link.connected:
            problem = ""
        elif link.refused is not None:
            problem = f"broker {link.settings.address} refused the connection: {link.refused}"
        else:
            problem = f"no link to the broker at {link.settings.address}"
        return Health(not problem, problem, self.taken, link.readings_pending, (link.settings.address,))

    # --- nodes coming and going --------------------------------------------------------------

    def add_node(self, handle: int, node: NodeEntry) -> None:
        """A node to publish from now on; its state goes out once it has connected."""
        state = self._states[handle] = NodeState(str(node.address), node.name)
        self._by_key[state.key] = state

    def remove_node(self, handle: int) -> None:
        """A node no longer watched: its retained status is cleared (an empty retained
        message), so that consumers forget it rather than keep the last state it had."""
        state = self._states.pop(handle, None)
        if state is None:
            return
        if self._by_key.get(state.key) is state:
            del self._by_key[state.key]
        if state.messages is not None:
            self.link.publish_state(state.messages.status_topic, b"")
        self._drop_configs(state.configs)
        state.configs = {}

    def rename_node(self, handle: int, name: str) -> None:
        """The node's name changed: its next state and readings carry the new one."""
        state = self._states.get(handle)
        if state is None or state.name == name:
            return
        state.name = name
        old = state.messages
        if old is not None:
            state.messages = NodeMessages(self.prefix, state.key, old.unique_id, old.model, name)
            self._discover(state)
            if state.online:
                self._publish_state(state, time.time())

    def announce_bridge(self) -> None:
        """The bridge's own state again, with the number of nodes it now has."""
        extra: dict[str, Any] = {"nodes": len(self._states)}
        if self.shard:
            extra["shard"] = self.shard
        extra["started"] = self.started
        self.link.publish_state(self.topic, bridge_payload(True, **extra))

    # --- readings ---------------------------------------------------------------------------

    def _publish_rows(self, columns: Columns, start: int, stop: int) -> None:
        if columns.sources is not self._sources:  # another list: its entries may differ
            self._sources, self._slots = columns.sources, array("q")
        if len(self._slots) < len(columns.sources):  # the list grew
            self._slots.extend([-1] * (len(columns.sources) - len(self._slots)))
        rows = (columns.time[start:stop], columns.source[start:stop], columns.key[start:stop],
                columns.value[start:stop])
        session, keys = self.link.session, list(columns.keys)
        # A source seen for the first time in this list has no slot yet: it gets one and
        # the block goes again (nothing of it was published).
        while unknown := self._messages.publish(session, *rows, self._slots, keys, self.qos, self.batch):
            for source in unknown:
                self._slots[source] = self._slot_of(columns.sources[source])
        self.taken += stop - start
        self.link.send()

    def _slot_of(self, source: Source) -> int:
        state, messages = self._publisher(source)
        if state.slot < 0:
            state.slot = next(self._slot_ids)
        self._messages.set_slot(state.slot, messages.base, messages.batch_topic, messages.tail)
        return state.slot

    def _publisher(self, source: Source) -> tuple[NodeState, NodeMessages]:
        state = self._by_key.get(source.node)
        if state is None:
            state = self._by_key[source.node] = NodeState(source.node, source.name)
        messages = state.messages
        if messages is None or (messages.unique_id, messages.model, messages.name) != (
                source.unique_id, source.model, source.name):
            messages = NodeMessages(self.prefix, source.node, source.unique_id, source.model, source.name)
        return state, messages

    # --- node states ------------------------------------------------------------------------

    def _take_event(self, event: Any) -> None:
        if isinstance(event, Korvel.NodeConnected):
            state = self._states.get(event.node)
            if state is None:
                return
            model = model_name(event.device_type)
            old = state.messages
            if old is None or (old.model, old.unique_id) != (model, event.unique_id):
                state.messages = NodeMessages(self.prefix, state.key, event.unique_id, model, state.name)
            self._discover(state)
            state.online, state.reason = True, ""
            self._publish_state(state, event.time)
        elif isinstance(event, Korvel.NodeDisconnected):
            state = self._states.get(event.node)
            if state is not None and state.online:  # said once, not at every failed retry
                state.online, state.reason = False, f"{event.message} (code {event.code})"
                self._publish_state(state, event.time)

    def _publish_state(self, state: NodeState, when: float) -> None:
        if state.messages is not None:
            payload = state.messages.status_payload(state.online, when, self.client_id, state.reason,
                                                    bridge_started=self.started)
            self.link.publish_state(state.messages.status_topic, payload)

    def _announce(self) -> None:
        """On every connect: the bridge is online, and the nodes' states again (a broker
        that restarted without persistence has forgotten its retained messages)."""
        self.announce_bridge()
        now = time.time()
        for state in self._states.values():
            for topic, config in state.configs.items():
                self.link.publish_state(topic, config)
            self._publish_state(state, now)

    # --- Home Assistant's discovery ----------------------------------------------------------

    def _discover(self, state: NodeState) -> None:
        """Publishes the node's configs where they changed (it identified, or was renamed),
        and clears those it no longer has (another node at its address)."""
        if self.discovery is None or state.messages is None:
            return
        configs = self.discovery.configs(state.messages)
        old, state.configs = state.configs, configs
        self._configs_held.update(topic for topic in configs if topic not in old)
        self._drop_configs(topic for topic in old if topic not in configs)
        for topic, config in configs.items():
            if old.get(topic) != config:
                self.link.publish_state(topic, config)

    def _drop_configs(self, topics: Iterable[str]) -> None:
        """Clears the configs of `topics` that no other node of this output still publishes
        (a node that moved to another address keeps its sensors)."""
        held = self._configs_held
        for topic in topics:
            held[topic] -= 1
            if held[topic] <= 0:
                del held[topic]
                self.link.publish_state(topic, b"")
