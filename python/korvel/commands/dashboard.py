"""Shows the nodes in a browser without a config file: the collector of korvel serve
with the given nodes, no outputs, and its HTTP listener on loopback, whose page shows the
whole fleet live (the table of every node, charts of the chosen ones, each node's page).
Prints the page's address; runs until interrupted (Ctrl-C). A --nodes FILE is followed:
nodes added to it are shown, nodes taken out of it go.

    korvel dashboard 127.0.0.1:5000 127.0.0.1:5001
    korvel dashboard --nodes nodes.txt --listen 127.0.0.1:8080

For a dashboard that others reach, with a token, and outputs beside it, run korvel
serve with an [http] table in its config.
"""

from __future__ import annotations

import argparse
import signal
import threading
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace
from pathlib import Path
from types import FrameType

from ..log import setup_logging
from ..nodes import NamedNode, NodeAddress
from ..serve import config as cfg
from ..serve.service import Service, StartError
from .common import (
    NODE_FILE_FOLLOW,
    CommandError,
    NodeFileFollower,
    add_fleet_arguments,
    add_node_arguments,
    follower_of,
    named_nodes_from,
)

HELP = "show the nodes live in a browser (a page served on loopback)"
SOURCE = Path("korvel dashboard")  # what the in-memory config says it was read from


def listen_argument(text: str) -> NodeAddress:
    try:
        address = cfg.parse_listen(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None
    if not cfg.loopback(address.host):
        raise argparse.ArgumentTypeError(f"{address} may be reached from other machines: the dashboard command "
                                         "listens on loopback only (korvel serve with a token serves others)")
    return address


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--listen", type=listen_argument, default=cfg.parse_listen(cfg.LISTEN), metavar="HOST:PORT",
                        help=f"serve the page at HOST:PORT, a loopback address (default {cfg.LISTEN}; port 0: "
                             "any free port)")
    add_fleet_arguments(parser)


def config_of(args: argparse.Namespace, nodes: list[NamedNode]) -> cfg.ServeConfig:
    """The collector's config for the command's nodes and options: no outputs."""
    fleet = dict(cfg.FLEET_DEFAULTS)
    fleet.update(connect_timeout=args.connect_timeout, backoff_max=args.backoff_max, max_latency=args.max_latency,
                 backend=args.backend, inactivity_limit=args.inactivity_limit)
    fleet["backoff_min"] = min(float(fleet["backoff_min"]), args.backoff_max)
    return cfg.ServeConfig(SOURCE, None, fleet, tuple(fleet), config_nodes(nodes), (), cfg.Http(args.listen),
                           Path.cwd())


def config_nodes(nodes: list[NamedNode]) -> tuple[cfg.Node, ...]:
    return tuple(cfg.Node(node.address, node.name) for node in nodes)


class Dashboard(Service):
    """The collector, reloaded from the nodes file (if any) instead of a config file."""

    def __init__(self, config: cfg.ServeConfig, follower: NodeFileFollower | None) -> None:
        super().__init__(config)
        self.follower = follower

    def reload(self) -> None:
        nodes = None if self.follower is None else self.follower.changed()
        if nodes is not None:
            self.apply(replace(self.config, nodes=config_nodes(nodes)))


def run(args: argparse.Namespace) -> int:
    setup_logging(args.log_level)
    service = Dashboard(config_of(args, named_nodes_from(args)), follower_of(args))
    with stopped_by_signals(service), following(service):
        try:
            service.start()
        except StartError as error:
            raise CommandError(str(error).removeprefix("[http]: ")) from None
        try:
            count = len(service.nodes)
            print(f"the dashboard of {count} node{'' if count == 1 else 's'} at {service.http.url}/ (Ctrl-C stops it)",
                  flush=True)
            service.run()
        finally:
            service.close()
    return 0


@contextmanager
def stopped_by_signals(service: Service) -> Iterator[None]:
    """Ctrl-C and SIGTERM stop the service at the next turn of its loop; a second one at once."""

    def stop(signum: int, frame: FrameType | None) -> None:
        if service.stopping:
            raise KeyboardInterrupt
        service.request_stop()

    previous = {signum: signal.signal(signum, stop) for signum in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


@contextmanager
def following(service: Dashboard) -> Iterator[None]:
    """Asks the service to look at its nodes file every NODE_FILE_FOLLOW seconds."""
    if service.follower is None:
        yield
        return
    done = threading.Event()

    def ask() -> None:
        while not done.wait(NODE_FILE_FOLLOW):
            service.request_reload()

    thread = threading.Thread(target=ask, name="korvel nodes file", daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
