"""Shows the nodes live: per node its state, model, identifier, latest values, packets per
second, bad frames and reconnects. On a terminal the table is redrawn in place; when the
output is a pipe or a file, each refresh writes one plain line per node instead. Runs until
interrupted (Ctrl-C) or for --duration seconds.

    korvel watch 127.0.0.1:5000 127.0.0.1:5001
    korvel watch --nodes nodes.txt --interval 5 | tee watch.log
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass
from typing import TextIO

import Korvel

from ..log import EventLogger, setup_logging
from ..models import QUANTITIES
from ..notifier import Listener, Notifier
from ..tracker import FleetTracker, packet_values
from .common import add_fleet_arguments, add_node_arguments, fleet_from, named_nodes_from, positive

HELP = "show the nodes' state and latest values, live"
BATCH = 4096
COLUMNS = ("NODE", "STATE", "MODEL", "ID", "PKT/S", "BAD", "RECONN", "VALUES")


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--interval", type=positive, default=1.0, metavar="S",
                        help="refresh every S seconds (default 1)")
    parser.add_argument("--duration", type=positive, metavar="S", help="stop after S seconds (default: never)")
    add_fleet_arguments(parser)


@dataclass
class Row:
    node: str
    state: str
    model: str
    unique_id: str
    rate: str
    bad: str
    reconnects: str
    values: str

    def cells(self) -> tuple[str, ...]:
        return (self.node, self.state, self.model, self.unique_id, self.rate, self.bad, self.reconnects, self.values)


def _panel_order(key: str) -> tuple[int, str]:
    known = list(QUANTITIES)
    return (known.index(key) if key in known else len(known), key)


def format_values(values: dict[str, float]) -> str:
    parts = []
    for key, value in sorted(values.items(), key=lambda item: _panel_order(item[0])):
        quantity = QUANTITIES.get(key)
        parts.append(f"{value:g} {quantity.unit}" if quantity else f"{key}={value:g}")
    return "  ".join(parts) or "-"


def terminal_width(out: TextIO) -> int:
    try:
        return os.get_terminal_size(out.fileno()).columns or 80
    except OSError:
        return 80


class LatestValues(Listener):
    """Keeps each node's latest values, for the table; `tracker` names the nodes."""

    def __init__(self, tracker: FleetTracker) -> None:
        self.tracker = tracker

    def on_packet(self, event: Korvel.NodePacket) -> None:
        info = self.tracker.info.get(event.node)
        if info is not None and (values := packet_values(event, info.address)) is not None:
            info.latest.update(values)


class Table:
    """Turns the fleet's status into rows; packets per second from the count's change."""

    def __init__(self, tracker: FleetTracker) -> None:
        self.tracker = tracker
        self.last: dict[int, tuple[float, int]] = {}

    def rows(self, now: float) -> list[Row]:
        rows = []
        for node, info in self.tracker.info.items():
            status = self.tracker.fleet.status(node)
            then, count = self.last.get(node, (now, status.packets))
            rate = (status.packets - count) / (now - then) if now > then else 0.0
            self.last[node] = (now, status.packets)
            identified = info.identified
            rows.append(Row(str(info.address), status.state, info.model if identified else "-",
                            info.id_text if identified else "-", f"{rate:.1f}", str(status.bad_frames),
                            str(status.reconnects), format_values(info.latest) if identified else "-"))
        return rows


def render(rows: list[Row], width: int) -> list[str]:
    widths = [max(len(column), *(len(row.cells()[i]) for row in rows)) for i, column in enumerate(COLUMNS)]
    lines = []
    for cells in [COLUMNS, *(row.cells() for row in rows)]:
        line = "  ".join(cell.ljust(widths[i]) for i, cell in enumerate(cells)).rstrip()
        lines.append(line[:width])
    return lines


def plain(rows: list[Row], stamp: str) -> list[str]:
    return [f"{stamp} {row.node} state={row.state} model={row.model} id={row.unique_id} pkt/s={row.rate} "
            f"bad={row.bad} reconnects={row.reconnects} values={row.values}" for row in rows]


def follow(tracker: FleetTracker) -> Notifier:
    """The notifier of the view: the events are logged, tracked, and the values kept."""
    return Notifier(tracker.fleet, [EventLogger(tracker.fleet, tracker.addresses), tracker, LatestValues(tracker)])


def watch(tracker: FleetTracker, interval: float, duration: float | None) -> None:
    notifier = follow(tracker)
    table = Table(tracker)
    out = sys.stdout
    tty = out.isatty()
    now = time.monotonic()
    end = now + duration if duration is not None else float("inf")
    table.rows(now)  # the first counts, for the first rate
    next_refresh = now + interval
    if tty:
        out.write("\033[H\033[2J")
    while now < end:
        notifier.poll(max(0.0, min(next_refresh, end) - now), BATCH)
        now = time.monotonic()
        if now >= next_refresh or now >= end:
            next_refresh = now + interval
            rows = table.rows(now)
            if tty:
                width = terminal_width(out)
                out.write("\033[H" + "".join(f"{line}\033[K\n" for line in render(rows, width)) + "\033[J")
            else:
                out.write("".join(f"{line}\n" for line in plain(rows, time.strftime("%H:%M:%S"))))
            out.flush()


def run(args: argparse.Namespace) -> int:
    nodes = named_nodes_from(args)
    setup_logging(args.log_level)
    fleet = fleet_from(args)
    tracker = FleetTracker(fleet, nodes)
    try:
        with fleet:
            watch(tracker, args.interval, args.duration)
    except KeyboardInterrupt:
        pass
    return 0
