"""Connects to each node, prints its model and identifier, and disconnects.

Exit status 0 when every node answered, 1 otherwise (with one line per failure on
standard error).
"""

from __future__ import annotations

import argparse
import socket
import sys
import threading

import Korvel

from .cli import CommandError, add_node_arguments, nodes_from, positive
from .nodes import NodeAddress, format_id

HELP = "print the model and identifier of nodes"


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--timeout", type=positive, default=10.0, metavar="S",
                        help="give up on a node that has not answered after S seconds (default 10)")


def ipv4_of(node: NodeAddress) -> str:
    """The node's IPv4 address (DeviceClient speaks IPv4). Raises CommandError when the host
    name does not resolve to one."""
    try:
        found = socket.getaddrinfo(node.host, node.port, socket.AF_INET, socket.SOCK_STREAM)
    except (socket.gaierror, UnicodeError) as error:
        raise CommandError(f"{node}: cannot resolve {node.host} to an IPv4 address ({error})") from None
    return str(found[0][4][0])


def identify(node: NodeAddress, timeout: float) -> tuple[str, int]:
    """(model, unique id) of one node. Raises CommandError when it cannot be reached or does
    not identify itself within `timeout`."""
    client = Korvel.DeviceClient(ipv4_of(node), node.port)
    outcome: list[Korvel.LibraryError | None] = []

    def connect() -> None:
        try:
            client.connect()
        except Korvel.LibraryError as error:  # handed to the waiting thread
            outcome.append(error)
        else:
            outcome.append(None)

    # connect() blocks without a bound of its own against a host that never answers the
    # TCP handshake; it lets go of the interpreter lock, so a waiting thread can bound it.
    worker = threading.Thread(target=connect, daemon=True)
    worker.start()
    worker.join(timeout)
    if not outcome:
        # Left to its thread: closing the socket under a blocked connect is no way to end it.
        raise CommandError(f"{node}: no answer within {timeout:g} s")
    try:
        if outcome[0] is not None:
            raise CommandError(f"{node}: {outcome[0]}")
        return client.get_device_type().name, client.get_unique_id()
    finally:
        client.disconnect()


def run(args: argparse.Namespace) -> int:
    nodes = nodes_from(args)
    failed = 0
    for node in nodes:
        try:
            model, unique_id = identify(node, args.timeout)
        except CommandError as error:
            print(f"korvel info: error: {error}", file=sys.stderr)
            failed += 1
            continue
        print(f"{node}  {model:<8}  {format_id(unique_id)}", flush=True)
    return 1 if failed else 0
