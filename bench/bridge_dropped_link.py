#!/usr/bin/env python3
"""The bridge's memory while its broker keeps dropping the link.

    python bench/bridge_dropped_link.py [--nodes 200] [--seconds 80] [--side NAME=PYTHONPATH ...]

A broker of this script's own on loopback accepts each connection (CONNACK) and closes
it at the first PUBLISH, so the bridge connects again and again and the broker never
acknowledges anything. --nodes korvel-node-sim processes stream behind the bridge. Each
--side runs `python -m korvel bridge` with its PYTHONPATH (the korvel package to
measure; by default the one this Python imports) for --seconds, one side after the
other, with the same nodes. Reported per side: connects, the status line's "in flight"
and VmRSS at the start and every 10 s, and the growth of each.
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The tests' misbehaving broker: it accepts each connection and closes it at the first PUBLISH.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
from flaky_broker import FlakyBroker  # noqa: E402


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def start_sims(nodes: int, rate: float) -> tuple[list[subprocess.Popen[str]], list[str]]:
    sim = shutil.which("korvel-node-sim")
    if sim is None:
        raise SystemExit("korvel-node-sim is not on PATH: pip install . first")
    processes, addresses = [], []
    for i in range(nodes):
        process = subprocess.Popen([sim, "--port", "0", "--quiet", "--rate", str(rate), "--id", str(0x1000 + i)],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert process.stdout is not None
        addresses.append(f"127.0.0.1:{int(process.stdout.readline())}")
        processes.append(process)
    return processes, addresses


Sample = tuple[float, int, int, float]


def run_side(name: str, pythonpath: str | None, nodes_file: Path, seconds: float) -> list[Sample]:
    """(seconds since start, connects, in flight, VmRSS MiB) at the start and every 10 s."""
    broker = FlakyBroker()  # dropping: every connection ends at its first PUBLISH
    env = dict(os.environ)
    if pythonpath is not None:
        env["PYTHONPATH"] = pythonpath
    bridge = subprocess.Popen([sys.executable, "-m", "korvel", "bridge", "--nodes", str(nodes_file), "--broker",
                               f"127.0.0.1:{broker.port}", "--client-id", f"bench-{name}"],
                              stderr=subprocess.PIPE, text=True, env=env)
    in_flight = [0]

    def read_status() -> None:
        assert bridge.stderr is not None
        for line in bridge.stderr:
            found = re.search(r"in flight ([0-9,]+)", line)
            if found:
                in_flight[0] = int(found[1].replace(",", ""))

    threading.Thread(target=read_status, daemon=True).start()
    samples = []
    start = time.monotonic()
    try:
        # The status line comes every 10 s; each sample follows the line just drawn.
        for tick in range(int(seconds // 10) + 1):
            time.sleep(max(0.0, start + 10 * tick + 0.5 - time.monotonic()))
            samples.append((time.monotonic() - start, broker.connects, in_flight[0], rss_mib(bridge.pid)))
            print(f"{name}: {samples[-1][0]:.0f} s, {samples[-1][1]} connects, in flight {samples[-1][2]}, "
                  f"RSS {samples[-1][3]:.1f} MiB", file=sys.stderr)
    finally:
        bridge.terminate()
        bridge.wait()
        broker.close()
    return samples


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=200)
    parser.add_argument("--rate", type=float, default=10.0, help="packets per second per node (default 10)")
    parser.add_argument("--seconds", type=float, default=80.0)
    parser.add_argument("--side", action="append", metavar="NAME=PYTHONPATH",
                        help="a korvel package to measure (default: the one this Python imports)")
    args = parser.parse_args()
    sides = [tuple(side.split("=", 1)) for side in args.side] if args.side else [("this", None)]

    processes, addresses = start_sims(args.nodes, args.rate)
    results = {}
    try:
        with tempfile.TemporaryDirectory() as tmp:
            nodes_file = Path(tmp) / "nodes.txt"
            nodes_file.write_text("\n".join(addresses) + "\n")
            for name, path in sides:
                results[name] = run_side(name, path, nodes_file, args.seconds)
    finally:
        for process in processes:
            process.terminate()
        for process in processes:
            process.wait()

    print(f"\n{args.nodes} nodes at {args.rate:g} packets/s each, broker dropping the link at the first PUBLISH, "
          f"{args.seconds:g} s per side\n")
    print("| side | connects | in flight, start → end | VmRSS MiB, start → end | RSS growth MiB |")
    print("|---|---:|---:|---:|---:|")
    for name, samples in results.items():
        first, last = samples[0], samples[-1]
        print(f"| {name} | {last[1]} | {first[2]:,} → {last[2]:,} | {first[3]:.1f} → {last[3]:.1f} | "
              f"{last[3] - first[3]:+.1f} |")
    print("\n| s | " + " | ".join(f"{name} connects | {name} in flight | {name} VmRSS MiB" for name in results) + " |")
    print("|---:|" + "---:|---:|---:|" * len(results))
    for row in zip(*results.values(), strict=False):
        print(f"| {row[0][0]:.0f} | " + " | ".join(f"{c} | {f:,} | {r:.1f}" for _, c, f, r in row) + " |")


if __name__ == "__main__":
    main()
