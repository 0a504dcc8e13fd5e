"""Following a fleet for the commands: :func:`make_fleet`, and the listeners (see
:mod:`korvel.notifier`) that know the nodes (:class:`FleetTracker`) and turn their
packets into readings (:class:`Recorder`)."""

from __future__ import annotations

from array import array
from collections.abc import Sequence

import Korvel

from .log import node_logger
from .models import DATA_HEADER, model_name
from .nodes import NamedNode, NodeAddress, NodeInfo
from .notifier import Listener
from .recording import Columns, Reading, Source, Writer, decimal_value

DEFAULTS = Korvel.FLEET_DEFAULTS


def make_fleet(connect_timeout: float = DEFAULTS["connect_timeout"], backoff_max: float = DEFAULTS["backoff_max"],
               max_latency: float = DEFAULTS["max_latency"], backend: str = DEFAULTS["backend"],
               inactivity_limit: float = DEFAULTS["inactivity_limit"]) -> Korvel.Fleet:
    return Korvel.Fleet(connect_timeout=connect_timeout, backoff_min=min(DEFAULTS["backoff_min"], backoff_max),
                        backoff_max=backoff_max, max_latency=max_latency, backend=backend,
                        inactivity_limit=inactivity_limit)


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


class Recorder(Listener):
    """Writes the readings of the nodes' data packets to `writer`, one row per value: as
    columns when the notifier hands out batches (``poll_readings``), else packet by packet.
    The node's name, identifier and model come from `tracker`, which must hear the events
    first. Counts the readings and the data packets no model could read."""

    def __init__(self, tracker: FleetTracker, writer: Writer, keys: Sequence[str] | None = None) -> None:
        self.tracker = tracker
        self.writer = writer
        self.keys = None if keys is None else frozenset(keys)  # None: every key
        self.readings = 0
        self.unreadable = 0
        self._sources: list[Source] = []  # who rows came from, one entry per node and connection
        self._index: dict[int, int] = {}  # node handle -> its entry in _sources

    def on_packet(self, event: Korvel.NodePacket) -> None:
        # Batches hand out as events only the data packets that no model could read.
        info = self.tracker.info.get(event.node)
        if info is None:
            return
        values = packet_values(event, info.address)
        if values is None:
            self.unreadable += event.header == DATA_HEADER
            return
        node = str(info.address)
        rows = [Reading(event.time, node, info.unique_id, info.model, key, value, info.name)
                for key, value in values.items() if self.keys is None or key in self.keys]
        self.writer.write_many(rows)
        self.readings += len(rows)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        self._index.pop(event.node, None)  # what it is may have changed: a new source from now on

    def on_readings(self, batch: Korvel.ReadingBatch, start: int, stop: int) -> None:
        handles = batch.node[start:stop].tolist()
        index = self._index
        unknown = {handle for handle in set(handles) if handle not in index and not self._add_source(handle)}
        columns = Columns(batch.time[start:stop], array("q", [index.get(handle, -1) for handle in handles]),
                          batch.key[start:stop], batch.value[start:stop], self._sources, batch.keys)
        # Rows of a node removed meanwhile go nowhere; with --keys, only those keys go.
        if unknown or self.keys is not None:
            wanted = [self.keys is None or key in self.keys for key in batch.keys]
            columns = _rows_where(columns, [source >= 0 and wanted[key] for source, key in zip(
                columns.source.tolist(), columns.key.tolist(), strict=True)])
        self.writer.write_columns(columns)
        self.readings += columns.rows

    def _add_source(self, handle: int) -> bool:
        # The writer is given one list that only grows, so that it formats each source once.
        node = self.tracker.info.get(handle)
        if node is None:
            return False
        self._index[handle] = len(self._sources)
        self._sources.append(Source(str(node.address), node.name, node.unique_id, node.model))
        return True


def _rows_where(columns: Columns, keep: list[bool]) -> Columns:
    rows = [i for i, kept in enumerate(keep) if kept]
    time, source, key, value = (column.tolist() for column in columns[:4])
    return columns._replace(time=array("d", [time[i] for i in rows]), source=array("q", [source[i] for i in rows]),
                            key=array("q", [key[i] for i in rows]), value=array("d", [value[i] for i in rows]))
