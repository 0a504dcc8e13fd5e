"""Metric families and their rendering into the Prometheus text exposition format (0.0.4),
and the per-node families built from plain records. Nothing here touches a socket or a
clock: the HTTP side calls :func:`render` with what it has gathered and sends the text.

Values are written as Prometheus writes them: ``+Inf``, ``-Inf``, ``NaN``; a whole number
(an ``int``, or a ``float`` with no fraction small enough to be exact) without ``.0``;
any other float as Python's shortest repr, which Prometheus parses back to the same bits."""

from __future__ import annotations

import functools
import math
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import Literal

CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"

MetricType = Literal["gauge", "counter"]

_METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
_LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
# Beyond this a float's integer digits are no longer exact, so it keeps its repr.
_EXACT_INTEGER = 2.0**53


def check_metric_name(name: str) -> None:
    """Raises ValueError unless ``name`` can name a metric."""
    if not _METRIC_NAME.fullmatch(name):
        raise ValueError(f"invalid metric name {name!r}")


@functools.lru_cache(maxsize=1024)  # every sample's every label is checked: a scrape asks for the same few
def is_label_name(name: str) -> bool:
    """Whether ``name`` can name a label; names starting with ``__`` are Prometheus's own."""
    return _LABEL_NAME.fullmatch(name) is not None and not name.startswith("__")


@dataclass(frozen=True)
class Sample:
    """One line of a family: its labels, in the order they are written, and its value."""

    labels: Mapping[str, str]
    value: float

    def __post_init__(self) -> None:
        for name in self.labels:
            if not is_label_name(name):
                raise ValueError(f"invalid label name {name!r}")
        if not isinstance(self.value, int | float):
            raise ValueError(f"value {self.value!r} is not a number")


@dataclass(frozen=True)
class MetricFamily:
    """A metric: its name, help text, type and samples. A counter's name ends in ``_total``,
    the name its samples carry in the text, so it is written here as it will be read."""

    name: str
    help: str
    type: MetricType
    samples: Sequence[Sample] = field(default_factory=tuple)

    def __post_init__(self) -> None:
        check_metric_name(self.name)
        if self.type not in ("gauge", "counter"):
            raise ValueError(f"metric {self.name}: unknown type {self.type!r}")
        if self.type == "counter" and not self.name.endswith("_total"):
            raise ValueError(f"counter {self.name} must be named with the _total suffix")


def format_value(value: float) -> str:
    """A sample's value as the text format writes it."""
    if isinstance(value, bool):
        return "1" if value else "0"
    if isinstance(value, int):
        return str(value)
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    if value.is_integer() and abs(value) < _EXACT_INTEGER:
        return str(int(value))
    return repr(value)


def escape_label_value(text: str) -> str:
    if "\\" not in text and '"' not in text and "\n" not in text:  # most values: nothing to escape
        return text
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def escape_help(text: str) -> str:
    return text.replace("\\", "\\\\").replace("\n", "\\n")


def _sample_line(name: str, sample: Sample) -> str:
    if not sample.labels:
        return f"{name} {format_value(sample.value)}"
    labels = ",".join(f'{key}="{escape_label_value(value)}"' for key, value in sample.labels.items())
    return f"{name}{{{labels}}} {format_value(sample.value)}"


def render(families: Iterable[MetricFamily]) -> str:
    """The exposition text of ``families``, in the order given, each with its samples in
    the order given. Ends with a newline, as a scrape expects; empty when there are none."""
    lines: list[str] = []
    for family in families:
        lines.append(f"# HELP {family.name} {escape_help(family.help)}")
        lines.append(f"# TYPE {family.name} {family.type}")
        lines.extend(_sample_line(family.name, sample) for sample in family.samples)
    return "".join(line + "\n" for line in lines)


# The per-node families.

NODE_LABELS = ("node", "name", "model", "unique_id")
READING_LABEL = "key"
# A tag may take none of these names: each is set by the collector on some family.
FIXED_LABELS = frozenset((*NODE_LABELS, READING_LABEL))


@dataclass(frozen=True)
class NodeStatus:
    """What the collector knows of one node at scrape time, in plain values."""

    address: str
    name: str
    model: str
    unique_id: str
    tags: Mapping[str, str]
    up: bool
    latest: Mapping[str, float]
    packets: int = 0
    bad_frames: int = 0
    reconnects: int = 0


def check_tags(tags: Mapping[str, str]) -> None:
    """Raises ValueError naming the first tag that cannot be a label."""
    for tag in tags:
        if tag in FIXED_LABELS:
            raise ValueError(f"tag {tag!r} clashes with the fixed label of that name")
        if not is_label_name(tag):
            raise ValueError(f"tag {tag!r} is not a valid label name")


def node_families(nodes: Iterable[NodeStatus]) -> list[MetricFamily]:
    """The per-node families, each with the nodes in the order given. The node's
    identifier rides on ``korvel_node_up`` only: the other series join to it by ``node``,
    so they need not carry it."""
    up: list[Sample] = []
    readings: list[Sample] = []
    packets: list[Sample] = []
    bad_frames: list[Sample] = []
    reconnects: list[Sample] = []
    for node in nodes:
        check_tags(node.tags)
        base = {"node": node.address, "name": node.name, "model": node.model}
        tagged = {**base, **node.tags}
        up.append(Sample({**base, "unique_id": node.unique_id, **node.tags}, 1 if node.up else 0))
        for key, value in node.latest.items():
            readings.append(Sample({**base, READING_LABEL: key, **node.tags}, value))
        packets.append(Sample(tagged, node.packets))
        bad_frames.append(Sample(tagged, node.bad_frames))
        reconnects.append(Sample(tagged, node.reconnects))
    return [
        MetricFamily("korvel_node_up", "Whether the node is connected (1) or not (0).", "gauge", up),
        MetricFamily("korvel_reading", "The latest value of each of the node's readings.", "gauge", readings),
        MetricFamily("korvel_packets_total", "Packets received from the node.", "counter", packets),
        MetricFamily(
            "korvel_bad_frames_total", "Frames from the node that failed their checks.", "counter", bad_frames
        ),
        MetricFamily("korvel_reconnects_total", "Times the node was connected again.", "counter", reconnects),
    ]


# The outputs', the fleet's and the build's families.

OUTPUT_LABELS = ("output", "kind")


@dataclass(frozen=True)
class OutputStatus:
    """One output's counts at scrape time (see :class:`korvel.outputs.base.Health`)."""

    name: str
    kind: str
    ok: bool
    taken: int = 0
    sent: int = 0
    failed: int = 0
    held: int = 0
    spooled: int = 0
    spooled_bytes: int = 0
    dropped: int = 0


# (metric, help, type, the OutputStatus field it reads)
_OUTPUT_METRICS: tuple[tuple[str, str, MetricType, str], ...] = (
    ("korvel_output_up", "Whether the output is healthy (1) or not (0).", "gauge", "ok"),
    ("korvel_output_readings_total", "Readings the output took.", "counter", "taken"),
    ("korvel_output_sent_total", "Readings the output's far end acknowledged.", "counter", "sent"),
    ("korvel_output_failed_total", "Sends that failed (retried later, or given up: see dropped).", "counter",
     "failed"),
    ("korvel_output_buffered", "Readings the output holds in memory, not yet delivered.", "gauge", "held"),
    ("korvel_output_spooled", "Readings waiting in the output's spool on disk.", "gauge", "spooled"),
    ("korvel_output_spool_bytes", "The size of the output's spool on disk, in bytes.", "gauge", "spooled_bytes"),
    ("korvel_output_dropped_total", "Readings the output gave up: refused, or dropped from a full spool.",
     "counter", "dropped"),
)


def output_families(outputs: Iterable[OutputStatus]) -> list[MetricFamily]:
    """The per-output families, each with the outputs in the order given."""
    outputs = list(outputs)
    return [MetricFamily(name, help_text, kind, [
        Sample({"output": output.name, "kind": output.kind}, getattr(output, field_name)) for output in outputs])
        for name, help_text, kind, field_name in _OUTPUT_METRICS]


@dataclass(frozen=True)
class FleetQueue:
    """The fleet's nodes and the queue of events between its loops and the collector."""

    nodes: int
    streaming: int
    queued_events: int
    queue_size: int
    queued_bytes: int
    queue_bytes: int


def fleet_families(fleet: FleetQueue) -> list[MetricFamily]:
    def gauge(name: str, help_text: str, value: int) -> MetricFamily:
        return MetricFamily(name, help_text, "gauge", [Sample({}, value)])

    return [
        gauge("korvel_fleet_nodes", "Nodes in the fleet.", fleet.nodes),
        gauge("korvel_fleet_streaming", "Nodes of the fleet that are streaming.", fleet.streaming),
        gauge("korvel_fleet_queued_events", "Events waiting for the collector.", fleet.queued_events),
        gauge("korvel_fleet_queue_size", "The most events that may wait.", fleet.queue_size),
        gauge("korvel_fleet_queued_bytes", "Bytes of the events waiting for the collector.", fleet.queued_bytes),
        gauge("korvel_fleet_queue_bytes", "The most bytes of events that may wait.", fleet.queue_bytes),
    ]


def build_family(version: str) -> MetricFamily:
    return MetricFamily("korvel_build_info", "The running Korvel's version (always 1).", "gauge",
                        [Sample({"version": version}, 1)])
