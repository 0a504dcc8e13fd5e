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


def packet_values(event: Korvel.NodePacket, address: NodeAddress) -> dict[str, float] | None:
    """The values of a data packet, as the node meant them (21.53); None for another
    header, or a packet its model cannot read (logged as a warning)."""
    if event.header != DATA_HEADER:
        return None
    try:
        return event.values()
    except Korvel.LibraryError as error:  # counted by the caller, logged, skipped
        node_logger(address).warning("unreadable data packet: %s", error)
        return None


def follow_nodes(fleet: Korvel.Fleet, info: dict[int, NodeInfo], nodes: Sequence[NamedNode]
                 ) -> tuple[list[int], list[int]]:
    """Makes `fleet`, whose nodes `info` holds (handle -> address and name), follow `nodes`:
    adds the new addresses, removes those no longer listed, and renames the others as
    listed. Returns the handles added and removed."""
    wanted = {node.address: node.name for node in nodes}
    current = {entry.address: handle for handle, entry in info.items()}
    removed = [handle for address, handle in current.items() if address not in wanted]
    for handle in removed:
        fleet.remove(handle)
        del info[handle]
    for address, handle in current.items():
        if address in wanted:
            info[handle].name = wanted[address]
    added = []
    for node in nodes:
        if node.address not in current:
            handle = fleet.add(node.address.host, node.address.port)
            info[handle] = NodeInfo(node.address, node.name)
            added.append(handle)
    return added, removed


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
