"""The ``korvel`` command. Each subcommand is a module of this package with

- ``HELP``: its one-line summary,
- ``configure(parser)``: adds its arguments to its own parser,
- ``run(args) -> int``: does the work and returns the exit status,
- optionally ``PASS_THROUGH = True``: arguments it does not know are not an error but
  reach it as ``args.extra`` (``korvel sim`` hands them to the simulated node),

registered by one line in :data:`COMMANDS`. A command raises :class:`CommandError` for a
failure the user can fix; it reaches the terminal as one line and exit status 1.
"""

from __future__ import annotations

import argparse
import importlib
import io
import logging
import math
import os
import signal
import sys
import warnings
from collections.abc import Sequence
from types import FrameType, TracebackType
from typing import NoReturn, TextIO

from .nodes import NodeAddress, parse_node, read_node_file

# Subcommand name -> module. Optional extras are imported by a command's run(), never here.
COMMANDS: dict[str, str] = {
    "info": "korvel.info",
    "watch": "korvel.watch",
    "record": "korvel.record",
    "plot": "korvel.plot",
    "sim": "korvel.sim",
    "bridge": "korvel.bridge",
}


class CommandError(Exception):
    """A failure reported as one line (``korvel CMD: error: ...``) and exit status 1."""


class Parser(argparse.ArgumentParser):
    """Usage errors are one line and exit status 1, like every other error of the command."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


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
                        help="read nodes from FILE, one HOST:PORT per line (# starts a comment)")


def nodes_from(args: argparse.Namespace) -> list[NodeAddress]:
    """The nodes named on the command line and in ``--nodes FILE``, in that order, each
    once. Raises CommandError when there are none or the file is bad."""
    nodes = list(args.nodes)
    if args.node_file is not None:
        try:
            nodes += read_node_file(args.node_file)
        except OSError as error:
            raise CommandError(f"cannot read {args.node_file}: {error.strerror or error}") from None
        except ValueError as error:
            raise CommandError(str(error)) from None
    if not nodes:
        raise CommandError("no nodes given (NODE as HOST:PORT, or --nodes FILE)")
    return list(dict.fromkeys(nodes))


def add_fleet_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--connect-timeout", type=positive, default=5.0, metavar="S",
                        help="give up a connection attempt after S seconds (default 5)")
    parser.add_argument("--backoff-max", type=positive, default=30.0, metavar="S",
                        help="longest wait between a node's connection attempts (default 30)")
    parser.add_argument("--log-level", default="warning", choices=["debug", "info", "warning", "error"],
                        help="log the nodes' events from this level on, to standard error (default warning)")


LONGEST = 1e9  # seconds (about 31 years): the fleet takes no longer wait


def positive(text: str) -> float:
    """An argparse type: a number of seconds greater than zero and at most LONGEST."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"not a finite number: {text!r}")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be greater than 0: {text!r}")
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


# --- Standard output ---------------------------------------------------------------------


def own_stdout() -> TextIO:
    """Keeps standard output for the command's own output. The module ``Korvel`` writes a
    line to file descriptor 1 at interpreter exit; file descriptor 1 is pointed at /dev/null
    for the life of the process and ``sys.stdout`` writes to a duplicate of the original,
    so ``korvel record -o -`` gives nothing but CSV."""
    sys.stdout.flush()
    original = os.dup(1)
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, 1)
    os.close(null)
    tty = os.isatty(original)
    stream = io.TextIOWrapper(io.FileIO(original, "w"), encoding=sys.stdout.encoding or "utf-8",
                              errors="replace", line_buffering=tty, write_through=tty)
    sys.stdout = stream
    return stream


# --- The command -------------------------------------------------------------------------


def build_parser() -> Parser:
    from . import __version__

    parser = Parser(prog="korvel", allow_abbrev=False,
                    description="Watch, record and plot Korvel sensor nodes, or simulate some.")
    parser.add_argument("--version", action="version", version=f"korvel {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)
    for name, module_name in COMMANDS.items():
        module = importlib.import_module(module_name)
        sub = commands.add_parser(name, help=module.HELP, description=module.__doc__, allow_abbrev=False,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        module.configure(sub)
        sub.set_defaults(run=module.run, pass_through=getattr(module, "PASS_THROUGH", False))
    return parser


def _interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status (the console script exits with it).
    SIGTERM ends a command as Ctrl-C does: commands that run until stopped stop cleanly."""
    own_stdout()
    signal.signal(signal.SIGTERM, _interrupt)
    parser = build_parser()
    args, extra = parser.parse_known_args(argv)
    prog = f"korvel {args.command}"
    if extra and not args.pass_through:
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    args.extra = extra

    def one_line(kind: type[BaseException], error: BaseException, trace: TracebackType | None) -> None:
        # Never a traceback: what broke, in one line; the interpreter then exits with status 1.
        print(f"{prog}: error: {kind.__name__}: {error}", file=sys.stderr)

    def warning_line(message: Warning | str, category: type[Warning], filename: str, lineno: int,
                     file: TextIO | None = None, line: str | None = None) -> None:
        # A warning (a recording read only up to where it was cut short) is one line too.
        print(f"{prog}: warning: {message}", file=sys.stderr)

    sys.excepthook = one_line
    warnings.showwarning = warning_line
    try:
        status: int = args.run(args)
    except CommandError as error:
        print(f"{prog}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (korvel record -o - | head): nothing more to say to it.
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115 (stays open for the exit's flush)
        return 0
    except OSError as error:
        print(f"{prog}: error: {error.strerror or error}"
              + (f": {error.filename}" if error.filename else ""), file=sys.stderr)
        return 1
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        sys.stdout = open(os.devnull, "w")  # noqa: SIM115
    return status


if __name__ == "__main__":
    sys.exit(main())
