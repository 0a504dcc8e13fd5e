"""Plays a recording back as simulated nodes: one node per recorded node (address and
identifier), with its recorded model and identifier, sending its recorded readings at
their recorded pace. Prints a HOST:PORT line per node (followed by the node's name when
the recording gave one), as korvel sim does, and serves until interrupted (Ctrl-C or
SIGTERM):

    korvel replay readings.csv -o nodes.txt &
    korvel watch --nodes nodes.txt

Every connection gets its node's readings from the first, each at its recorded time after
the connection's identification, divided by --speed; after the last reading the node stays
quiet (or, with --loop, starts again). Readings recorded after the node's clock was set
back are sent in the recorded order, at once after the one before them. Recording a
replay gives the same nodes, keys and values in the same order. Nodes of a model korvel
does not know are skipped with a warning. A node sends whole steps of its model's scale
(0.01 °C): finer values are rounded, with one warning per file that counts them, or
refused with --strict.
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass, field
from typing import NamedTuple

import Korvel

from ..nodes import NodeAddress, format_id
from ..recording import FORMATS, Reading, RecordingError, open_reader
from .common import CommandError, not_negative
from .sim import remove_stale, serve, simulated_nodes, write_whole

HELP = "serve a recording's readings as simulated nodes"
INT16 = range(-(2**15), 2**15)
LONE_GAP = 1.0  # seconds between rounds when no node gives a pace to keep
# How far a value may be from a whole step of its model's scale and still count as one: a
# decimal such as 21.52 times 100 is not exactly 2152 in binary.
STEP_TOLERANCE = 1e-6  # steps


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", metavar="FILE", nargs="+",
                        help=f"a recording ({', '.join(FORMATS)}: CSV, JSON Lines or Parquet); several are "
                             "played one after the other, as the parts of a rotated recording")
    parser.add_argument("--speed", type=not_negative, default=1.0, metavar="X",
                        help="play X times as fast as recorded (default 1; 0: as fast as the client takes them)")
    parser.add_argument("--loop", action="store_true",
                        help="start again after the last reading, without end (one round lasts the "
                             "recording's span and one interval of its fastest node)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the HOST:PORT lines to FILE instead of standard output; the file appears "
                             "whole once every node listens")
    parser.add_argument("--strict", action="store_true",
                        help="refuse a value finer than its model's scale (0.01 for a temperature) instead "
                             "of rounding it with a warning")


@dataclass
class Packet:
    time: float
    records: list[tuple[int, int]] = field(default_factory=list)  # (sub-header, raw reading)
    keys: set[str] = field(default_factory=set)


@dataclass
class ReplayNode:
    """A recorded node (its address as recorded and its identifier) and its packets."""

    node: str
    unique_id: int
    model: Korvel.NodeModel
    name: str = ""
    packets: list[Packet] = field(default_factory=list)


class Where(NamedTuple):
    """A reading's place: its file and its number in the file, from 1."""

    file: str
    number: int

    def __str__(self) -> str:
        return f"{self.file}, reading {self.number}" if self.file else f"reading {self.number}"


def raw_reading(value: float, model_value: Korvel.ModelValue, where: Where) -> int:
    """The 16-bit reading a node sent for `value`, the nearest when `value` lies between
    two. Raises CommandError when none does."""
    raw = round(value * model_value.scale) if math.isfinite(value) else None
    if raw is None or raw not in INT16:
        raise CommandError(f"{where}: {model_value.key} {value!r} does not fit a 16-bit reading "
                           f"(-32768 to 32767 times 1/{model_value.scale:g})")
    return raw


def finer_than_a_step(value: float, raw: int, model_value: Korvel.ModelValue) -> bool:
    return abs(value * model_value.scale - raw) > STEP_TOLERANCE


@dataclass
class Rounded:
    """The values of one file that were finer than their model's scale: how many, and the
    first of them, to show."""

    count: int = 0
    first: str = ""


def rows_of(files: Sequence[str]) -> Iterator[tuple[Where, Reading]]:
    """The readings of the files, one file after the other, each with where it is. Raises
    CommandError for a file that cannot be read or is no recording."""
    for path in files:
        try:
            for number, reading in enumerate(open_reader(path), 1):
                yield Where(path, number), reading
        except RecordingError as error:
            raise CommandError(str(error)) from None
        except OSError as error:
            raise CommandError(f"cannot read {error.filename or path}: {error.strerror or error}") from None


def collect(rows: Iterable[tuple[Where, Reading]], strict: bool = False,
            rounded: dict[str, Rounded] | None = None) -> list[ReplayNode]:
    """The recorded nodes, in the order they first appear, with their packets: rows of one
    node with the same time, one after another, are one packet until a key comes again.
    A node of a model korvel does not know is skipped with a warning. A value finer than
    its model's scale is rounded to the nearest step and counted per file in `rounded`.
    Raises CommandError for a key the node's model does not have, a value no reading
    gives, or (when `strict`) a value that would be rounded."""
    models = {model.name: model for model in Korvel.MODELS}
    nodes: dict[tuple[str, int], ReplayNode] = {}
    skipped: set[tuple[str, int]] = set()
    last: tuple[ReplayNode, Packet] | None = None
    for where, reading in rows:
        ident = (reading.node, reading.unique_id)
        node = nodes.get(ident)
        if node is None:
            if ident in skipped:
                continue
            if reading.model not in models:
                skipped.add(ident)
                print(f"korvel replay: warning: skipping node {reading.node} ({format_id(reading.unique_id)}): "
                      f"its model {reading.model} is none korvel knows", file=sys.stderr)
                continue
            node = nodes[ident] = ReplayNode(reading.node, reading.unique_id, models[reading.model])
        if reading.model != node.model.name:
            raise CommandError(f"{where}: node {reading.node} was a {node.model.name} before, now a {reading.model}")
        # Recordings made before names were recorded have no name column.
        node.name = node.name or " ".join(str(getattr(reading, "name", "") or "").split())
        value = next((v for v in node.model.values if v.key == reading.key), None)
        if value is None:
            raise CommandError(f"{where}: a {node.model.name} has no key {reading.key!r}")
        raw = raw_reading(reading.value, value, where)
        if finer_than_a_step(reading.value, raw, value):
            if strict:
                raise CommandError(f"{where}: {value.key} {reading.value!r} is finer than a {node.model.name} "
                                   f"sends (steps of 1/{value.scale:g}); without --strict it is rounded")
            if rounded is not None:
                counted = rounded.setdefault(where.file, Rounded())
                counted.count += 1
                counted.first = counted.first or (f"reading {where.number}: {value.key} {reading.value!r} served as "
                                                  f"{raw / value.scale:.{decimals(value)}f}")
        if last is None or last[0] is not node or last[1].time != reading.time or reading.key in last[1].keys:
            last = (node, Packet(reading.time))
            node.packets.append(last[1])
        last[1].records.append((value.sub_header, raw))
        last[1].keys.add(reading.key)
    return list(nodes.values())


def decimals(value: Korvel.ModelValue) -> int:
    """The decimals a step of `value`'s scale takes (100 -> 2)."""
    return max(0, math.ceil(math.log10(value.scale) - STEP_TOLERANCE))


def warn_rounded(rounded: dict[str, Rounded]) -> None:
    """One warning per file that had values finer than their model's scale."""
    for file, counted in rounded.items():
        values = "value was" if counted.count == 1 else "values were"
        print(f"korvel replay: warning: {file or 'the recording'}: {counted.count} {values} finer than the "
              f"model's scale and rounded to the nearest step (first: {counted.first}); --strict refuses them",
              file=sys.stderr)


def offsets(node: ReplayNode, start: float) -> list[float]:
    """When each of the node's packets is sent, in seconds from `start`: its recorded time,
    but never before its predecessor's (a wall clock set back leaves a packet at the time
    of the one before it)."""
    sent = []
    offset = 0.0
    for packet in node.packets:
        offset = max(offset, packet.time - start)
        sent.append(offset)
    return sent


def loop_length(times: Sequence[Sequence[float]]) -> float:
    """One round, from each node's send offsets: the latest offset of all, then one interval
    of the fastest node, so that the fastest node keeps its pace from round to round."""
    span = max(sent[-1] for sent in times)
    paces = [(sent[-1] - sent[0]) / (len(sent) - 1) for sent in times if len(sent) > 1]
    positive = [pace for pace in paces if pace > 0]
    return span + (min(positive) if positive else LONE_GAP)


def script_text(nodes: Sequence[ReplayNode]) -> str:
    """The nodes as a korvel-node-sim script (see korvel-node-sim --help): offsets from the
    recording's first reading (see :func:`offsets`)."""
    start = min(node.packets[0].time for node in nodes)
    times = [offsets(node, start) for node in nodes]
    lines = [f"length {loop_length(times)!r}"]
    for node, sent in zip(nodes, times, strict=True):
        lines.append(f"node {node.model.code} {node.unique_id:#x}")
        for offset, packet in zip(sent, node.packets, strict=True):
            records = " ".join(f"{sub}:{raw}" for sub, raw in packet.records)
            lines.append(f"{offset!r} {records}")
    return "\n".join(lines) + "\n"


def address_lines(addresses: Sequence[NodeAddress], nodes: Sequence[ReplayNode]) -> str:
    """The lines of a nodes file: HOST:PORT, then the node's name when it has one."""
    return "".join(f"{address} {node.name}".rstrip() + "\n" for address, node in zip(addresses, nodes, strict=True))


def run(args: argparse.Namespace) -> int:
    rounded: dict[str, Rounded] = {}
    nodes = collect(rows_of(args.files), args.strict, rounded)
    warn_rounded(rounded)
    if not nodes:
        raise CommandError(f"no readings to replay in {', '.join(args.files)}")
    options = ["--speed", repr(args.speed)] + (["--loop"] if args.loop else [])
    if args.output is not None:
        remove_stale(args.output)
    try:
        with simulated_nodes(len(nodes), options=options, script=script_text(nodes).encode()) as served:
            lines = address_lines(served.addresses, nodes)
            if args.output is not None:
                write_whole(args.output, lines)
            else:
                sys.stdout.write(lines)
                sys.stdout.flush()
            if sys.stderr.isatty():
                print(f"korvel replay: {len(nodes)} node(s) replaying; Ctrl-C stops them", file=sys.stderr)
            serve(served)
    except KeyboardInterrupt:
        return 0
    return 0
