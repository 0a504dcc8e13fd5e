"""Drawing recordings (what ``korvel plot`` draws): one panel per quantity, or per node and
quantity, a trace per node named by its name or model and identifier; a series longer
than its panel is wide drawn as the lowest-to-highest band and mean of each pixel column.
Needs numpy, matplotlib and pyarrow (``pip install 'korvel[plot]'``)."""

from __future__ import annotations

import datetime
import importlib
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from .models import QUANTITIES, Quantity
from .recording import Reading, RecordingError

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure



class PlotError(ValueError):
    """A key or node that the recording does not have."""


DAY = 86400.0  # seconds; matplotlib's dates are days since 1970-01-01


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


def select(table: Any, keys: Sequence[str] | None = None, nodes: Sequence[str] | None = None) -> Readings:
    """The rows of a recording table (korvel.recording_table.SCHEMA) to draw: only `keys`
    and only the `nodes` (each a name, a unique id or a HOST:PORT) when given, finite values
    only, with their series in drawing order. Raises PlotError for a key or node the
    recording does not have, RecordingError when nothing is left."""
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
    if not keep.all():
        times, values, key_codes, node_codes = times[keep], values[keep], key_codes[keep], node_codes[keep]
    if not len(times):
        raise RecordingError("nothing to plot: no finite values" + (" of those keys and nodes" if keys or nodes
                                                                    else ""))
    series_codes, series_keys = _distinct(key_codes * len(all_nodes) + node_codes)
    series = [Series(key_names[int(code) // len(all_nodes)], all_nodes[int(code) % len(all_nodes)], 0, 0.0, 0.0)
              for code in series_keys]
    # Drawing order: by key, then by the node's label; renumbered so that codes follow it.
    ranks = {key: i for i, key in enumerate(key_order(s.key for s in series))}
    order = sorted(range(len(series)), key=lambda i: (ranks[series[i].key], series[i].node.label.casefold()))
    renumber = np.empty(len(series), np.int64)
    renumber[order] = np.arange(len(series))
    codes = renumber[series_codes]
    series = [series[i] for i in order]
    _colour([s.node for s in series])
    rows = np.bincount(codes, minlength=len(series))
    low = np.full(len(series), np.inf)
    high = np.full(len(series), -np.inf)
    np.minimum.at(low, codes, values)
    np.maximum.at(high, codes, values)
    for i, one in enumerate(series):
        one.rows, one.low, one.high = int(rows[i]), float(low[i]), float(high[i])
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
    """The rows of the nodes `wanted` names; a name that matches no node is a PlotError."""
    rows = np.zeros(len(node_codes), bool)
    for text in wanted:
        match = np.zeros(len(node_codes), bool)
        if text in names and text:
            match |= name_codes == names.index(text)
        if text in addresses:
            match |= address_codes == addresses.index(text)
        unique_id = _number(text)
        ids = [i for i, node in enumerate(nodes) if node.unique_id == unique_id]
        if ids:
            match |= np.isin(node_codes, ids)
        if not match.any():
            known = ", ".join(node.label if node.label == node.identity else f"{node.label} ({node.identity})"
                              for node in sorted(nodes, key=lambda n: n.label.casefold()))
            raise PlotError(f"no node {text} in the recording; it has {known or 'no nodes'}")
        rows |= match
    return rows


def _number(text: str) -> int | None:
    try:
        return int(text, 0)
    except ValueError:
        return None


def _colour(nodes: list[Node]) -> None:
    """A node keeps its colour in every panel; colours follow the labels' order."""
    unique = sorted({id(node): node for node in nodes}.values(), key=lambda node: node.label.casefold())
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
    series = len(readings.series)
    column = ((readings.times - start) * (bins / (end - start))).astype(np.int64)
    np.clip(column, 0, bins - 1, out=column)
    flat = readings.codes * bins + column
    size = series * bins
    count = np.bincount(flat, minlength=size)
    total = np.bincount(flat, weights=readings.values, minlength=size)
    low = np.full(size, np.inf)
    high = np.full(size, -np.inf)
    np.minimum.at(low, flat, readings.values)
    np.maximum.at(high, flat, readings.values)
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


def plot_table(table: Any, output: str | os.PathLike[str] | None = None, *, width: int = 1200, height: int = 900,
               title: str | None = None, separate: bool = False, keys: Sequence[str] | None = None,
               nodes: Sequence[str] | None = None, utc: bool = False,
               files: Sequence[str | os.PathLike[str]] = ()) -> Figure:
    """Draws a recording table (korvel.recording_table.read_table) and, when `output` is
    given, saves the image there at exactly width x height pixels. Returns the figure: one
    axes per panel, in each a line per node (its points, or the means of a long series, whose
    band is a collection). Without `title`, the title is `files` and the time span. Raises
    PlotError for `keys` or `nodes` the recording lacks, RecordingError when there is
    nothing to plot, ImportError without matplotlib."""
    from matplotlib.figure import Figure

    if not table.num_rows and files:  # said here, where the files are known
        raise RecordingError(f"{', '.join(str(os.fspath(file)) for file in files)}: the recording holds no readings")
    readings = select(table, keys, nodes)
    zone = time_zone(utc)
    start, end = float(readings.times.min()), float(readings.times.max())
    left, right = (start, end) if end > start else (start - 0.5, end + 0.5)
    if separate:
        panels = [[i] for i in range(len(readings.series))]
    else:
        by_key: dict[str, list[int]] = {}
        for i, one in enumerate(readings.series):
            by_key.setdefault(one.key, []).append(i)
        panels = list(by_key.values())
    dpi = 100
    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    axes_list = list(figure.subplots(len(panels), 1, sharex=True, squeeze=False)[:, 0])
    for axes, panel in zip(axes_list, panels, strict=True):
        _panel(axes, [readings.series[i] for i in panel], separate, len(panels))
    _time_axis(axes_list[-1], zone, left, right, zone_name(zone, start, end))
    figure.suptitle(title if title is not None else default_title(files, start, end, zone))
    bins = _lay_out(figure, axes_list, width)
    bands = envelope(readings, left, right, bins)
    drawn_as_band = [one.rows > bins for one in readings.series]
    points = _points(readings, [not band for band in drawn_as_band])
    edges = (left + (right - left) * np.arange(bins + 1) / bins) / DAY
    for axes, panel in zip(axes_list, panels, strict=True):
        for i in panel:
            colour = readings.series[i].node.colour
            if drawn_as_band[i]:
                _band(axes, edges, bands, i, colour)
            else:
                times, values = points[i]
                axes.plot(times / DAY, values, color=colour, linewidth=1.2, label=readings.series[i].node.label,
                          marker=_marker(len(times)), markersize=2.5)
        if not separate:
            _legend(axes, [readings.series[i] for i in panel], [drawn_as_band[i] for i in panel])
    if output is not None:
        save(figure, output)
    return figure


def _lay_out(figure: Figure, axes_list: list[Axes], width: int) -> int:
    """Lays the figure out once, with everything but the data (the limits are set), and keeps
    that layout, each panel's sides moved to whole pixels: the bins of a long series then fall
    exactly on the panel's pixel columns. Returns their number."""
    figure.draw_without_rendering()
    figure.set_layout_engine("none")
    for axes in axes_list:
        box = axes.get_position()
        left, right = round(box.x0 * width), round(box.x1 * width)
        axes.set_position((left / width, box.y0, (right - left) / width, box.height))
    return max(1, round(axes_list[0].get_position().width * width))


def _panel(axes: Axes, series: list[Series], separate: bool, panels: int) -> None:
    """Titles, labels, limits and grid of a panel; a legend of the same size as the final one,
    so that the layout leaves it room."""
    quantity = QUANTITIES.get(series[0].key, Quantity(series[0].key, ""))
    named = f"{quantity.title} ({quantity.unit})" if quantity.unit else quantity.title
    small = panels > 4
    if separate:
        # The unit in the title, not beside the axis: a row of low panels has no room for it there.
        axes.set_title(f"{named} · {series[0].node.label}", loc="left", fontsize="small" if small else "medium")
    else:
        axes.set_title(quantity.title, loc="left")
        axes.set_ylabel(named)
        _legend(axes, series, [False] * len(series))
    low, high = min(s.low for s in series), max(s.high for s in series)
    margin = (high - low) * 0.05 or max(abs(high) * 0.01, 0.05)
    axes.set_ylim(low - margin, high + margin)
    axes.grid(True, alpha=0.3)
    if small:
        from matplotlib.ticker import MaxNLocator

        axes.tick_params(labelsize="small")
        # Low panels: as many ticks as fit with room between them.
        axes.yaxis.set_major_locator(MaxNLocator(nbins=max(1, int(axes.figure.bbox.height / panels / 30))))


def _marker(points: int) -> str | None:
    """Few points are marked, so that a reader sees where the values are."""
    return "o" if points <= 60 else None


def _legend(axes: Axes, series: list[Series], bands: list[bool]) -> None:
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    handles: list[Any] = []
    for one, band in zip(series, bands, strict=True):
        line = Line2D([], [], color=one.node.colour, linewidth=1.2, marker=_marker(one.rows) if not band else None,
                      markersize=2.5)
        handles.append((Patch(facecolor=one.node.colour, alpha=0.3, linewidth=0), line) if band else line)
    # Beside the panel, not on it: it never hides a trace.
    axes.legend(handles, [one.node.label for one in series], loc="upper left", bbox_to_anchor=(1.01, 1.0),
                borderaxespad=0, fontsize="small")


def _time_axis(axes: Axes, zone: datetime.tzinfo, left: float, right: float, name: str) -> None:
    dates: Any = importlib.import_module("matplotlib.dates")  # untyped: no stubs for it
    axes.set_xlim(left / DAY, right / DAY)
    locator = dates.AutoDateLocator(tz=zone)
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=zone))
    axes.set_xlabel(f"Time ({name})")


def _band(axes: Axes, edges: np.ndarray[Any, Any], bands: Envelope, i: int, colour: str) -> None:
    """A series as a band from the lowest to the highest value of each pixel column, as wide
    as the column (left and right edge each), and its mean as a line; gaps where it has none."""
    x = np.repeat(edges, 2)[1:-1]
    axes.fill_between(x, np.repeat(bands.low[i], 2), np.repeat(bands.high[i], 2), color=colour, alpha=0.3,
                      linewidth=0)
    centres = (edges[:-1] + edges[1:]) / 2
    axes.plot(centres, bands.mean[i], color=colour, linewidth=1.0)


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
