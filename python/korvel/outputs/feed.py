"""The listener between a :class:`~korvel.notifier.Notifier` and outputs: the fleet's
reading batches become :class:`~.base.Block` of columns with their sources (the node's
address, name, identifier and model), its other events blocks of their own, in order."""

from __future__ import annotations

from array import array
from collections.abc import Iterable, Mapping, Sequence
from typing import Protocol

import Korvel

from ..models import DATA_HEADER, model_name
from ..nodes import NamedNode, NodeAddress, NodeInfo
from ..notifier import Listener
from ..recording import Columns, RowFilter, Source
from ..tracker import follow_nodes, packet_values
from .base import Block, Output


class NodeEntry(Protocol):
    """What the feed reads of a node it was given: where it is and its name."""

    address: NodeAddress
    name: str


class OutputFeed(Listener):
    """Hands a fleet's readings and events to `outputs` as blocks. `nodes` maps a node's
    fleet handle to its address and name (a :class:`~korvel.tracker.FleetTracker`'s
    ``info``); the node's model and identifier come from its ``NodeConnected`` event, which
    the feed hears itself, wherever it stands among the listeners. With `keys`, only those
    keys' rows go, and with `only` the rows of those nodes (see
    :class:`~korvel.recording.RowFilter`). Rows of a node that is not in `nodes` go nowhere. Counts the readings
    handed on and the data packets no model could read."""

    def __init__(self, nodes: Mapping[int, NodeEntry], outputs: Iterable[Output],
                 keys: Iterable[str] | None = None, only: Sequence[str] | None = None) -> None:
        self.nodes = nodes
        self.outputs: list[Output] = list(outputs)
        self.keys = None if keys is None else frozenset(keys)  # None: every key
        self.only = RowFilter(nodes=only)  # the nodes whose rows go (a name, unique id or HOST:PORT each)
        self.readings = 0
        self.unreadable = 0
        self._sources: list[Source] = []  # who rows came from, one entry per node and connection
        self._index: dict[int, int] = {}  # node handle -> its entry in _sources
        self._known: dict[int, tuple[int, str]] = {}  # node handle -> (unique id, model), from its connection

    def forget(self, handle: int) -> None:
        """The node left `nodes`: its rows still on their way go nowhere from now on."""
        self._index.pop(handle, None)
        self._known.pop(handle, None)

    def renamed(self, handle: int) -> None:
        """The node's name in `nodes` changed: its next rows come from a source with the new one."""
        self._index.pop(handle, None)

    def follow(self, fleet: Korvel.Fleet, nodes: dict[int, NodeInfo], wanted: Sequence[NamedNode]
               ) -> tuple[list[int], list[int], list[int]]:
        """Makes `fleet`, whose nodes `nodes` holds (this feed's own table), follow `wanted`
        (see :func:`~korvel.tracker.follow_nodes`): rows of a node taken out that are still on
        their way go nowhere, a renamed node's next rows carry its new name. Returns the
        handles added, removed and renamed."""
        names = {handle: entry.name for handle, entry in nodes.items()}
        added, removed = follow_nodes(fleet, nodes, wanted)
        for handle in removed:
            self.forget(handle)
        renamed = [handle for handle, entry in nodes.items() if handle in names and entry.name != names[handle]]
        for handle in renamed:
            self.renamed(handle)
        return added, removed, renamed

    def write(self, block: Block) -> None:
        for output in self.outputs:
            output.write(block)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        self._known[event.node] = (event.unique_id, model_name(event.device_type))
        self._index.pop(event.node, None)  # what it is may have changed: a new source from now on
        self.write(Block.of_event(event))

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        self.write(Block.of_event(event))

    def on_warning(self, event: Korvel.NodeWarning) -> None:
        self.write(Block.of_event(event))

    def on_packet(self, event: Korvel.NodePacket) -> None:
        # Batches hand out as events only the packets that are not readings; a fleet polled
        # event by event hands out every packet.
        node = self.nodes.get(event.node)
        values = packet_values(event, node.address) if node is not None else None
        if values is None:
            self.unreadable += node is not None and event.header == DATA_HEADER
            self.write(Block.of_event(event))
            return
        source = self._source(event.node)
        if source < 0:
            return
        keys = [key for key in values if self.keys is None or key in self.keys]
        count = len(keys)
        columns = Columns(array("d", [event.time] * count), array("q", [source] * count),
                          array("q", range(count)), array("d", [values[key] for key in keys]), self._sources, keys)
        self._write_rows(columns)

    def on_readings(self, batch: Korvel.ReadingBatch, start: int, stop: int) -> None:
        handles = batch.node[start:stop].tolist()
        dropped = [self._source(handle) < 0 for handle in set(handles)]
        index = self._index
        columns = Columns(batch.time[start:stop], array("q", [index.get(handle, -1) for handle in handles]),
                          batch.key[start:stop], batch.value[start:stop], self._sources, batch.keys)
        if any(dropped) or self.keys is not None:
            wanted = [self.keys is None or key in self.keys for key in batch.keys]
            columns = rows_where(columns, [source >= 0 and wanted[key] for source, key in zip(
                columns.source.tolist(), columns.key.tolist(), strict=True)])
        self._write_rows(columns)

    def _write_rows(self, columns: Columns) -> None:
        if columns.rows:
            self.write(Block(columns))
            self.readings += columns.rows

    def _source(self, handle: int) -> int:
        """The node's entry in the sources, added at its first rows since it connected;
        -1 for a node the feed was not given or whose rows do not go."""
        found = self._index.get(handle)
        if found is not None:
            return found
        node = self.nodes.get(handle)
        if node is None:
            return -1
        unique_id, model = self._known.get(handle, (0, "UNKNOWN"))
        source = Source(str(node.address), node.name, unique_id, model)
        if not self.only.wants_node(source.node, source.name, source.unique_id):
            self._index[handle] = -1
            return -1
        # The outputs are given one list that only grows, so that they format each source once.
        self._index[handle] = len(self._sources)
        self._sources.append(source)
        return self._index[handle]


def rows_where(columns: Columns, keep: Sequence[bool]) -> Columns:
    """The rows of `columns` where `keep` is true."""
    rows = [i for i, kept in enumerate(keep) if kept]
    time, source, key, value = (column.tolist() for column in columns[:4])
    return columns._replace(time=array("d", [time[i] for i in rows]), source=array("q", [source[i] for i in rows]),
                            key=array("q", [key[i] for i in rows]), value=array("d", [value[i] for i in rows]))
