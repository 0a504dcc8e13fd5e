#!/usr/bin/env python3
"""Many streaming clients in one Python process, beside one client flooding.

    python bench/many_clients.py [--clients N] [--rate R] [--seconds S] [--flood-seconds F]

Needs the installed package (korvel-node-sim on PATH). One simulated node serves N
connections, each sending R data packets per second. Measured in one run:

- bring-up: making, connecting and starting the listeners of the N clients, one after
  another on the main thread (the first ones already stream while the last connect);
- CPU per delivered packet while all N stream: process CPU time (every thread of this
  process; the node is another process) over the packets the callbacks received;
- teardown: deleting the N clients (each deletion stops and joins its listener);
- the same CPU per packet with one client and a node flooding it (--flood), the cheapest
  delivery there is, and the ratio of the two.

The callback only counts, so the figures are the cost of delivery itself.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import time
from collections.abc import Callable

import Korvel


class Node:
    """korvel-node-sim with the given options, on a free loopback port."""

    def __init__(self, *options: str) -> None:
        sim = shutil.which("korvel-node-sim")
        if sim is None:
            sys.exit("korvel-node-sim not on PATH: pip install . first")
        self.process = subprocess.Popen([sim, "--port", "0", "--quiet", *options], stdout=subprocess.PIPE, text=True)
        assert self.process.stdout is not None
        self.port = int(self.process.stdout.readline())

    def close(self) -> None:
        self.process.terminate()
        self.process.wait()


def counting() -> tuple[list[int], Callable[[object, int, list[int]], None]]:
    """A callback that counts into a cell of its own (one listener per cell: no races)."""
    cell = [0]

    def on_data(client: object, header: int, data: list[int]) -> None:
        cell[0] += 1

    return cell, on_data


def listening_client(port: int) -> tuple[Korvel.DeviceClient, list[int]]:
    client = Korvel.DeviceClient("127.0.0.1", port)
    client.connect()
    cell, on_data = counting()
    client.assign_handlers(on_data)
    client.start_listening()
    return client, cell


def cpu_per_packet(cells: list[list[int]], seconds: float) -> tuple[float, float]:
    """Process CPU microseconds per delivered packet, and packets per second, over `seconds`."""
    n0, t0, c0 = sum(c[0] for c in cells), time.perf_counter(), time.process_time()
    time.sleep(seconds)
    n1, t1, c1 = sum(c[0] for c in cells), time.perf_counter(), time.process_time()
    packets = max(n1 - n0, 1)
    return (c1 - c0) / packets * 1e6, packets / (t1 - t0)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--rate", type=int, default=200, help="packets per second per client")
    parser.add_argument("--seconds", type=float, default=10.0, help="steady streaming measured")
    parser.add_argument("--flood-seconds", type=float, default=5.0, help="one client flooded")
    args = parser.parse_args()

    flood = Node("--flood", "--values", "wave")
    client, cell = listening_client(flood.port)
    cpu_per_packet([cell], 1.0)  # warm up
    flood_us, flood_rate = cpu_per_packet([cell], args.flood_seconds)
    del client
    flood.close()

    node = Node("--rate", str(args.rate), "--values", "wave")
    start = time.perf_counter()
    clients = [listening_client(node.port) for _ in range(args.clients)]
    bring_up = time.perf_counter() - start
    cells = [c for _, c in clients]
    cpu_per_packet(cells, 1.0)  # settle
    many_us, many_rate = cpu_per_packet(cells, args.seconds)
    start = time.perf_counter()
    clients.clear()
    teardown = time.perf_counter() - start
    node.close()

    print(f"{args.clients} clients at {args.rate} packets/s each")
    print(f"bring-up (connect + listen) : {bring_up:8.2f} s   (goal <= 2 s)")
    print(f"teardown (delete)           : {teardown:8.2f} s   (goal <= 2 s)")
    print(f"delivered                   : {many_rate:8.0f} packets/s (offered {args.clients * args.rate})")
    print(f"CPU per packet, many        : {many_us:8.2f} us")
    print(f"CPU per packet, one flooded : {flood_us:8.2f} us   ({flood_rate:.0f} packets/s)")
    print(f"ratio many / flood          : {many_us / flood_us:8.1f}     (goal <= 3)")


if __name__ == "__main__":
    main()
