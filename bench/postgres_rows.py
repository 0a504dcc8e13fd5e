#!/usr/bin/env python3
"""Rows per second into PostgreSQL 15 through the postgres output.

    python bench/postgres_rows.py blocks [--rows 2000000] [--nodes 1000] [--block 10000] [--send 50000]
                                         [--read 1] [--rounds 3]
    python bench/postgres_rows.py live [--nodes 1000] [--rate 100] [--seconds 20]

Each starts a server of its own (Debian's PostgreSQL 15, the tests' fixture, default
settings: fsync on) on loopback.

`blocks` measures the sink alone. Blocks as the fleet hands them out: --block rows each, packets of
--nodes strainor nodes (two values a packet, each node with a name and two tags), --read
packets of a node at one time (as one read brings them: the times made distinct). In each
round, into a new table:

- encode: every block encoded (no server), rows/s and the process's CPU;
- copy: blocks encoded and sent, --send rows a send (one transaction each), as the
  delivering output does: rows/s of wall time, the Python process's CPU and the server's
  (every server process), each as a fraction of a core;
- resend: the same records again, every row a duplicate (the path through a temporary
  table and ON CONFLICT DO NOTHING), the same figures.

Prints medians over the rounds and checks the table's row count.

`live` runs the path of a reading in one process as the service does: `korvel sim --count
N --models strainor --rate R` (two values a packet), a Korvel.Fleet (max_latency 0.05)
polled with poll_readings, the OutputFeed, and a Delivery (default options) over the sink.
After the nodes connect and a warm-up, it measures --seconds: readings taken per second
against those offered, readings the delivery sent per second (acknowledged by the server),
this process's CPU (every thread: the fleet's loop, the feed and
encoding, the sending thread) and the server's, as fractions of a core; then waits until
the delivery has sent everything (how long that took is printed) and counts the table's
rows against the readings taken.
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from array import array
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "python"))
import Korvel  # noqa: E402
from korvel.nodes import NodeInfo, read_named_nodes  # noqa: E402
from korvel.notifier import Notifier  # noqa: E402
from korvel.outputs.base import Block  # noqa: E402
from korvel.outputs.delivery import BATCH_SIZE, Delivery, DeliveryOptions  # noqa: E402
from korvel.outputs.feed import OutputFeed  # noqa: E402
from korvel.outputs.postgres import PostgresSink  # noqa: E402
from korvel.recording import Columns, Source  # noqa: E402
from korvel.serve.config import PostgresOutput  # noqa: E402
from servers.postgres import PostgresServer  # noqa: E402

T0 = 1_780_000_000.0
TAGS = {"site": "plant-1", "room": "boiler"}
KEYS = ("Flowrate_LM", "Pressure_PSI")
TICKS = os.sysconf("SC_CLK_TCK")


def blocks(rows: int, nodes: int, size: int, read: int) -> list[Block]:
    """Rows of packets from `nodes` nodes in turn, `read` packets of a node at a time (as
    one read from its socket brings them), each read at a time of its own."""
    sources = [Source(f"10.0.{i // 250}.{i % 250}:5000", f"line-{i}", 0x1000 + i, "STRAINOR") for i in range(nodes)]
    out = []
    for start in range(0, rows, size):
        packets = range(start // 2, (start + size) // 2)
        time_column = array("d", [T0 + packet // read * 5e-6 for packet in packets for _ in KEYS])
        source = array("q", [packet // read % nodes for packet in packets for _ in KEYS])
        key = array("q", [index for _ in packets for index in range(len(KEYS))])
        value = array("d", [packet * 0.25 + index for packet in packets for index in range(len(KEYS))])
        out.append(Block(Columns(time_column, source, key, value, sources, KEYS)))
    return out


def server_ticks(pid: int) -> dict[int, int]:
    """CPU ticks (user + system) of a process and each of its children (the server: the
    postmaster and its backends)."""
    ticks = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = Path(f"/proc/{entry}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == pid or int(fields[1]) == pid:
            ticks[int(entry)] = int(fields[11]) + int(fields[12])
    return ticks


def measure(work: Callable[[], object], server_pid: int, *others: int) -> tuple[float, ...]:
    """Wall seconds, this process's CPU seconds, the server's, and those of each of `others`
    (a process and its children), of `work()`."""
    pids = (server_pid, *others)
    ticks, cpu, wall = [server_ticks(pid) for pid in pids], time.process_time(), time.perf_counter()
    work()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    after = [server_ticks(pid) for pid in pids]  # processes that ended meanwhile are not counted
    return (wall, cpu, *(sum(used - before.get(process, 0) for process, used in now.items()) / TICKS
                         for before, now in zip(ticks, after, strict=True)))


def run_round(sink: PostgresSink, data: list[Block], per_send: int, pid: int) -> dict[str, tuple[float, ...]]:
    """The three phases into the sink's table, each measured."""
    results = {"encode": measure(lambda: [sink.encode(block) for block in data], pid)}

    def copy() -> None:
        for start in range(0, len(data), per_send):
            sink.send([sink.encode(block) for block in data[start:start + per_send]])

    results["copy"] = measure(copy, pid)
    records = [sink.encode(block) for block in data]

    def resend() -> None:
        for start in range(0, len(records), per_send):
            sink.send(records[start:start + per_send])

    results["resend"] = measure(resend, pid)
    return results


def run_blocks(args: argparse.Namespace) -> None:
    data = blocks(args.rows, args.nodes, args.block, args.read)
    rows = sum(block.rows for block in data)
    per_send = max(1, args.send // args.block)
    server = PostgresServer()
    try:
        assert server.process is not None
        pid = server.process.pid
        results: dict[str, list[tuple[float, ...]]] = {"encode": [], "copy": [], "resend": []}
        print(f"{rows:,} rows in blocks of {args.block:,}, {args.nodes} nodes, {args.read} packets a read, "
              f"{per_send * args.block:,} rows a send; "
              f"load average {os.getloadavg()[0]:.1f}")
        for round_ in range(args.rounds):
            sink = PostgresSink(PostgresOutput(server.dsn, table=f"bench_{round_}"), lambda _: TAGS, server.password)
            for phase, figures in run_round(sink, data, per_send, pid).items():
                results[phase].append(figures)
            sink.close()
            with server.superuser() as connection:
                (count,) = connection.execute(f"SELECT count(*) FROM bench_{round_}").fetchall()[0]
                assert count == rows, f"{count} rows in the table, {rows} sent"
                connection.execute(f"DROP TABLE bench_{round_}")
        print(f"  {'phase':8} {'rows/s':>11} {'Python CPU':>11} {'server CPU':>11}   (medians of {args.rounds})")
        for phase, samples in results.items():
            wall = statistics.median(sample[0] for sample in samples)
            cpu = statistics.median(sample[1] / sample[0] for sample in samples)
            server_cpu = statistics.median(sample[2] / sample[0] for sample in samples)
            print(f"  {phase:8} {rows / wall:>11,.0f} {cpu:>11.2f} {server_cpu:>11.2f}")
    finally:
        server.close()


def start_sim(directory: Path, nodes: int, rate: float) -> tuple[subprocess.Popen[bytes], Path]:
    korvel = shutil.which("korvel")
    if korvel is None:
        sys.exit("korvel not on PATH: pip install . first")
    listing = directory / "nodes.txt"
    sim = subprocess.Popen([korvel, "sim", "--count", str(nodes), "--models", "strainor", "--rate", str(rate),
                            "-o", str(listing)], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not listing.exists():
        if time.monotonic() > deadline or sim.poll() is not None:
            sys.exit("the simulated nodes did not start")
        time.sleep(0.05)
    return sim, listing


def run_live(args: argparse.Namespace) -> None:
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    offered = args.nodes * args.rate * 2
    with tempfile.TemporaryDirectory() as work:
        sim, listing = start_sim(Path(work), args.nodes, args.rate)
        server = PostgresServer()
        try:
            assert server.process is not None
            sink = PostgresSink(PostgresOutput(server.dsn), lambda _: TAGS, server.password)
            options = DeliveryOptions(spool_dir=Path(work) / "spool", batch_size=args.batch)
            delivery = Delivery(sink, options, "postgres")
            with Korvel.Fleet(max_latency=0.05) as fleet:
                nodes = {fleet.add(node.address.host, node.address.port): NodeInfo(node.address, node.name)
                         for node in read_named_nodes(listing)}
                feed = OutputFeed(nodes, [delivery])
                notifier = Notifier(fleet, [feed])
                warm_up = time.monotonic() + args.warm_up
                while time.monotonic() < warm_up:
                    notifier.poll_readings(0.1)
                taken, sent = feed.readings, delivery.health().sent

                def stream() -> None:
                    end = time.monotonic() + args.seconds
                    while time.monotonic() < end:
                        notifier.poll_readings(0.1)

                wall, cpu, server_cpu, sim_cpu = measure(stream, server.process.pid, sim.pid)
                taken, sent = feed.readings - taken, delivery.health().sent - sent
            drained = time.monotonic()
            while delivery.health().held or delivery.health().spooled:
                assert time.monotonic() < drained + 300, f"not sent within 300 s: {delivery.health()}"
                time.sleep(0.1)
            drained = time.monotonic() - drained
            health = delivery.health()
            delivery.close()
            with server.superuser() as connection:
                (rows,) = connection.execute("SELECT count(*) FROM korvel_readings").fetchall()[0]
            print(f"{args.nodes} strainor nodes x {args.rate:g} packets/s x 2 values: {offered:,.0f} readings/s "
                  f"offered; {args.seconds:g} s measured after {args.warm_up:g} s; load average "
                  f"{os.getloadavg()[0]:.1f}")
            print(f"  taken/s {taken / wall:,.0f} ({taken / wall / offered:.2f} of offered), "
                  f"sent/s {sent / wall:,.0f}; CPU of a core: this process {cpu / wall:.2f}, "
                  f"the server {server_cpu / wall:.2f}, the nodes {sim_cpu / wall:.2f}; the rest sent {drained:.1f} s "
                  "after")
            print(f"  rows in the table {rows:,} of {feed.readings:,} readings taken; delivery: sent {health.sent:,}, "
                  f"failed sends {health.failed}, dropped {health.dropped}")
        finally:
            server.close()
            sim.terminate()
            sim.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    sink = modes.add_parser("blocks", help="the sink alone, on blocks made up front")
    sink.add_argument("--rows", type=int, default=2_000_000)
    sink.add_argument("--nodes", type=int, default=1000)
    sink.add_argument("--block", type=int, default=10_000)
    sink.add_argument("--send", type=int, default=50_000, help="rows per send")
    sink.add_argument("--read", type=int, default=1, help="packets of a node that share a time")
    sink.add_argument("--rounds", type=int, default=3)
    live = modes.add_parser("live", help="simulated nodes, a fleet, the feed and a delivery")
    live.add_argument("--nodes", type=int, default=1000)
    live.add_argument("--rate", type=float, default=100.0)
    live.add_argument("--seconds", type=float, default=20.0)
    live.add_argument("--warm-up", type=float, default=5.0)
    live.add_argument("--batch", type=int, default=BATCH_SIZE, help="bytes a send (the delivery's batch_size)")
    args = parser.parse_args()
    (run_blocks if args.mode == "blocks" else run_live)(args)


if __name__ == "__main__":
    main()
