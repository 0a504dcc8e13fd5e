#!/usr/bin/env python3
"""Korvel.Fleet against what a Python user writes instead for many nodes, side by side.

    python bench/fleet_python.py throughput [--nodes 1000] [--seconds 3] [--rounds 3]
    python bench/fleet_python.py connect    [--nodes 10000] [--idle-seconds 10]
    python bench/fleet_python.py recovery   [--nodes 1000] [--down 3] [--backoff-max 5]

Needs the installed package (korvel-node-sim on PATH) and `pip install cobs crcmod`.

throughput: one simulated node process floods one connection per client node with
one-record packets; three clients feed the same consumer callable, taking turns:
the fleet (events from poll()), an asyncio client (one connection per node, frames split
at 0x00, COBS and CRC from PyPI) and one DeviceClient with its own listener thread per
node. Reported: consumer calls per second and process CPU time per call, medians.

connect: a silent node process takes N connections; the time until every node is
identified, by the fleet and by the asyncio client; then, with the fleet and every node
silent, the process's CPU use, memory per node and threads.

recovery: N streaming nodes; their process is killed, stays down, and is started again on
the same port; the time until every node streams again, against backoff_max + 1 s.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any

import crcmod  # type: ignore[import-untyped]
from cobs import cobs  # type: ignore[import-untyped]

import Korvel

ID_REQUEST = bytes([4, 0xFA, 2, 0xFE, 0])


class NodeProcess:
    """korvel-node-sim with the given options, on a free (or the given) loopback port."""

    def __init__(self, *options: str, port: int = 0) -> None:
        sim = shutil.which("korvel-node-sim")
        if sim is None:
            sys.exit("korvel-node-sim not on PATH: pip install . first")
        self.process = subprocess.Popen([sim, "--port", str(port), "--quiet", *options], stdout=subprocess.PIPE,
                                        text=True)
        assert self.process.stdout is not None
        self.port = int(self.process.stdout.readline())

    def close(self, sig: int = signal.SIGTERM) -> None:
        self.process.send_signal(sig)
        self.process.wait()


class Consumer:
    """The callable every client feeds: it counts."""

    def __init__(self) -> None:
        self.count = 0

    def __call__(self, node: object, header: int, data: object) -> None:
        self.count += 1


# --- The asyncio client a user would write ---------------------------------------------

crc16 = crcmod.mkCrcFun(0x10007, initCrc=0, rev=False, xorOut=0)


class NodeProtocol(asyncio.Protocol):
    """One node: sends the identification request, waits for the reply, then hands
    every good data frame to the consumer."""

    def __init__(self, node: int, consumer: Callable[[object, int, object], None],
                 identified: Callable[[], None]) -> None:
        self.node = node
        self.consumer = consumer
        self.identified = identified
        self.pending = b""
        self.streaming = False
        self.transport: asyncio.Transport | None = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        transport.write(ID_REQUEST)

    def data_received(self, chunk: bytes) -> None:
        *frames, self.pending = (self.pending + chunk).split(b"\x00")
        for frame in frames:
            if not frame:
                continue
            try:
                body = cobs.decode(frame)
            except cobs.DecodeError:
                continue
            if len(body) < 3 or crc16(body[2:]) != body[0] | body[1] << 8:
                continue
            if body[2] == 0xFE and not self.streaming:
                self.streaming = True
                self.identified()
            elif self.streaming:
                self.consumer(self.node, body[2], body[3:])


async def asyncio_connect(port: int, nodes: int, consumer: Callable[[object, int, object], None],
                          ) -> tuple[list[NodeProtocol], asyncio.Event]:
    loop = asyncio.get_running_loop()
    all_identified = asyncio.Event()
    left = nodes

    def identified() -> None:
        nonlocal left
        left -= 1
        if left == 0:
            all_identified.set()

    made = await asyncio.gather(*(loop.create_connection(lambda n=n: NodeProtocol(n, consumer, identified),
                                                         "127.0.0.1", port) for n in range(nodes)))
    return [protocol for _, protocol in made], all_identified


def close_all(protocols: list[NodeProtocol]) -> None:
    for protocol in protocols:
        if protocol.transport is not None:
            protocol.transport.close()


# --- throughput ----------------------------------------------------------------------------

Window = tuple[float, float]  # calls per second, CPU µs per call


def measure(consumer: Consumer, seconds: float, wait: Callable[[float], None]) -> Window:
    wait(1.0)  # warm-up
    n0, t0, c0 = consumer.count, time.perf_counter(), time.process_time()
    wait(seconds)
    n1, t1, c1 = consumer.count, time.perf_counter(), time.process_time()
    calls = max(n1 - n0, 1)
    return calls / (t1 - t0), (c1 - c0) / calls * 1e6


def fleet_throughput(port: int, nodes: int, seconds: float) -> Window:
    consumer = Consumer()
    with Korvel.Fleet() as fleet:
        for _ in range(nodes):
            fleet.add("127.0.0.1", port)

        def wait(span: float) -> None:
            end = time.perf_counter() + span
            while (left := end - time.perf_counter()) > 0:
                for event in fleet.poll(left):
                    if isinstance(event, Korvel.NodePacket):
                        consumer(event.node, event.header, event.data)

        return measure(consumer, seconds, wait)


def fleet_delivery(port: int, nodes: int, seconds: float) -> tuple[float, float, list[Korvel.FleetEvent]]:
    """Events into Python with no consumer at all: (events/s, CPU µs per event), and a
    sample of the events for the consumer's ceiling."""
    with Korvel.Fleet() as fleet:
        for _ in range(nodes):
            fleet.add("127.0.0.1", port)
        sample: list[Korvel.FleetEvent] = []
        end = time.perf_counter() + 1.0
        while time.perf_counter() < end:
            sample = fleet.poll(0.1) or sample
        count = 0
        t0, c0 = time.perf_counter(), time.process_time()
        end = t0 + seconds
        while (left := end - time.perf_counter()) > 0:
            count += len(fleet.poll(left))
        t1, c1 = time.perf_counter(), time.process_time()
    return count / (t1 - t0), (c1 - c0) / max(count, 1) * 1e6, sample


def consumer_ceiling(sample: list[Korvel.FleetEvent], seconds: float) -> float:
    """The consumer loop of fleet_throughput over events already in hand: no client can
    feed the consumer faster than this."""
    consumer = Consumer()
    packets = [e for e in sample if isinstance(e, Korvel.NodePacket)]
    elapsed = 0.0
    while elapsed < seconds:
        t0 = time.perf_counter()
        for event in packets:
            if isinstance(event, Korvel.NodePacket):
                consumer(event.node, event.header, event.data)
        elapsed += time.perf_counter() - t0
    return consumer.count / elapsed


def asyncio_throughput(port: int, nodes: int, seconds: float) -> Window:
    consumer = Consumer()

    async def run() -> Window:
        protocols, _ = await asyncio_connect(port, nodes, consumer)
        await asyncio.sleep(1.0)  # warm-up
        n0, t0, c0 = consumer.count, time.perf_counter(), time.process_time()
        await asyncio.sleep(seconds)
        n1, t1, c1 = consumer.count, time.perf_counter(), time.process_time()
        close_all(protocols)
        await asyncio.sleep(0)
        calls = max(n1 - n0, 1)
        return calls / (t1 - t0), (c1 - c0) / calls * 1e6

    return asyncio.run(run())


def client_threads_throughput(port: int, nodes: int, seconds: float) -> Window:
    consumer = Consumer()
    clients = []
    for _ in range(nodes):
        client = Korvel.DeviceClient("127.0.0.1", port)
        client.connect()
        client.assign_handlers(consumer)
        clients.append(client)
    for client in clients:
        client.start_listening()
    try:
        return measure(consumer, seconds, time.sleep)
    finally:
        for client in clients:
            client.disconnect()
        del clients


def throughput(args: argparse.Namespace) -> None:
    node = NodeProcess("--flood")
    runs: dict[str, list[Window]] = {"fleet": [], "asyncio": [], "threads": [], "delivery": [], "ceiling": []}
    try:
        for _ in range(args.rounds):
            runs["fleet"].append(fleet_throughput(node.port, args.nodes, args.seconds))
            runs["asyncio"].append(asyncio_throughput(node.port, args.nodes, args.seconds))
            if not args.no_threads:
                runs["threads"].append(client_threads_throughput(node.port, args.nodes, args.seconds))
            rate, cpu, sample = fleet_delivery(node.port, args.nodes, args.seconds)
            runs["delivery"].append((rate, cpu))
            runs["ceiling"].append((consumer_ceiling(sample, 1.0), 0.0))
    finally:
        node.close()
    medians = {name: tuple(statistics.median(v) for v in zip(*r, strict=False)) for name, r in runs.items() if r}
    print(f"{args.nodes} nodes flooding one-record packets, {args.rounds} rounds of {args.seconds:g} s, medians")
    labels = {"fleet": "Fleet (poll) -> consumer", "asyncio": "asyncio -> consumer",
              "threads": f"{args.nodes} DeviceClients -> consumer", "delivery": "Fleet events, no consumer",
              "ceiling": "consumer loop alone"}
    for name, (rate, cpu) in medians.items():
        every = "  ".join(f"{r:,.0f}" for r, _ in runs[name])
        cost = f"{cpu:6.2f} µs CPU each" if name != "ceiling" else " " * 17
        print(f"  {labels[name]:34} {rate:12,.0f} /s  {cost}   (rounds: {every})")
    fleet_rate, asyncio_rate = medians["fleet"][0], medians["asyncio"][0]
    line = f"  Fleet / asyncio = {fleet_rate / asyncio_rate:.2f}x"
    if "threads" in medians:
        line += f"   Fleet / DeviceClients = {fleet_rate / medians['threads'][0]:.2f}x"
    line += (f"   Fleet / consumer loop alone = {fleet_rate / medians['ceiling'][0]:.2f}"
             f"   consumer loop alone / asyncio = {medians['ceiling'][0] / asyncio_rate:.2f}x")
    print(line)


# --- connect, idle, memory -----------------------------------------------------------------


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads() -> int:
    return len(os.listdir("/proc/self/task"))


def idle_cpu(seconds: float, wait: Callable[[float], None]) -> float:
    """Percent of one core the process used over `seconds`."""
    c0, t0 = time.process_time(), time.perf_counter()
    wait(seconds)
    return (time.process_time() - c0) / (time.perf_counter() - t0) * 100


def fleet_connect(nodes: int, idle_seconds: float) -> dict[str, float]:
    node = NodeProcess("--silent")
    try:
        rss0, threads0 = rss_kib(), threads()
        fleet = Korvel.Fleet()
        for _ in range(nodes):
            fleet.add("127.0.0.1", node.port)
        t0 = time.perf_counter()
        fleet.start()
        connected = 0
        while connected < nodes:
            connected += sum(isinstance(e, Korvel.NodeConnected) for e in fleet.poll(60))
        elapsed = time.perf_counter() - t0
        assert fleet.stats().streaming == nodes
        result = {"time": elapsed, "threads": threads() - threads0}

        def wait(span: float) -> None:
            stray = fleet.poll(span)
            assert not stray, stray[:3]

        result["idle_cpu"] = idle_cpu(idle_seconds, wait)
        result["kib_per_node"] = (rss_kib() - rss0) / nodes
        fleet.stop()
        return result
    finally:
        node.close()


def asyncio_connect_time(nodes: int, idle_seconds: float) -> dict[str, float]:
    node = NodeProcess("--silent")

    async def run() -> dict[str, float]:
        rss0 = rss_kib()
        t0 = time.perf_counter()
        protocols, identified = await asyncio_connect(node.port, nodes, lambda *a: None)
        await identified.wait()
        result = {"time": time.perf_counter() - t0}
        c0, w0 = time.process_time(), time.perf_counter()
        await asyncio.sleep(idle_seconds)
        result["idle_cpu"] = (time.process_time() - c0) / (time.perf_counter() - w0) * 100
        result["kib_per_node"] = (rss_kib() - rss0) / nodes
        close_all(protocols)
        await asyncio.sleep(0.1)
        return result

    try:
        return asyncio.run(run())
    finally:
        node.close()


def run_child(client: str, args: argparse.Namespace) -> dict[str, float]:
    result = subprocess.run([sys.executable, __file__, "connect-one", client, "--nodes", str(args.nodes),
                             "--idle-seconds", str(args.idle_seconds)], capture_output=True, text=True, check=True)
    return json.loads(result.stdout.splitlines()[0])


def connect_one(args: argparse.Namespace) -> None:
    measure_one = fleet_connect if args.client == "fleet" else asyncio_connect_time
    print(json.dumps(measure_one(args.nodes, args.idle_seconds)), flush=True)


def connect(args: argparse.Namespace) -> None:
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    print(f"{args.nodes} silent nodes in one node process; descriptors: soft {limit[0]}, hard {limit[1]}; "
          f"somaxconn {open('/proc/sys/net/core/somaxconn').read().strip()}; "
          f"local ports {' to '.join(open('/proc/sys/net/ipv4/ip_local_port_range').read().split())}")
    fleet_runs, asyncio_runs = [], []
    for _ in range(args.rounds):
        # Each in a fresh process, so that memory freed by an earlier run does not hide
        # what the next one takes.
        fleet_runs.append(run_child("fleet", args))
        asyncio_runs.append(run_child("asyncio", args))
    for name, runs in (("Fleet", fleet_runs), ("asyncio client", asyncio_runs)):
        times = "  ".join(f"{r['time']:.2f}" for r in runs)
        median = {key: statistics.median(r[key] for r in runs) for key in runs[0]}
        extra = f"  threads added {median['threads']:.0f}" if "threads" in median else ""
        print(f"  {name:15} connect+identify {median['time']:6.2f} s (rounds: {times})  idle CPU "
              f"{median['idle_cpu']:.3f}% of a core  memory {median['kib_per_node']:.2f} KiB/node{extra}")
    ratio = statistics.median(r["time"] for r in fleet_runs) / statistics.median(r["time"] for r in asyncio_runs)
    print(f"  Fleet time / asyncio time = {ratio:.2f}")


# --- recovery ------------------------------------------------------------------------------


def recovery(args: argparse.Namespace) -> None:
    node = NodeProcess("--rate", "10")
    port = node.port
    with Korvel.Fleet(backoff_min=0.5, backoff_max=args.backoff_max) as fleet:
        ids = [fleet.add("127.0.0.1", port) for _ in range(args.nodes)]

        def until(done: Callable[[], bool], on_event: Callable[[Any], None], limit: float = 120) -> None:
            end = time.monotonic() + limit
            while not done():
                if time.monotonic() > end:
                    raise SystemExit("timed out")
                for event in fleet.poll(1.0):
                    on_event(event)

        streaming: set[int] = set()
        until(lambda: len(streaming) == len(ids),
              lambda e: streaming.add(e.node) if isinstance(e, Korvel.NodePacket) else None)
        node.close(signal.SIGKILL)
        down: set[int] = set()
        until(lambda: len(down) == len(ids),
              lambda e: down.add(e.node) if isinstance(e, Korvel.NodeDisconnected) else None)
        end = time.monotonic() + args.down
        while time.monotonic() < end:
            fleet.poll(end - time.monotonic())
        node = NodeProcess("--rate", "10", port=port)
        restarted = time.monotonic()
        back: set[int] = set()
        until(lambda: len(back) == len(ids),
              lambda e: back.add(e.node) if isinstance(e, Korvel.NodePacket) else None)
        took = time.monotonic() - restarted
        reconnects = fleet.stats().reconnects
    node.close()
    print(f"{args.nodes} nodes streaming at 10 packets/s; their process killed, down {args.down:g} s, "
          f"restarted on the same port")
    print(f"  every node streaming again {took:.2f} s after the restart (goal: backoff_max + 1 s = "
          f"{args.backoff_max + 1:g} s); {reconnects} reconnection attempts in all")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("throughput")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--seconds", type=float, default=3.0)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--no-threads", action="store_true", help="leave the DeviceClients out")
    p = sub.add_parser("connect")
    p.add_argument("--nodes", type=int, default=10000)
    p.add_argument("--idle-seconds", type=float, default=10.0)
    p.add_argument("--rounds", type=int, default=2)
    p = sub.add_parser("connect-one", help="one measurement of connect, for a child process")
    p.add_argument("client", choices=("fleet", "asyncio"))
    p.add_argument("--nodes", type=int, default=10000)
    p.add_argument("--idle-seconds", type=float, default=10.0)
    p = sub.add_parser("recovery")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--down", type=float, default=3.0)
    p.add_argument("--backoff-max", type=float, default=5.0)
    args = parser.parse_args()
    {"throughput": throughput, "connect": connect, "connect-one": connect_one, "recovery": recovery}[args.what](args)


if __name__ == "__main__":
    main()
