"""The ``korvel`` command. Each subcommand is a module of :mod:`korvel.commands` with

- ``HELP``: its one-line summary,
- ``configure(parser)``: adds its arguments to its own parser,
- ``run(args) -> int``: does the work and returns the exit status,
- optionally ``PASS_THROUGH = True``: arguments it does not know are not an error but
  reach it as ``args.extra`` (``korvel sim`` hands them to the simulated node),

registered by one line in :data:`COMMANDS`. A command raises
:class:`~korvel.commands.common.CommandError` for a failure the user can fix; it reaches
the terminal as one line and exit status 1.
"""

from __future__ import annotations

import argparse
import importlib
import io
import os
import signal
import sys
import warnings
from collections.abc import Sequence
from types import FrameType, TracebackType
from typing import NoReturn, TextIO

from . import watchdog
from .commands.common import CommandError

# Subcommand name -> module. Optional extras are imported by a command's run(), never here.
COMMANDS: dict[str, str] = {
    "info": "korvel.commands.info",
    "watch": "korvel.commands.watch",
    "record": "korvel.commands.record",
    "plot": "korvel.commands.plot",
    "sim": "korvel.commands.sim",
    "replay": "korvel.commands.replay",
    "bridge": "korvel.commands.bridge",
    "convert": "korvel.commands.convert",
    "serve": "korvel.commands.serve",
    "dashboard": "korvel.commands.dashboard",
}


class Parser(argparse.ArgumentParser):
    """Usage errors are one line and exit status 1, like every other error of the command."""

    def error(self, message: str) -> NoReturn:
        self.exit(1, f"{self.prog}: error: {message} (see {self.prog} --help)\n")

    def unknown_options(self, args: Sequence[str]) -> list[str]:
        """The options in `args` that this parser does not know. argparse would take the
        word after an unknown option for a positional argument and complain of that first
        (``record --bogus x``: "bad node 'x'")."""
        known = self._option_string_actions
        unknown = []
        for arg in args:
            if arg == "--":
                break
            if not arg.startswith("-") or arg == "-" or self._negative_number_matcher.match(arg):
                continue
            name = arg.split("=", 1)[0] if arg.startswith("--") else arg[:2]
            if name not in known:
                unknown.append(name)
        return unknown


class CommandsHelp(argparse.HelpFormatter):
    """argparse's help, with the commands' column wide enough for the longest name: argparse
    leaves the commands' indentation out of that width, so "dashboard" was wrapped."""

    def add_argument(self, action: argparse.Action) -> None:
        super().add_argument(action)
        if isinstance(action, argparse._SubParsersAction) and action.choices:
            longest = max(len(name) for name in action.choices)
            self._action_max_length = max(self._action_max_length,
                                          longest + self._current_indent + self._indent_increment)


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

    parser = Parser(prog="korvel", allow_abbrev=False, formatter_class=CommandsHelp,
                    description="Watch, record and plot Korvel sensor nodes, or simulate some.")
    parser.add_argument("--version", action="version", version=f"korvel {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True, parser_class=Parser)
    for name, module_name in COMMANDS.items():
        module = importlib.import_module(module_name)
        sub = commands.add_parser(name, help=module.HELP, description=module.__doc__, allow_abbrev=False,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        module.configure(sub)
        sub.set_defaults(run=module.run, pass_through=getattr(module, "PASS_THROUGH", False),
                         stop_grace=getattr(module, "STOP_GRACE", watchdog.STOP_GRACE))
    return parser


def check_options(parser: Parser, argv: Sequence[str]) -> None:
    """Refuses an option the command does not know before its arguments are read, unless
    the command passes them through."""
    command = next((arg for arg in argv if not arg.startswith("-")), None)
    if command not in COMMANDS or getattr(importlib.import_module(COMMANDS[command]), "PASS_THROUGH", False):
        return
    subparsers = next(action for action in parser._actions if isinstance(action, argparse._SubParsersAction))
    sub: Parser = subparsers.choices[command]
    rest = list(argv)[list(argv).index(command) + 1:]
    if "-h" not in rest and "--help" not in rest and (unknown := sub.unknown_options(rest)):
        sub.error(f"unrecognized arguments: {' '.join(unknown)}")


def _interrupt(signum: int, frame: FrameType | None) -> None:
    raise KeyboardInterrupt


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command; returns its exit status (the console script exits with it).
    SIGTERM ends a command as Ctrl-C does: commands that run until stopped stop cleanly,
    and any command that has not ended a second later (a command's STOP_GRACE) is killed."""
    own_stdout()
    signal.signal(signal.SIGTERM, _interrupt)
    parser = build_parser()
    argv = sys.argv[1:] if argv is None else list(argv)
    check_options(parser, argv)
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
        with watchdog.watching(args.stop_grace, prog):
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
