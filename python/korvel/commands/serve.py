"""Checks a config file of the collector: one fleet, many outputs (files, InfluxDB and
compatible databases, PostgreSQL, MQTT), an HTTP listener for metrics. Prints what the
config would run (the nodes with their names and tags, the outputs with their targets, the
listening address) without connecting to anything, and exits 0; or prints every mistake,
a line each as FILE:LINE: key: problem, and exits 1.

This version checks configs only, so --check is required; running one comes next, and
`korvel serve --check CONFIG` will keep its meaning then.

    korvel serve --check serve.toml
"""

from __future__ import annotations

import argparse
import sys

from ..serve.config import ConfigError, load
from ..serve.summary import summary
from .common import CommandError

HELP = "check a config file of the collector and print what it would run"


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--check", required=True, metavar="CONFIG",
                        help="read and check the TOML config file CONFIG and print what it would run, without "
                             "connecting; required in this version")


def run(args: argparse.Namespace) -> int:
    try:
        config = load(args.check)
    except OSError as error:
        raise CommandError(f"cannot read {args.check}: {error.strerror or error}") from None
    except ConfigError as error:
        for problem in error.problems:
            print(problem, file=sys.stderr)
        return 1
    print("\n".join(summary(config)), flush=True)
    return 0
