"""Plots a recording: one panel per quantity (temperature, flow, pressure, then any other
key), one line per node, time on the x axis. Needs matplotlib (pip install 'korvel[plot]').

    korvel plot readings.csv -o readings.png
    korvel plot readings_000.csv readings_001.csv -o readings.png
"""

from __future__ import annotations

import argparse
import datetime
import importlib
import os
from collections import defaultdict
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from ..models import QUANTITIES, Quantity
from ..recording import Reading, RecordingError, read_recording
from .common import CommandError

if TYPE_CHECKING:
    from matplotlib.figure import Figure

HELP = "plot a recording to a PNG (or SVG, PDF) file"


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", metavar="FILE", nargs="+", help="recording (.csv or .parquet); several are "
                        "read one after the other, e.g. the parts of a rotated recording")
    parser.add_argument("-o", "--output", required=True, metavar="PLOT",
                        help="image to write; the format follows the extension (.png, .svg, .pdf)")
    parser.add_argument("--size", default="1200x900", metavar="WxH",
                        help="image size in pixels (default 1200x900)")
    parser.add_argument("--title", help="a title above the panels")


def collect(readings: Iterable[Reading]) -> dict[str, dict[str, tuple[list[float], list[float]]]]:
    """key -> node -> (times, values), keys in panel order."""
    series: dict[str, dict[str, tuple[list[float], list[float]]]] = defaultdict(dict)
    for reading in readings:
        times, values = series[reading.key].setdefault(reading.node, ([], []))
        times.append(reading.time)
        values.append(reading.value)
    known = [key for key in QUANTITIES if key in series]
    return {key: series[key] for key in known + sorted(set(series) - set(known))}


def plot_readings(readings: Iterable[Reading], output: str | os.PathLike[str] | None = None, *,
                  width: int = 1200, height: int = 900, title: str | None = None) -> Figure:
    """Draws the readings and, when `output` is given, saves the image there at exactly
    width x height pixels. Returns the figure (one axes per panel, one line per node).
    Raises RecordingError when there is nothing to plot, ImportError without matplotlib."""
    from matplotlib.figure import Figure

    dates: Any = importlib.import_module("matplotlib.dates")  # untyped: no stubs for it

    series = collect(readings)
    if not series:
        raise RecordingError("the recording holds no readings")
    dpi = 100
    figure = Figure(figsize=(width / dpi, height / dpi), dpi=dpi, layout="constrained")
    panels = figure.subplots(len(series), 1, sharex=True, squeeze=False)[:, 0]
    local = datetime.datetime.now().astimezone().tzinfo
    # A node keeps its colour in every panel.
    colours = {node: f"C{i % 10}" for i, node in enumerate(sorted({n for nodes in series.values() for n in nodes}))}
    for axes, (key, nodes) in zip(panels, series.items(), strict=True):
        quantity = QUANTITIES.get(key, Quantity(key, ""))
        for node, (times, values) in sorted(nodes.items()):
            axes.plot([datetime.datetime.fromtimestamp(t, local) for t in times], values, label=node,
                      color=colours[node], linewidth=1.2)
        axes.set_title(quantity.title, loc="left")
        axes.set_ylabel(f"{quantity.title} ({quantity.unit})" if quantity.unit else quantity.title)
        axes.grid(True, alpha=0.3)
        axes.legend(loc="best", fontsize="small", ncols=min(4, len(nodes)))
    locator = dates.AutoDateLocator(tz=local)
    panels[-1].xaxis.set_major_locator(locator)
    panels[-1].xaxis.set_major_formatter(dates.ConciseDateFormatter(locator, tz=local))
    panels[-1].set_xlabel("time")
    if title:
        figure.suptitle(title)
    if output is not None:
        save(figure, output)
    return figure


def save(figure: Figure, output: str | os.PathLike[str]) -> None:
    """Writes the image at the figure's own size in pixels; the format follows the extension."""
    figure.savefig(output, dpi=figure.dpi)


def parse_size(text: str) -> tuple[int, int]:
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit() and 100 <= int(width) <= 10000
            and 100 <= int(height) <= 10000):
        raise CommandError(f"bad --size {text!r}: expected WxH in pixels, each 100 to 10000")
    return int(width), int(height)


def run(args: argparse.Namespace) -> int:
    width, height = parse_size(args.size)
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise CommandError("plotting needs matplotlib: pip install 'korvel[plot]'") from None
    # Drawn first, written after: an error while reading is never taken for one while writing.
    try:
        figure = plot_readings(read_recording(*args.files), width=width, height=height, title=args.title)
    except RecordingError as error:
        raise CommandError(str(error)) from None
    try:
        save(figure, args.output)
    except ValueError as error:  # matplotlib: an extension it cannot write
        raise CommandError(f"cannot write {args.output}: {error}") from None
    return 0
