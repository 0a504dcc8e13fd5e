"""What ``/metrics``, ``/api/nodes`` and ``/api/events`` read: :class:`ServiceState` gathers
the book's nodes, the fleet's counts and the outputs' health at the time of a request and
renders them, the metrics through :mod:`.metrics_text`, the nodes and events as JSON."""

from __future__ import annotations

import json
import math
from collections.abc import Callable, Iterable
from datetime import UTC, datetime
from typing import Any, Protocol

import Korvel

from .. import __version__
from ..models import QUANTITIES
from ..nodes import format_id
from ..outputs.base import Health
from .metrics_text import (
    FleetQueue,
    MetricFamily,
    NodeStatus,
    OutputStatus,
    build_family,
    fleet_families,
    node_families,
    output_families,
    render,
)
from .node_book import NodeBook, NodeView

# What the service's outputs say of themselves: (name, kind, health) each.
OutputsHealth = Callable[[], Iterable[tuple[str, str, Health]]]


class FleetCounts(Protocol):
    """What the state reads of a fleet (a Korvel.Fleet)."""

    def status(self, node: int) -> Korvel.NodeStatus: ...

    def stats(self) -> Korvel.FleetStats: ...


def iso_time(seconds: float) -> str:
    """Seconds since the epoch as ISO 8601 in UTC, to the millisecond: 2024-05-01T12:00:00.250Z."""
    return datetime.fromtimestamp(seconds, UTC).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def json_number(value: float) -> float | None:
    """JSON has no NaN or infinity: such a value is written as null."""
    return value if math.isfinite(value) else None


def node_status(view: NodeView, status: Korvel.NodeStatus | None) -> NodeStatus:
    """A node as the metrics show it. Its readings go only while it is up: a node away
    leaves a gap in their series, not its last values standing as if they still held."""
    return NodeStatus(
        address=str(view.entry.address), name=view.entry.name, model=view.model,
        unique_id="" if view.unique_id is None else format_id(view.unique_id), tags=view.entry.tags, up=view.up,
        latest={key: latest.value for key, latest in view.latest.items()} if view.up else {},
        packets=status.packets if status is not None else 0,
        bad_frames=status.bad_frames if status is not None else 0,
        reconnects=status.reconnects if status is not None else 0)


def node_json(view: NodeView, status: Korvel.NodeStatus | None) -> dict[str, Any]:
    """A node as ``/api/nodes`` shows it. Times are given twice: as ISO 8601 text and as
    seconds since the epoch."""
    return {
        "node": str(view.entry.address),
        "name": view.entry.name,
        "tags": dict(view.entry.tags),
        "state": view.state,
        "since": iso_time(view.since),
        "since_epoch": view.since,
        "why": view.why,
        "reason": view.reason,
        "link": status.state if status is not None else "",
        "model": view.model,
        "unique_id": None if view.unique_id is None else format_id(view.unique_id),
        "packets": status.packets if status is not None else 0,
        "bad_frames": status.bad_frames if status is not None else 0,
        "reconnects": status.reconnects if status is not None else 0,
        "warning": view.warning,
        "warning_time": None if view.warning_time is None else iso_time(view.warning_time),
        "readings": {
            key: {"value": json_number(latest.value), "unit": QUANTITIES[key].unit if key in QUANTITIES else "",
                  "time": iso_time(latest.time), "time_epoch": latest.time}
            for key, latest in view.latest.items()
        },
    }


class ServiceState:
    """The service as its HTTP side sees it: `fleet` for the nodes' counts and the queue,
    `book` for what their events said, `outputs()` for each output's name, kind and health."""

    def __init__(self, fleet: FleetCounts, book: NodeBook, outputs: OutputsHealth = lambda: ()) -> None:
        self.fleet = fleet
        self.book = book
        self.outputs = outputs

    def _nodes(self) -> list[tuple[NodeView, Korvel.NodeStatus | None]]:
        return [(view, self._status(view.handle)) for view in self.book.snapshot()]

    def _status(self, handle: int) -> Korvel.NodeStatus | None:
        try:
            return self.fleet.status(handle)
        except KeyError:  # taken out of the fleet since the book's snapshot
            return None

    def families(self) -> list[MetricFamily]:
        stats = self.fleet.stats()
        queue = FleetQueue(stats.nodes, stats.streaming, stats.queued, stats.queue_size, stats.queued_bytes,
                           stats.queue_bytes)
        outputs = [OutputStatus(name, kind, health.ok, health.taken, health.sent, health.failed, health.held,
                                health.spooled, health.spooled_bytes, health.dropped)
                   for name, kind, health in self.outputs()]
        return [
            *node_families(node_status(view, status) for view, status in self._nodes()),
            *output_families(outputs),
            *fleet_families(queue),
            build_family(__version__),
        ]

    def metrics(self) -> str:
        """The text of ``/metrics``."""
        return render(self.families())

    def nodes(self) -> dict[str, Any]:
        """The document of ``/api/nodes``: every node, in the config's order."""
        return {"nodes": [node_json(view, status) for view, status in self._nodes()]}

    def nodes_text(self) -> str:
        return json.dumps(self.nodes(), ensure_ascii=False, allow_nan=False)

    def nodes_now(self) -> list[tuple[NodeView, Korvel.NodeStatus | None]]:
        """Every node with its counts (None for one taken out since), in the config's order."""
        return self._nodes()

    def events_text(self, handle: int) -> str | None:
        """The document of ``/api/events?node=HANDLE``: the node's last status events,
        oldest first; None for a node not known."""
        events = self.book.events(handle)
        if events is None:
            return None
        return json.dumps({"node": handle, "events": [event._asdict() for event in events]}, ensure_ascii=False,
                          allow_nan=False)
