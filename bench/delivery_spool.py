"""Records through a Delivery: through memory while the far end keeps up, into the spool
while it is away, and out of the spool when it is back. Run on demand, not in CI:

    python bench/delivery_spool.py [--blocks 2000] [--memory-blocks 10000] [--rows 1000]
                                   [--bytes-per-row 50] [--rate 200000] [--seconds 5]

Each block stands for one poll of a busy fleet (ROWS readings), encoded once into a record
of ROWS x BYTES-PER-ROW bytes (about a line of line protocol a reading), so that what is
measured is the delivery, not an encoder. The far end is a sink that keeps nothing. In one
run, in turn:

- paced: the far end up; blocks written at a fleet's pace (--rate readings/s, 200,000 as
  1,000 nodes at 100 packets/s give) for --seconds: the spool's appends (0: the disk is not
  used while the far end keeps up) and the process's CPU as a fraction of a core;
- memory: the far end up; MEMORY-BLOCKS writes as fast as they go, then until every record is
  acknowledged (a writer this fast outruns the sending thread now and then: the buffer's
  bound then sends some through the spool, counted);
- spool in: the far end away (its sends fail at once); BLOCKS writes, then until every
  record is in the spool;
- drain: the far end back; until the spool is empty and removed.

Reported: readings per second of each phase and its ratio to the memory phase, the spool's
appends in each phase, and the process's resident memory at the end of each phase (and its
peak) beside the buffer's bound.
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import tempfile
import time
from array import array
from collections.abc import Sequence
from pathlib import Path

from korvel.outputs.base import Block
from korvel.outputs.delivery import Delivery, DeliveryOptions
from korvel.outputs.sink import Sink
from korvel.outputs.spool import Spool
from korvel.recording import Columns


class NullSink(Sink):
    kind = "bench"

    def __init__(self, record: bytes) -> None:
        self.record = record
        self.away = False

    def encode(self, block: Block) -> bytes:
        return self.record

    def send(self, records: Sequence[bytes]) -> None:
        if self.away:
            raise ConnectionRefusedError("connection refused")

    @property
    def where(self) -> tuple[str, ...]:
        return ("nowhere",)


def rss_mb() -> float:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def until(condition, timeout: float = 600.0) -> None:  # type: ignore[no-untyped-def]
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            sys.exit("the delivery did not finish in time")
        time.sleep(0.001)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--blocks", type=int, default=2000)
    parser.add_argument("--memory-blocks", type=int, default=10000)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--bytes-per-row", type=int, default=50)
    parser.add_argument("--rate", type=float, default=200_000)
    parser.add_argument("--seconds", type=float, default=5)
    args = parser.parse_args()
    rows = args.rows
    block = Block(Columns(array("d", [0.0]) * rows, array("q", [0]) * rows, array("q", [0]) * rows,
                          array("d", [0.0]) * rows, (), ()))
    sink = NullSink(b"x" * (rows * args.bytes_per_row - 1) + b"\n")
    appends = 0
    append = Spool.append

    def counted(self: Spool, *a, **k):  # type: ignore[no-untyped-def]
        nonlocal appends
        appends += 1
        return append(self, *a, **k)

    Spool.append = counted  # type: ignore[method-assign]
    readings = args.blocks * rows
    print(f"blocks of {rows} readings, {len(sink.record)} bytes a record; {args.memory_blocks} through memory, "
          f"{args.blocks} ({args.blocks * len(sink.record) / 1e6:.0f} MB) through the spool; load average "
          f"{os.getloadavg()[0]:.1f}")
    with tempfile.TemporaryDirectory() as work:
        options = DeliveryOptions(spool_dir=Path(work) / "spool" / "bench", retry_min=0.01, retry_max=0.05,
                                  flush_every=0.05)
        delivery = Delivery(sink, options, "bench")
        base = rss_mb()
        paced = int(args.rate * args.seconds / rows)
        cpu, start = os.times(), time.perf_counter()
        for number in range(paced):
            delay = start + number * rows / args.rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            delivery.write(block)
        until(lambda: delivery.health().sent == paced * rows)
        seconds = time.perf_counter() - start
        used = sum(os.times()[:2]) - sum(cpu[:2])
        print(f"paced at {args.rate:,.0f} readings/s for {seconds:.1f} s: {appends} spool appends, "
              f"{used / seconds:.3f} of a core")
        sent_before = paced * rows
        results = []
        start = time.perf_counter()
        for _ in range(args.memory_blocks):
            delivery.write(block)
        sent_before += args.memory_blocks * rows
        until(lambda: delivery.health().sent == sent_before)
        results.append(("memory", args.memory_blocks * rows / (time.perf_counter() - start), appends, rss_mb()))
        before = appends

        sink.away = True
        delivery.write(block)  # the first failure, so that the phase below measures the spool alone
        delivery.flush()
        until(lambda: delivery.health().spooled == rows)
        before = appends
        start = time.perf_counter()
        for _ in range(args.blocks):
            delivery.write(block)
        until(lambda: delivery.health().spooled == readings + rows)
        results.append(("spool in", readings / (time.perf_counter() - start), appends - before, rss_mb()))
        spooled_bytes = delivery.health().spooled_bytes

        sink.away = False
        start = time.perf_counter()
        until(lambda: delivery.health().sent == sent_before + readings + rows)
        results.append(("drain", (readings + rows) / (time.perf_counter() - start), 0, rss_mb()))
        delivery.close()
        removed = not options.spool_dir.exists()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e3
    memory_rate = results[0][1]
    print(f"  {'phase':9} {'readings/s':>12} {'ratio':>6} {'spool appends':>14} {'RSS MB':>7}")
    for phase, rate, spooled, rss in results:
        print(f"  {phase:9} {rate:>12,.0f} {rate / memory_rate:>6.2f} {spooled:>14} {rss:>7.0f}")
    print(f"RSS before the first write {base:.0f} MB, peak {peak:.0f} MB; buffer bound "
          f"{options.buffer_size / 1e6:.0f} MB; spool at its largest {spooled_bytes / 1e6:.0f} MB, removed when "
          f"drained: {removed}")


if __name__ == "__main__":
    main()
