"""Starts simulated nodes on 127.0.0.1, all served by one korvel-node-sim process
(--nodes N), prints a HOST:PORT line for each, and keeps them running until interrupted
(Ctrl-C or SIGTERM), for trying everything without hardware:

    korvel sim --nodes 3 --models vessira,strainor > nodes.txt &
    korvel watch --nodes nodes.txt

Options not listed below go to korvel-node-sim unchanged and apply to every node (see
korvel-node-sim --help), for example --rate 50 or --bad-crc-every 10.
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
    """The simulated node's program: $KORVEL_NODE_SIM (a build of one's own, say), else the
    one beside this interpreter's scripts, else the one on PATH."""
    if chosen := os.environ.get("KORVEL_NODE_SIM"):
        return chosen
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
class SimulatedNodes:
    """One korvel-node-sim process serving every node, and the nodes' addresses in order."""
    addresses: list[NodeAddress]
    process: subprocess.Popen[bytes]


def start_nodes(count: int, options: Sequence[str], script: bytes | None = None) -> SimulatedNodes:
    """Starts one korvel-node-sim serving `count` nodes (those of `script`, given on its
    standard input, when there is one) and waits for their port lines. Raises CommandError
    with the node's own message when it does not start."""
    nodes = ["--script", "-"] if script is not None else ["--nodes", str(count)]
    process = subprocess.Popen(
        [node_sim(), "--port", "0", "--quiet", *nodes, *options],
        stdin=subprocess.DEVNULL if script is None else subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=True,  # Ctrl-C reaches `korvel sim`, which then stops its nodes
        preexec_fn=_die_with_parent,  # noqa: PLW1509 (no threads run at this point)
    )
    assert process.stdout is not None and process.stderr is not None
    if script is not None:
        _hand_over(process, script)
    addresses: list[NodeAddress] = []
    while len(addresses) < count:
        line = process.stdout.readline().strip()
        if not line.isdigit():
            stop_nodes(SimulatedNodes(addresses, process))
            message = process.stderr.read().decode(errors="replace").strip().splitlines()
            _close_pipes(process)
            raise CommandError(message[0] if message else f"korvel-node-sim exited with status {process.returncode}")
        addresses.append(NodeAddress("127.0.0.1", int(line)))
    return SimulatedNodes(addresses, process)


def _hand_over(process: subprocess.Popen[bytes], script: bytes) -> None:
    """Writes the script to the node, which reads it whole before it listens. A node that
    refuses it stops reading: what it says about it is read from its standard error."""
    assert process.stdin is not None
    try:
        process.stdin.write(script)
        process.stdin.flush()
    except BrokenPipeError:
        pass
    finally:
        with contextlib.suppress(OSError):
            process.stdin.close()


def _close_pipes(process: subprocess.Popen[bytes]) -> None:
    for pipe in (process.stdout, process.stderr):
        if pipe is not None and not pipe.closed:
            pipe.close()


def stop_nodes(nodes: SimulatedNodes) -> None:
    """Ends the nodes' process (SIGTERM, then SIGKILL after STOP_WAIT seconds). Its pipes
    stay open for what it has left in them."""
    if nodes.process.poll() is None:
        nodes.process.terminate()
    try:
        nodes.process.wait(STOP_WAIT)
    except subprocess.TimeoutExpired:
        nodes.process.kill()
        nodes.process.wait()


@contextlib.contextmanager
def simulated_nodes(count: int, models: Sequence[str] = ("vessira",), first_id: int = DEFAULT_FIRST_ID,
                    options: Sequence[str] = (), script: bytes | None = None) -> Iterator[SimulatedNodes]:
    """Runs `count` nodes in one process for the life of the block: node i has model
    models[i % len] and identifier first_id + i (mod 2**64); `options` go to every node
    (and may override both: a given --id is where the identifiers start counting). With a
    korvel-node-sim `script`, its `count` nodes are served instead (models and first_id
    do not apply)."""
    given = [] if script is not None else ["--model", ",".join(models), "--id", str(first_id)]
    nodes = start_nodes(count, [*given, *options], script)
    try:
        yield nodes
    finally:
        stop_nodes(nodes)
        _close_pipes(nodes.process)


def serve(nodes: SimulatedNodes) -> None:
    """Passes the nodes' messages on to standard error until their process ends
    (CommandError) or the command is told to stop."""
    process = nodes.process
    assert process.stdout is not None and process.stderr is not None
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        selector.register(process.stderr, selectors.EVENT_READ)
        while True:
            for key, _ in selector.select():
                line = key.fileobj.readline()  # type: ignore[union-attr]
                if line:
                    if key.fileobj is process.stderr:
                        print(line.decode(errors="replace").rstrip(), file=sys.stderr)
                    continue
                selector.unregister(key.fileobj)
                if process.poll() is not None or key.fileobj is process.stdout:
                    status = process.wait()
                    raise CommandError(f"simulated nodes ended (exit status {status})")


def run(args: argparse.Namespace) -> int:
    extra: list[str] = args.extra
    if args.nodes < 1:
        raise CommandError("--nodes must be at least 1")
    models = [model.strip() for model in args.models.split(",") if model.strip()]
    if not models:
        raise CommandError("--models names no model")
    try:
        with simulated_nodes(args.nodes, models, args.first_id, extra) as nodes:
            for address in nodes.addresses:
                print(address)
            sys.stdout.flush()
            if sys.stderr.isatty():
                print(f"korvel sim: {len(nodes.addresses)} node(s) running; Ctrl-C stops them", file=sys.stderr)
            serve(nodes)
    except KeyboardInterrupt:
        return 0
    return 0
