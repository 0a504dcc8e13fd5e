#!/usr/bin/env python3
"""Korvel.Fleet against what a Python user writes instead for many nodes, side by side.

    python bench/fleet_python.py throughput [--nodes 1000] [--seconds 3] [--rounds 3]
    python bench/fleet_python.py connect    [--nodes 10000] [--idle-seconds 10]
    python bench/fleet_python.py recovery   [--nodes 1000] [--down 3] [--backoff-max 5]
    python bench/fleet_python.py rates      [--nodes 1000] [--rate 100] [--seconds 10] [--rounds 2]

Needs the installed package (korvel-node-sim on PATH) and `pip install cobs crcmod uvloop`.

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

rates: ordinary loads. One `--model strainor --rate R --timestamp` node process (started
once, kept for the whole run) serves N connections to each client in turn; every client
runs in a child process of its own and reads each packet's values. Reported per client:
CPU per packet (user, system) of its process, packets delivered per second against N x R,
latency from the node's send to the consumer (median, 99th percentile) and packets per
Python call that hands them over (poll() for the fleet, data_received for asyncio).
"""

from __future__ import annotations

import argparse
import array
import asyncio
import functools
import json
import os
import resource
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import time
from collections.abc import Callable
from typing import Any, cast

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
        # uvloop's transports are not asyncio.Transport subclasses, but they behave as one.
        self.transport = cast(asyncio.Transport, transport)
        self.transport.write(ID_REQUEST)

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
                          make: Callable[..., NodeProtocol] = NodeProtocol,
                          ) -> tuple[list[NodeProtocol], asyncio.Event]:
    loop = asyncio.get_running_loop()
    all_identified = asyncio.Event()
    left = nodes

    def identified() -> None:
        nonlocal left
        left -= 1
        if left == 0:
            all_identified.set()

    made = await asyncio.gather(*(loop.create_connection(lambda n=n: make(n, consumer, identified),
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


# --- rates ---------------------------------------------------------------------------------

RECORD = struct.Struct("<Bh")
STAMP = struct.Struct("<xHxHxHxH")  # the last four records: the node's send time, low part first
STRAINOR = {0xFF: ("Flowrate_LM", 100.0), 0xFE: ("Pressure_PSI", 1000.0)}
CLIENTS = ("fleet", "fleet-latency", "fleet-columns", "asyncio", "uvloop")
CLIENT_LABELS = {"fleet": "Fleet()", "fleet-latency": "Fleet(max_latency=0.05)",
                 "fleet-columns": "Fleet(), poll_readings", "asyncio": "asyncio", "uvloop": "asyncio on uvloop"}


def strainor_values(data: bytes) -> dict[str, float]:
    """What NodePacket.values() gives for a Strainor packet: every record read, the last of
    a repeated key winning (so the timestamp records are decoded too, as the fleet does)."""
    values = {}
    for sub_header, raw in RECORD.iter_unpack(data):
        key, divisor = STRAINOR[sub_header]
        values[key] = raw / divisor
    return values


def sent_ns(data: bytes) -> int:
    t0, t1, t2, t3 = STAMP.unpack_from(data, len(data) - STAMP.size)
    return t0 | t1 << 16 | t2 << 32 | t3 << 48


def raise_descriptor_limit() -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def process_cpu_s(pid: int) -> float:
    """User + system CPU seconds of another process, from /proc."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_queue_wait_s() -> float:
    """Seconds this process's threads have spent runnable but waiting for a CPU: on a shared
    machine this tells a client that lags because it is slow from one that is kept waiting."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/schedstat") as schedstat:
            total += int(schedstat.read().split()[1])
    return total / 1e9


class Tally:
    """What every client's consumer does with a packet once its values are read: until the
    measured window, note the node (to see every node streaming); in it, the latency."""

    def __init__(self) -> None:
        self.count = 0
        self.calls = 0  # Python calls that handed packets over: poll() or data_received
        self.seen: set[object] = set()
        self.latency = array.array("q")
        self.recording = False

    def take(self, node: object, data: bytes) -> None:
        now = time.clock_gettime_ns(time.CLOCK_MONOTONIC)
        self.count += 1
        if self.recording:
            self.latency.append(now - sent_ns(data))
        else:
            self.seen.add(node)


class Span:
    """The measured span: this process's CPU (every thread), packets, calls, and the node
    process's CPU."""

    def __init__(self, tally: Tally, sim_pid: int) -> None:
        self.tally, self.sim_pid = tally, sim_pid
        self.begin = self.snapshot()
        tally.recording = True

    def snapshot(self) -> tuple[float, resource.struct_rusage, float, float, int, int]:
        return (time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF), run_queue_wait_s(),
                process_cpu_s(self.sim_pid), self.tally.count, self.tally.calls)

    def end(self, nodes: int, rate: float) -> dict[str, float]:
        t1, r1, w1, s1, n1, c1 = self.snapshot()
        self.tally.recording = False
        t0, r0, w0, s0, n0, c0 = self.begin
        packets = max(n1 - n0, 1)
        latency = sorted(self.tally.latency)
        wall = t1 - t0
        return {
            "delivered": packets / wall, "offered": nodes * rate,
            "user_us": (r1.ru_utime - r0.ru_utime) / packets * 1e6,
            "sys_us": (r1.ru_stime - r0.ru_stime) / packets * 1e6,
            "p50_ms": latency[len(latency) // 2] / 1e6 if latency else float("nan"),
            "p99_ms": latency[int(0.99 * (len(latency) - 1))] / 1e6 if latency else float("nan"),
            "per_call": packets / max(c1 - c0, 1), "calls_per_s": (c1 - c0) / wall,
            "node_cpu": (s1 - s0) / wall * 100,
            "cpu_share": (r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime) / wall * 100,
            "waited": (w1 - w0) / wall * 100,
        }


def until_streaming(tally: Tally, nodes: int, wait: Callable[[float], None], limit: float = 120) -> None:
    end = time.perf_counter() + limit
    while len(tally.seen) < nodes:
        if time.perf_counter() > end:
            raise SystemExit(f"only {len(tally.seen)} of {nodes} nodes streaming after {limit:g} s")
        wait(0.2)


def fleet_columns_rates(fleet: Korvel.Fleet, args: argparse.Namespace) -> dict[str, float]:
    """The consumer takes the values as columns into numpy. Its latency is from the
    fleet's receive time (the batch's time column, wall clock) to the consumer: what the
    columns keep of the packet is its values, not the node's send time."""
    import numpy as np

    tally = Tally()
    with fleet:
        for _ in range(args.nodes):
            fleet.add("127.0.0.1", args.port)

        def wait(span: float) -> None:
            end = time.perf_counter() + span
            while (left := end - time.perf_counter()) > 0:
                batch = fleet.poll_readings(left)
                tally.calls += 1
                values, received = np.asarray(batch.value), np.asarray(batch.time)
                float(values.sum())
                tally.count += len(values) // 2  # two values a packet: flow (its last record) and pressure
                if tally.recording:
                    now = time.time()
                    tally.latency.extend(((now - received[::2]) * 1e9).astype(np.int64).tolist())
                else:
                    tally.seen.update(np.unique(np.asarray(batch.node)).tolist())

        until_streaming(tally, args.nodes, wait)
        wait(args.warmup)
        window = Span(tally, args.sim_pid)
        wait(args.seconds)
        return window.end(args.nodes, args.rate)


def fleet_rates(fleet: Korvel.Fleet, args: argparse.Namespace) -> dict[str, float]:
    tally = Tally()
    last: list[Korvel.FleetEvent] = []
    with fleet:
        for _ in range(args.nodes):
            fleet.add("127.0.0.1", args.port)

        def wait(span: float) -> None:
            nonlocal last
            end = time.perf_counter() + span
            while (left := end - time.perf_counter()) > 0:
                events = fleet.poll(left)
                tally.calls += 1
                for event in events:
                    if isinstance(event, Korvel.NodePacket):
                        event.values()
                        tally.take(event.node, event.data)
                last = events or last

        until_streaming(tally, args.nodes, wait)
        wait(args.warmup)
        window = Span(tally, args.sim_pid)
        wait(args.seconds)
        result = window.end(args.nodes, args.rate)
    # The peers' decoding must give what values() gives, or the work is not the same.
    for event in last:
        if isinstance(event, Korvel.NodePacket):
            ours, fleets = strainor_values(event.data), event.values()
            assert ours.keys() == fleets.keys(), (ours, fleets)
            assert all(abs(ours[k] - fleets[k]) < 1e-3 for k in ours), (ours, fleets)
    return result


class CountingProtocol(NodeProtocol):
    def __init__(self, tally: Tally, *args: Any) -> None:
        super().__init__(*args)
        self.tally = tally

    def data_received(self, chunk: bytes) -> None:
        self.tally.calls += 1
        super().data_received(chunk)


def asyncio_rates(args: argparse.Namespace) -> dict[str, float]:
    tally = Tally()

    def consumer(node: object, header: object, data: object) -> None:
        assert isinstance(data, bytes)
        strainor_values(data)
        tally.take(node, data)

    async def run() -> dict[str, float]:
        protocols, _ = await asyncio_connect(args.port, args.nodes, consumer,
                                             functools.partial(CountingProtocol, tally))

        end = time.perf_counter() + 120
        while len(tally.seen) < args.nodes:
            if time.perf_counter() > end:
                raise SystemExit(f"only {len(tally.seen)} of {args.nodes} nodes streaming after 120 s")
            await asyncio.sleep(0.2)
        await asyncio.sleep(args.warmup)
        window = Span(tally, args.sim_pid)
        await asyncio.sleep(args.seconds)
        result = window.end(args.nodes, args.rate)
        close_all(protocols)
        await asyncio.sleep(0)
        return result

    if args.client == "uvloop":
        import uvloop  # type: ignore[import-not-found]
        return uvloop.run(run())  # type: ignore[no-any-return]
    return asyncio.run(run())


def rates_one(args: argparse.Namespace) -> None:
    raise_descriptor_limit()
    if args.client.startswith("fleet"):
        options: dict[str, Any] = {"max_latency": 0.05} if args.client == "fleet-latency" else {}
        try:
            fleet = Korvel.Fleet(**options)
        except TypeError:  # this build's Fleet has no such option
            print(json.dumps({"unavailable": True}), flush=True)
            return
        result = (fleet_columns_rates if args.client == "fleet-columns" else fleet_rates)(fleet, args)
    else:
        result = asyncio_rates(args)
    print(json.dumps(result), flush=True)


def rates(args: argparse.Namespace) -> None:
    raise_descriptor_limit()
    node = NodeProcess("--model", "strainor", "--rate", f"{args.rate:g}", "--timestamp")
    clients = [client for client in CLIENTS if client in args.clients]
    runs: dict[str, list[dict[str, float]]] = {client: [] for client in clients}
    load0 = os.getloadavg()[0]
    try:
        for round_ in range(args.rounds):
            # Alternate the order so that no client always follows the same one.
            for client in clients if round_ % 2 == 0 else clients[::-1]:
                if client not in runs:
                    continue
                out = subprocess.run(
                    [sys.executable, __file__, "rates-one", client, "--port", str(node.port), "--sim-pid",
                     str(node.process.pid), "--nodes", str(args.nodes), "--rate", f"{args.rate:g}",
                     "--seconds", f"{args.seconds:g}", "--warmup", f"{args.warmup:g}"],
                    capture_output=True, text=True, timeout=300 + args.warmup + args.seconds)
                if out.returncode != 0:
                    sys.exit(f"{client} failed:\n{out.stderr[-3000:]}")
                result = json.loads(out.stdout.splitlines()[0])
                if result.get("unavailable"):
                    del runs[client]
                    print(f"  {CLIENT_LABELS[client]}: n/a (this Fleet takes no max_latency)", flush=True)
                    continue
                runs[client].append(result)
                print(f"  round {round_ + 1} {CLIENT_LABELS[client]:24} {result['delivered']:9,.0f}/s "
                      f"{result['user_us'] + result['sys_us']:6.2f} µs CPU/packet  p50 {result['p50_ms']:.2f} ms  "
                      f"p99 {result['p99_ms']:.2f} ms", flush=True)
    finally:
        node.close()
    print(f"{args.nodes} strainor nodes x {args.rate:g} packets/s (offered {args.nodes * args.rate:,.0f}/s), "
          f"{args.rounds} rounds of {args.seconds:g} s after {args.warmup:g} s warm-up, medians; "
          f"load average {load0:.1f} -> {os.getloadavg()[0]:.1f}")
    print(f"  {'client':24} {'delivered/s':>11} {'of offered':>10} {'user µs':>8} {'sys µs':>7} {'CPU µs':>7} "
          f"{'p50 ms':>7} {'p99 ms':>7} {'pkts/call':>9} {'calls/s':>8} {'CPU':>5} {'waited':>6} {'node CPU':>8}")
    medians: dict[str, dict[str, float]] = {}
    for client in clients:
        if client not in runs:
            print(f"  {CLIENT_LABELS[client]:24} {'n/a':>11}")
            continue
        m = medians[client] = {key: statistics.median(r[key] for r in runs[client]) for key in runs[client][0]}
        m["cpu_us"] = statistics.median(r["user_us"] + r["sys_us"] for r in runs[client])
        print(f"  {CLIENT_LABELS[client]:24} {m['delivered']:11,.0f} {m['delivered'] / m['offered']:10.3f} "
              f"{m['user_us']:8.2f} {m['sys_us']:7.2f} {m['cpu_us']:7.2f} {m['p50_ms']:7.2f} {m['p99_ms']:7.2f} "
              f"{m['per_call']:9.1f} {m['calls_per_s']:8,.0f} {m['cpu_share']:4.0f}% {m['waited']:5.0f}% "
              f"{m['node_cpu']:7.0f}%")
    fleet = medians[clients[0]]["cpu_us"]
    print(f"  CPU per packet against {CLIENT_LABELS[clients[0]]}: " + "   ".join(
        f"{CLIENT_LABELS[c]} {m['cpu_us'] / fleet:.2f}x" for c, m in medians.items() if c != clients[0]))
    print("  (pkts/call: packets per poll() for the fleet, per data_received for asyncio; CPU: the client's "
          "process, waited: its threads runnable but kept off a CPU, node CPU: the node process; % of one core)")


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
    p = sub.add_parser("rates")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--rate", type=float, default=100.0, help="packets per second per node")
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--warmup", type=float, default=2.0, help="seconds after every node streams")
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--clients", nargs="+", choices=CLIENTS, default=list(CLIENTS), help="which clients take turns")
    p = sub.add_parser("rates-one", help="one client's measurement of rates, for a child process")
    p.add_argument("client", choices=CLIENTS)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--sim-pid", type=int, required=True)
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--rate", type=float, default=100.0)
    p.add_argument("--seconds", type=float, default=10.0)
    p.add_argument("--warmup", type=float, default=2.0)
    args = parser.parse_args()
    {"throughput": throughput, "connect": connect, "connect-one": connect_one, "recovery": recovery,
     "rates": rates, "rates-one": rates_one}[args.what](args)


if __name__ == "__main__":
    main()
