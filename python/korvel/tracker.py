"""What the commands know about the nodes of a fleet, kept up to date from its events."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from typing import Any

import Korvel

from .log import EventLogger, node_logger
from .nodes import NodeAddress, NodeInfo
from .recording import Reading, decimal_value

DATA_HEADER = int(Korvel.NodeHeader.Data)


def make_fleet(connect_timeout: float = 5.0, backoff_max: float = 30.0) -> Korvel.Fleet:
    return Korvel.Fleet(connect_timeout=connect_timeout, backoff_min=min(0.5, backoff_max), backoff_max=backoff_max)


class FleetTracker:
    """Adds the nodes to `fleet` and follows its events: each node's model, identifier and
    latest values, which nodes are up, and how many readings were taken. Logs every event
    (see :mod:`korvel.log`)."""

    def __init__(self, fleet: Korvel.Fleet, nodes: Sequence[NodeAddress]) -> None:
        self.fleet = fleet
        self.info: dict[int, NodeInfo] = {}
        for address in nodes:
            self.info[fleet.add(address.host, address.port)] = NodeInfo(address)
        self.up: set[int] = set()
        self.readings = 0
        self.unreadable = 0
        self.log = EventLogger(fleet, {node: info.address for node, info in self.info.items()})

    def apply(self, events: Iterable[Korvel.FleetEvent]) -> list[Reading]:
        """Takes a batch of events in; returns the readings of its packets, in order."""
        readings: list[Reading] = []
        for event in events:
            self.log.log(event)
            info = self.info.get(event.node)
            if info is None:
                continue
            if isinstance(event, Korvel.NodePacket):
                if event.header == DATA_HEADER:
                    readings += self._readings(event, info)
            elif isinstance(event, Korvel.NodeConnected):
                info.identified = True
                info.model = event.device_type.name
                info.unique_id = event.unique_id
                self.up.add(event.node)
            elif isinstance(event, Korvel.NodeDisconnected):
                self.up.discard(event.node)
        self.readings += len(readings)
        return readings

    def _readings(self, event: Any, info: NodeInfo) -> list[Reading]:
        try:
            values = {key: decimal_value(value) for key, value in event.values().items()}
        except Korvel.LibraryError as error:  # a packet its model cannot read: counted, logged, skipped
            self.unreadable += 1
            node_logger(info.address).warning("unreadable data packet: %s", error)
            return []
        info.latest.update(values)
        node = str(info.address)
        return [Reading(event.time, node, info.unique_id, info.model, key, value) for key, value in values.items()]
