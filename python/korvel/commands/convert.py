"""Converts recordings from one format to another, or joins several into one: the files
of a rotated recording, or the parts a Parquet recording left when it was cut short
(a crash, a kill), which this finishes. The formats are the ones korvel record writes,
told by the extensions (.csv, .csv.gz, .jsonl, .jsonl.gz, .parquet); -o - writes CSV (or
JSON Lines with --format jsonl) to standard output. The files are read one after the
other, each row kept unless --node, --keys, --since or --until leave it out.

An input named NAME.csv that is not there while NAME_000.csv, NAME_001.csv, ... are
stands for that rotated set. An unfinished NAME.parquet converted to NAME.parquet is
finished: its rows joined into the file, its parts folder removed.

    korvel convert rec.csv -o rec.parquet
    korvel convert rec_000.csv.gz rec_001.csv.gz -o rec.jsonl --keys Temperature_C
    korvel convert rec.parquet -o rec.parquet       # finish a recording cut short
    korvel convert rec.parquet -o - --node tank-3 --since 2026-12-14T09:00 | head
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import re
import shutil
import sys
from pathlib import Path

from ..recording import RecordingError, RowFilter, Writer, open_reader, open_writer, parts_dir, time_span
from ..recording.files import fsync_dir
from ..recording.lock import RecordingLock
from ..recording.suffixes import format_name, split
from .common import CommandError, add_node_filter_argument, add_time_arguments

HELP = "convert recordings between formats, or join them into one"
BLOCK = 65536  # rows handed to the writer at a time
WHOLE_FILE = 256 << 20  # bytes: a larger CSV or JSON Lines file is converted row by row


def keys_text(text: str) -> tuple[str, ...]:
    """An argparse type: keys, comma-separated (any key: recordings may hold keys of models
    this version does not know)."""
    keys = tuple(key.strip() for key in text.split(",") if key.strip())
    if not keys:
        raise argparse.ArgumentTypeError(f"bad --keys {text!r}: expected KEY[,KEY...]")
    return keys


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("inputs", metavar="IN", nargs="+",
                        help="recordings, read one after the other: files, a rotated recording's name, or the "
                             "parts folder of a Parquet recording cut short")
    parser.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="the file to write (.csv, .csv.gz, .jsonl, .jsonl.gz or .parquet), or - for "
                             "standard output")
    parser.add_argument("--format", choices=["csv", "jsonl"], default="csv",
                        help="what -o - writes: CSV (default) or JSON Lines")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--append", action="store_true", help="add to an existing CSV or JSON Lines file")
    existing.add_argument("--overwrite", action="store_true", help="replace an existing file")
    add_node_filter_argument(parser, "convert")
    parser.add_argument("--keys", type=keys_text, metavar="LIST", help="convert only these keys, comma-separated")
    add_time_arguments(parser, "convert")


def row_filter(args: argparse.Namespace, inputs: list[Path]) -> RowFilter:
    """The rows the options keep; a time of day is on the day of the inputs' first row."""
    first = first_time(inputs) if any(m is not None and m.needs_first for m in (args.since, args.until)) else None
    try:
        since, until = time_span(args.since, args.until, first)
    except ValueError as error:
        raise CommandError(str(error)) from None
    return RowFilter(args.only_nodes, args.keys, since, until)


def first_time(inputs: list[Path]) -> float | None:
    """The time of the first row of the first input that has one."""
    try:
        for path in inputs:
            for reading in open_reader(path):
                return reading.time
    except RecordingError as error:
        raise CommandError(str(error)) from None
    return None


def expand(text: str) -> list[Path]:
    """The files an input names: itself, or the numbered files of a rotated set named by
    the name they share when there is no file of that name."""
    path = Path(text)
    if path.exists() or parts_dir(path).is_dir():
        return [path]
    base, ext = split(path)
    pattern = re.compile(re.escape(base) + r"_(\d{3,})" + re.escape(ext))
    numbered = []
    if path.parent.is_dir():
        numbered = sorted((int(match.group(1)), child) for child in path.parent.iterdir()
                          if (match := pattern.fullmatch(child.name)))
    if not numbered:
        raise CommandError(f"cannot read {text}: no such file (nor {base}_000{ext}, ...)")
    return [child for _, child in numbered]


def finishing(inputs: list[Path], output: Path) -> bool:
    """Whether the output is a Parquet recording whose own parts are the input: it is
    finished in place."""
    parts = parts_dir(output)
    return (output.name.lower().endswith(".parquet") and parts.is_dir()
            and any(_same(path, parts) or (_same(path, output) and not output.exists()) for path in inputs))


def _same(one: Path, other: Path) -> bool:
    return os.path.abspath(one) == os.path.abspath(other)


def run(args: argparse.Namespace) -> int:
    inputs = [path for text in args.inputs for path in expand(text)]
    keep = row_filter(args, inputs)
    output = Path(args.output)
    try:
        if args.output != "-" and finishing(inputs, output):
            if not keep.everything:
                raise CommandError(f"finishing {output} keeps every row: write the rows chosen to another file")
            count = finish(inputs, output)
        else:
            if args.output != "-" and any(_same(path, own) for path in inputs
                                          for own in (output, parts_dir(output))):
                raise CommandError(f"{output} is also an input: write to another file")
            count = convert(inputs, args, keep)
    except FileExistsError as error:
        raise CommandError(f"{error.filename} exists: add --overwrite to replace it"
                           + (", or --append to add to it" if not _parquet(output) else "")) from None
    except OSError as error:
        raise CommandError(f"{error.filename or args.output}: {error.strerror or error}") from None
    except RecordingError as error:
        raise CommandError(str(error)) from None
    where = "standard output" if args.output == "-" else args.output
    print(f"korvel convert: {count} readings from {len(inputs)} file{'s' * (len(inputs) != 1)} to {where}",
          file=sys.stderr)
    return 0


def _parquet(path: Path) -> bool:
    return path.name.lower().endswith(".parquet")


def convert(inputs: list[Path], args: argparse.Namespace, keep: RowFilter) -> int:
    writer = open_writer(args.output, sync_every=None, stdout_format=args.format,
                         if_exists="append" if args.append else "overwrite" if args.overwrite else "error")
    return _copy(inputs, writer, keep)


def _copy(inputs: list[Path], writer: Writer, keep: RowFilter) -> int:
    """The rows of `inputs` that `keep` keeps into `writer`, which it closes: as columns
    when pyarrow is there (a third of the time), else row by row. A table of CSV is its
    whole file in memory, so a large CSV file goes row by row (a Parquet file is read a row
    group at a time)."""
    with writer:
        columns = importlib.util.find_spec("pyarrow") is not None
        for path in inputs:
            if not columns or (format_name(path) != "parquet" and path.stat().st_size > WHOLE_FILE):
                writer.write_many(keep.readings(open_reader(path)))
                continue
            from ..recording.table import columns_of, tables_of

            for table in tables_of(path):
                chosen = keep.table(table)
                for start in range(0, chosen.num_rows, BLOCK):
                    writer.write_columns(columns_of(chosen.slice(start, BLOCK)))
    return writer.rows


def finish(inputs: list[Path], output: Path) -> int:
    """Joins the rows of `inputs` (among them `output`'s parts) into `output`, under the
    recording's lock (a recorder still writing it is refused), then removes the parts."""
    with RecordingLock(output).acquire():
        base, ext = split(output)
        temporary = output.with_name(f".{base}.finishing{ext}")
        count = _copy(inputs, open_writer(temporary, sync_every=None, if_exists="overwrite"), RowFilter())
        os.replace(temporary, output)
        shutil.rmtree(parts_dir(output))
        fsync_dir(output.parent)
    return count
