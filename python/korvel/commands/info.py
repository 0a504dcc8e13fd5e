"""Connects to each node, prints its model and identifier, and disconnects.

Exit status 0 when every node answered, 1 otherwise (with one line per failure on
standard error).
"""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Iterator, Sequence

import Korvel

from ..fleet import make_fleet
from ..models import model_name
from ..nodes import NodeAddress, format_id
from ..notifier import Listener, Notifier
from .common import add_node_arguments, nodes_from, positive

HELP = "print the model and identifier of nodes"


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--timeout", type=positive, default=10.0, metavar="S",
                        help="give up on a node that has not answered after S seconds (default 10)")


class Answers(Listener):
    """A node's first connection or failed attempt is its answer; it is then removed
    from the fleet (no more streaming or retrying)."""

    def __init__(self, fleet: Korvel.Fleet, order: dict[int, int]) -> None:
        self.fleet = fleet
        self.order = order
        self.answers: dict[int, tuple[str, int] | str] = {}

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        self._answer(event.node, (model_name(event.device_type), event.unique_id))

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        self._answer(event.node, event.message)

    def _answer(self, node: int, answer: tuple[str, int] | str) -> None:
        i = self.order[node]
        if i not in self.answers:
            self.answers[i] = answer
            self.fleet.remove(node)


def identify(nodes: Sequence[NodeAddress], timeout: float) -> Iterator[tuple[NodeAddress, tuple[str, int] | str]]:
    """Each node with its (model, unique id), or with why it did not answer: in the order
    given, each as soon as it and those before it are known.

    Through a fleet, which takes host names and IPv6 (DeviceClient speaks IPv4 only) and
    tries every node at once; the first failed attempt is a node's answer."""
    fleet = make_fleet(connect_timeout=timeout)
    answers = Answers(fleet, {fleet.add(node.host, node.port): i for i, node in enumerate(nodes)})
    notifier = Notifier(fleet, [answers])
    given = 0
    deadline = time.monotonic() + timeout
    with fleet:
        while given < len(nodes):
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                break
            notifier.poll(remaining)
            while given in answers.answers:
                yield nodes[given], answers.answers[given]
                given += 1
    for i in range(given, len(nodes)):
        yield nodes[i], answers.answers.get(i, f"no answer within {timeout:g} s")


def run(args: argparse.Namespace) -> int:
    failed = 0
    for node, answer in identify(nodes_from(args), args.timeout):
        if isinstance(answer, str):
            print(f"korvel info: error: {node}: {answer}", file=sys.stderr)
            failed += 1
        else:
            model, unique_id = answer
            print(f"{node}  {model:<8}  {format_id(unique_id)}", flush=True)
    return 1 if failed else 0
