#!/usr/bin/env python3
"""Watch several sensor nodes at once: a line per reading, and a line whenever a node
connects or drops off (the fleet connects it again by itself).

    python examples/fleet.py                       # three simulated nodes; one is
                                                   # restarted halfway through
    python examples/fleet.py HOST:PORT [HOST:PORT ...]

Runs for --seconds (default: 6 with simulated nodes, else until Ctrl-C).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import time
from datetime import datetime

import Korvel


class SimulatedNode:
    """korvel-node-sim on a loopback port; restart() brings it back on the same port."""

    def __init__(self, *options: str) -> None:
        scripts = sysconfig.get_path("scripts")
        sim = shutil.which("korvel-node-sim") or shutil.which("korvel-node-sim", path=scripts)
        if sim is None:
            sys.exit("korvel-node-sim not found: install the package with `pip install .`")
        self.command = [sim, "--quiet", "--rate", "2", *options]
        self.port = 0
        self.process = self.launch()

    def launch(self) -> subprocess.Popen[str]:
        process = subprocess.Popen([*self.command, "--port", str(self.port)], stdout=subprocess.PIPE, text=True)
        assert process.stdout is not None
        self.port = int(process.stdout.readline())
        return process

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()

    def restart(self) -> None:
        self.stop()
        self.process = self.launch()


def describe(event: Korvel.FleetEvent, names: dict[int, str]) -> str:
    stamp = datetime.fromtimestamp(event.time).strftime("%H:%M:%S.%f")[:-3]
    name = names[event.node]
    if isinstance(event, Korvel.NodePacket):
        try:
            text = "  ".join(f"{key}={value:.2f}" for key, value in event.values().items())
        except Korvel.ProtocolError as error:
            text = f"unreadable data ({error})"
        return f"{stamp}  {name}  {text}"
    if isinstance(event, Korvel.NodeConnected):
        return f"{stamp}  {name}  connected: {event.device_type.name}, identifier 0x{event.unique_id:016X}"
    if isinstance(event, Korvel.NodeWarning):
        return f"{stamp}  {name}  warning {event.code}: {event.message}"
    assert isinstance(event, Korvel.NodeDisconnected)
    return f"{stamp}  {name}  link ended ({event.code}: {event.message}); next try in {event.retry_in:.1f} s"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("nodes", nargs="*", metavar="HOST:PORT", help="nodes to watch (default: simulated ones)")
    parser.add_argument("--seconds", type=float, help="stop after this long")
    args = parser.parse_args()

    simulated: list[SimulatedNode] = []
    if args.nodes:
        targets = [(host, int(port)) for host, _, port in (n.rpartition(":") for n in args.nodes)]
    else:
        simulated = [SimulatedNode("--model", "vessira", "--id", "0x1001"),
                     SimulatedNode("--model", "strainor", "--records", "2", "--id", "0x2002"),
                     SimulatedNode("--model", "vessira", "--id", "0x3003")]
        targets = [("127.0.0.1", node.port) for node in simulated]
        if args.seconds is None:
            args.seconds = 6.0
    end = time.monotonic() + args.seconds if args.seconds is not None else None
    restart_at = time.monotonic() + args.seconds / 2 if simulated and args.seconds else None

    try:
        with Korvel.Fleet(backoff_min=0.2, backoff_max=2.0) as fleet:
            names = {fleet.add(host, port): f"{host}:{port}" for host, port in targets}
            while end is None or time.monotonic() < end:
                for event in fleet.poll(timeout=0.2):
                    print(describe(event, names), flush=True)
                if restart_at is not None and time.monotonic() >= restart_at:
                    print(f"-- restarting the node on port {simulated[1].port}", flush=True)
                    simulated[1].restart()
                    restart_at = None
            stats = fleet.stats()
            print(f"-- {stats.packets} packets from {stats.nodes} nodes, {stats.reconnects} reconnects")
    except KeyboardInterrupt:
        print("Stopped.")
    finally:
        for node in simulated:
            node.stop()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader went away (`... | head`): end quietly, as shell tools do. Output still
        # buffered, and the module's own goodbye, go to /dev/null instead of failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(141)
