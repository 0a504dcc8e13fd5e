"""Starts simulated nodes on 127.0.0.1, all served by one korvel-node-sim process
(--count N), prints a HOST:PORT line for each (or writes them to -o FILE), and keeps them
running until interrupted (Ctrl-C or SIGTERM), for trying everything without hardware:

    korvel sim --count 3 --models vessira,strainor -o nodes.txt &
    korvel watch --nodes nodes.txt

With -o, FILE appears whole once every node listens (the commands reading --nodes FILE
wait for it, and follow it as it changes); a FILE an earlier run left is removed first, and
this run's is left in place when the nodes stop.

Options not listed below go to korvel-node-sim unchanged and apply to every node (see
korvel-node-sim --help), for example --rate 50 or --bad-crc-every 10; its own --count
(data packets per connection) is --packets here.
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
import tempfile
from collections.abc import Iterator, Sequence
from dataclasses import dataclass

from ..nodes import NodeAddress
from .common import CommandError

HELP = "start simulated nodes and print their HOST:PORT lines"
PASS_THROUGH = True  # options of korvel-node-sim
DEFAULT_FIRST_ID = 0x0102030405060708
STOP_WAIT = 5.0  # seconds a node may take to end after SIGTERM


def configure(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--count", type=int, metavar="N", help="how many nodes to start (default 1)")
    # The old name of --count: --nodes means a nodes file for every other command.
    parser.add_argument("--nodes", dest="old_count", type=int, help=argparse.SUPPRESS)
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="write the nodes' lines to FILE instead of standard output, whole, once every "
                             "node listens (a reader never sees part of it); a FILE left by an earlier run is "
                             "removed at the start, and this run's is left in place when the nodes stop")
    parser.add_argument("--names", metavar="PATTERN",
                        help="name the nodes in what is printed or written: PATTERN with {i} for the node's "
                             "index from 0, e.g. tank-{i} gives lines like 127.0.0.1:40123 tank-0")
    parser.add_argument("--packets", type=int, metavar="N",
                        help="each node stops sending after N data packets per connection, and keeps the "
                             "connection open (korvel-node-sim's --count; default: no limit)")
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


def node_names(pattern: str | None, count: int) -> list[str]:
    """The names --names PATTERN gives `count` nodes ("" each without a pattern). Raises
    CommandError for a pattern that does not format or a name a nodes file cannot hold."""
    if pattern is None:
        return [""] * count
    try:
        names = [" ".join(pattern.format(i=i).split()) for i in range(count)]
    except (KeyError, IndexError, ValueError) as error:
        raise CommandError(f"--names {pattern!r}: not a pattern with {{i}} ({error})") from None
    if any("#" in name for name in names):
        raise CommandError(f"--names {pattern!r}: a name may not hold '#' (it starts a comment in a nodes file)")
    return names


def write_whole(path: str, text: str) -> None:
    """Writes `text` to `path` so that a reader sees the old file (or none) or all of the
    new one: it is written beside it under a hidden name, synced, then renamed over it."""
    directory = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=f".{os.path.basename(path)}.", suffix=".tmp")
    except OSError as error:
        raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as file:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(file.fileno(), 0o666 & ~umask)  # mkstemp's 0600 would keep other users out
            file.write(text)
            file.flush()
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except OSError as error:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise CommandError(f"cannot write {path}: {error.strerror or error}") from None
    # The rename outlasts a crash of the machine only once the directory is synced.
    with contextlib.suppress(OSError):
        directory_fd = os.open(directory, os.O_RDONLY)
        try:
            os.fsync(directory_fd)
        finally:
            os.close(directory_fd)


def remove_stale(path: str) -> None:
    """Removes the nodes file an earlier run left, so that a command started alongside
    waits for this run's instead of trying nodes that are gone (it follows the file, so it
    would move over to the new nodes, later)."""
    with contextlib.suppress(FileNotFoundError, IsADirectoryError, PermissionError):
        if os.path.isfile(path):
            os.unlink(path)


def in_foreground() -> bool:
    """Whether the command runs in the terminal's foreground, where Ctrl-C reaches it (not
    started with `&`, from a prompt or from a script)."""
    try:
        return sys.stderr.isatty() and os.tcgetpgrp(sys.stdin.fileno()) == os.getpgrp()
    except (OSError, ValueError):
        return False


def node_count(args: argparse.Namespace) -> int:
    """--count, or the old --nodes with a notice."""
    if args.old_count is None:
        return 1 if args.count is None else int(args.count)
    if args.count is not None:
        raise CommandError("--nodes is the old name of --count: give --count only "
                           "(--packets N stops each node after N data packets)")
    print(f"korvel sim: --nodes {args.old_count} is now --count {args.old_count}", file=sys.stderr)
    return int(args.old_count)


def run(args: argparse.Namespace) -> int:
    extra: list[str] = args.extra
    count = node_count(args)
    if count < 1:
        raise CommandError("--count must be at least 1")
    models = [model.strip() for model in args.models.split(",") if model.strip()]
    if not models:
        raise CommandError("--models names no model")
    names = node_names(args.names, count)
    if args.packets is not None:
        if args.packets < 1:
            raise CommandError("--packets must be at least 1")
        extra = [*extra, "--count", str(args.packets)]
    output = None if args.output in (None, "-") else args.output
    if output is not None:
        remove_stale(output)
    try:
        with simulated_nodes(count, models, args.first_id, extra) as nodes:
            named = zip(nodes.addresses, names, strict=True)
            lines = "".join(f"{address} {name}".rstrip() + "\n" for address, name in named)
            if output is None:
                sys.stdout.write(lines)  # at once: a reader of `> FILE` sees no part of it
                sys.stdout.flush()
            else:
                write_whole(output, lines)
            if in_foreground():
                where = "" if output is None else f", listed in {output}"
                print(f"korvel sim: {count} node(s) running{where}; Ctrl-C stops them", file=sys.stderr)
            serve(nodes)
    except KeyboardInterrupt:
        return 0
    return 0
