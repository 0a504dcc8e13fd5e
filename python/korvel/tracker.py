"""Following a fleet for the commands: the listener (see :mod:`korvel.notifier`) that
knows the nodes (:class:`FleetTracker`), and a data packet's values. The recorder is an
output's feed (:mod:`korvel.outputs`); :func:`make_fleet` is :mod:`korvel.fleet`'s."""

from __future__ import annotations

from collections.abc import Sequence

import Korvel

from .fleet import make_fleet as make_fleet
from .log import node_logger
from .models import DATA_HEADER, model_name
from .nodes import NamedNode, NodeAddress, NodeInfo
from .notifier import Listener
from .recording import decimal_value


def packet_values(event: Korvel.NodePacket, address: NodeAddress) -> dict[str, float] | None:
    """The values of a data packet, as decimals (see :func:`korvel.recording.decimal_value`);
    None for another header, or a packet its model cannot read (logged as a warning)."""
    if event.header != DATA_HEADER:
        return None
    try:
        return {key: decimal_value(value) for key, value in event.values().items()}
    except Korvel.LibraryError as error:  # counted by the caller, logged, skipped
        node_logger(address).warning("unreadable data packet: %s", error)
        return None


class FleetTracker(Listener):
    """Adds the nodes to `fleet` and follows its events: each node's model and identifier,
    and which nodes are up. Its own node state, for the commands that show it."""

    def __init__(self, fleet: Korvel.Fleet, nodes: Sequence[NodeAddress | NamedNode]) -> None:
        self.fleet = fleet
        self.info: dict[int, NodeInfo] = {}
        for node in nodes:
            address, name = (node.address, node.name) if isinstance(node, NamedNode) else (node, "")
            self.info[fleet.add(address.host, address.port)] = NodeInfo(address, name)
        self.up: set[int] = set()

    @property
    def addresses(self) -> dict[int, NodeAddress]:
        return {node: info.address for node, info in self.info.items()}

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        info = self.info.get(event.node)
        if info is not None:
            info.identified = True
            info.model = model_name(event.device_type)
            info.unique_id = event.unique_id
            self.up.add(event.node)

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        self.up.discard(event.node)
