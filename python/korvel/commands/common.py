"""What the subcommands share on the command line: node and fleet arguments, argparse
types, :class:`CommandError` and the :class:`StatusLine`."""

from __future__ import annotations

import argparse
import logging
import math
from typing import TextIO

import Korvel

from ..nodes import NamedNode, NodeAddress, parse_node, read_named_nodes
from ..tracker import make_fleet

DEFAULTS = Korvel.FLEET_DEFAULTS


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
                             "name (# starts a comment)")


def named_nodes_from(args: argparse.Namespace) -> list[NamedNode]:
    """The nodes named on the command line and in ``--nodes FILE`` (with the file's names),
    in that order, each address once (with its first name). Raises CommandError when there
    are none or the file is bad."""
    nodes = [NamedNode(address) for address in args.nodes]
    if args.node_file is not None:
        try:
            nodes += read_named_nodes(args.node_file)
        except OSError as error:
            raise CommandError(f"cannot read {args.node_file}: {error.strerror or error}") from None
        except ValueError as error:
            raise CommandError(str(error)) from None
    if not nodes:
        raise CommandError("no nodes given (NODE as HOST:PORT, or --nodes FILE)")
    first: dict[NodeAddress, NamedNode] = {}
    for node in nodes:
        first.setdefault(node.address, node)
    return list(first.values())


def nodes_from(args: argparse.Namespace) -> list[NodeAddress]:
    """The addresses of :func:`named_nodes_from`."""
    return [node.address for node in named_nodes_from(args)]


def add_fleet_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--connect-timeout", type=positive, default=DEFAULTS["connect_timeout"], metavar="S",
                        help=f"give up a connection attempt after S seconds (default {DEFAULTS['connect_timeout']:g})")
    parser.add_argument("--backoff-max", type=positive, default=DEFAULTS["backoff_max"], metavar="S",
                        help=f"longest wait between a node's connection attempts (default {DEFAULTS['backoff_max']:g})")
    parser.add_argument("--max-latency", type=not_negative, default=DEFAULTS["max_latency"], metavar="S",
                        help="longest a packet may wait inside Korvel before it is taken; more reads fewer "
                             f"times, so costs less CPU (default {DEFAULTS['max_latency']:g}; 0: at once)")
    parser.add_argument("--backend", choices=["auto", "epoll", "io_uring"], default=DEFAULTS["backend"],
                        help=f"how the fleet waits for its sockets (default {DEFAULTS['backend']}: io_uring "
                             "where the system allows it)")
    parser.add_argument("--log-level", default="warning", choices=["debug", "info", "warning", "error"],
                        help="log the nodes' events from this level on, to standard error (default warning)")


def fleet_from(args: argparse.Namespace) -> Korvel.Fleet:
    """The fleet the options of add_fleet_arguments ask for."""
    return make_fleet(args.connect_timeout, args.backoff_max, args.max_latency, args.backend)


LONGEST = 1e9  # seconds (about 31 years): the fleet takes no longer wait


def positive(text: str) -> float:
    """An argparse type: a number of seconds greater than zero and at most LONGEST."""
    value = _finite(text)
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
    return _at_most_longest(value, text)


def not_negative(text: str) -> float:
    """An argparse type: a number of seconds from 0 to LONGEST."""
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
    if value > LONGEST:
        raise argparse.ArgumentTypeError(f"must be at most {LONGEST:.0f} seconds: {text!r}")
    return value


class StatusLine:
    """One line of status on a stream: redrawn in place on a terminal; elsewhere written
    as a plain line at most every `every` seconds. Log records printed meanwhile (through
    :meth:`handler`) clear it first, so the two never mix."""

    def __init__(self, stream: TextIO, every: float = 5.0) -> None:
        self.stream = stream
        self.tty = stream.isatty()
        self.every = every
        self.text = ""
        self.shown_at = float("-inf")

    def show(self, text: str, now: float) -> None:
        self.text = text
        if self.tty:
            self.stream.write(f"\r{text}\033[K")
            self.stream.flush()
        elif now - self.shown_at >= self.every:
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
