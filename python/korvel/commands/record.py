"""Records the nodes' readings, one row per value (time, node, name, unique id, model, key,
value), until --duration has passed or the command is interrupted (Ctrl-C, SIGTERM). The
name is the one the nodes file gives the node (empty when none).

The file's extension picks the format: .csv, .csv.gz (CSV compressed with gzip), .jsonl or
.jsonl.gz (JSON Lines, an object per reading), or .parquet (pip install 'korvel[parquet]').
With -o - CSV (or JSON Lines with --format jsonl) goes to standard output and nothing else
does. A progress line (readings, rate, nodes up) goes to standard error. Nodes that are
down or go away are tried again for as long as the recording runs.

What was recorded is forced to disk every --sync-every (60 s unless given): a recording
killed, crashed or cut short by a full disk loses at most that much. An existing recording
is never replaced or added to unless --overwrite or --append says so.

    korvel record 127.0.0.1:5000 127.0.0.1:5001 -o readings.csv --duration 60
    korvel record --nodes nodes.txt -o readings.csv --rotate 10MB
    korvel record --nodes nodes.txt -o - --format jsonl --duration 5 | jq .value
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

from ..log import EventLogger, setup_logging
from ..nodes import NamedNode
from ..notifier import Notifier
from ..outputs import Recorder
from ..recording import SYNC_EVERY, RecordingError, Writer, open_writer
from ..recording.filters import node_id, node_matches
from ..tracker import FleetTracker
from ..units import parse_interval, parse_size
from .common import (
    CommandError,
    NodeFileFollower,
    StatusLine,
    add_fleet_arguments,
    add_keys_argument,
    add_node_arguments,
    add_node_filter_argument,
    apply_nodes,
    fleet_from,
    follower_of,
    named_nodes_from,
    positive,
)

HELP = "record the nodes' readings to CSV, JSON Lines or Parquet"
# A stopping recorder closes its files: a Parquet file's parts are joined into one, which
# takes seconds for a large one. Killed sooner, the parts stay, whole but not joined.
STOP_GRACE = 10.0  # seconds
BATCH = 4096
FLUSH_EVERY = 0.25  # seconds
# A file is written out every FLUSH_EVERY: packets may wait in the fleet for a share of
# that, which lets it read each node's packets several at a time, for a third of the CPU.
MAX_LATENCY = 0.1  # seconds


def size(text: str) -> int:
    """An argparse type: bytes, with an optional unit (see korvel.units.parse_size)."""
    try:
        return parse_size(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def interval(text: str) -> float:
    """An argparse type: seconds, with an optional unit (see korvel.units.parse_interval)."""
    try:
        return parse_interval(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("-o", "--output", required=True, metavar="FILE",
                        help="where to write: a .csv, .csv.gz, .jsonl, .jsonl.gz or .parquet file, or - for "
                             "standard output")
    parser.add_argument("--format", choices=["csv", "jsonl"], default="csv",
                        help="what -o - writes: CSV (default) or JSON Lines; a file's format is its extension's")
    parser.add_argument("--duration", type=positive, metavar="S", help="stop after S seconds (default: never)")
    parser.add_argument("--rotate", type=size, metavar="SIZE",
                        help="start a new file when one reaches SIZE (e.g. 10MB); files are named "
                             "NAME_000.csv, NAME_001.csv, ...")
    parser.add_argument("--rotate-every", type=interval, metavar="TIME",
                        help="start a new file every TIME of readings (e.g. 1h, 15min, 90)")
    parser.add_argument("--sync-every", type=interval, default=SYNC_EVERY, metavar="TIME",
                        help="force what was recorded to disk every TIME (default 60 s): a killed or crashed "
                             "recording loses at most that")
    existing = parser.add_mutually_exclusive_group()
    existing.add_argument("--append", action="store_true",
                          help="add to an existing recording (CSV: rows after its header; rotated: new "
                               "numbered files after the last)")
    existing.add_argument("--overwrite", action="store_true",
                          help="replace an existing recording (with rotation: all its numbered files)")
    add_keys_argument(parser, "record")
    add_node_filter_argument(parser, "record")
    parser.add_argument("--quiet", action="store_true", help="no progress line")
    add_fleet_arguments(parser, max_latency=MAX_LATENCY)


def progress(recorder: Recorder, started: float, now: float) -> str:
    elapsed = now - started
    rate = recorder.readings / max(elapsed, 1.0)  # no wild rate from the first instants
    tracker = recorder.tracker
    return (f"recording: {recorder.readings} readings, {rate:.1f}/s, "
            f"{len(tracker.up)}/{len(tracker.info)} nodes up, {elapsed:.0f} s")


def follow(tracker: FleetTracker, writer: Writer, keys: tuple[str, ...] | None = None,
           only: list[str] | None = None) -> tuple[Notifier, Recorder]:
    """The notifier of a recording: the events are logged, tracked and recorded."""
    recorder = Recorder(tracker, writer, keys, only)
    return Notifier(tracker.fleet, [EventLogger(tracker.fleet, tracker.addresses), tracker, recorder]), recorder


def record(notifier: Notifier, recorder: Recorder, duration: float | None, status: StatusLine | None,
           stop: threading.Event | None = None, follower: NodeFileFollower | None = None) -> None:
    """Records until `duration` has passed or `stop` is set; follows the nodes file of
    `follower`."""
    started = time.monotonic()
    end = started + duration if duration is not None else float("inf")
    flushed = started
    while (now := time.monotonic()) < end and not (stop is not None and stop.is_set()):
        notifier.poll_readings(min(FLUSH_EVERY, end - now), BATCH)
        now = time.monotonic()
        if follower is not None and (nodes := follower.changed(now)) is not None:
            apply_nodes(recorder.tracker, nodes, recorder)
        if now - flushed >= FLUSH_EVERY:  # so that a reader of the file or pipe keeps up
            recorder.writer.flush()
            flushed = now
        if status is not None:
            status.show(progress(recorder, started, now), now)


@contextmanager
def stop_on_signals() -> Iterator[threading.Event]:
    """While it is set up, Ctrl-C and SIGTERM ask the recording to stop after its current
    batch instead of breaking into a write, which would leave a file cut short."""
    stop = threading.Event()
    signals = (signal.SIGINT, signal.SIGTERM)
    previous = [signal.signal(signum, lambda signum, frame: stop.set()) for signum in signals]
    try:
        yield stop
    finally:
        for signum, handler in zip(signals, previous, strict=True):
            signal.signal(signum, handler)


def check_only(only: list[str] | None, nodes: list[NamedNode]) -> None:
    """Each --node must name one of the nodes, by name or address; a unique id is known
    only once a node answers."""
    for text in only or ():
        if node_id(text) is None and not any(node_matches(text, str(node.address), node.name, -1) for node in nodes):
            raise CommandError(f"--node {text}: no such node among those given (a name, a unique id or HOST:PORT)")


def exists(name: str, args: argparse.Namespace) -> str:
    """What to do about an earlier recording: a Parquet file is added to only by rotation,
    and its parts (a recording cut short) are finished by korvel convert."""
    if name.endswith(".parts"):
        parquet = name.removesuffix(".parts")
        return (f"{name} holds a recording that was not finished: korvel convert {parquet} -o {parquet} "
                "finishes it; or add --overwrite to replace it")
    if name.lower().endswith(".parquet") and not (args.rotate or args.rotate_every):
        return (f"{name} exists: add --overwrite to replace it, or record to another file (korvel convert "
                "joins recordings into one)")
    return f"{name} exists: add --append to add to it, or --overwrite to replace it"


def cannot_write(error: OSError, output: str) -> CommandError:
    return CommandError(f"cannot write {error.filename or output}: {error.strerror or error}")


def run(args: argparse.Namespace) -> int:
    follower = follower_of(args)  # before the file is read, so that no change after it is missed
    nodes = named_nodes_from(args)
    check_only(args.only_nodes, nodes)
    if args.output == "-" and (args.rotate or args.rotate_every):
        raise CommandError("standard output cannot rotate: give a file name with --rotate")
    status = None if args.quiet else StatusLine(sys.stderr)
    setup_logging(args.log_level, handler=status.handler() if status else None)
    try:
        writer = open_writer(args.output, rotate_size=args.rotate, rotate_interval=args.rotate_every,
                             sync_every=args.sync_every, stdout_format=args.format,
                             if_exists="append" if args.append else "overwrite" if args.overwrite else "error")
    except FileExistsError as error:
        raise CommandError(exists(str(error.filename), args)) from None
    except OSError as error:
        raise cannot_write(error, args.output) from None
    except RecordingError as error:
        raise CommandError(str(error)) from None
    fleet = fleet_from(args)
    notifier, recorder = follow(FleetTracker(fleet, nodes), writer, args.keys, args.only_nodes)
    started = time.monotonic()
    try:
        with writer, fleet, stop_on_signals() as stop:
            record(notifier, recorder, args.duration, status, stop, follower)
    except KeyboardInterrupt:
        if writer.failed:  # a second interrupt, while the files were being closed
            raise
    except BrokenPipeError:
        if status is not None:
            status.finish(progress(recorder, started, time.monotonic()) + "; the reader of standard output left")
        raise  # the command ends quietly
    except OSError as error:
        if status is not None:
            status.clear()
        raise cannot_write(error, args.output) from None
    if args.duration is not None and writer.rows == 0:
        if status is not None:
            status.clear()
        raise CommandError("no readings: no node answered")
    if status is not None:
        files = ", ".join(map(str, writer.files)) or "standard output"
        status.finish(progress(recorder, started, time.monotonic()) + f"; wrote {files}")
    return 0
