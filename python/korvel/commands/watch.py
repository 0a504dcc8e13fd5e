"""Shows the nodes live. On a terminal, a table redrawn in place that is never
wider than the terminal: first each node's name (from the nodes file, else its
address), its state and its latest values, each value with a sparkline of its
last minute and the range it spans (Δ0.03) where there is room; then, as far as
the width allows, its model, identifier, packets per second, bad frames and
reconnects (the right-most of these go first). A node that is down shows why
("refused", "timed out", "no reply"...) and when it is tried next ("retry in
4 s"). The nodes that are down come first; a line above the table counts the
nodes in each state, and one below says which rows are shown when they do not
all fit: the arrow keys, Page Up/Down, Home and End (or j/k, space/b, g/G)
scroll, q quits. When the output is a pipe or a file, each refresh writes one
plain line per node instead, the nodes that are down first. Runs until
interrupted (Ctrl-C) or for --duration seconds. A --nodes FILE is followed:
nodes added to it are shown, nodes taken out of it go.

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
import contextlib
import json
import math
import os
import selectors
import sys
import termios
import time
import tty
import unicodedata
from collections import deque
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import TextIO

import Korvel

from ..log import EventLogger, setup_logging
from ..models import QUANTITIES
from ..notifier import Listener, Notifier
from ..tracker import FleetTracker, packet_values
from .common import (
    NodeFileFollower,
    add_fleet_arguments,
    add_keys_argument,
    add_node_arguments,
    apply_nodes,
    fleet_from,
    follower_of,
    named_nodes_from,
    positive,
)

HELP = "show the nodes' state and latest values, live, in a table that fits the terminal"
BATCH = 4096
# The optional columns, in the order they are shown; the last ones go first when narrow.
OPTIONAL = ("MODEL", "ID", "PKT/S", "BAD", "RECONN")
GAP = 2  # spaces between columns
WINDOW = 60  # seconds a sparkline covers
NAME_ROOM = 20  # columns a long name may take before it crowds out sparklines and columns
MIN_SPARK = 6  # a sparkline narrower than this (10 s a block) says too little to be worth its room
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


def sparkline(means: list[float | None], scale: tuple[float, float] | None = None) -> str:
    """Block characters scaled to `scale` (low, high), else to the means' own min..max (a
    flat line sits in the middle), a space where there was no value."""
    known = [mean for mean in means if mean is not None]
    if not known:
        return " " * len(means)
    low, high = scale if scale is not None else (min(known), max(known))
    top = len(BLOCKS) - 1
    if high <= low:
        return "".join(BLOCKS[top // 2] if mean is not None else " " for mean in means)
    return "".join(BLOCKS[min(top, max(0, round((mean - low) / (high - low) * top)))] if mean is not None else " "
                   for mean in means)


def value_range(series: Series, now: float) -> tuple[float, float] | None:
    """The lowest and highest per-second mean of the last WINDOW seconds: what a sparkline
    spans, shown beside it (a sparkline of 0.03 °C of noise looks like one of 30 °C)."""
    known = [mean for mean in series.means(now, WINDOW) if mean is not None]
    return (min(known), max(known)) if known else None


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

    def view(self, node: int) -> NodeView:
        """The view of `node`, made when the node was added after the view started."""
        return self.views.setdefault(node, NodeView())

    def on_packet(self, event: Korvel.NodePacket) -> None:
        info = self.tracker.info.get(event.node)
        if info is None or (values := packet_values(event, info.address)) is None:
            return
        info.latest.update(values)
        series = self.view(event.node).series
        for key, value in values.items():
            if self.keys is None or key in self.keys:
                series.setdefault(key, Series()).add(event.time, value)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        if event.node in self.tracker.info:
            self.view(event.node).why = ""

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        if event.node in self.tracker.info:
            view = self.view(event.node)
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


# Where a node's row goes: down nodes first, where they are seen, then those on their way
# up, then those streaming; in the order given within each.
STATE_ORDER = {"waiting": 0, "connecting": 1, "identifying": 2, "streaming": 3}


class Table:
    """Turns the fleet's status into rows, down nodes first; packets per second from the
    count's change."""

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
            view = self.readings.view(node)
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
        for node in set(self.last) - set(self.tracker.info):  # removed from the fleet
            del self.last[node]
        rows.sort(key=lambda row: STATE_ORDER.get(row.state, 1))
        return rows


def summary(rows: list[Row]) -> str:
    """How many nodes there are, and how many in each state (why, for those that are down),
    in the order of the rows: "300 nodes: 2 refused, 1 connecting, 297 streaming"."""
    counts: dict[str, int] = {}
    for row in rows:
        counts[row.state_cell()] = counts.get(row.state_cell(), 0) + 1
    states = ", ".join(f"{count} {state}" for state, count in counts.items())
    return f"{len(rows)} node{'s' if len(rows) != 1 else ''}" + (f": {states}" if states else "")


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


def pad_left(text: str, width: int) -> str:
    return " " * (width - text_width(text)) + text


class Widths:
    """The widest each column and each value's text has been: kept from one redraw to the
    next, so that a column does not move when a number gains a digit (9.9 pkt/s, then 10.0)."""

    def __init__(self) -> None:
        self.seen: dict[str, int] = {}

    def fit(self, name: str, width: int) -> int:
        self.seen[name] = max(self.seen.get(name, 0), width)
        return self.seen[name]


RANGE_MARK = "Δ"  # before a sparkline's range: "Δ0.03"
NUMERIC = frozenset({"PKT/S", "BAD", "RECONN"})  # right-aligned


def range_text(value: Value, now: float) -> str:
    """What a sparkline spans, to two significant digits and at most the value's decimals
    ("Δ0.03", "Δ0.12", "Δ59"); "" without a history."""
    spanned = value_range(value.series, now) if value.series else None
    if spanned is None:
        return ""
    span = spanned[1] - spanned[0]
    digits = DECIMALS.get(value.key, 2)
    if span > 0:
        digits = min(digits, max(0, 1 - math.floor(math.log10(span))))
    return f"{RANGE_MARK}{span:.{digits}f}"


@dataclass(frozen=True)
class Layout:
    """What the table shows at a width: the optional columns, each sparkline's width (0:
    none), the width of each column shown (NODE, STATE, VALUES, then the optional ones), and
    the width of each value's number and of its range, by key."""

    optional: tuple[str, ...]
    spark: int
    widths: tuple[int, ...]
    value_widths: dict[str, int] = field(default_factory=dict)
    range_widths: dict[str, int] = field(default_factory=dict)


def values_width(row: Row, spark: int, value_widths: dict[str, int] | None = None,
                 range_widths: dict[str, int] | None = None) -> int:
    if not row.values:
        return text_width(row.note())
    total = GAP * (len(row.values) - 1)
    for value in row.values:
        total += (value_widths or {}).get(value.key, text_width(value.text()))
        if spark:
            total += 1 + spark + 1 + (range_widths or {}).get(value.key, 0)
    return total


def layout(rows: list[Row], width: int, sparklines: bool = True, now: float | None = None,
           remembered: Widths | None = None) -> Layout:
    """Fits the table into `width` columns, in this order while there is room: the name
    (up to NAME_ROOM columns), state and values always; a sparkline per value, MIN_SPARK
    wide, with its range; the optional columns in order, each while it fits; the rest of a
    longer name; wider sparklines (up to MAX_SPARK). A table still too wide gets a narrower
    name column (names are cut with "…"). Column widths never shrink below `remembered`'s."""
    now = time.time() if now is None else now
    seen = remembered if remembered is not None else Widths()
    name = seen.fit("NODE", max([text_width("NODE"), *(text_width(row.name) for row in rows)]))
    state = seen.fit("STATE", max([text_width("STATE"), *(text_width(row.state_cell()) for row in rows)]))
    widths = {column: seen.fit(column, max([text_width(column), *(text_width(row.optional(column)) for row in rows)]))
              for column in OPTIONAL}
    value_widths: dict[str, int] = {}
    range_widths: dict[str, int] = {}
    for row in rows:
        for value in row.values:
            value_widths[value.key] = seen.fit("value " + value.key, text_width(value.text()))
            if sparklines:
                range_widths[value.key] = seen.fit("range " + value.key, text_width(range_text(value, now)))

    def values(spark: int) -> int:
        return max([text_width("VALUES"), *(values_width(row, spark, value_widths, range_widths) for row in rows)])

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
    return Layout(optional, spark, (shown, state, values(spark), *(widths[column] for column in optional)),
                  value_widths, range_widths)


def values_cell(row: Row, shape: Layout, now: float) -> str:
    if not row.values:
        return row.note()
    parts = []
    for value in row.values:
        number = pad_left(value.text(), shape.value_widths.get(value.key, 0))
        if shape.spark and value.series:
            spanned = value_range(value.series, now)
            line = sparkline(value.series.means(now, shape.spark), spanned)
            parts.append(f"{number} {line} {pad(range_text(value, now), shape.range_widths.get(value.key, 0))}")
        elif shape.spark:
            parts.append(f"{number} {' ' * shape.spark} {' ' * shape.range_widths.get(value.key, 0)}")
        else:
            parts.append(number)
    return (" " * GAP).join(parts)


def render(rows: list[Row], width: int, now: float | None = None, unicode: bool = True,
           shown: slice = slice(None), remembered: Widths | None = None) -> list[str]:
    """The table's lines, none wider than `width` columns: the header, then the `shown`
    rows, laid out for all the rows so that scrolling moves no column. `now`
    (time.time()) ends the sparklines; without `unicode` there are none, and "~" cuts
    names. Column widths never shrink below `remembered`'s (see :class:`Widths`)."""
    now = time.time() if now is None else now
    shape = layout(rows, width, unicode, now, remembered)
    ellipsis = "…" if unicode else "~"
    header = ("NODE", "STATE", "VALUES", *shape.optional)
    body = [(cut(row.name, shape.widths[0], ellipsis), row.state_cell(), values_cell(row, shape, now),
             *(row.optional(column) for column in shape.optional)) for row in rows[shown]]
    lines = []
    for cells in [header, *body]:
        line = (" " * GAP).join(pad_left(cell, shape.widths[i]) if cells is not header and i >= 3
                                and shape.optional[i - 3] in NUMERIC else pad(cell, shape.widths[i])
                                for i, cell in enumerate(cells)).rstrip()
        lines.append(cut(line, width, ""))  # only a terminal narrower than any table needs this
    return lines


# --- Scrolling --------------------------------------------------------------------------------------

# What the keys do: bytes a terminal sends -> the move. Arrows and Home/End come in both
# the normal and the application cursor modes.
KEYS: dict[bytes, str] = {
    b"\033[A": "up", b"\033OA": "up", b"k": "up",
    b"\033[B": "down", b"\033OB": "down", b"j": "down",
    b"\033[5~": "page up", b"b": "page up",
    b"\033[6~": "page down", b" ": "page down", b"f": "page down",
    b"\033[H": "home", b"\033OH": "home", b"\033[1~": "home", b"g": "home",
    b"\033[F": "end", b"\033OF": "end", b"\033[4~": "end", b"G": "end",
    b"q": "quit", b"Q": "quit",
}
KEY_HELP = "↑↓ PgUp PgDn Home End, q quits"
KEY_HELP_ASCII = "j/k, space/b, g/G, q quits"


def key_moves(data: bytes) -> list[str]:
    """The moves of the bytes a terminal sent, in order; bytes of no known key are skipped
    (an escape sequence as a whole)."""
    moves = []
    at = 0
    while at < len(data):
        found = next((key for key in sorted(KEYS, key=len, reverse=True) if data.startswith(key, at)), None)
        if found is not None:
            moves.append(KEYS[found])
            at += len(found)
        elif data[at:at + 1] == b"\033":  # an unknown sequence: up to its final letter or ~
            at += 1
            while at < len(data) and not (chr(data[at]).isalpha() or data[at:at + 1] == b"~"):
                at += 1
            at += 1
        else:
            at += 1
    return moves


@dataclass
class Scroll:
    """The first row shown, and how many rows the last screen showed."""

    top: int = 0
    page: int = 1

    def move(self, move: str, total: int) -> None:
        steps = {"up": -1, "down": 1, "page up": -self.page, "page down": self.page, "home": -total, "end": total}
        self.top += steps.get(move, 0)
        self.clamp(total)

    def clamp(self, total: int) -> None:
        self.top = max(0, min(self.top, total - self.page))


def screen(rows: list[Row], width: int, height: int, now: float | None = None, unicode: bool = True,
           scroll: Scroll | None = None, remembered: Widths | None = None, keys: bool = False) -> list[str]:
    """What the terminal shows, in fewer than `height` lines (a last line feed would scroll
    it): the summary line, the table from the scroll's row, and, when the rows do not all
    fit, which are shown (with the keys that scroll, when `keys` are read)."""
    scroll = scroll if scroll is not None else Scroll()
    room = max(1, height - 3)  # the summary, the header, and the line left free
    page = scroll.page = room if len(rows) <= room else max(1, room - 1)  # the last line says which are shown
    scroll.clamp(len(rows))
    shown = slice(scroll.top, scroll.top + page)
    lines = [cut(summary(rows), width, ""),
             *render(rows, width, now, unicode, shown, remembered)]
    if page < len(rows):
        dash = "–" if unicode else "-"
        where = f"{scroll.top + 1}{dash}{min(len(rows), scroll.top + page)} of {len(rows)} nodes"
        if keys:
            where += "  " + (KEY_HELP if unicode else KEY_HELP_ASCII)
        lines.append(cut(where, width, ""))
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
        (BLOCKS + "…–↑↓" + RANGE_MARK).encode(out.encoding or "ascii")
    except (UnicodeEncodeError, LookupError):
        return False
    return True


# --- The command ----------------------------------------------------------------------------------


def follow(tracker: FleetTracker, readings: Readings) -> Notifier:
    """The notifier of the view: the events are logged, tracked, and the values kept."""
    return Notifier(tracker.fleet, [EventLogger(tracker.fleet, tracker.addresses), tracker, readings])


@contextlib.contextmanager
def keyboard() -> Iterator[int | None]:
    """Standard input's descriptor, its terminal set to hand over each key at once and not
    echo it, as it was again afterwards; None (and nothing changed) unless standard input
    is a terminal and the command runs in its foreground (a background job that read it
    would be stopped)."""
    try:
        fd = sys.stdin.fileno()
        ours = os.isatty(fd) and os.tcgetpgrp(fd) == os.getpgrp()
        saved = termios.tcgetattr(fd) if ours else None
    except (OSError, ValueError, AttributeError, termios.error):
        saved = None
    if saved is None:
        yield None
        return
    tty.setcbreak(fd)
    try:
        yield fd
    finally:
        termios.tcsetattr(fd, termios.TCSADRAIN, saved)


class View:
    """What the terminal shows between refreshes: the last rows, the scroll, the widths."""

    def __init__(self, out: TextIO, keys: bool) -> None:
        self.out = out
        self.unicode = can_draw_blocks(out)
        self.keys = keys
        self.scroll = Scroll()
        self.widths = Widths()
        self.rows: list[Row] = []

    def draw(self, rows: list[Row] | None = None) -> None:
        self.rows = self.rows if rows is None else rows
        size = terminal_size(self.out)
        lines = screen(self.rows, size.columns, size.lines, time.time(), self.unicode, self.scroll, self.widths,
                       self.keys)
        self.out.write("\033[H" + "".join(f"{line}\033[K\n" for line in lines) + "\033[J")

    def press(self, data: bytes) -> bool:
        """Moves as the keys say and redraws; False when a key says to quit."""
        for move in key_moves(data):
            if move == "quit":
                return False
            self.scroll.move(move, len(self.rows))
        if self.rows:  # nothing drawn yet: the first refresh shows where the keys led
            self.draw()
            self.out.flush()
        return True


def watch(tracker: FleetTracker, interval: float, duration: float | None, keys: tuple[str, ...] | None = None,
          follower: NodeFileFollower | None = None) -> None:
    """Shows the fleet until `duration` has passed (or, on a terminal, q is pressed);
    follows the nodes file of `follower`."""
    readings = Readings(tracker, keys)
    notifier = follow(tracker, readings)
    table = Table(tracker, readings)
    out = sys.stdout
    tty = out.isatty()
    now = time.monotonic()
    end = now + duration if duration is not None else float("inf")
    table.rows(now)  # the first counts, for the first rate
    next_refresh = now + interval
    with keyboard() if tty else contextlib.nullcontext() as keys_fd, selectors.DefaultSelector() as selector:
        view = View(out, keys_fd is not None) if tty else None
        selector.register(tracker.fleet.fileno(), selectors.EVENT_READ)
        if keys_fd is not None:
            selector.register(keys_fd, selectors.EVENT_READ)
        if view is not None:
            out.write("\033[H\033[2J")
        while now < end:
            wake = min(next_refresh, end, follower.next_look if follower is not None else end)
            for key, _ in selector.select(max(0.0, wake - now)):
                if key.fd == keys_fd:
                    pressed = os.read(keys_fd, 1024)
                    if not pressed:  # the terminal hung up: no more keys
                        selector.unregister(keys_fd)
                    elif view is not None and not view.press(pressed):
                        return
                else:
                    notifier.poll(0, BATCH)
            now = time.monotonic()
            if follower is not None and (nodes := follower.changed(now)) is not None:
                _, removed = apply_nodes(tracker, nodes)
                for node in removed:
                    readings.views.pop(node, None)
            if now >= next_refresh or now >= end:
                next_refresh = now + interval
                rows = table.rows(now)
                if view is not None:
                    view.draw(rows)
                else:
                    out.write("".join(f"{line}\n" for line in plain(rows, time.strftime("%H:%M:%S"))))
                out.flush()


def run(args: argparse.Namespace) -> int:
    follower = follower_of(args)  # before the file is read, so that no change after it is missed
    nodes = named_nodes_from(args)
    setup_logging(args.log_level)
    fleet = fleet_from(args)
    tracker = FleetTracker(fleet, nodes)
    try:
        with fleet:
            watch(tracker, args.interval, args.duration, args.keys, follower)
    except KeyboardInterrupt:
        pass
    return 0
