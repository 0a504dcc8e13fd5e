"""Runs the collector of a config file: one fleet, many outputs (files, InfluxDB and
compatible databases, PostgreSQL, MQTT), an HTTP listener for metrics. Runs until SIGTERM
or Ctrl-C, which flush and close every output; SIGHUP reads the config again and applies
what changed (nodes and outputs) without touching the rest, or, when the new config does
not check, keeps the running one and logs why. Under systemd (Type=notify) it says when
it is ready, reloading and stopping, pings the watchdog, and logs to the journal.

With --check it reads and checks the config instead and prints what it would run (the
nodes with their names and tags, the outputs with their targets, the listening address)
without connecting to anything, and exits 0; or prints every mistake, a line each as
FILE:LINE: key: problem, and exits 1. --print-unit prints a systemd unit that runs
/etc/korvel/serve.toml.

    korvel serve serve.toml
    korvel serve --check serve.toml
    korvel serve --print-unit | sudo tee /etc/systemd/system/korvel.service
"""

from __future__ import annotations

import argparse
import logging
import signal
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from types import FrameType

from .. import watchdog
from ..log import setup_logging
from ..serve.config import ConfigError, ServeConfig, load
from ..serve.service import CLOSE_GRACE, Service, StartError
from ..serve.summary import summary
from ..serve.systemd import JournalFormatter, SystemdNotifier, logs_to_journal, running_command, unit_text
from .common import CommandError

HELP = "run the collector of a config file (or check one with --check)"
# Stopping closes the outputs side by side within CLOSE_GRACE; the fleet and the listener
# stop around that. Killed later than this after the signal, whatever it is doing.
STOP_GRACE = CLOSE_GRACE + 5 * watchdog.STOP_GRACE
log = logging.getLogger("korvel.serve")


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("config", nargs="?", metavar="CONFIG", help="the TOML config file to run")
    parser.add_argument("--check", metavar="CONFIG",
                        help="read and check the TOML config file CONFIG and print what it would run, without "
                             "connecting")
    parser.add_argument("--print-unit", action="store_true",
                        help="print a systemd unit file that runs korvel serve /etc/korvel/serve.toml")
    parser.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"],
                        help="log from this level on, to standard error (default info)")


def run(args: argparse.Namespace) -> int:
    if args.print_unit:
        print(unit_text(running_command()), end="", flush=True)
        return 0
    if args.check is not None:
        return check(args.check)
    if args.config is None:
        raise CommandError("give the config file to run (korvel serve CONFIG), or --check CONFIG")
    handler = setup_logging(args.log_level)
    if logs_to_journal():
        handler.setFormatter(JournalFormatter())
    return serve(read(args.config))


def check(path: str) -> int:
    try:
        config = load(path)
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None
    except ConfigError as error:
        for problem in error.problems:
            print(problem, file=sys.stderr)
        return 1
    print("\n".join(summary(config)), flush=True)
    return 0


def read(path: str) -> ServeConfig:
    """The config to run; CommandError with its first mistake (--check lists them all)."""
    try:
        return load(path)
    except OSError as error:
        raise CommandError(f"cannot read {path}: {error.strerror or error}") from None
    except ConfigError as error:
        more = len(error.problems) - 1
        raise CommandError(error.problems[0] + (f" (and {more} more: korvel serve --check {path} lists them)"
                                                if more else "")) from None


def serve(config: ServeConfig) -> int:
    service = Service(config, SystemdNotifier())
    with signals(service):
        try:
            service.start()
        except StartError as error:
            raise CommandError(str(error)) from None
        try:
            service.run()
            log.info("stopping: flushing and closing %d outputs", len(service.outputs))
        finally:
            service.close()
    log.info("stopped")
    return 0


@contextmanager
def signals(service: Service) -> Iterator[None]:
    """While the service runs: SIGHUP asks for a reload, SIGTERM and Ctrl-C for a stop at
    the next turn of the loop (never in the middle of a write). A second stop signal
    abandons the outputs' closing; the watchdog kills a service that still has not ended
    STOP_GRACE after the first."""

    def stop(signum: int, frame: FrameType | None) -> None:
        if service.stopping:
            raise KeyboardInterrupt
        service.request_stop()

    handlers = {signal.SIGHUP: lambda signum, frame: service.request_reload(), signal.SIGTERM: stop,
                signal.SIGINT: stop}
    previous = {signum: signal.signal(signum, handler) for signum, handler in handlers.items()}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
