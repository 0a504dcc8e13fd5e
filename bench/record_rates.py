"""Readings in columns, measured as users run them.

    python bench/record_rates.py record [--nodes 1000] [--rate 100] [--seconds 30]
    python bench/record_rates.py columns [--nodes 10] [--seconds 5]

`record`: one `korvel sim --count N --models strainor --rate R -o nodes.txt` (two values a
packet), then `korvel record --nodes nodes.txt -o FILE --duration S` into each format in
turn. Reported per format: readings written per second against those offered (N x R x 2;
a recorder that falls behind leaves the rest queued in the fleet or the nodes, so writes
less than offered), and the record process's CPU (user + system) as a fraction of a core.

`columns`: N flooding strainor nodes, read for S seconds by a consumer in a child process,
in turn: `Fleet.poll_readings` with the values taken into numpy (`numpy.asarray` on the
batch's columns, then a sum), and `Fleet.poll` with `NodePacket.values()` per packet.
Reported: values per second and the process's CPU seconds per million values (the fleet's
loop thread included).
"""

from __future__ import annotations

import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FORMATS = (".csv", ".csv.gz", ".jsonl", ".parquet")


def korvel() -> str:
    found = shutil.which("korvel")
    if found is None:
        sys.exit("korvel not on PATH: pip install . first")
    return found


def start_sim(directory: Path, nodes: int, rate: float, *extra: str) -> tuple[subprocess.Popen[bytes], Path]:
    listing = directory / "nodes.txt"
    sim = subprocess.Popen([korvel(), "sim", "--count", str(nodes), "--models", "strainor", "--rate", str(rate),
                            "-o", str(listing), *extra], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not listing.exists():
        if time.monotonic() > deadline or sim.poll() is not None:
            sys.exit("the simulated nodes did not start")
        time.sleep(0.05)
    return sim, listing


def rows_in(path: Path) -> int:
    import pyarrow.parquet as pq

    if path.suffix == ".parquet":
        return int(pq.ParquetFile(path).metadata.num_rows)
    import gzip

    opener = gzip.open if path.name.endswith(".gz") else open
    with opener(path, "rb") as source:
        lines = sum(chunk.count(b"\n") for chunk in iter(lambda: source.read(1 << 20), b""))
    return lines - (path.name.endswith((".csv", ".csv.gz")))  # the header


def record(args: argparse.Namespace) -> None:
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit[1], limit[1]))
    offered = args.nodes * args.rate * 2
    with tempfile.TemporaryDirectory() as work:
        directory = Path(work)
        sim, listing = start_sim(directory, args.nodes, args.rate)
        try:
            print(f"{args.nodes} strainor nodes x {args.rate:g} packets/s x 2 values: {offered:,.0f} readings/s "
                  f"offered; {args.seconds:g} s per format; load average {os.getloadavg()[0]:.1f}")
            print(f"  {'format':10} {'written/s':>11} {'of offered':>10} {'CPU (core)':>10} {'file MB':>8}")
            for suffix in args.formats:
                output = directory / f"rec{suffix}"
                process = subprocess.Popen([korvel(), "record", "--nodes", str(listing), "-o", str(output),
                                            "--duration", str(args.seconds), "--quiet"])
                _, status, usage = os.wait4(process.pid, 0)
                if status != 0:
                    sys.exit(f"korvel record into {suffix} failed ({status})")
                written = rows_in(output) / args.seconds
                cpu = (usage.ru_utime + usage.ru_stime) / args.seconds
                print(f"  {suffix:10} {written:>11,.0f} {written / offered:>10.2f} {cpu:>10.2f} "
                      f"{output.stat().st_size / 1e6:>8.1f}", flush=True)
                output.unlink()
        finally:
            sim.terminate()
            sim.wait()


def columns_child(args: argparse.Namespace) -> None:
    import numpy as np

    import Korvel

    ports = [int(line.split()[0].rsplit(":", 1)[1]) for line in Path(args.listing).read_text().splitlines()]
    with Korvel.Fleet() as fleet:
        for port in ports:
            fleet.add("127.0.0.1", port)
        deadline = time.monotonic() + 30
        up = 0
        while up < len(ports) and time.monotonic() < deadline:
            up += sum(isinstance(e, Korvel.NodeConnected) for e in fleet.poll(0.1))
        values = 0
        total = 0.0
        start_cpu, start = time.process_time(), time.monotonic()
        end = start + args.seconds
        if args.path == "columns":
            while time.monotonic() < end:
                batch = fleet.poll_readings(0.1, 65536)
                column = np.asarray(batch.value)
                total += float(column.sum())
                values += len(column)
        else:
            while time.monotonic() < end:
                for event in fleet.poll(0.1, 65536):
                    if isinstance(event, Korvel.NodePacket):
                        packet = event.values()
                        total += sum(packet.values())
                        values += len(packet)
        cpu, elapsed = time.process_time() - start_cpu, time.monotonic() - start
    print(f"{values / elapsed} {cpu / values * 1e6 if values else 0.0}")


def columns(args: argparse.Namespace) -> None:
    with tempfile.TemporaryDirectory() as work:
        sim, listing = start_sim(Path(work), args.nodes, 1, "--flood")
        try:
            print(f"{args.nodes} flooding strainor nodes, {args.seconds:g} s per path; "
                  f"load average {os.getloadavg()[0]:.1f}")
            print(f"  {'path':34} {'values/s':>12} {'CPU s per M values':>19}")
            for path, label in (("columns", "poll_readings into numpy"), ("events", "poll + NodePacket.values()")):
                result = subprocess.run([sys.executable, __file__, "columns-child", path, "--listing", str(listing),
                                         "--seconds", str(args.seconds)], capture_output=True, text=True, check=True)
                rate, cpu = map(float, result.stdout.splitlines()[0].split())  # the module says goodbye after it
                print(f"  {label:34} {rate:>12,.0f} {cpu:>19.2f}", flush=True)
        finally:
            sim.terminate()
            sim.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="what", required=True)
    p = sub.add_parser("record")
    p.add_argument("--nodes", type=int, default=1000)
    p.add_argument("--rate", type=float, default=100.0)
    p.add_argument("--seconds", type=float, default=30.0)
    p.add_argument("--formats", nargs="+", default=list(FORMATS))
    p = sub.add_parser("columns")
    p.add_argument("--nodes", type=int, default=10)
    p.add_argument("--seconds", type=float, default=5.0)
    p = sub.add_parser("columns-child")
    p.add_argument("path", choices=("columns", "events"))
    p.add_argument("--listing", required=True)
    p.add_argument("--seconds", type=float, default=5.0)
    args = parser.parse_args()
    {"record": record, "columns": columns, "columns-child": columns_child}[args.what](args)


if __name__ == "__main__":
    main()
