"""What the subcommands share on the command line: node and fleet arguments, the nodes
file (waited for, then followed as it changes), argparse types, :class:`CommandError` and
the :class:`StatusLine`."""

from __future__ import annotations

import argparse
import logging
import math
import os
import shutil
import stat
import time
from collections.abc import Callable
from typing import TYPE_CHECKING, TextIO

import Korvel

from ..fleet import make_fleet
from ..models import QUANTITIES
from ..nodes import NamedNode, NodeAddress, parse_node, read_named_nodes
from ..recording.filters import Moment, parse_time
from ..tracker import FleetTracker, follow_nodes

if TYPE_CHECKING:
    from ..outputs.feed import OutputFeed

DEFAULTS = Korvel.FLEET_DEFAULTS
logger = logging.getLogger("korvel")


class CommandError(Exception):
    """A failure reported as one line (``korvel CMD: error: ...``) and exit status 1."""


# --- Nodes on the command line -----------------------------------------------------------


def node_argument(text: str) -> NodeAddress:
    try:
        return parse_node(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_node_arguments(parser: argparse.ArgumentParser, *, many: bool = True) -> None:
    parser.add_argument("nodes", metavar="NODE", nargs="*", type=node_argument,
                        help="a node as HOST:PORT ([ADDRESS]:PORT for IPv6)" + (", one or more" if many else ""))
    parser.add_argument("--nodes", dest="node_file", metavar="FILE",
                        help="read nodes from FILE, one HOST:PORT per line, optionally followed by the node's "
                             "name (# starts a comment); a FILE that does not exist yet or is still being "
                             f"written is waited for, up to {NODE_FILE_WAIT:g} s ({NODE_FILE_WAIT_VARIABLE} "
                             "sets the seconds), so `korvel sim -o FILE &` may start alongside; FILE is "
                             "followed while the command runs: nodes added to it are added, nodes taken out "
                             "are let go")


# How long a command waits for a nodes file that `korvel sim` (or a shell's `> FILE &`)
# has not written yet: a node process takes a moment to listen, and the reader started
# on the same line must not give up on the empty file meanwhile.
NODE_FILE_WAIT = 10.0  # seconds
NODE_FILE_WAIT_VARIABLE = "KORVEL_NODES_WAIT"
NODE_FILE_POLL = 0.05  # seconds between looks at the file
# A last line without its newline is taken as the end of the file once it has not changed
# for this long: a file typed by hand may lack the final newline.
NODE_FILE_SETTLED = 1.0  # seconds
# How often a running command looks whether its nodes file changed: a stat a second.
NODE_FILE_FOLLOW = 1.0  # seconds


def node_file_wait() -> float:
    """The seconds to wait for a nodes file: NODE_FILE_WAIT, or the environment's own."""
    text = os.environ.get(NODE_FILE_WAIT_VARIABLE)
    if text is None:
        return NODE_FILE_WAIT
    try:
        return not_negative(text)
    except argparse.ArgumentTypeError as error:
        raise CommandError(f"{NODE_FILE_WAIT_VARIABLE}: {error}") from None


def node_file_written(path: str, now: float | None = None) -> bool:
    """Whether the nodes file at `path` is there whole: not empty and ending with a newline
    (`korvel sim` writes its lines at once), or its last line unchanged for NODE_FILE_SETTLED
    seconds. Anything that is not a regular file (a pipe, a device) counts as written, and
    so does a file that cannot be looked at for another reason than being absent: reading
    it then tells what is wrong."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            return True
        if status.st_size == 0:
            return False
        with open(path, "rb") as file:
            file.seek(-1, os.SEEK_END)
            if file.read(1) == b"\n":
                return True
    except FileNotFoundError:
        return False
    except OSError:
        return True
    return (time.time() if now is None else now) - status.st_mtime >= NODE_FILE_SETTLED


def wait_for_node_file(path: str, wait: float, clock: Callable[[], float] = time.monotonic,
                       sleep: Callable[[float], None] = time.sleep) -> bool:
    """Waits up to `wait` seconds for :func:`node_file_written`; returns whether it was."""
    deadline = clock() + wait
    while not node_file_written(path):
        remaining = deadline - clock()
        if remaining <= 0:
            return False
        sleep(min(NODE_FILE_POLL, remaining))
    return True


def named_nodes_from(args: argparse.Namespace) -> list[NamedNode]:
    """The nodes named on the command line and in ``--nodes FILE`` (with the file's names),
    in that order, each address once (see :func:`merge_nodes`). A file not there yet, or
    still being written, is waited for (see NODE_FILE_WAIT). Raises CommandError when there
    are no nodes or the file is bad."""
    given = [NamedNode(address) for address in args.nodes]
    listed: list[NamedNode] = []
    if args.node_file is not None:
        wait = node_file_wait()
        waited = "" if wait_for_node_file(args.node_file, wait) else f" (waited {wait:g} s)"
        listed = read_node_file_or_fail(args.node_file, waited)
        if not listed and not given:
            raise CommandError(f"no nodes given: {args.node_file} lists none{waited}")
    if not given and not listed:
        raise CommandError("no nodes given (NODE as HOST:PORT, or --nodes FILE)")
    return merge_nodes(given, listed)


def merge_nodes(given: list[NamedNode], listed: list[NamedNode]) -> list[NamedNode]:
    """The nodes of the command line, then those of the file, each address once: a node
    both on the command line and in the file keeps its place and takes the file's name."""
    merged: dict[NodeAddress, NamedNode] = {}
    for node in [*given, *listed]:
        kept = merged.get(node.address)
        if kept is None or not kept.name:
            merged[node.address] = node
    return list(merged.values())


def read_node_file_or_fail(path: str, waited: str = "") -> list[NamedNode]:
    """The nodes of the file at `path`; CommandError (with `waited` after a failure to read)
    when it cannot be read or holds errors (all of them, a line each)."""
    try:
        return read_named_nodes(path)
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}{waited}") from None
    except ValueError as error:
        raise CommandError(str(error)) from None


class NodeFileFollower:
    """Follows ``--nodes FILE`` while a command runs: :meth:`changed` gives the nodes anew
    (the command line's, then the file's) each time the file has changed and reads whole,
    so that nodes added to it are followed and nodes removed from it are let go. A file
    replaced by a rename (as `korvel sim -o` writes it) counts as changed. While the file
    is missing, being written or wrong, the nodes stay as they were; what is wrong is
    logged once for each version of the file."""

    def __init__(self, path: str, given: list[NamedNode], every: float = NODE_FILE_FOLLOW) -> None:
        self.path = path
        self.given = given
        self.every = every
        self.next_look = time.monotonic() + every
        self.version = self._version()  # taken before the command reads the file: a later change is seen
        self.reported: tuple[int, ...] | None = None

    def _version(self) -> tuple[int, ...] | None:
        """What tells one version of the file from the next; None when there is no file to
        follow: none at all, or a pipe (`--nodes <(...)`), whose later lines are no new
        version and whose reading to its end could wait for ever."""
        try:
            status = os.stat(self.path)
        except OSError:
            return None
        if not stat.S_ISREG(status.st_mode):
            return None
        return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns)

    def changed(self, now: float | None = None) -> list[NamedNode] | None:
        """The nodes, when the file changed since it was last read (looked at once every
        `every` seconds); None otherwise."""
        now = time.monotonic() if now is None else now
        if now < self.next_look:
            return None
        self.next_look = now + self.every
        version = self._version()
        if version is None or version == self.version or not node_file_written(self.path):
            return None
        try:
            listed = read_node_file_or_fail(self.path)
        except CommandError as error:
            if version != self.reported:
                self.reported = version
                logger.warning("%s; the nodes stay as they were", " ".join(str(error).split()))
            return None
        self.version = version
        return merge_nodes(self.given, listed)


def follower_of(args: argparse.Namespace) -> NodeFileFollower | None:
    """The follower of ``--nodes FILE``; None without one."""
    if args.node_file is None:
        return None
    return NodeFileFollower(args.node_file, [NamedNode(address) for address in args.nodes])


def apply_nodes(tracker: FleetTracker, nodes: list[NamedNode], feed: OutputFeed | None = None
                ) -> tuple[list[int], list[int]]:
    """Makes `tracker`'s fleet follow `nodes` (see :func:`~korvel.tracker.follow_nodes`),
    through `feed` where outputs hear the fleet, so that they let go of removed nodes'
    rows and take renamed nodes' new names. Returns the handles added and removed."""
    if feed is None:
        added, removed = follow_nodes(tracker.fleet, tracker.info, nodes)
    else:
        added, removed, _ = feed.follow(tracker.fleet, tracker.info, nodes)
    tracker.up.difference_update(removed)
    return added, removed


def nodes_from(args: argparse.Namespace) -> list[NodeAddress]:
    """The addresses of :func:`named_nodes_from`."""
    return [node.address for node in named_nodes_from(args)]


def keys_argument(text: str) -> tuple[str, ...]:
    """An argparse type: value keys the models know, comma-separated."""
    keys = tuple(key.strip() for key in text.split(",") if key.strip())
    unknown = [key for key in keys if key not in QUANTITIES]
    if unknown or not keys:
        raise argparse.ArgumentTypeError(f"unknown key {', '.join(map(repr, unknown)) or repr(text)} "
                                         f"(known: {', '.join(QUANTITIES)})")
    return keys


def add_keys_argument(parser: argparse.ArgumentParser, what: str) -> None:
    parser.add_argument("--keys", type=keys_argument, metavar="LIST",
                        help=f"{what} only these values, comma-separated (known: " + ", ".join(QUANTITIES)
                             + "; default all)")


def add_node_filter_argument(parser: argparse.ArgumentParser, what: str, dest: str = "only_nodes") -> None:
    parser.add_argument("--node", dest=dest, action="append", metavar="NODE",
                        help=f"{what} only this node: its name, its unique id (0x hex or decimal) or its HOST:PORT, "
                             "or the nodes whose names or HOST:PORTs match a pattern with *, ? and [...] (quoted: "
                             "'tank-1*'); repeat for more")


def time_argument(text: str) -> Moment:
    """An argparse type: a time (see korvel.recording.parse_time)."""
    try:
        return parse_time(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_time_arguments(parser: argparse.ArgumentParser, what: str, *, until: str = "before TIME",
                       zone: str = "local time") -> None:
    parser.add_argument("--since", type=time_argument, metavar="TIME",
                        help=f"{what} only readings from TIME on: a date and time (2026-03-01T06:00 or "
                             f"'2026-03-01 06:00:30', {zone} unless it names a zone such as Z or +01:00), a time "
                             "of day on the recording's first day (06:00), or seconds since 1970")
    parser.add_argument("--until", type=time_argument, metavar="TIME",
                        help=f"{what} only readings {until} (as --since)")


def add_fleet_arguments(parser: argparse.ArgumentParser, *, max_latency: float = DEFAULTS["max_latency"]) -> None:
    parser.add_argument("--connect-timeout", type=positive, default=DEFAULTS["connect_timeout"], metavar="S",
                        help=f"give up a connection attempt after S seconds (default {DEFAULTS['connect_timeout']:g})")
    parser.add_argument("--backoff-max", type=positive, default=DEFAULTS["backoff_max"], metavar="S",
                        help=f"longest wait between a node's connection attempts (default {DEFAULTS['backoff_max']:g})")
    parser.add_argument("--inactivity-limit", type=positive, default=DEFAULTS["inactivity_limit"], metavar="S",
                        help="drop and reconnect a node that sends no packet for S seconds "
                             f"(default {DEFAULTS['inactivity_limit']:g})")
    parser.add_argument("--max-latency", type=not_negative, default=max_latency, metavar="S",
                        help="longest a packet may wait inside Korvel before it is taken; more reads fewer "
                             f"times, so costs less CPU (default {max_latency:g}; 0: at once)")
    parser.add_argument("--backend", choices=["auto", "epoll", "io_uring"], default=DEFAULTS["backend"],
                        help=f"how the fleet waits for its sockets (default {DEFAULTS['backend']}: io_uring "
                             "where the system allows it)")
    parser.add_argument("--log-level", default="warning", choices=["debug", "info", "warning", "error"],
                        help="log the nodes' events from this level on, to standard error (default warning)")


def fleet_from(args: argparse.Namespace) -> Korvel.Fleet:
    """The fleet the options of add_fleet_arguments ask for."""
    return make_fleet(args.connect_timeout, args.backoff_max, args.max_latency, args.backend, args.inactivity_limit)




def positive(text: str) -> float:
    """An argparse type: a number of seconds greater than zero and at most Korvel.LONGEST_WAIT."""
    value = _finite(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return _at_most_longest(value, text)


def not_negative(text: str) -> float:
    """An argparse type: a number of seconds from 0 to Korvel.LONGEST_WAIT."""
    value = _finite(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more: {text!r}")
    return _at_most_longest(value, text)


def _finite(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    return value


def _at_most_longest(value: float, text: str) -> float:
    if value > Korvel.LONGEST_WAIT:
        raise argparse.ArgumentTypeError(f"must be at most {Korvel.LONGEST_WAIT:.0f} seconds: {text!r}")
    return value


def fit(text: str, width: int) -> str:
    """`text` in at most `width` characters: whole, or cut after its last ", "-separated
    part that fits (cut anywhere when not even the first one does)."""
    if len(text) <= width:
        return text
    cut = text.rfind(", ", 0, width + 1)
    return text[:cut] if cut > 0 else text[:width]


class StatusLine:
    """One line of status on a stream: redrawn in place on a terminal, cut to its width
    (see :func:`fit`; a line longer than the terminal wraps, and the next redraw, which goes back to the
    start of the last row only, leaves the wrapped part behind); elsewhere written whole
    as a plain line at most every `every` seconds. Log records printed meanwhile (through
    :meth:`handler`) clear it first, so the two never mix."""

    def __init__(self, stream: TextIO, every: float = 5.0) -> None:
        self.stream = stream
        self.tty = stream.isatty()
        self.every = every
        self.text = ""  # as drawn: on a terminal, cut to its width
        self.shown_at = float("-inf")

    def width(self) -> int:
        """The columns the line may take: the terminal's (looked at each time, as it may
        be resized) less one, as a line that reaches the last column may wrap at once."""
        try:
            columns = os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        if columns <= 0:
            columns = shutil.get_terminal_size().columns
        return max(columns - 1, 1)

    def show(self, text: str, now: float) -> None:
        if self.tty:
            self.text = fit(text, self.width())
            self.stream.write(f"\r{self.text}\033[K")
            self.stream.flush()
        else:
            self.text = text
            if now - self.shown_at >= self.every:
                self.shown_at = now
                print(text, file=self.stream, flush=True)

    def clear(self) -> None:
        if self.tty and self.text:
            self.stream.write("\r\033[K")

    def finish(self, text: str) -> None:
        self.clear()
        self.text = ""
        print(text, file=self.stream, flush=True)

    def handler(self) -> logging.Handler:
        line = self

        class Handler(logging.StreamHandler):  # type: ignore[type-arg]
            def emit(self, record: logging.LogRecord) -> None:
                line.clear()
                super().emit(record)
                if line.tty and line.text:
                    line.stream.write(line.text)
                    line.stream.flush()

        return Handler(self.stream)
