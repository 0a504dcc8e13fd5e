#!/usr/bin/env python3
"""The bridge against the limit of its broker, side by side.

    python bench/bridge_throughput.py [--nodes 1000] [--rate 50] [--seconds 10] [--rounds 3]

Needs the installed package with the mqtt extra, korvel-node-sim on PATH and
mosquitto. One Mosquitto broker on loopback and one subscriber (a minimal MQTT reader
that only counts PUBLISH packets, subscribed at QoS 0 so that it costs little) serve
both sides:

  limit   a plain paho publisher sending prebuilt messages of the bridge's topic and
          payload sizes at QoS 1, at most --window of them unacknowledged;
  bridge  `korvel bridge` (QoS 1, the same window) with --nodes simulated nodes behind
          it, one process each, sending one-record packets at --rate per second, which
          is more than the bridge can take, so readings are always waiting for it.

Reported per side and round: messages/s arriving at the subscriber in the measured
window (after a warm-up) and the publishing process's CPU time per message (all its
threads: for the bridge that includes the fleet's loop). The sides take turns for R
rounds; per-round and median ratios are printed.
"""

from __future__ import annotations

import argparse
import getpass
import os
import select
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from korvel.mqtt.messages import NodeMessages

# One of the bridge's messages, as the limit's publisher sends it.
_SAMPLE = NodeMessages("korvel", "127.0.0.1:40000", 0x0102030405060708, "VESSIRA")
TOPIC_SAMPLE = _SAMPLE.reading_topic("Temperature_C")
PAYLOAD_SAMPLE = _SAMPLE.reading_payload(time.time(), 21.5, 12345)
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


class Broker:
    def __init__(self, directory: Path) -> None:
        self.port = free_port()
        config = directory / "mosquitto.conf"
        config.write_text(f"listener {self.port} 127.0.0.1\nuser {getpass.getuser()}\nallow_anonymous true\n"
                          "persistence false\nmax_queued_messages 0\nlog_type error\n")
        self.process = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", str(config)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("mosquitto did not start") from None
                time.sleep(0.05)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()


# --- The counting subscriber (its own process) ---------------------------------------------


def mqtt_string(text: str) -> bytes:
    data = text.encode()
    return len(data).to_bytes(2, "big") + data


def remaining_length(n: int) -> bytes:
    out = bytearray()
    while True:
        byte, n = n % 128, n // 128
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def run_subscriber(port: int, topic: str) -> None:
    """Counts PUBLISH packets; prints '<monotonic time> <count>' every 0.1 s."""
    sock = socket.create_connection(("127.0.0.1", port))
    body = mqtt_string("MQTT") + bytes([4, 0x02, 0, 60]) + mqtt_string(f"bench-sub-{os.getpid()}")
    sock.sendall(b"\x10" + remaining_length(len(body)) + body)
    body = b"\x00\x01" + mqtt_string(topic) + b"\x00"
    sock.sendall(b"\x82" + remaining_length(len(body)) + body)
    buffer = b""
    count = 0
    next_report = time.monotonic()
    while True:
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return
            buffer += chunk
            pos = 0
            while len(buffer) - pos >= 2:
                kind = buffer[pos] >> 4
                length, shift, i = 0, 0, pos + 1
                while i < len(buffer):
                    length |= (buffer[i] & 0x7F) << shift
                    shift += 7
                    i += 1
                    if not buffer[i - 1] & 0x80:
                        break
                else:
                    break
                if buffer[i - 1] & 0x80 or i + length > len(buffer):
                    break
                count += kind == 3
                pos = i + length
            buffer = buffer[pos:]
        now = time.monotonic()
        if now >= next_report:
            print(f"{now} {count}", flush=True)
            next_report = now + 0.1


class Counter:
    """The subscriber process and its latest count."""

    def __init__(self, port: int, topic: str) -> None:
        self.process = subprocess.Popen([sys.executable, __file__, "--subscriber", str(port), topic],
                                        stdout=subprocess.PIPE, text=True)
        self.count = 0
        self.started = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.started.wait(10):
            raise RuntimeError("subscriber did not start")
        time.sleep(0.3)  # its SUBSCRIBE reaches the broker before anything is published

    def _read(self) -> None:
        assert self.process.stdout is not None
        for line in self.process.stdout:
            self.count = int(line.split()[1])
            self.started.set()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait()


# --- The limit: a plain paho publisher (its own process) -------------------------------------


def run_publisher(port: int, window: int, topics: int) -> None:
    """Publishes prebuilt messages at QoS 1 as fast as the broker acknowledges them,
    at most `window` unacknowledged, until terminated."""
    import paho.mqtt.client as mqtt

    messages = [(TOPIC_SAMPLE[:-4] + f"{i:04d}", PAYLOAD_SAMPLE) for i in range(topics)]
    unacked: set[int] = set()
    client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"bench-pub-{os.getpid()}")
    client.max_inflight_messages_set(0)
    client.on_publish = lambda c, u, mid, rc, p: unacked.discard(mid)
    client.connect("127.0.0.1", port)
    sock = client.socket()
    n = 0
    while True:
        while len(unacked) < window and not client.want_write():
            topic, payload = messages[n % topics]
            unacked.add(client.publish(topic, payload, 1).mid)
            n += 1
        ready, writable, _ = select.select([sock], [sock] if client.want_write() else [], [], 1.0)
        if ready:
            client.loop_read()
        if writable:
            client.loop_write()
        client.loop_misc()


# --- One side of the comparison ---------------------------------------------------------------


def measure(process: subprocess.Popen[bytes], counter: Counter, warmup: float, seconds: float) -> tuple[float, float]:
    """(messages/s at the subscriber, CPU seconds per message of `process`)."""
    time.sleep(warmup)
    count0, cpu0, t0 = counter.count, cpu_seconds(process.pid), time.monotonic()
    time.sleep(seconds)
    count1, cpu1, t1 = counter.count, cpu_seconds(process.pid), time.monotonic()
    messages = max(count1 - count0, 1)
    return messages / (t1 - t0), (cpu1 - cpu0) / messages


def limit_side(broker: Broker, args: argparse.Namespace) -> tuple[float, float]:
    counter = Counter(broker.port, "korvel/#")
    publisher = subprocess.Popen([sys.executable, __file__, "--publisher", str(broker.port), str(args.window),
                                  str(args.nodes)])
    try:
        return measure(publisher, counter, args.warmup, args.seconds)
    finally:
        publisher.terminate()
        publisher.wait()
        counter.stop()


class Sims:
    """korvel-node-sim processes flooding one-record packets, `per_process` nodes each."""

    def __init__(self, nodes: int, rate: float) -> None:
        sim = shutil.which("korvel-node-sim")
        if sim is None:
            raise SystemExit("korvel-node-sim is not on PATH: pip install . first")
        self.processes: list[subprocess.Popen[str]] = []
        self.addresses: list[str] = []
        for i in range(nodes):
            process = subprocess.Popen([sim, "--port", "0", "--quiet", "--rate", str(rate),
                                        # Packets in groups, so that 1000 node processes do not
                                        # wake 50,000 times a second between them.
                                        "--frames-per-write", str(max(1, int(rate // 2))), "--id", str(0x1000 + i)],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            assert process.stdout is not None
            self.addresses.append(f"127.0.0.1:{int(process.stdout.readline())}")
            self.processes.append(process)

    def stop(self) -> None:
        for process in self.processes:
            process.terminate()
        for process in self.processes:
            process.wait()


def bridge_side(broker: Broker, sims: Sims, args: argparse.Namespace, directory: Path) -> tuple[float, float]:
    counter = Counter(broker.port, "korvel/#")
    nodes = directory / "nodes.txt"
    nodes.write_text("\n".join(sims.addresses) + "\n")
    bridge = subprocess.Popen([sys.executable, "-m", "korvel", "bridge", "--nodes", str(nodes), "--broker",
                               f"127.0.0.1:{broker.port}", "--window", str(args.window), "--quiet"])
    try:
        return measure(bridge, counter, args.warmup, args.seconds)
    finally:
        bridge.terminate()
        bridge.wait()
        counter.stop()


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--subscriber":
        run_subscriber(int(sys.argv[2]), sys.argv[3])
        return
    if len(sys.argv) > 1 and sys.argv[1] == "--publisher":
        run_publisher(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]))
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--warmup", type=float, default=3.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--window", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=50.0,
                        help="packets per second per node (default 50: 50,000 readings/s offered by 1000 nodes)")
    parser.add_argument("--limit-only", action="store_true", help="measure only the plain publisher")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        directory = Path(tmp)
        broker = Broker(directory)
        sims = None if args.limit_only else Sims(args.nodes, args.rate)
        results: dict[str, list[tuple[float, float]]] = {"limit": [], "bridge": []}
        try:
            for round_ in range(args.rounds):
                results["limit"].append(limit_side(broker, args))
                print(f"round {round_ + 1}: limit {results['limit'][-1][0]:,.0f} msg/s", file=sys.stderr)
                if sims is not None:
                    results["bridge"].append(bridge_side(broker, sims, args, directory))
                    print(f"round {round_ + 1}: bridge {results['bridge'][-1][0]:,.0f} msg/s", file=sys.stderr)
        finally:
            if sims is not None:
                sims.stop()
            broker.stop()

    print(f"\n{args.nodes} nodes at {args.rate:g} packets/s each, {args.seconds:g} s per side, {args.rounds} rounds, "
          f"window {args.window}; message {len(TOPIC_SAMPLE)} + {len(PAYLOAD_SAMPLE)} bytes\n")
    print("| round | limit msg/s | bridge msg/s | rate ratio | limit CPU µs/msg | bridge CPU µs/msg | CPU ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    rate_ratios, cpu_ratios = [], []
    for n, (limit, bridge) in enumerate(zip(results["limit"], results["bridge"] or results["limit"], strict=False), 1):
        rate_ratios.append(bridge[0] / limit[0])
        cpu_ratios.append(limit[1] / bridge[1])  # above 1: the bridge spends less per message
        print(f"| {n} | {limit[0]:,.0f} | {bridge[0]:,.0f} | {rate_ratios[-1]:.2f} | {limit[1] * 1e6:.1f} | "
              f"{bridge[1] * 1e6:.1f} | {cpu_ratios[-1]:.2f} |")
    print(f"| median | {statistics.median(r[0] for r in results['limit']):,.0f} | "
          f"{statistics.median(r[0] for r in results['bridge'] or results['limit']):,.0f} | "
          f"{statistics.median(rate_ratios):.2f} | {statistics.median(r[1] for r in results['limit']) * 1e6:.1f} | "
          f"{statistics.median(r[1] for r in results['bridge'] or results['limit']) * 1e6:.1f} | "
          f"{statistics.median(cpu_ratios):.2f} |")

if __name__ == "__main__":
    main()
