"""The line-protocol formatter on blocks as a fleet hands them out, measured alone.

    python bench/influx_lines.py [--nodes 1000] [--packets 5] [--seconds 3]

A block holds `packets` Strainor packets (two values each) from each of `nodes` nodes,
interleaved as they arrive, in the columns a fleet's reading batch gives (memoryviews),
with the sources list the output feed keeps, and each node has an extra tag. Measured:
what the influx output formats a block with (its InfluxLines, which keeps the nodes'
heads between blocks; `influx_lines()` where the tree has no InfluxLines, as before it).
Reported: the CPU time per block and per reading, and the share of a core that
formatting 200,000 readings/s would take; beside it, the same for gzip of the lines. Run
it with PYTHONPATH at another tree's python/ to compare.
"""

from __future__ import annotations

import argparse
import gzip
import random
import time
from array import array

from korvel.outputs import influx_lines as module
from korvel.outputs.base import Block
from korvel.recording import Columns, Source

RATE = 200_000  # readings/s: 1,000 nodes x 100 packets/s x 2 values


def fleet_block(nodes: int, packets: int, seed: int = 1) -> Block:
    rng = random.Random(seed)
    sources = [Source(f"127.0.0.1:{40000 + i}", f"node-{i}", 0x0102030405060708 + i, "STRAINOR") for i in range(nodes)]
    start = 1765756800.0 + rng.random()
    times, source, key, value = array("d"), array("q"), array("q"), array("d")
    for step in range(packets * nodes):
        node = rng.randrange(nodes)
        stamp = start + step * 1e-5 + rng.random() * 1e-6
        for index in (0, 1):
            times.append(stamp)
            source.append(node)
            key.append(index)
            value.append(rng.randrange(-32768, 32768) / 100)
    columns = Columns(memoryview(times), memoryview(source), memoryview(key), memoryview(value), sources,
                      ("Flowrate_LM", "Pressure_PSI"))
    return Block(columns)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--packets", type=int, default=5, help="packets per node in a block")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--url", help="also POST the block's lines again and again to this write url (the "
                                      "influx output's sink: gzip, a kept connection), e.g. a VictoriaMetrics "
                                      "started with victoria-metrics -httpListenAddr 127.0.0.1:8428")
    args = parser.parse_args()
    block = fleet_block(args.nodes, args.packets)
    tags = {source.node: {"site": "plant-1"} for source in block.columns.sources}
    if hasattr(module, "InfluxLines"):
        formatter = module.InfluxLines(lambda node: tags.get(node, {}))
    else:
        def formatter(block: Block) -> bytes:
            return module.influx_lines(block, tags)
    formatter(block)  # warm up
    runs, began = 0, time.process_time()
    while time.process_time() - began < args.seconds:
        out = formatter(block)
        runs += 1
    spent = (time.process_time() - began) / runs
    rows = block.rows
    print(f"{rows} readings a block, {len(out)} bytes of lines: {spent * 1e3:.2f} ms CPU a block, "
          f"{spent / rows * 1e9:.0f} ns a reading, {spent / rows * RATE:.3f} of a core at {RATE:,} readings/s")
    for level in (1, 6):
        runs, began = 0, time.process_time()
        while time.process_time() - began < args.seconds / 4:
            packed = gzip.compress(out, level, mtime=0)
            runs += 1
        spent = (time.process_time() - began) / runs
        print(f"  gzip level {level}: {spent * 1e3:.2f} ms a block, {len(packed)} bytes, "
              f"{spent / rows * RATE:.3f} of a core at {RATE:,} readings/s")
    if args.url:
        send(args.url, out, rows, args.seconds)


def send(url: str, lines: bytes, rows: int, seconds: float) -> None:
    """The sink's own CPU for a block (gzip, the POST, the answer), the server's not counted:
    the same points each time, which the server overwrites."""
    from korvel.outputs.influx import InfluxSink
    from korvel.serve.config import InfluxOutput

    sink = InfluxSink(InfluxOutput(url), lambda node: {}, None)
    sink.send([lines])
    runs, began, wall = 0, time.process_time(), time.monotonic()
    while time.monotonic() - wall < seconds:
        sink.send([lines])
        runs += 1
    spent, elapsed = (time.process_time() - began) / runs, (time.monotonic() - wall) / runs
    sink.close()
    print(f"  sent to {url}: {spent * 1e3:.2f} ms CPU a block ({elapsed * 1e3:.1f} ms wall), "
          f"{spent / rows * RATE:.3f} of a core at {RATE:,} readings/s")


if __name__ == "__main__":
    main()
