"""The collector's HTTP side, measured as it runs.

    python bench/web_rates.py book [--nodes 1000] [--rows 8192] [--seconds 2] [--rounds 3]
    python bench/web_rates.py scrape [--nodes 300] [--seconds 5] [--requests 20]

`book`: what keeping the latest values and the charts' history costs the thread that
polls the fleet. Batches shaped as the fleet gives them at 1,000 Strainor nodes (two
readings a packet, the nodes in turn, 100 packets/s each, --rows rows a batch) go, in
turn, to ``NodeBook.on_readings``, to the output feed's ``on_readings`` (with an output
that drops the blocks: the one pass every reading takes anyway), to a book that updates
row by row (what the batch's reduction saves), and to the dashboard's ``History`` (the
batches' times move on at each pass, as the fleet's do, so that its rings turn). Reported:
CPU microseconds per batch, seconds per million readings, the share of a core at 200,000
readings/s, and each against the feed. Medians of --rounds alternating rounds.

`scrape`: N simulated nodes (alternately Vessira and Strainor, 10 packets/s) in a fleet
with a node book and the HTTP service, polled for --seconds, then /metrics and /api/nodes
fetched --requests times each, plain and with gzip: bytes and median milliseconds per
request (render, compression and the loopback transfer)."""

from __future__ import annotations

import argparse
import gzip
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
from array import array
from types import MappingProxyType, SimpleNamespace
from typing import Any

import numpy as np

import Korvel
from korvel.models import QUANTITIES
from korvel.nodes import NodeAddress
from korvel.notifier import Listener, Notifier
from korvel.outputs.base import Block, Health, Output
from korvel.outputs.feed import OutputFeed
from korvel.serve.config import Http
from korvel.web import BookEntry, HttpService, NodeBook, ServiceState
from korvel.web.history import History

KEYS = tuple(QUANTITIES)


class NullOutput(Output):
    def write(self, block: Block) -> None:
        pass

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def health(self) -> Health:
        return Health()


class RowByRowBook(NodeBook):
    """The book without the batch's reduction: every row put in the book under the lock."""

    def on_readings(self, batch: Any, start: int, stop: int) -> None:
        with self._lock:
            latest = self._latest
            for handle, key, value, when in zip(batch.node[start:stop].tolist(), batch.key[start:stop].tolist(),
                                                batch.value[start:stop].tolist(), batch.time[start:stop].tolist(),
                                                strict=True):
                latest[handle, key] = (value, when)


def batches(nodes: int, rows: int, count: int) -> list[SimpleNamespace]:
    """`count` batches of `rows` rows: packets of the nodes in turn, flow and pressure each."""
    flow, pressure = KEYS.index("Flowrate_LM"), KEYS.index("Pressure_PSI")
    made, packet = [], 0
    for _ in range(count):
        handle, key, value, when = array("q"), array("h"), array("d"), array("d")
        for _ in range(rows // 2):
            node = packet % nodes
            handle.extend((node, node))
            key.extend((flow, pressure))
            value.extend((12.0 + packet % 7 / 10, 22.0 + packet % 5 / 10))
            when.extend((1.7e9 + packet / 1e5,) * 2)
            packet += 1
        # Where each node's last value of each key is (the module finds them in C++; here found
        # once, so the book's figure leaves that search out).
        last = sorted({(node, index): row for row, (node, index) in enumerate(zip(handle, key, strict=True))}.values())
        made.append(SimpleNamespace(node=memoryview(handle), key=memoryview(key), value=memoryview(value),
                                    time=memoryview(when), keys=KEYS, events=[], times=np.frombuffer(when),
                                    last_rows=lambda start, stop, last=last: last))
    return made


def run_book(args: argparse.Namespace) -> None:
    entries = {handle: BookEntry(NodeAddress("127.0.0.1", 10000 + handle), f"node-{handle}")
               for handle in range(args.nodes)}
    book, row_by_row = NodeBook(), RowByRowBook()
    book.set_nodes(entries)
    row_by_row.set_nodes(entries)
    feed = OutputFeed(entries, [NullOutput()])
    history = History()
    listeners: dict[str, Listener] = {"feed": feed, "book": book, "book, row by row": row_by_row, "history": history}
    work = batches(args.nodes, args.rows, 64)
    span = work[-1].times[-1] - work[0].times[0] + 1e-5  # seconds of readings the batches hold
    times: dict[str, list[float]] = {name: [] for name in listeners}
    for _ in range(args.rounds):
        for name, listener in listeners.items():
            done, spent = 0, 0.0
            while spent < args.seconds:
                for batch in work:  # the next seconds of readings, outside the time taken
                    batch.times += span
                started = time.process_time()
                for batch in work:
                    listener.on_readings(batch, 0, len(batch.node))  # type: ignore[arg-type]
                spent += time.process_time() - started
                done += len(work)
            times[name].append(spent / done)
    feed_time = statistics.median(times["feed"])
    print(f"{args.nodes} nodes, batches of {args.rows} rows, medians of {args.rounds} rounds of {args.seconds} s")
    print("| listener | µs per batch | s per million readings | core at 200,000 readings/s | against the feed |")
    print("|---|---:|---:|---:|---:|")
    for name, measured in times.items():
        per_batch = statistics.median(measured)
        per_million = per_batch / args.rows * 1e6
        print(f"| {name} | {per_batch * 1e6:.0f} | {per_million:.3f} | {per_million * 0.2:.3f} | "
              f"{per_batch / feed_time:.2f} |")
    print(f"history: {history.nbytes() / 2**20:.1f} MiB, buckets of {' and '.join(f'{w:g}' for w in history.widths)} s")


def fetch(url: str, compressed: bool) -> tuple[int, float]:
    request = urllib.request.Request(url, headers={"Accept-Encoding": "gzip"} if compressed else {})
    started = time.perf_counter()
    with urllib.request.urlopen(request) as reply:
        body = reply.read()
    took = time.perf_counter() - started
    if compressed:
        assert reply.headers["Content-Encoding"] == "gzip"
        gzip.decompress(body)
    return len(body), took


def run_scrape(args: argparse.Namespace) -> None:
    sim = subprocess.Popen(["korvel-node-sim", "--port", "0", "--quiet", "--nodes", str(args.nodes),
                            "--model", "vessira,strainor", "--rate", "10"], stdout=subprocess.PIPE, text=True)
    assert sim.stdout is not None
    ports = [int(sim.stdout.readline()) for _ in range(args.nodes)]
    fleet, book = Korvel.Fleet(), NodeBook()
    book.set_nodes({fleet.add("127.0.0.1", port): BookEntry(
        NodeAddress("127.0.0.1", port), f"node-{index:04d}",
        MappingProxyType({"site": "plant-1", "room": f"hall-{index % 7}"})) for index, port in enumerate(ports)})
    notifier, stop = Notifier(fleet, [book]), threading.Event()
    service = HttpService(Http(NodeAddress("127.0.0.1", 0)), ServiceState(fleet, book), None)

    def pump() -> None:
        while not stop.is_set():
            notifier.poll_readings(0.05)

    poller = threading.Thread(target=pump)
    try:
        with fleet, service:
            poller.start()
            stop.wait(args.seconds)
            up = sum(view.up for view in book.snapshot())
            print(f"{args.nodes} nodes ({up} up), {args.requests} requests each, medians")
            print("| page | gzip | bytes | ms per request |")
            print("|---|---|---:|---:|")
            for path in ("/metrics", "/api/nodes"):
                for compressed in (False, True):
                    sizes, took = zip(*(fetch(service.url + path, compressed) for _ in range(args.requests)),
                                      strict=True)
                    print(f"| {path} | {'yes' if compressed else 'no'} | {statistics.median(sizes):.0f} | "
                          f"{statistics.median(took) * 1000:.1f} |")
            stop.set()
            poller.join()
    finally:
        stop.set()
        sim.terminate()
        sim.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    modes = parser.add_subparsers(dest="mode", required=True)
    book = modes.add_parser("book")
    book.add_argument("--nodes", type=int, default=1000)
    book.add_argument("--rows", type=int, default=8192)
    book.add_argument("--seconds", type=float, default=2.0)
    book.add_argument("--rounds", type=int, default=3)
    scrape = modes.add_parser("scrape")
    scrape.add_argument("--nodes", type=int, default=300)
    scrape.add_argument("--seconds", type=float, default=5.0)
    scrape.add_argument("--requests", type=int, default=20)
    args = parser.parse_args()
    {"book": run_book, "scrape": run_scrape}[args.mode](args)


if __name__ == "__main__":
    sys.exit(main())
