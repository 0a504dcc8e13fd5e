"""Plots a recording: one panel per quantity (temperature, flow, pressure, then any other
key) with a trace per node and a legend, time on the x axis in local time (its zone named
on the axis) or in UTC with --utc. With --separate every node gets a panel of its own for
each of its quantities, scaled to its own values, so that nodes a few degrees apart each
show their swings. Values are drawn as they are, never shifted or scaled.

A node is named in the legend by the recording's name column, or else by its model and
unique id (STRAINOR 0x0102030405060709). A long recording is drawn as a band per node from
the lowest to the highest value within each pixel column, with the mean as a line; one
with at most a value per pixel column is drawn point to point. Ten million rows plot in
seconds: the files are read as columns (pyarrow), not row by row.

    korvel plot readings.csv -o readings.png
    korvel plot readings_000.csv readings_001.csv -o readings.png --separate
    korvel plot readings.parquet -o tanks.png --keys Pressure_PSI --node 'tank-*' --utc
    korvel plot readings.csv -o morning.png --since 06:00 --until 12:00

A panel with more than 12 nodes shows the band from the lowest to the highest value of
them all, and as traces only the nodes that reach highest and lowest and the one in the
middle. More panels than fit the image at 300x100 pixels each are refused: choose nodes
with --node (a name, or a pattern such as 'tank-1*'), values with --keys, or a larger --size.

Needs matplotlib and pyarrow (pip install 'korvel[plot]').
"""

from __future__ import annotations

import argparse
from typing import Any

from ..optional import import_optional
from ..recording import RecordingError, time_span
from .common import CommandError, add_node_filter_argument, add_time_arguments

HELP = "plot a recording to a PNG (or SVG, PDF) file"


def __getattr__(name: str) -> Any:
    # The drawing lives in korvel.plotting, with numpy and matplotlib: imported when used,
    # so that `korvel --help` and the other commands need neither. A command's settings
    # (PASS_THROUGH, ...) are not the drawing's.
    if name.isupper() or name.startswith("__"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    from .. import plotting

    return getattr(plotting, name)


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", metavar="FILE", nargs="+", help="recording in any format korvel record writes "
                        "(.csv, .csv.gz, .jsonl, .parquet, ...); several are read one after the other, e.g. the "
                        "parts of a rotated recording")
    parser.add_argument("-o", "--output", required=True, metavar="PLOT",
                        help="image to write; the format follows the extension (.png, .svg, .pdf)")
    parser.add_argument("--size", default="1200x900", metavar="WxH",
                        help="image size in pixels (default 1200x900)")
    parser.add_argument("--title", help="a title above the panels (default: the file names and the time span)")
    parser.add_argument("--separate", action="store_true",
                        help="a panel per node and quantity, each scaled to its own values (default: a panel per "
                             "quantity with every node in it)")
    parser.add_argument("--keys", metavar="KEY[,KEY...]",
                        help="plot only these keys, e.g. Temperature_C,Pressure_PSI")
    add_node_filter_argument(parser, "plot", dest="nodes")
    add_time_arguments(parser, "plot", until="up to TIME", zone="local time (UTC with --utc)")
    parser.add_argument("--utc", action="store_true", help="time in UTC (default: local time)")


# --- What to draw --------------------------------------------------------------------------


# --- The command ---------------------------------------------------------------------------


def parse_size(text: str) -> tuple[int, int]:
    width, sep, height = text.lower().partition("x")
    if not (sep and width.isdigit() and height.isdigit() and 100 <= int(width) <= 10000
            and 100 <= int(height) <= 10000):
        raise CommandError(f"bad --size {text!r}: expected WxH in pixels, each 100 to 10000")
    return int(width), int(height)


def parse_keys(text: str | None) -> list[str] | None:
    if text is None:
        return None
    keys = [key.strip() for key in text.split(",") if key.strip()]
    if not keys:
        raise CommandError(f"bad --keys {text!r}: expected KEY[,KEY...]")
    return keys


def run(args: argparse.Namespace) -> int:
    width, height = parse_size(args.size)
    for module in ("matplotlib", "pyarrow"):
        import_optional(module, "plotting", "plot", error=CommandError)
    from .. import plotting
    from ..recording_table import read_table

    keys = parse_keys(args.keys)
    # Drawn first, written after: an error while reading is never taken for one while writing.
    try:
        table = read_table(*args.files)
        zone = plotting.time_zone(args.utc)
        first = float(table.column("time").to_numpy().min()) if table.num_rows else None
        try:
            since, until = time_span(args.since, args.until, first, zone)
        except ValueError as error:
            raise CommandError(str(error)) from None
        figure = plotting.plot_table(table, width=width, height=height, title=args.title, separate=args.separate,
                                     keys=keys, nodes=args.nodes, since=since, until=until, utc=args.utc,
                                     files=args.files)
    except plotting.TooManyPanels as error:
        raise CommandError(f"{error}: choose nodes with --node (a name, or a pattern such as 'tank-1*'), values "
                           "with --keys, or give a larger --size") from None
    except (RecordingError, plotting.PlotError) as error:
        raise CommandError(str(error)) from None
    try:
        plotting.save(figure, args.output)
    except ValueError as error:  # matplotlib: an extension it cannot write
        raise CommandError(f"cannot write {args.output}: {error}") from None
    return 0
