"""Starts simulated nodes (korvel-node-sim) on 127.0.0.1, prints a HOST:PORT line for each,
and keeps them running until interrupted (Ctrl-C or SIGTERM), for trying everything
without hardware:

    korvel sim --nodes 3 --models vessira,strainor > nodes.txt &
    korvel watch --nodes nodes.txt

Options not listed below go to every korvel-node-sim unchanged (see korvel-node-sim
--help), for example --rate 50 or --bad-crc-every 10.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import os
import selectors
import shutil
import signal
import subprocess
import sys
import sysconfig
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from ..nodes import NodeAddress
from .common import CommandError

HELP = "start simulated nodes and print their HOST:PORT lines"
PASS_THROUGH = True  # options of korvel-node-sim
DEFAULT_FIRST_ID = 0x0102030405060708
STOP_WAIT = 5.0  # seconds a node may take to end after SIGTERM


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--nodes", type=int, default=1, metavar="N", help="how many nodes to start (default 1)")
    parser.add_argument("--models", default="vessira", metavar="LIST",
                        help="comma-separated models given to the nodes in turn (vessira, strainor or a "
                             "device-ID code), e.g. vessira,strainor (default vessira)")
    parser.add_argument("--first-id", type=identifier, default=DEFAULT_FIRST_ID, metavar="ID",
                        help="identifier of the first node; the others count up from it "
                             f"(default 0x{DEFAULT_FIRST_ID:016x})")


def identifier(text: str) -> int:
    """An argparse type: a 64-bit identifier, decimal or 0x hex."""
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value < 2**64:
        raise argparse.ArgumentTypeError(f"must be from 0 to 0xffffffffffffffff: {text!r}")
    return value


def node_sim() -> str:
    """The simulated node's program: beside this interpreter's scripts, else on PATH."""
    beside = os.path.join(sysconfig.get_path("scripts"), "korvel-node-sim")
    if os.access(beside, os.X_OK):
        return beside
    found = shutil.which("korvel-node-sim")
    if found is None:
        raise CommandError("korvel-node-sim not found (it is installed with the korvel package)")
    return found


def _die_with_parent() -> None:
    # A node must not outlive a `korvel sim` that was killed outright.
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


@dataclass
class SimulatedNode:
    address: NodeAddress
    process: subprocess.Popen[bytes]


def start_node(options: Sequence[str]) -> SimulatedNode:
    """Starts one node and waits for its port line. Raises CommandError with the node's
    own message when it does not start."""
    process = subprocess.Popen(
        [node_sim(), "--port", "0", "--quiet", *options],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True,  # Ctrl-C reaches `korvel sim`, which then stops its nodes
        preexec_fn=_die_with_parent,  # noqa: PLW1509 (no threads run at this point)
    )
    assert process.stdout is not None and process.stderr is not None
    line = process.stdout.readline().strip()
    if not line.isdigit():
        process.wait()
        message = process.stderr.read().decode(errors="replace").strip().splitlines()
        _close_pipes(process)
        raise CommandError(message[0] if message else f"korvel-node-sim exited with status {process.returncode}")
    return SimulatedNode(NodeAddress("127.0.0.1", int(line)), process)


def _close_pipes(process: subprocess.Popen[bytes]) -> None:
    for pipe in (process.stdout, process.stderr):
        if pipe is not None:
            pipe.close()


def stop_nodes(nodes: Sequence[SimulatedNode]) -> None:
    for node in nodes:
        if node.process.poll() is None:
            node.process.terminate()
    for node in nodes:
        try:
            node.process.wait(STOP_WAIT)
        except subprocess.TimeoutExpired:
            node.process.kill()
            node.process.wait()
        _close_pipes(node.process)


@contextlib.contextmanager
def simulated_nodes(count: int, models: Sequence[str] = ("vessira",), first_id: int = DEFAULT_FIRST_ID,
                    options: Sequence[str] = ()) -> Iterator[list[SimulatedNode]]:
    """Runs `count` nodes for the life of the block: node i has model models[i % len] and
    identifier first_id + i; `options` go to every node (and may override both)."""
    nodes: list[SimulatedNode] = []
    try:
        for i in range(count):
            model = models[i % len(models)]
            nodes.append(start_node(["--model", model, "--id", str((first_id + i) % 2**64), *options]))
        yield nodes
    finally:
        stop_nodes(nodes)


def serve(nodes: Sequence[SimulatedNode]) -> None:
    """Passes the nodes' messages on to standard error until one ends (CommandError) or
    the command is told to stop."""
    with selectors.DefaultSelector() as selector:
        for node in nodes:
            assert node.process.stdout is not None and node.process.stderr is not None
            selector.register(node.process.stdout, selectors.EVENT_READ, node)
            selector.register(node.process.stderr, selectors.EVENT_READ, node)
        while True:
            for key, _ in selector.select():
                node = key.data
                line = key.fileobj.readline()  # type: ignore[union-attr]
                if line:
                    if key.fileobj is node.process.stderr:
                        print(f"{node.address}: {line.decode(errors='replace').rstrip()}", file=sys.stderr)
                    continue
                selector.unregister(key.fileobj)
                if node.process.poll() is not None or key.fileobj is node.process.stdout:
                    status = node.process.wait()
                    raise CommandError(f"simulated node {node.address} ended (exit status {status})")


def run(args: argparse.Namespace) -> int:
    extra: list[str] = args.extra
    if args.nodes < 1:
        raise CommandError("--nodes must be at least 1")
    models = [model.strip() for model in args.models.split(",") if model.strip()]
    if not models:
        raise CommandError("--models names no model")
    try:
        with simulated_nodes(args.nodes, models, args.first_id, extra) as nodes:
            for node in nodes:
                print(node.address)
            sys.stdout.flush()
            if sys.stderr.isatty():
                print(f"korvel sim: {len(nodes)} node(s) running; Ctrl-C stops them", file=sys.stderr)
            serve(nodes)
    except KeyboardInterrupt:
        return 0
    return 0
