"""Shows the nodes live. On a terminal, a table redrawn in place that is never
wider than the terminal: first each node's name (from the nodes file, else its
address), its state and its latest values, each value with a sparkline of its
last minute where there is room; then, as far as the width allows, its model,
identifier, packets per second, bad frames and reconnects (the right-most of
these go first). A node that is down shows why ("refused", "timed out", "no
reply"...) and when it is tried next ("retry in 4 s"). When the output is a
pipe or a file, each refresh writes one plain line per node instead. Runs until
interrupted (Ctrl-C) or for --duration seconds.

    korvel watch 127.0.0.1:5000 127.0.0.1:5001
    korvel watch --nodes nodes.txt --keys Temperature_C,Pressure_PSI
    korvel watch --nodes nodes.txt --interval 5 | tee watch.log

A plain line is the time, the node's address, then state=, model=, id=, pkt/s=,
bad= and reconnects=; name="..." when the nodes file names the node; why= (with
_ for spaces: timed_out) and retry_in= (whole seconds: 4s) while it is down;
last values=, as "21.52 °C  12.3 L/min" (or -).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
import unicodedata
from collections import deque
from dataclasses import dataclass, field
from typing import TextIO

import Korvel

from ..log import EventLogger, setup_logging
from ..models import QUANTITIES
from ..notifier import Listener, Notifier
from ..tracker import FleetTracker, packet_values
from .common import add_fleet_arguments, add_keys_argument, add_node_arguments, fleet_from, named_nodes_from, positive

HELP = "show the nodes' state and latest values, live, in a table that fits the terminal"
BATCH = 4096
# The optional columns, in the order they are shown; the last ones go first when narrow.
OPTIONAL = ("MODEL", "ID", "PKT/S", "BAD", "RECONN")
GAP = 2  # spaces between columns
WINDOW = 60  # seconds a sparkline covers
NAME_ROOM = 20  # columns a long name may take before it crowds out sparklines and columns
MIN_SPARK = 8  # a sparkline narrower than this says too little to be worth its room
MAX_SPARK = WINDOW  # one block per second at most
BLOCKS = "▁▂▃▄▅▆▇█"
# Decimals shown per key on a terminal, from the model table's scale (100 -> 2), so that
# a value keeps its number of decimals from one redraw to the next.
DECIMALS: dict[str, int] = {value.key: max(0, round(math.log10(value.scale)))
                            for model in Korvel.MODELS for value in model.values}


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    add_keys_argument(parser, "show")
    parser.add_argument("--interval", type=positive, default=1.0, metavar="S",
                        help="refresh every S seconds (default 1)")
    parser.add_argument("--duration", type=positive, metavar="S", help="stop after S seconds (default: never)")
    add_fleet_arguments(parser)


# --- Why a node is down ----------------------------------------------------------------------

_Reason = Korvel.DisconnectReason
# The word shown for each reason a link ends.
REASONS: dict[Korvel.DisconnectReason, str] = {
    _Reason.NONE: "down",
    _Reason.REFUSED: "refused",
    _Reason.CONNECT_TIMED_OUT: "timed out",
    _Reason.CONNECT_FAILED: "connect failed",
    _Reason.LOOKUP_TIMED_OUT: "lookup timed out",
    _Reason.LOOKUP_FAILED: "unknown host",
    _Reason.NO_REPLY: "no reply",
    _Reason.CLOSED: "closed",
    _Reason.READ_FAILED: "read error",
    _Reason.SEND_FAILED: "send error",
    _Reason.NOT_READING: "not reading",
    _Reason.WATCH_FAILED: "socket error",
    _Reason.SILENT: "no data",
    _Reason.BAD_FRAMES: "bad frames",
    _Reason.UNEXPECTED: "internal error",
}


def why_down(reason: Korvel.DisconnectReason, message: str) -> str:
    """The shortest honest word for a disconnect: "refused", "timed out", "no reply"...; a
    connection failure of another kind gives the system's own words, which its message
    ends with in parentheses ("no route to host")."""
    if reason == _Reason.CONNECT_FAILED and message.endswith(")") and " (" in message:
        return message[message.rindex(" (") + 2:-1].lower()
    return REASONS[reason]


# --- What the view keeps per node --------------------------------------------------------------


class Series:
    """One value's recent history as per-second means, for its sparkline."""

    def __init__(self) -> None:
        self.buckets: deque[list[float]] = deque(maxlen=2 * WINDOW)  # [second, sum, count]

    def add(self, when: float, value: float) -> None:
        second = math.floor(when)
        if self.buckets and self.buckets[-1][0] >= second:  # this second, or the clock went back
            last = self.buckets[-1]
            last[1] += value
            last[2] += 1
        else:
            self.buckets.append([second, value, 1])

    def means(self, now: float, count: int) -> list[float | None]:
        """`count` means over the last WINDOW seconds, oldest first, each over its share
        of the window (WINDOW / count seconds, counted in whole seconds), aligned to the
        clock so that a block keeps its seconds from one redraw to the next. None where
        no value came."""
        last = math.floor(now) * count // WINDOW
        sums = [0.0] * count
        counts = [0] * count
        for second, total, n in self.buckets:
            slot = int(second) * count // WINDOW - (last - count + 1)
            if 0 <= slot < count:
                sums[slot] += total
                counts[slot] += int(n)
        return [total / n if n else None for total, n in zip(sums, counts, strict=True)]


def sparkline(means: list[float | None]) -> str:
    """Block characters scaled to the means' own min..max (a flat line sits in the middle),
    a space where there was no value."""
    known = [mean for mean in means if mean is not None]
    if not known:
        return " " * len(means)
    low, high = min(known), max(known)
    top = len(BLOCKS) - 1
    if high == low:
        return "".join(BLOCKS[top // 2] if mean is not None else " " for mean in means)
    return "".join(BLOCKS[round((mean - low) / (high - low) * top)] if mean is not None else " " for mean in means)


@dataclass
class NodeView:
    """What the view knows of a node beyond the tracker: why it went down, when it is
    tried next (time.monotonic()), and each value's history."""

    why: str = ""
    retry_at: float = 0.0
    series: dict[str, Series] = field(default_factory=dict)


class Readings(Listener):
    """Keeps each node's latest values (in the tracker's NodeInfo) and their histories,
    and why each node went down; `keys` limits the histories kept to the keys shown."""

    def __init__(self, tracker: FleetTracker, keys: tuple[str, ...] | None = None) -> None:
        self.tracker = tracker
        self.keys = keys
        self.views: dict[int, NodeView] = {node: NodeView() for node in tracker.info}

    def on_packet(self, event: Korvel.NodePacket) -> None:
        info = self.tracker.info.get(event.node)
        if info is None or (values := packet_values(event, info.address)) is None:
            return
        info.latest.update(values)
        series = self.views[event.node].series
        for key, value in values.items():
            if self.keys is None or key in self.keys:
                series.setdefault(key, Series()).add(event.time, value)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        if (view := self.views.get(event.node)) is not None:
            view.why = ""

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        if (view := self.views.get(event.node)) is not None:
            view.why = why_down(event.reason, event.message)
            # retry_in counts from when the event was made, which was a moment ago.
            view.retry_at = time.monotonic() + event.retry_in - max(0.0, time.time() - event.time)


# --- Rows -------------------------------------------------------------------------------------------


@dataclass
class Value:
    key: str
    value: float
    series: Series | None = None

    def text(self) -> str:
        """As a terminal shows it: a fixed number of decimals and the unit."""
        quantity = QUANTITIES.get(self.key)
        if quantity is None:
            return f"{self.key}={self.value:g}"
        return f"{self.value:.{DECIMALS.get(self.key, 2)}f} {quantity.unit}"


@dataclass
class Row:
    address: str
    name: str  # what to call the node: its name, else its address
    state: str  # the fleet's: connecting, identifying, streaming, waiting
    why: str = ""  # why it is down, while it waits
    retry_in: float | None = None  # seconds until it is tried next, while it waits
    model: str = "-"
    unique_id: str = "-"
    rate: str = "0.0"
    bad: str = "0"
    reconnects: str = "0"
    values: list[Value] = field(default_factory=list)

    def optional(self, column: str) -> str:
        return {"MODEL": self.model, "ID": self.unique_id, "PKT/S": self.rate, "BAD": self.bad,
                "RECONN": self.reconnects}[column]

    def state_cell(self) -> str:
        return self.why if self.state == "waiting" and self.why else self.state

    def note(self) -> str:
        """What the VALUES column says when there are no values to show."""
        if self.retry_in is None:
            return "-"
        return f"retry in {math.ceil(self.retry_in)} s" if self.retry_in > 0 else "retrying"


def _panel_order(key: str) -> tuple[int, str]:
    known = list(QUANTITIES)
    return (known.index(key) if key in known else len(known), key)


def format_values(values: dict[str, float]) -> str:
    parts = []
    for key, value in sorted(values.items(), key=lambda item: _panel_order(item[0])):
        quantity = QUANTITIES.get(key)
        parts.append(f"{value:g} {quantity.unit}" if quantity else f"{key}={value:g}")
    return "  ".join(parts) or "-"


class Table:
    """Turns the fleet's status into rows; packets per second from the count's change."""

    def __init__(self, tracker: FleetTracker, readings: Readings) -> None:
        self.tracker = tracker
        self.readings = readings
        self.last: dict[int, tuple[float, int]] = {}

    def rows(self, now: float) -> list[Row]:
        keys = self.readings.keys
        rows = []
        for node, info in self.tracker.info.items():
            status = self.tracker.fleet.status(node)
            then, count = self.last.get(node, (now, status.packets))
            rate = (status.packets - count) / (now - then) if now > then else 0.0
            self.last[node] = (now, status.packets)
            view = self.readings.views[node]
            row = Row(str(info.address), info.label, status.state, rate=f"{rate:.1f}", bad=str(status.bad_frames),
                      reconnects=str(status.reconnects))
            if status.state == "waiting" and view.why:
                row.why, row.retry_in = view.why, view.retry_at - now
            elif status.state == "waiting":  # its event is still on its way: the fleet's own words for now
                row.why = why_down(status.reason, status.last_error)
            if info.identified:
                row.model, row.unique_id = info.model, info.id_text
            if info.identified and status.state == "streaming":  # a node that is down has no values, only old ones
                shown = sorted((key for key in info.latest if keys is None or key in keys), key=_panel_order)
                row.values = [Value(key, info.latest[key], view.series.get(key)) for key in shown]
            rows.append(row)
        return rows


# --- The terminal's table -------------------------------------------------------------------


def text_width(text: str) -> int:
    """Columns `text` takes on a terminal: wide East Asian characters take two, combining
    marks none."""
    return sum(0 if unicodedata.combining(char) else 2 if unicodedata.east_asian_width(char) in "WF" else 1
               for char in text)


def cut(text: str, width: int, ellipsis: str = "…") -> str:
    """`text` in at most `width` columns, ending in `ellipsis` when it had to be cut."""
    if text_width(text) <= width:
        return text
    kept = ""
    for char in text:
        if text_width(kept + char) > width - text_width(ellipsis):
            break
        kept += char
    return (kept + ellipsis) if width >= text_width(ellipsis) else kept


def pad(text: str, width: int) -> str:
    return text + " " * (width - text_width(text))


@dataclass(frozen=True)
class Layout:
    """What the table shows at a width: the optional columns, each sparkline's width (0:
    none), and the width of each column shown (NODE, STATE, VALUES, then the optional ones)."""

    optional: tuple[str, ...]
    spark: int
    widths: tuple[int, ...]


def values_width(row: Row, spark: int) -> int:
    if not row.values:
        return text_width(row.note())
    return (sum(text_width(value.text()) for value in row.values) + len(row.values) * (spark + 1 if spark else 0)
            + GAP * (len(row.values) - 1))


def layout(rows: list[Row], width: int, sparklines: bool = True) -> Layout:
    """Fits the table into `width` columns, in this order while there is room: the name
    (up to NAME_ROOM columns), state and values always; a sparkline per value, MIN_SPARK
    wide; the optional columns in order, each while it fits; the rest of a longer name;
    wider sparklines (up to MAX_SPARK). A table still too wide gets a narrower name column
    (names are cut with "…")."""
    name = max([text_width("NODE"), *(text_width(row.name) for row in rows)])
    state = max([text_width("STATE"), *(text_width(row.state_cell()) for row in rows)])
    widths = {column: max([text_width(column), *(text_width(row.optional(column)) for row in rows)])
              for column in OPTIONAL}

    def values(spark: int) -> int:
        return max([text_width("VALUES"), *(values_width(row, spark) for row in rows)])

    def total(spark: int, optional: tuple[str, ...], name: int) -> int:
        return name + GAP + state + GAP + values(spark) + sum(GAP + widths[column] for column in optional)

    shown = min(name, NAME_ROOM)
    spark = MIN_SPARK if sparklines and any(row.values for row in rows) and total(MIN_SPARK, (), shown) <= width else 0
    optional: tuple[str, ...] = ()
    for column in OPTIONAL:
        if total(spark, (*optional, column), shown) > width:
            break
        optional += (column,)
    shown = max(1, min(name, width - total(spark, optional, 0)))
    while spark and spark < MAX_SPARK and total(spark + 1, optional, shown) <= width:
        spark += 1
    return Layout(optional, spark, (shown, state, values(spark), *(widths[column] for column in optional)))


def values_cell(row: Row, spark: int, now: float) -> str:
    if not row.values:
        return row.note()
    parts = []
    for value in row.values:
        if spark:
            line = sparkline(value.series.means(now, spark)) if value.series else " " * spark
            parts.append(f"{value.text()} {line}")
        else:
            parts.append(value.text())
    return (" " * GAP).join(parts)


def render(rows: list[Row], width: int, height: int = 0, now: float | None = None, unicode: bool = True) -> list[str]:
    """The table's lines, none wider than `width` columns. With `height`, fewer lines than
    that (a last line feed would scroll the screen), the last saying how many nodes did not
    fit. `now` (time.time()) ends the sparklines; without `unicode` there are none, and "~"
    cuts names."""
    now = time.time() if now is None else now
    hidden = 0
    if height and len(rows) + 1 > height - 1:
        kept = max(0, height - 3)
        rows, hidden = rows[:kept], len(rows) - kept
    shape = layout(rows, width, unicode)
    ellipsis = "…" if unicode else "~"
    header = ("NODE", "STATE", "VALUES", *shape.optional)
    body = [(cut(row.name, shape.widths[0], ellipsis), row.state_cell(), values_cell(row, shape.spark, now),
             *(row.optional(column) for column in shape.optional)) for row in rows]
    lines = []
    for cells in [header, *body]:
        line = (" " * GAP).join(pad(cell, shape.widths[i]) for i, cell in enumerate(cells)).rstrip()
        lines.append(cut(line, width, ""))  # only a terminal narrower than any table needs this
    if hidden:
        lines.append(cut(f"{ellipsis} {hidden} more node{'s' if hidden > 1 else ''}", width, ""))
    return lines


def plain(rows: list[Row], stamp: str) -> list[str]:
    lines = []
    for row in rows:
        extra = f" name={json.dumps(row.name, ensure_ascii=False)}" if row.name != row.address else ""
        if row.why:
            extra += f" why={row.why.replace(' ', '_')}"
        if row.retry_in is not None:
            extra += f" retry_in={max(0, math.ceil(row.retry_in))}s"
        values = format_values({value.key: value.value for value in row.values})
        lines.append(f"{stamp} {row.address} state={row.state} model={row.model} id={row.unique_id} "
                     f"pkt/s={row.rate} bad={row.bad} reconnects={row.reconnects}{extra} values={values}")
    return lines


def terminal_size(out: TextIO) -> os.terminal_size:
    """The size of the terminal `out` writes to, asked at each redraw so that a resized
    window is followed; 80x24 when it cannot be asked. (shutil.get_terminal_size would
    look at standard output, which the command has pointed elsewhere: see cli.own_stdout.)"""
    try:
        size = os.get_terminal_size(out.fileno())
    except OSError:
        return os.terminal_size((80, 24))
    return os.terminal_size((size.columns or 80, size.lines or 24))


def can_draw_blocks(out: TextIO) -> bool:
    try:
        (BLOCKS + "…").encode(out.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return False
    return True


# --- The command ----------------------------------------------------------------------------------


def follow(tracker: FleetTracker, readings: Readings) -> Notifier:
    """The notifier of the view: the events are logged, tracked, and the values kept."""
    return Notifier(tracker.fleet, [EventLogger(tracker.fleet, tracker.addresses), tracker, readings])


def watch(tracker: FleetTracker, interval: float, duration: float | None, keys: tuple[str, ...] | None = None
          ) -> None:
    readings = Readings(tracker, keys)
    notifier = follow(tracker, readings)
    table = Table(tracker, readings)
    out = sys.stdout
    tty = out.isatty()
    unicode = tty and can_draw_blocks(out)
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
                size = terminal_size(out)
                lines = render(rows, size.columns, size.lines, time.time(), unicode)
                out.write("\033[H" + "".join(f"{line}\033[K\n" for line in lines) + "\033[J")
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
            watch(tracker, args.interval, args.duration, args.keys)
    except KeyboardInterrupt:
        pass
    return 0
