"""Drawing recordings (what ``korvel plot`` draws): one panel per quantity, or per node and
quantity, a trace per node named by its name or model and identifier; a series longer
than its panel is wide drawn as the lowest-to-highest band and mean of each pixel column;
a panel of many nodes as the band of all and three of them named; no more panels than
the image has room for. Needs numpy, matplotlib and pyarrow (``pip install 'korvel[plot]'``)."""

from __future__ import annotations

import datetime
import importlib
import math
import os
import re
import warnings
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from .models import QUANTITIES, Quantity
from .recording import Reading, RecordingError
from .recording.filters import node_matches

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.text import Text



class PlotError(ValueError):
    """A key or node that the recording does not have, or more panels than can be read."""


DAY = 86400.0  # seconds; matplotlib's dates are days since 1970-01-01
# Beyond this many traces a panel is stripes: it shows the band of all and names a few.
MAX_TRACES = 12
# The smallest panel that still reads (title, ticks, a trace); more panels than fit in
# the image at this size are refused, not drawn illegibly for minutes.
MIN_PANEL = (300, 100)  # pixels, width and height
NAMED_IN_ERRORS = 8  # nodes listed in an error before "and N more"


def natural_key(text: str) -> list[Any]:
    """Sorts names as a reader counts: tank-2 before tank-10; case is ignored."""
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", text.casefold())]


@dataclass
class Node:
    """A node of the recording: its model and unique id; the legend shows its name if it has one."""

    model: str
    unique_id: int
    names: list[str]
    label: str = ""
    colour: str = ""

    @property
    def identity(self) -> str:
        return f"{self.model} 0x{self.unique_id:016x}"


@dataclass
class Series:
    """The values of one key of one node."""

    key: str
    node: Node
    rows: int
    low: float
    high: float
    mean: float = math.nan


class Readings(NamedTuple):
    """The rows to draw as columns, each row's series by its index in ``series``."""

    times: np.ndarray[Any, np.dtype[np.float64]]
    values: np.ndarray[Any, np.dtype[np.float64]]
    codes: np.ndarray[Any, np.dtype[np.int64]]
    series: list[Series]


def _codes(column: Any) -> tuple[np.ndarray[Any, np.dtype[np.int64]], list[Any]]:
    """For a pyarrow column, each row's index into the list of its distinct values."""
    pc: Any = importlib.import_module("pyarrow.compute")
    array = (column if str(column.type).startswith("dictionary") else pc.dictionary_encode(column)).combine_chunks()
    return array.indices.to_numpy(zero_copy_only=False).astype(np.int64), array.dictionary.to_pylist()


def _distinct(codes: np.ndarray[Any, np.dtype[np.int64]]) -> tuple[np.ndarray[Any, np.dtype[np.int64]],
                                                                     np.ndarray[Any, np.dtype[np.int64]]]:
    """Each row's index into the distinct codes, and those codes; hashed, not sorted."""
    pa: Any = importlib.import_module("pyarrow")
    array = pa.array(codes).dictionary_encode()
    return array.indices.to_numpy().astype(np.int64), array.dictionary.to_numpy()


def key_order(keys: Iterable[str]) -> list[str]:
    """The known quantities in the order of the model table, then the other keys by name."""
    present = set(keys)
    known = [key for key in QUANTITIES if key in present]
    return known + sorted(present - set(known))


def select(table: Any, keys: Sequence[str] | None = None, nodes: Sequence[str] | None = None,
           since: float | None = None, until: float | None = None) -> Readings:
    """The rows of a recording table (korvel.recording_table.SCHEMA) to draw: only `keys`
    and only the `nodes` (each a name, a unique id, a HOST:PORT, or a pattern of names or
    HOST:PORTs with *, ? and [...]) when given, only from `since` to `until` (seconds since the epoch, both
    included), finite values only, with their series in drawing order. Raises PlotError for
    a key or node the recording does not have, RecordingError when nothing is left."""
    if not table.num_rows:
        raise RecordingError("the recording holds no readings")
    times = table.column("time").to_numpy()
    values = table.column("value").to_numpy()
    key_codes, key_names = _codes(table.column("key"))
    model_codes, models = _codes(table.column("model"))
    uid_codes, uids = _codes(table.column("unique_id"))
    # A node is its model and unique id: its HOST:PORT changes from run to run, its name may too.
    node_codes, node_keys = _distinct(model_codes * len(uids) + uid_codes)
    name_codes, names = _codes(table.column("name"))
    all_nodes = _nodes(node_codes, node_keys, name_codes, names, models, uids)
    keep = np.isfinite(times) & np.isfinite(values)
    if keys:
        missing = [key for key in keys if key not in key_names]
        if missing:
            raise PlotError(f"no key {', '.join(missing)} in the recording; it has "
                               f"{', '.join(key_order(key_names)) or 'no readings'}")
        keep &= np.isin(key_codes, [key_names.index(key) for key in keys])
    if nodes:
        address_codes, addresses = _codes(table.column("node"))
        keep &= _node_rows(nodes, all_nodes, node_codes, name_codes, names, address_codes, addresses)
    if since is not None:
        keep &= times >= since
    if until is not None:
        keep &= times <= until
    if not keep.all():
        times, values, key_codes, node_codes = times[keep], values[keep], key_codes[keep], node_codes[keep]
    if not len(times):
        chosen = " and ".join(what for what, given in (("keys", keys), ("nodes", nodes)) if given)
        raise RecordingError("nothing to plot: no finite values" + (f" of those {chosen}" if chosen else "")
                             + (" in that time" if since is not None or until is not None else ""))
    series_codes, series_keys = _distinct(key_codes * len(all_nodes) + node_codes)
    series = [Series(key_names[int(code) // len(all_nodes)], all_nodes[int(code) % len(all_nodes)], 0, 0.0, 0.0)
              for code in series_keys]
    # Drawing order: by key, then by the node's label; renumbered so that codes follow it.
    ranks = {key: i for i, key in enumerate(key_order(s.key for s in series))}
    order = sorted(range(len(series)), key=lambda i: (ranks[series[i].key], natural_key(series[i].node.label)))
    renumber = np.empty(len(series), np.int64)
    renumber[order] = np.arange(len(series))
    codes = renumber[series_codes]
    series = [series[i] for i in order]
    rows = np.bincount(codes, minlength=len(series))
    total = np.bincount(codes, weights=values, minlength=len(series))
    low = np.full(len(series), np.inf)
    high = np.full(len(series), -np.inf)
    np.minimum.at(low, codes, values)
    np.maximum.at(high, codes, values)
    for i, one in enumerate(series):
        one.rows, one.low, one.high = int(rows[i]), float(low[i]), float(high[i])
        one.mean = min(max(float(total[i] / rows[i]), one.low), one.high)
    return Readings(times, values, codes, series)


def _nodes(node_codes: np.ndarray[Any, np.dtype[np.int64]], node_keys: np.ndarray[Any, np.dtype[np.int64]],
           name_codes: np.ndarray[Any, np.dtype[np.int64]], names: list[str], models: list[str],
           uids: list[int]) -> list[Node]:
    """The nodes, each with the names its rows give it; labelled by name, or else by model
    and unique id; a name two nodes share is followed by each one's unique id."""
    nodes = [Node(models[int(key) // len(uids)], int(uids[int(key) % len(uids)]), []) for key in node_keys]
    _, pairs = _distinct(node_codes * len(names) + name_codes)
    for pair in sorted(int(p) for p in pairs):
        if name := names[pair % len(names)]:
            nodes[pair // len(names)].names.append(name)
    for node in nodes:
        node.label = "/".join(sorted(node.names)) or node.identity
    labels = [node.label for node in nodes]
    for node in nodes:
        if labels.count(node.label) > 1 and node.names:
            node.label = f"{node.label} (0x{node.unique_id:016x})"
    return nodes


def _node_rows(wanted: Sequence[str], nodes: list[Node], node_codes: np.ndarray[Any, np.dtype[np.int64]],
               name_codes: np.ndarray[Any, np.dtype[np.int64]], names: list[str],
               address_codes: np.ndarray[Any, np.dtype[np.int64]], addresses: list[str]) -> np.ndarray[Any, Any]:
    """The rows of the nodes `wanted` names (see :func:`~korvel.recording.filters.node_matches`),
    judged once per distinct node, name and HOST:PORT. A text that matches no node is a PlotError."""
    source_codes, sources = _distinct((node_codes * len(names) + name_codes) * len(addresses) + address_codes)
    decoded = [(addresses[int(code) % len(addresses)], names[int(code) // len(addresses) % len(names)],
                nodes[int(code) // len(addresses) // len(names)].unique_id) for code in sources]
    chosen: list[int] = []
    for text in wanted:
        matching = [i for i, source in enumerate(decoded) if node_matches(text, *source)]
        if not matching:
            raise PlotError(f"no node {text} in the recording; it has {_listed(nodes)}")
        chosen += matching
    return np.isin(source_codes, chosen)


def _listed(nodes: list[Node]) -> str:
    """The nodes for an error message, in natural order; the first few of many."""
    shown = [node.label if node.label == node.identity else f"{node.label} ({node.identity})"
             for node in sorted(nodes, key=lambda n: natural_key(n.label))]
    if len(shown) > NAMED_IN_ERRORS:
        shown = [*shown[:NAMED_IN_ERRORS], f"and {len(shown) - NAMED_IN_ERRORS} more"]
    return ", ".join(shown) or "no nodes"


def _colour(nodes: list[Node]) -> None:
    """A node keeps its colour in every panel; colours follow the labels' order."""
    unique = sorted({id(node): node for node in nodes}.values(), key=lambda node: natural_key(node.label))
    palette = [f"C{i}" for i in range(10)]
    if len(unique) > 10:
        from matplotlib import colormaps
        from matplotlib.colors import to_hex

        palette = [to_hex(colour) for colour in colormaps["tab20"](np.arange(20))]
    for i, node in enumerate(unique):
        node.colour = palette[i % len(palette)]


class Envelope(NamedTuple):
    """Arrays of a row per series and a column per bin: how many values the bin holds (rows),
    their lowest, highest and mean; NaN where it holds none."""

    rows: np.ndarray[Any, np.dtype[np.int64]]
    low: np.ndarray[Any, np.dtype[np.float64]]
    high: np.ndarray[Any, np.dtype[np.float64]]
    mean: np.ndarray[Any, np.dtype[np.float64]]


def envelope(readings: Readings, start: float, end: float, bins: int) -> Envelope:
    """Cuts start..end (seconds, end > start) into `bins` equal bins, the last one closed,
    and sums up each series' values in each."""
    return _envelope(readings.times, readings.values, readings.codes, len(readings.series), start, end, bins)


def _envelope(times: np.ndarray[Any, Any], values: np.ndarray[Any, Any], codes: np.ndarray[Any, Any], series: int,
              start: float, end: float, bins: int) -> Envelope:
    """:func:`envelope` of the rows whose codes (0 to `series` - 1) group them."""
    column = ((times - start) * (bins / (end - start))).astype(np.int64)
    np.clip(column, 0, bins - 1, out=column)
    flat = codes * bins + column
    size = series * bins
    count = np.bincount(flat, minlength=size)
    total = np.bincount(flat, weights=values, minlength=size)
    low = np.full(size, np.inf)
    high = np.full(size, -np.inf)
    np.minimum.at(low, flat, values)
    np.maximum.at(high, flat, values)
    empty = count == 0
    low[empty] = high[empty] = np.nan
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.clip(total / count, low, high)  # a sum's rounding must not take it out of the band
    shape = (series, bins)
    return Envelope(count.reshape(shape), low.reshape(shape), high.reshape(shape), mean.reshape(shape))


# --- Time ----------------------------------------------------------------------------------


def time_zone(utc: bool) -> datetime.tzinfo:
    """UTC, or the system's local time zone with its changes (summer time) as of now."""
    if utc:
        return datetime.UTC
    tz: Any = importlib.import_module("dateutil.tz")  # comes with matplotlib; untyped
    local: datetime.tzinfo = tz.tzlocal()
    return local


def zone_name(zone: datetime.tzinfo, start: float, end: float) -> str:
    """The zone's abbreviation at start and at end ("CET", "CET/CEST"); "UTC+03" for a zone
    that has only an offset."""
    names = []
    for moment in (start, end):
        name = datetime.datetime.fromtimestamp(moment, zone).tzname() or "UTC"
        name = f"UTC{name}" if name[:1] in "+-" else name
        if name not in names:
            names.append(name)
    return "/".join(names)


def duration(seconds: float) -> str:
    if seconds < 60:
        return f"{seconds:.3g} s"
    whole = round(seconds)
    days, rest = divmod(whole, 86400)
    hours, rest = divmod(rest, 3600)
    minutes, secs = divmod(rest, 60)
    if days:
        return f"{days} d {hours} h"
    if hours:
        return f"{hours} h {minutes:02d} min"
    return f"{minutes} min {secs:02d} s"


def default_title(files: Sequence[str | os.PathLike[str]], start: float, end: float, zone: datetime.tzinfo) -> str:
    """The file names (the first and the last of many), first and last time, and duration."""
    names = [Path(file).name for file in files]
    shown = ", ".join(names) if len(names) <= 3 else f"{names[0]} … {names[-1]} ({len(names)} files)"
    first = datetime.datetime.fromtimestamp(start, zone)
    last = datetime.datetime.fromtimestamp(end, zone)
    until = last.strftime("%H:%M:%S") if first.date() == last.date() else last.strftime("%Y-%m-%d %H:%M:%S")
    span = f"{first:%Y-%m-%d %H:%M:%S} – {until} {zone_name(zone, start, end)} ({duration(end - start)})"
    return f"{shown}: {span}" if shown else span


# --- Drawing -------------------------------------------------------------------------------


class TooManyPanels(PlotError):
    """More panels than the image has room for; `nodes` of the recording are drawn."""

    def __init__(self, panels: int, nodes: int, most: int, width: int, height: int) -> None:
        super().__init__(f"{panels} panels for {nodes} node{'s' if nodes != 1 else ''} are too many to read "
                         f"in {width}x{height} pixels (at most {most})")
        self.panels, self.nodes, self.most = panels, nodes, most


@dataclass
class Trace:
    """What a panel draws of one series: the series by its index in Readings.series, and
    its part in a crowded panel ("highest", "median", "lowest"), if any."""

    index: int
    role: str = ""


def plot_table(table: Any, output: str | os.PathLike[str] | None = None, *, width: int = 1200, height: int = 900,
               title: str | None = None, separate: bool = False, keys: Sequence[str] | None = None,
               nodes: Sequence[str] | None = None, since: float | None = None, until: float | None = None,
               utc: bool = False, files: Sequence[str | os.PathLike[str]] = ()) -> Figure:
    """Draws a recording table (korvel.recording_table.read_table) and, when `output` is
    given, saves the image there at exactly width x height pixels. Returns the figure: one
    axes per panel, in each a line per node (its points, or the means of a long series, whose
    band is a collection). A panel of more than MAX_TRACES series shows the band of all of
    them and only the highest, the median and the lowest series as traces. Without `title`,
    the title is `files` and the time span. Raises PlotError for `keys` or `nodes` the
    recording lacks, TooManyPanels when the panels would not fit at MIN_PANEL each,
    RecordingError when there is nothing to plot, ImportError without matplotlib."""
    from matplotlib.figure import Figure

    if not table.num_rows and files:  # said here, where the files are known
        raise RecordingError(f"{', '.join(str(os.fspath(file)) for file in files)}: the recording holds no readings")
    readings = select(table, keys, nodes, since, until)
    panels = _panels(readings.series, separate)
    rows, columns = _grid(panels, readings.series, width, height)
    zone = time_zone(utc)
    start, end = float(readings.times.min()), float(readings.times.max())
    left, right = (start, end) if end > start else (start - 0.5, end + 0.5)
    traces = [_traces(readings.series, panel) for panel in panels]
    _colour([readings.series[trace.index].node for panel in traces for trace in panel])
    dpi = 100
    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    axes_list = _axes(figure, rows, columns, len(panels))
    titles = [_panel(axes, readings.series, panel, shown, separate, rows)
              for axes, panel, shown in zip(axes_list, panels, traces, strict=True)]
    _time_axis(axes_list, rows, zone, left, right, zone_name(zone, start, end))
    figure.suptitle(title if title is not None else default_title(files, start, end, zone))
    bins = _lay_out(figure, axes_list, titles, width)
    edges = (left + (right - left) * np.arange(bins + 1) / bins) / DAY
    drawn = sorted({trace.index for panel in traces for trace in panel})
    bands = envelope(readings, left, right, bins)
    drawn_as_band = {i: readings.series[i].rows > bins for i in drawn}
    points = _points(readings, [i in drawn and not drawn_as_band[i] for i in range(len(readings.series))])
    crowded = _crowded_bands(readings, panels, left, right, bins)
    for n, (axes, shown) in enumerate(zip(axes_list, traces, strict=True)):
        if n in crowded:
            _band(axes, edges, crowded[n], CROWD_COLOUR)
        for trace in shown:
            one = readings.series[trace.index]
            if drawn_as_band[trace.index]:
                _band(axes, edges, (bands.low[trace.index], bands.high[trace.index]), one.node.colour,
                      bands.mean[trace.index])
            else:
                times, values = points[trace.index]
                axes.plot(times / DAY, values, color=one.node.colour, linewidth=1.2, label=_trace_label(one, trace),
                          marker=_marker(len(times)), markersize=2.5)
        if not separate:
            _legend(axes, readings.series, panels[n], shown, drawn_as_band)
    if output is not None:
        save(figure, output)
    return figure


CROWD_COLOUR = "0.6"  # grey: the band of all the series of a crowded panel


def _panels(series: list[Series], separate: bool) -> list[list[int]]:
    """The series of each panel, by index: one each with `separate`, else one panel per key."""
    if separate:
        return [[i] for i in range(len(series))]
    by_key: dict[str, list[int]] = {}
    for i, one in enumerate(series):
        by_key.setdefault(one.key, []).append(i)
    return list(by_key.values())


def _grid(panels: list[list[int]], series: list[Series], width: int, height: int) -> tuple[int, int]:
    """Rows and columns of panels, filled column by column, each panel at least MIN_PANEL;
    TooManyPanels when they do not fit."""
    most_rows = max(1, height // MIN_PANEL[1])
    most = most_rows * max(1, width // MIN_PANEL[0])
    if len(panels) > most:
        nodes = len({id(series[i].node) for panel in panels for i in panel})
        raise TooManyPanels(len(panels), nodes, most, width, height)
    columns = math.ceil(len(panels) / most_rows)
    return math.ceil(len(panels) / columns), columns


def _traces(series: list[Series], panel: list[int]) -> list[Trace]:
    """The series a panel draws as traces: all of them, or in a crowded panel the one that
    reaches highest, the one whose mean is the median and the one that reaches lowest."""
    if len(panel) <= MAX_TRACES:
        return [Trace(i) for i in panel]
    by_mean = sorted(panel, key=lambda i: series[i].mean)
    picks = [(max(panel, key=lambda i: series[i].high), "highest"), (by_mean[len(by_mean) // 2], "median"),
             (min(panel, key=lambda i: series[i].low), "lowest")]
    chosen: dict[int, Trace] = {}
    for i, role in picks:
        chosen.setdefault(i, Trace(i, role))
    return list(chosen.values())


def _trace_label(one: Series, trace: Trace) -> str:
    return f"{one.node.label} ({trace.role})" if trace.role else one.node.label


def _crowded_bands(readings: Readings, panels: list[list[int]], left: float, right: float,
                   bins: int) -> dict[int, tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]]:
    """For each crowded panel (by index), the lowest and highest value of all its series in
    each pixel column."""
    crowded = [n for n, panel in enumerate(panels) if len(panel) > MAX_TRACES]
    if not crowded:
        return {}
    group = np.full(len(readings.series), -1, np.int64)
    for g, n in enumerate(crowded):
        group[panels[n]] = g
    rows = group[readings.codes]
    chosen = rows >= 0
    found = _envelope(readings.times[chosen], readings.values[chosen], rows[chosen], len(crowded), left, right, bins)
    bands = {}
    for g, n in enumerate(crowded):
        # A pixel column holds a few of the nodes' values when they report every so often:
        # each column's band spans two of a node's average intervals, so that it is all of them.
        intervals = bins * len(panels[n]) / max(1, int(found.rows[g].sum()))
        bands[n] = _widen(found.low[g], found.high[g], math.ceil(2 * intervals))
    return bands


def _widen(low: np.ndarray[Any, Any], high: np.ndarray[Any, Any], window: int
           ) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Each column's band from the lowest to the highest value of the `window` columns
    around it; NaN (a gap) where all of them are empty."""
    if window <= 1:
        return low, high
    before, after = window // 2, window - 1 - window // 2
    view = np.lib.stride_tricks.sliding_window_view
    padded = [np.pad(band, (before, after), constant_values=np.nan) for band in (low, high)]
    return np.fmin.reduce(view(padded[0], window), axis=1), np.fmax.reduce(view(padded[1], window), axis=1)


def _axes(figure: Figure, rows: int, columns: int, count: int) -> list[Axes]:
    """`count` panels, column by column."""
    grid = figure.add_gridspec(rows, columns)
    return [figure.add_subplot(grid[i % rows, i // rows]) for i in range(count)]


def _labelled(i: int, rows: int) -> bool:
    """Whether panel `i` has time labels: the bottom row only (a shorter last column has
    none, so that its rows line up with the others')."""
    return i % rows == rows - 1


def _lay_out(figure: Figure, axes_list: list[Axes], titles: list[Text], width: int) -> int:
    """Lays the figure out once, with everything but the data (the limits are set), and keeps
    that layout, each panel's sides moved to whole pixels and every panel as wide as the
    first: the bins of a long series then fall exactly on the panels' pixel columns. Titles
    too long for their panel are shortened. Returns the number of bins."""
    with warnings.catch_warnings():
        # A layout that cannot give every panel room still draws; matplotlib's advice on it
        # ("axes sizes collapsed to zero") is not the user's to act on.
        warnings.simplefilter("ignore", UserWarning)
        figure.draw_without_rendering()
    figure.set_layout_engine("none")
    columns = max(1, round(axes_list[0].get_position().width * width))
    for axes, title in zip(axes_list, titles, strict=True):
        box = axes.get_position()
        left = round(box.x0 * width)
        axes.set_position((left / width, box.y0, columns / width, box.height))
        _fit_title(title, axes.get_window_extent().width)
    return columns


def _fit_title(title: Text, room: float) -> None:
    """Shortens a panel's title with "…" until it is no wider than `room` (pixels)."""
    text = title.get_text()
    while len(text) > 1 and title.get_window_extent().width > room:
        text = text[:-1]
        title.set_text(text.rstrip() + "…")


def _panel(axes: Axes, series: list[Series], panel: list[int], shown: list[Trace], separate: bool, rows: int
           ) -> Text:
    """Title, labels, limits and grid of a panel; a legend of the same size as the final one,
    so that the layout leaves it room. Returns the title."""
    first = series[panel[0]]
    quantity = QUANTITIES.get(first.key, Quantity(first.key, ""))
    named = f"{quantity.title} ({quantity.unit})" if quantity.unit else quantity.title
    small = rows > 4
    if separate:
        # The unit in the title, not beside the axis: a row of low panels has no room for it there.
        title = axes.set_title(f"{named} · {first.node.label}", loc="left", fontsize="small" if small else "medium")
    else:
        title = axes.set_title(quantity.title, loc="left")
        axes.set_ylabel(named)
        _legend(axes, series, panel, shown, {})
    low, high = min(series[i].low for i in panel), max(series[i].high for i in panel)
    margin = (high - low) * 0.05 or max(abs(high) * 0.01, 0.05)
    axes.set_ylim(low - margin, high + margin)
    axes.grid(True, alpha=0.3)
    if small:
        from matplotlib.ticker import MaxNLocator

        axes.tick_params(labelsize="small")
        # Low panels: as many ticks as fit with room between them.
        axes.yaxis.set_major_locator(MaxNLocator(nbins=max(1, int(axes.figure.bbox.height / rows / 30))))
    return title


def _marker(points: int) -> str | None:
    """Few points are marked, so that a reader sees where the values are."""
    return "o" if points <= 60 else None


def _legend(axes: Axes, series: list[Series], panel: list[int], shown: list[Trace], bands: dict[int, bool]) -> None:
    """Beside the panel, not on it, so that it never hides a trace: a line (and band) per
    trace, after the band of all in a crowded panel."""
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    handles: list[Any] = []
    labels: list[str] = []
    if len(panel) > len(shown):
        handles.append(Patch(facecolor=CROWD_COLOUR, alpha=0.3, linewidth=0))
        labels.append(f"all {len(panel)} nodes: lowest to highest")
    for trace in shown:
        one = series[trace.index]
        band = bands.get(trace.index, False)
        line = Line2D([], [], color=one.node.colour, linewidth=1.2, marker=_marker(one.rows) if not band else None,
                      markersize=2.5)
        handles.append((Patch(facecolor=one.node.colour, alpha=0.3, linewidth=0), line) if band else line)
        labels.append(_trace_label(one, trace))
    axes.legend(handles, labels, loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0, fontsize="small")


def _time_axis(axes_list: list[Axes], rows: int, zone: datetime.tzinfo, left: float, right: float,
               name: str) -> None:
    """The same time on every panel, labelled under the bottom row, named under the bottom
    panel or under the grid of panels. The panels do not share one axis: the others'
    labels, hidden, would still be formatted at every layout, which took most of the time
    of a few dozen panels."""
    dates: Any = importlib.import_module("matplotlib.dates")  # untyped: no stubs for it
    from matplotlib.ticker import NullFormatter

    for i, axes in enumerate(axes_list):
        axes.set_xlim(left / DAY, right / DAY)
        locator = dates.AutoDateLocator(tz=zone)
        axes.xaxis.set_major_locator(locator)
        if _labelled(i, rows):
            axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=zone))
        else:
            axes.xaxis.set_major_formatter(NullFormatter())
            axes.xaxis.set_minor_formatter(NullFormatter())
    if rows == len(axes_list):
        axes_list[-1].set_xlabel(f"Time ({name})")
    else:
        # Once for all columns: beside each one's date it would not fit.
        axes_list[0].figure.supxlabel(f"Time ({name})", fontsize="medium")


def _band(axes: Axes, edges: np.ndarray[Any, Any], band: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]],
          colour: str, mean: np.ndarray[Any, Any] | None = None) -> None:
    """A band from the lowest to the highest value of each pixel column, as wide as the
    column (left and right edge each), and the mean as a line when given; gaps where there
    are no values."""
    x = np.repeat(edges, 2)[1:-1]
    low, high = band
    axes.fill_between(x, np.repeat(low, 2), np.repeat(high, 2), color=colour, alpha=0.3, linewidth=0)
    if mean is not None:
        centres = (edges[:-1] + edges[1:]) / 2
        axes.plot(centres, mean, color=colour, linewidth=1.0)


def _points(readings: Readings, wanted: list[bool]) -> dict[int, tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]]:
    """The times and values of each wanted series, in time order."""
    chosen = [i for i, want in enumerate(wanted) if want]
    if not chosen:
        return {}
    rows = np.flatnonzero(np.asarray(wanted, bool)[readings.codes])
    rows = rows[np.argsort(readings.codes[rows], kind="stable")]
    cuts = np.cumsum([readings.series[i].rows for i in chosen])[:-1]
    points = {}
    for i, part in zip(chosen, np.split(rows, cuts), strict=True):
        part = part[np.argsort(readings.times[part], kind="stable")]
        points[i] = (readings.times[part], readings.values[part])
    return points


def plot_readings(readings: Iterable[Reading], output: str | os.PathLike[str] | None = None, *,
                  width: int = 1200, height: int = 900, title: str | None = None, **options: Any) -> Figure:
    """:func:`plot_table` for readings in memory (korvel.read_recording's); `options` are
    plot_table's."""
    from .recording_table import table_of

    return plot_table(table_of(readings), output, width=width, height=height, title=title, **options)


def save(figure: Figure, output: str | os.PathLike[str]) -> None:
    """Writes the image at the figure's own size in pixels; the format follows the extension."""
    figure.savefig(output, dpi=figure.dpi)
