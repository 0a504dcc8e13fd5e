#!/usr/bin/env python3
"""MQTT at plant load: simulated Strainor nodes -> Korvel -> a local Mosquitto, beside a
plain paho publisher, in one run.

    python bench/mqtt_plant.py [--nodes 1000] [--rate 100] [--seconds 30] [--warmup 10]
                               [--rounds 2] [--payload reading[,batch]] [--via bridge[,serve]]
                               [--no-paho] [--window 1000] [--max-latency S]

Needs the installed package with the mqtt extra, korvel-node-sim and mosquitto. On
loopback, in a temporary directory:

  broker  one Mosquitto on a free port with `sys_interval 1`: its own count of the PUBLISH
          packets it received ($SYS/broker/publish/messages/received) counts every message
          without losing any, and costs nothing on the readings' path;
  nodes   `korvel sim --models strainor --rate R` (no packet limit), in as many processes
          as the descriptor limit needs (each node takes two: its listening socket and its
          connection); every packet holds two readings, so N x R x 2 readings/s are offered.
          Options this script does not know go to `korvel sim` (--frames-per-write 10, say);
  sides   taking turns, each for --rounds rounds, each with a warm-up then a measured span:
            bridge  `korvel bridge --nodes FILE --broker ... [--payload P]` (QoS 1);
            serve   `korvel serve` with one [[output.mqtt]] (and `payload = P`) and /metrics;
            paho    a Python loop publishing prebuilt per-reading messages (the bridge's
                    topics and payload sizes) with paho at QoS 1, as many a second as the
                    nodes offer readings, at most --window unacknowledged: the ceiling of one
                    Python publish per message. The nodes stay idle meanwhile.

Per side and round, over the measured span: readings/s taken (the bridge's own counter,
read in its process on SIGUSR1; serve: korvel_output_readings_total of /metrics; paho: its
publish calls), messages/s delivered (the broker's count, the difference between its first
report after the span's start and its first after the span's end), and CPU as cores
(user + sys from /proc/PID/stat, all threads): Korvel's process, the broker, the simulated
nodes, and the rest of the machine (all CPUs' busy time less those and this script), with
the load average, since the machine is shared. This script only waits meanwhile; it does
not subscribe to the readings.
"""

from __future__ import annotations

import argparse
import contextlib
import getpass
import os
import queue
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

CLK_TCK = os.sysconf("SC_CLK_TCK")
KEYS_PER_PACKET = 2  # a Strainor data packet carries two values
STRAINOR_KEYS = ("Flowrate_LM", "Pressure_PSI")
SYS_RECEIVED = "$SYS/broker/publish/messages/received"
FIRST_ID = 0x0102030405060708
START_WAIT = 300.0  # seconds for every node to stream (10,000 nodes connect in a while)
STOP_WAIT = 30.0  # a stopping bridge hands over what is in flight first


# --- CPU from /proc ----------------------------------------------------------------------------


def cpu_seconds(pid: int) -> float:
    """User + system time of the process `pid`, all its threads (0 once it has ended)."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def descendants(pid: int) -> list[int]:
    found: list[int] = []
    with contextlib.suppress(OSError):
        for task in Path(f"/proc/{pid}/task").iterdir():
            for child in (task / "children").read_text().split():
                found += [int(child), *descendants(int(child))]
    return found


def machine_busy() -> float:
    """Seconds all CPUs together spent busy since boot."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    idle = fields[3] + fields[4]  # idle, iowait
    return (sum(fields[:8]) - idle) / CLK_TCK  # guest time is already in user


def load_average() -> float:
    return float(Path("/proc/loadavg").read_text().split()[0])


# --- The broker and its own count ------------------------------------------------------------


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_for(what: str, check: Callable[[], object], deadline: float, every: float = 0.5) -> object:
    print(f"waiting for {what} ...", file=sys.stderr, flush=True)
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(every)  # polling a process's state


class Broker:
    def __init__(self, directory: Path) -> None:
        self.port = free_port()
        config = directory / "mosquitto.conf"
        config.write_text(f"listener {self.port} 127.0.0.1\nuser {getpass.getuser()}\nallow_anonymous true\n"
                          "persistence false\nsys_interval 1\nlog_type error\n")
        self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def listening() -> bool:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False

        wait_for("mosquitto", listening, time.monotonic() + 10, 0.05)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()


class BrokerCount:
    """The broker's count of messages received, as it reports it once a second: a paho
    subscriber of one $SYS topic (one small message a second, in paho's own thread)."""

    def __init__(self, port: int) -> None:
        import paho.mqtt.client as mqtt

        self.reports: queue.Queue[tuple[float, int]] = queue.Queue()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"bench-sys-{os.getpid()}")
        self.client.on_connect = lambda client, *_: client.subscribe(SYS_RECEIVED, 0)
        self.client.on_message = lambda _c, _u, message: self.reports.put((time.monotonic(), int(message.payload)))
        self.client.connect("127.0.0.1", port)
        self.client.loop_start()

    def next_report(self) -> tuple[float, int]:
        """(when it arrived, the count) of the first report from now on."""
        with contextlib.suppress(queue.Empty):
            while True:
                self.reports.get_nowait()
        try:
            return self.reports.get(timeout=10)
        except queue.Empty:
            raise SystemExit("the broker did not report its count within 10 s") from None

    def stop(self) -> None:
        self.client.loop_stop()
        self.client.disconnect()


# --- The simulated nodes -----------------------------------------------------------------------


class Sims:
    """`korvel sim` processes serving `nodes` Strainor nodes between them, each at `rate`
    packets/s, and one nodes file listing them all."""

    def __init__(self, nodes: int, rate: float, per_process: int, extra: list[str], directory: Path) -> None:
        processes = -(-nodes // per_process)
        self.file = directory / "nodes.txt"
        self.processes: list[subprocess.Popen[bytes]] = []
        parts: list[Path] = []
        first = 0
        for i in range(processes):
            count = nodes // processes + (i < nodes % processes)
            parts.append(directory / f"nodes-{i}.txt")
            self.processes.append(subprocess.Popen(
                [sys.executable, "-m", "korvel", "sim", "--count", str(count), "--models", "strainor",
                 "--rate", f"{rate:g}", "--first-id", hex(FIRST_ID + first), "-o", str(parts[-1]), *extra],
                stdout=subprocess.DEVNULL))
            first += count
        try:
            wait_for(f"{nodes:,} nodes to listen", lambda: all(part.exists() for part in parts),
                     time.monotonic() + 300)
        except BaseException:
            self.stop()
            raise
        self.file.write_text("".join(part.read_text() for part in parts))

    def pids(self) -> list[int]:
        return [pid for process in self.processes for pid in (process.pid, *descendants(process.pid))]

    def stop(self) -> None:
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


# --- The sides -----------------------------------------------------------------------------------


@dataclass
class Counts:
    at: float  # time.monotonic() when they were read
    taken: int  # readings taken (paho: messages published)
    streaming: int  # nodes streaming (paho: 0)
    held: int  # readings taken, not yet acknowledged by the broker (paho: messages)


def probe_process(process: subprocess.Popen[str]) -> Callable[[], Counts]:
    """Counts from a process run by this script's --as-bridge / --as-paho: it writes 'ready'
    once it answers SIGUSR1 (which ends a process that does not), then one line 'time taken
    streaming held' on its standard output at each SIGUSR1."""
    lines: queue.Queue[str] = queue.Queue()
    ready = threading.Event()

    def read() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            if line.strip() == "ready":
                ready.set()
            else:
                lines.put(line)

    threading.Thread(target=read, daemon=True).start()

    def ask() -> Counts:
        if not ready.wait(60):
            raise SystemExit(f"process {process.pid} did not start")
        with contextlib.suppress(queue.Empty):
            while True:
                lines.get_nowait()
        process.send_signal(signal.SIGUSR1)
        try:
            at, taken, streaming, held = lines.get(timeout=10).split()
        except queue.Empty:
            raise SystemExit(f"process {process.pid} did not answer with its counts") from None
        return Counts(float(at), int(taken), int(streaming), int(held))

    return ask


def metrics(url: str) -> dict[str, float]:
    with urllib.request.urlopen(url, timeout=30) as answer:
        text = answer.read().decode()
    values: dict[str, float] = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            values[series] = float(value)
    return values


def probe_metrics(url: str) -> Callable[[], Counts]:
    def ask() -> Counts:
        before = time.monotonic()
        try:
            values = metrics(url)
        except OSError:
            return Counts(before, 0, 0, 0)

        def mqtt(name: str) -> int:
            return int(sum(v for series, v in values.items()
                           if series.startswith(name + "{") and 'kind="mqtt"' in series))

        return Counts((before + time.monotonic()) / 2, mqtt("korvel_output_readings_total"),
                      int(values.get("korvel_fleet_streaming", 0)), mqtt("korvel_output_buffered"))

    return ask


@dataclass
class Side:
    name: str  # bridge, serve or paho
    payload: str

    @property
    def label(self) -> str:
        return "plain paho" if self.name == "paho" else f"{self.name}, {self.payload}"


def start_side(side: Side, args: argparse.Namespace, broker: Broker, sims: Sims | None, directory: Path,
               run: int) -> tuple[subprocess.Popen[str], Callable[[], Counts]]:
    client_id = f"bench-{side.name}-{run}"
    log = open(directory / f"{client_id}.log", "w")  # noqa: SIM115 (handed to the process)
    if side.name == "paho":
        offered = args.nodes * args.rate * KEYS_PER_PACKET
        process = subprocess.Popen([sys.executable, __file__, "--as-paho", str(broker.port), str(args.window),
                                    str(args.nodes), str(offered)], stdout=subprocess.PIPE, stderr=log, text=True)
        return process, probe_process(process)
    assert sims is not None
    if side.name == "bridge":
        command = [sys.executable, __file__, "--as-bridge", "--nodes", str(sims.file), "--broker",
                   f"127.0.0.1:{broker.port}", "--client-id", client_id, "--window", str(args.window), "--quiet"]
        if side.payload != "reading":  # the default; today's bridge has no --payload
            command += ["--payload", side.payload]
        if args.max_latency is not None:
            command += ["--max-latency", f"{args.max_latency:g}"]
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=log, text=True)
        return process, probe_process(process)
    port = free_port()
    config = directory / f"{client_id}.toml"
    config.write_text(f'nodes_file = "{sims.file}"\nstate_dir = "{directory / client_id}"\n'
                      + (f"[fleet]\nmax_latency = {args.max_latency:g}\n" if args.max_latency is not None else "")
                      + f'[[output.mqtt]]\nbroker = "127.0.0.1:{broker.port}"\nclient_id = "{client_id}"\n'
                      f"window = {args.window}\n"
                      + (f'payload = "{side.payload}"\n' if side.payload != "reading" else "")
                      + f'[http]\nlisten = "127.0.0.1:{port}"\n')
    process = subprocess.Popen([sys.executable, "-m", "korvel", "serve", str(config)], stdout=subprocess.DEVNULL,
                               stderr=log, text=True)
    return process, probe_metrics(f"http://127.0.0.1:{port}/metrics")


def stop_side(process: subprocess.Popen[str]) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class SideFailed(Exception):
    """A side that did not run (say, an option this build of Korvel does not have)."""


def last_line(log: Path) -> str:
    lines = log.read_text(errors="replace").strip().splitlines()
    return lines[-1] if lines else "no message"


@dataclass
class Mark:
    """What is read at one end of the measured span."""
    sys_at: float
    received: int
    counts: Counts
    cpu_at: float
    cpu: dict[str, float]


@dataclass
class Row:
    side: Side
    round: int
    offered: float
    taken: float  # readings/s
    held: tuple[int, int]  # readings in flight at the span's start and end
    delivered: float  # messages/s
    cores: dict[str, float]
    load: float


def measure(side: Side, run: int, args: argparse.Namespace, broker: Broker, count: BrokerCount, sims: Sims | None,
            directory: Path) -> Row:
    process, probe = start_side(side, args, broker, sims, directory, run)
    try:
        if side.name != "paho":
            def streaming() -> bool:
                if process.poll() is not None:
                    raise SideFailed(last_line(directory / f"bench-{side.name}-{run}.log"))
                return probe().streaming >= args.nodes

            wait_for(f"{side.label}: every node streaming", streaming, time.monotonic() + START_WAIT, 1.0)
        time.sleep(args.warmup)  # the warm-up: a span of the load, not a synchronisation
        groups = {"korvel": lambda: [process.pid], "broker": lambda: [broker.process.pid],
                  "nodes": lambda: sims.pids() if sims is not None else [], "bench": lambda: [os.getpid()]}

        def mark() -> Mark:
            sys_at, received = count.next_report()
            cpu = {name: sum(map(cpu_seconds, pids())) for name, pids in groups.items()}
            cpu["machine"] = machine_busy()
            return Mark(sys_at, received, probe(), time.monotonic(), cpu)

        first = mark()
        time.sleep(args.seconds)  # the measured span
        last = mark()
        if process.poll() is not None:
            raise SideFailed("ended during the span: " + last_line(directory / f"bench-{side.name}-{run}.log"))
    finally:
        stop_side(process)
    span = last.cpu_at - first.cpu_at
    cores = {name: (last.cpu[name] - first.cpu[name]) / span for name in first.cpu}
    cores["others"] = cores.pop("machine") - sum(cores.values())
    return Row(side, run, args.nodes * args.rate * KEYS_PER_PACKET,
               (last.counts.taken - first.counts.taken) / (last.counts.at - first.counts.at),
               (first.counts.held, last.counts.held),
               (last.received - first.received) / (last.sys_at - first.sys_at), cores, load_average())


# --- In the processes this script starts -------------------------------------------------------


def as_bridge(argv: list[str]) -> int:
    """`korvel bridge ARGV` in this process, answering SIGUSR1 with its counts."""
    from korvel.cli import main as korvel
    from korvel.mqtt import engine

    out = os.dup(1)  # the command points descriptor 1 at /dev/null (see korvel.cli.own_stdout)
    made: list[engine.Bridge] = []
    make = engine.Bridge.__init__

    def init(self: engine.Bridge, *args: object, **kwargs: object) -> None:
        make(self, *args, **kwargs)  # type: ignore[arg-type]
        made.append(self)

    engine.Bridge.__init__ = init  # type: ignore[method-assign]

    def count(read: Callable[[engine.Bridge], int]) -> int:
        # An exception here would surface inside the bridge's loop and end it: -1 instead.
        try:
            return read(made[-1]) if made else 0
        except Exception:
            return -1

    def report(_signum: int, _frame: object) -> None:
        taken = count(lambda bridge: bridge.readings_in)
        streaming = count(lambda bridge: bridge.fleet.stats().streaming)
        held = count(lambda bridge: bridge.link.readings_pending)
        os.write(out, f"{time.monotonic()} {taken} {streaming} {held}\n".encode())

    signal.signal(signal.SIGUSR1, report)
    os.write(out, b"ready\n")
    return korvel(["bridge", *argv])


def as_paho(port: int, window: int, nodes: int, offered: float) -> None:
    """Publishes the bridge's messages at QoS 1, `offered` a second at most and at most
    `window` unacknowledged, until terminated; answers SIGUSR1 with its count."""
    import select

    import paho.mqtt.client as mqtt

    from korvel.mqtt.messages import NodeMessages

    messages = []
    for i in range(nodes):
        node = NodeMessages("korvel", f"127.0.0.1:{40000 + i}", FIRST_ID + i, "STRAINOR")
        messages += [(node.reading_topic(key), node.reading_payload(time.time(), 12.345678, 123456))
                     for key in STRAINOR_KEYS]
    published = 0
    signal.signal(signal.SIGUSR1, lambda *_: os.write(1, f"{time.monotonic()} {published} 0 {len(unacked)}\n".encode()))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    unacked: set[int] = set()
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"bench-paho-{os.getpid()}")
    client.max_inflight_messages_set(0)
    client.on_publish = lambda c, u, mid, rc, p: unacked.discard(mid)
    client.connect("127.0.0.1", port)
    sock = client.socket()
    started = time.monotonic()
    os.write(1, b"ready\n")
    while True:
        allowed = int(offered * (time.monotonic() - started))
        while published < allowed and len(unacked) < window and not client.want_write():
            topic, payload = messages[published % len(messages)]
            unacked.add(client.publish(topic, payload, 1).mid)
            published += 1
        ready, writable, _ = select.select([sock], [sock] if client.want_write() else [], [], 0.01)
        if ready:
            client.loop_read()
        if writable:
            client.loop_write()
        client.loop_misc()


# --- The table ---------------------------------------------------------------------------------


def table(rows: list[Row]) -> str:
    out = ["| side | round | taken readings/s | taken / offered | delivered msgs/s | delivered / offered "
           "| readings / msg | Korvel cores | Korvel µs / reading | in flight | broker cores | nodes cores "
           "| others cores | load |",
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]

    def line(label: str, run: str, taken: float, delivered: float, offered: float, cores: dict[str, float],
             held: str, load: float) -> str:
        per = f"{taken / delivered:.1f}" if delivered else "-"
        cost = f"{cores['korvel'] / taken * 1e6:.1f}" if taken else "-"
        return (f"| {label} | {run} | {taken:,.0f} | {taken / offered:.3f} | {delivered:,.0f} | "
                f"{delivered / offered:.3f} | {per} | {cores['korvel']:.2f} | {cost} | {held} | "
                f"{cores['broker']:.2f} | {cores['nodes']:.2f} | {cores['others']:.2f} | {load:.1f} |")

    labels = list(dict.fromkeys(row.side.label for row in rows))
    for label in labels:
        mine = [row for row in rows if row.side.label == label]
        for row in mine:
            out.append(line(label, str(row.round), row.taken, row.delivered, row.offered, row.cores,
                            f"{row.held[0]:,} → {row.held[1]:,}", row.load))
        if len(mine) > 1:
            out.append(line(f"**{label}**", "median", statistics.median(r.taken for r in mine),
                            statistics.median(r.delivered for r in mine), mine[0].offered,
                            {name: statistics.median(r.cores[name] for r in mine) for name in mine[0].cores},
                            "", statistics.median(r.load for r in mine)))
    return "\n".join(out)


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--as-bridge":
        return as_bridge(sys.argv[2:])
    if len(sys.argv) > 1 and sys.argv[1] == "--as-paho":
        as_paho(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=100.0, help="packets per second per node")
    parser.add_argument("--seconds", type=float, default=30.0, help="the measured span")
    parser.add_argument("--warmup", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2, help="the sides take turns this many times")
    parser.add_argument("--payload", default="reading",
                        help="comma-separated payload modes of the Korvel sides: reading, batch")
    parser.add_argument("--via", default="bridge", help="comma-separated Korvel sides: bridge, serve")
    parser.add_argument("--no-paho", action="store_true", help="leave out the plain paho side")
    parser.add_argument("--window", type=int, default=1000, help="QoS 1 messages unacknowledged at most")
    parser.add_argument("--max-latency", type=float, help="the fleet's max_latency (default: Korvel's own)")
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    parser.add_argument("--nodes-per-sim", type=int, default=min(10000, (limit - 100) // 2),
                        help="nodes per node process (default: what the descriptor limit allows, two each)")
    args, sim_options = parser.parse_known_args()
    payloads = args.payload.split(",")
    vias = args.via.split(",")
    if not set(payloads) <= {"reading", "batch"} or not set(vias) <= {"bridge", "serve"}:
        parser.error("--payload takes reading and batch, --via bridge and serve")
    if args.nodes + 100 > limit:
        parser.error(f"{args.nodes} nodes need more descriptors than the limit allows ({limit}, ulimit -n)")
    sides = [Side(via, payload) for via in vias for payload in payloads]
    if not args.no_paho:
        sides.append(Side("paho", "reading"))
    offered = args.nodes * args.rate * KEYS_PER_PACKET
    rows: list[Row] = []
    failed: dict[str, str] = {}
    load_before = load_average()
    with tempfile.TemporaryDirectory(prefix="korvel-mqtt-plant-") as temp, contextlib.ExitStack() as cleanup:
        directory = Path(temp)
        broker = Broker(directory)
        cleanup.callback(broker.stop)
        count = BrokerCount(broker.port)
        cleanup.callback(count.stop)
        sims = Sims(args.nodes, args.rate, args.nodes_per_sim, sim_options, directory)
        cleanup.callback(sims.stop)
        for run in range(1, args.rounds + 1):
            for side in sides:
                try:
                    row = measure(side, run, args, broker, count, sims, directory)
                except SideFailed as failure:
                    failed.setdefault(side.label, str(failure))
                    print(f"{side.label}, round {run}: did not run: {failure}", file=sys.stderr, flush=True)
                    continue
                rows.append(row)
                print(f"{side.label}, round {run}: taken {row.taken:,.0f} readings/s, delivered "
                      f"{row.delivered:,.0f} msgs/s, Korvel {row.cores['korvel']:.2f} cores, "
                      f"broker {row.cores['broker']:.2f}, nodes {row.cores['nodes']:.2f}, this script "
                      f"{row.cores['bench']:.3f}, load {row.load:.1f}", file=sys.stderr, flush=True)
    print(f"\n{args.nodes:,} Strainor nodes x {args.rate:g} packets/s = {offered:,.0f} readings/s offered; "
          f"{args.seconds:g} s measured after {args.warmup:g} s of warm-up, {args.rounds} rounds; "
          f"QoS 1, window {args.window}; load average {load_before:.1f} before\n")
    print(table(rows))
    for label, reason in failed.items():
        print(f"\n{label}: did not run: {reason}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
