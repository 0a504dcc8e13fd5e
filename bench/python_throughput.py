#!/usr/bin/env python3
"""Korvel against the plain Python client a user would write instead, side by side.

    python bench/python_throughput.py [--seconds S] [--rounds R] [--latency-packets N]

Needs the installed package (korvel-node-sim on PATH) and `pip install cobs crcmod`.
For each frame size the simulated node floods one connection per client; both clients
feed the same Python callable. Reported per client: packets/s, process CPU time per
packet, and (at a fixed 1000 packets/s, so that queueing does not count) the latency
from the node's send to the callback, median and 99th percentile. The limit is the same
callable called in a plain Python loop with prebuilt arguments. The two clients take
turns for R rounds and the medians are reported, since the machine is shared and noisy.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Callable
from typing import Any

import crcmod  # type: ignore[import-untyped]
from cobs import cobs  # type: ignore[import-untyped]

import Korvel

ID_REQUEST = bytes([4, 0xFA, 2, 0xFE, 0])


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


class PlainClient:
    """What a Python user writes without Korvel: a socket, a thread, frames split at
    0x00, COBS and CRC from PyPI, the same callback signature."""

    crc16 = staticmethod(crcmod.mkCrcFun(0x10007, initCrc=0, rev=False, xorOut=0))

    def __init__(self, port: int, on_data: Callable[[Any, int, list[int]], object]) -> None:
        self.on_data = on_data
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(ID_REQUEST)
        self.pending = b""
        while True:  # the identification reply is the first frame with header 254
            header, _ = self.next_frame()
            if header == 254:
                break
        self.thread = threading.Thread(target=self.run, daemon=True)

    def next_frame(self) -> tuple[int, list[int]]:
        while b"\x00" not in self.pending:
            self.pending += self.sock.recv(65536)
        frame, self.pending = self.pending.split(b"\x00", 1)
        body = cobs.decode(frame)
        return body[2], list(body[3:])

    def start(self) -> None:
        self.thread.start()

    def run(self) -> None:
        crc16, decode, on_data, sock = self.crc16, cobs.decode, self.on_data, self.sock
        pending = self.pending
        try:
            while chunk := sock.recv(65536):
                *frames, pending = (pending + chunk).split(b"\x00")
                for frame in frames:
                    if not frame:
                        continue
                    try:
                        body = decode(frame)
                    except cobs.DecodeError:
                        continue
                    if len(body) < 3 or crc16(body[2:]) != body[0] | body[1] << 8:
                        continue
                    on_data(self, body[2], list(body[3:]))
        except OSError:
            pass

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()


class Counter:
    """The callable both clients feed: it counts the packets."""

    def __init__(self) -> None:
        self.count = 0

    def __call__(self, client: object, header: int, data: list[int]) -> None:
        self.count += 1


def measure_rate(start: Callable[[Counter], Callable[[], None]], seconds: float) -> tuple[float, float]:
    """Starts a client feeding a Counter; returns (packets/s, CPU µs per packet) over `seconds`
    after a short warm-up."""
    counter = Counter()
    stop = start(counter)
    time.sleep(0.3)
    n0, t0, c0 = counter.count, time.perf_counter(), time.process_time()
    time.sleep(seconds)
    n1, t1, c1 = counter.count, time.perf_counter(), time.process_time()
    stop()
    packets = max(n1 - n0, 1)
    return packets / (t1 - t0), (c1 - c0) / packets * 1e6


def korvel_client(port: int) -> Callable[[Callable[..., object]], Callable[[], None]]:
    def start(callback: Callable[..., object]) -> Callable[[], None]:
        client = Korvel.DeviceClient("127.0.0.1", port)
        client.connect()
        client.assign_handlers(callback)
        client.start_listening()

        def stop() -> None:
            nonlocal client
            client.disconnect()
            del client

        return stop

    return start


def plain_client(port: int) -> Callable[[Callable[..., object]], Callable[[], None]]:
    def start(callback: Callable[..., object]) -> Callable[[], None]:
        client = PlainClient(port, callback)
        client.start()
        return client.close

    return start


def loop_limit(data_len: int, seconds: float) -> float:
    counter = Counter()
    args = (object(), 253, [255] * data_len)
    n = 200_000
    elapsed = 0.0
    calls = 0
    while elapsed < seconds:
        t0 = time.perf_counter()
        for _ in range(n):
            counter(*args)
        elapsed += time.perf_counter() - t0
        calls += n
    return calls / elapsed


def send_time_ns(data: list[int]) -> int:
    """The node's send time from the last four records (16 bits each, low part first)."""
    t = data[-12:]
    return sum((t[3 * i + 1] | t[3 * i + 2] << 8) << (16 * i) for i in range(4))


def measure_latency(start: Callable[[Callable[..., object]], Callable[[], None]], packets: int) -> tuple[float, float]:
    """Median and p99 of node-send-to-callback latency in µs."""
    latencies: list[int] = []
    done = threading.Event()
    now = time.monotonic_ns  # CLOCK_MONOTONIC, as the node's stamps

    def on_data(client: object, header: int, data: list[int]) -> None:
        latencies.append(now() - send_time_ns(data))
        if len(latencies) >= packets:
            done.set()

    stop = start(on_data)
    done.wait(packets / 500 + 10)
    stop()
    warm = latencies[50:]  # the first packets pay for page faults and connection set-up
    ordered = sorted(warm)
    return statistics.median(ordered) / 1e3, ordered[int(len(ordered) * 0.99)] / 1e3


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=3.0, help="measuring window per rate (default 3)")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds per client (default 3)")
    parser.add_argument("--latency-packets", type=int, default=3000, help="packets per latency run (default 3000)")
    args = parser.parse_args()

    print(f"Python {sys.version.split()[0]}, korvel {importlib.metadata.version('korvel')}, "
          f"{args.rounds} rounds of {args.seconds:g} s, medians")
    for label, records in (("1-record frames (8 B)", 1), ("300-record frames (~900 B)", 300)):
        # Wave values: frames the node builds once, so the node outruns either client.
        node = Node("--flood", "--values", "wave", "--records", str(records))
        korvel_runs, plain_runs, limits = [], [], []
        try:
            for _ in range(args.rounds):
                korvel_runs.append(measure_rate(korvel_client(node.port), args.seconds))
                plain_runs.append(measure_rate(plain_client(node.port), args.seconds))
                limits.append(loop_limit(records * 3, 1.0))
        finally:
            node.close()
        k_rate, k_cpu = (statistics.median(v) for v in zip(*korvel_runs, strict=True))
        p_rate, p_cpu = (statistics.median(v) for v in zip(*plain_runs, strict=True))
        limit = statistics.median(limits)
        print(f"\n{label}")
        print(f"  Korvel        {k_rate:12,.0f} packets/s   {k_cpu:6.2f} µs CPU/packet")
        print(f"  plain client  {p_rate:12,.0f} packets/s   {p_cpu:6.2f} µs CPU/packet")
        print(f"  plain loop    {limit:12,.0f} calls/s")
        print(f"  Korvel / plain client = {k_rate / p_rate:.1f}x   Korvel / plain loop = {k_rate / limit:.2f}")

    node = Node("--rate", "1000", "--timestamp")
    try:
        k_med, k_p99 = measure_latency(korvel_client(node.port), args.latency_packets)
        p_med, p_p99 = measure_latency(plain_client(node.port), args.latency_packets)
    finally:
        node.close()
    print("\nLatency, node send to callback, 1000 packets/s")
    print(f"  Korvel        median {k_med:7.1f} µs   p99 {k_p99:7.1f} µs")
    print(f"  plain client  median {p_med:7.1f} µs   p99 {p_p99:7.1f} µs")


if __name__ == "__main__":
    main()
