#!/usr/bin/env python3
"""`korvel serve` at plant load: simulated Strainor nodes into VictoriaMetrics, a Parquet
recording and /metrics at once, and a database outage under that load.

    python bench/serve_plant.py [--nodes 1000] [--rate 100] [--seconds 60] [--warmup 10]
                                [--outage 0] [--scrape 5] [--max-latency 0.05]
                                [--no-gzip]

Needs the installed package (with pyarrow), korvel-node-sim on PATH and Debian's
victoria-metrics (scripts/setup.sh installs it). On loopback, in a temporary directory:

  nodes     `korvel sim --count N --models strainor --rate R --packets P`: every node sends
            exactly P packets (two readings each) and then keeps its connection open, so
            the readings that must arrive are known (the fleet's inactivity limit is set
            long: a node silent after its last packet would otherwise be reconnected and
            send its packets again);
  database  one VictoriaMetrics, written to by the influx output (line protocol, ms);
  service   `korvel serve` with the influx output, a Parquet file output and /metrics,
            scraped every --scrape seconds by this script, as Prometheus would.

Reported: the CPU of the service (all its threads), of the database and of the simulated
nodes over the measured window, as shares of one core; the readings counted in the
database and in the Parquet file against those sent. With --outage S, the database is
stopped S seconds after the warm-up and started again; the spool's largest size and the
time from the database's return until the spool is empty are reported too.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))

from servers.process import ServerProcess, free_port, program  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
KEYS_PER_PACKET = 2  # a Strainor data packet carries two values


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def children(pid: int) -> list[int]:
    found: list[int] = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(child) for child in (task / "children").read_text().split()]
    return found


def victoria(directory: Path) -> ServerProcess:
    binary = program("victoria-metrics")
    # No latency offset: the count at the end sees the last seconds too.
    return ServerProcess("victoria-metrics", directory, lambda port: [
        binary, f"-storageDataPath={directory / 'data'}", f"-httpListenAddr=127.0.0.1:{port}",
        "-dedup.minScrapeInterval=1ms", "-loggerLevel=WARN", "-retentionPeriod=100y",
        "-search.latencyOffset=0s"], "/health")


def metrics(url: str) -> dict[str, float]:
    """The service's /metrics as {series: value}, series written as the text gives them."""
    with urllib.request.urlopen(url, timeout=30) as answer:
        text = answer.read().decode()
    values: dict[str, float] = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            values[series] = float(value)
    return values


def total(values: dict[str, float], name: str, labels: str = "") -> float:
    """The sum of the series of metric `name` whose labels begin with `labels`."""
    return sum(value for series, value in values.items()
               if series == name or series.startswith(f"{name}{{{labels}"))


def count_in(db: ServerProcess) -> int:
    urllib.request.urlopen(db.url + "/internal/force_flush", timeout=60).close()
    query = urllib.parse.urlencode({"query": 'sum(count_over_time({node=~".+"}[1d]))', "nocache": "1"})
    with urllib.request.urlopen(f"{db.url}/api/v1/query?{query}", timeout=120) as answer:
        result = json.load(answer)["data"]["result"]
    return int(float(result[0]["value"][1])) if result else 0


def counted(db: ServerProcess, expected: int) -> int:
    """The readings in the database once it has all of them, or once its count has stood
    still for 10 s (what it takes becomes searchable a little later)."""
    found, still = -1, time.monotonic()
    while time.monotonic() - still < 10:
        now = count_in(db)
        if now == expected:
            return now
        if now != found:
            found, still = now, time.monotonic()
        time.sleep(1)  # polling the database's count
    return found


def parquet_rows(path: Path) -> int:
    import pyarrow.parquet as pq

    files = [path] if path.is_file() else sorted(path.parent.glob(path.name + "*"))
    return sum(pq.ParquetFile(file).metadata.num_rows for file in files if file.is_file())


class Scraper(threading.Thread):
    """Reads /metrics every `every` seconds; keeps the spool's largest size."""

    def __init__(self, url: str, every: float) -> None:
        super().__init__(daemon=True)
        self.url, self.every = url, every
        self.stop = threading.Event()
        self.spool_peak = 0.0
        self.last: dict[str, float] = {}

    def run(self) -> None:
        while not self.stop.wait(self.every):
            try:
                self.last = metrics(self.url)
            except OSError:
                continue
            self.spool_peak = max(self.spool_peak, total(self.last, "korvel_output_spool_bytes"))


def ended(process: subprocess.Popen[bytes], log: Path | None = None) -> None:
    """Stops `process` if it still runs (a run given up half way); shows the end of its log then."""
    if process.poll() is None:
        process.kill()
        process.wait()
        if log is not None:
            print(log.read_text(errors="replace")[-3000:], file=sys.stderr)


def wait_for(what: str, check, deadline: float, every: float = 0.5):  # type: ignore[no-untyped-def]
    print(f"waiting for {what} ...", file=sys.stderr, flush=True)
    while True:
        found = check()
        if found:
            return found
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(every)  # polling a server's counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--seconds", type=float, default=60.0, help="the measured window")
    parser.add_argument("--warmup", type=float, default=10.0)
    parser.add_argument("--outage", type=float, default=0.0, help="seconds the database is stopped")
    parser.add_argument("--scrape", type=float, default=5.0)
    parser.add_argument("--no-gzip", action="store_true",
                        help="send the line protocol uncompressed (gzip = false: a database on the same host)")
    parser.add_argument("--max-latency", type=float, default=0.05,
                        help="the fleet's max_latency, as the config example of a plant sets it")
    args = parser.parse_args()
    packets = int(args.rate * (args.warmup + args.seconds + args.outage + 5))
    expected = args.nodes * packets * KEYS_PER_PACKET
    with tempfile.TemporaryDirectory(prefix="korvel-plant-") as temp, contextlib.ExitStack() as cleanup:
        directory = Path(temp)
        db = victoria(directory)
        db.start()
        cleanup.callback(db.stop)
        nodes_file = directory / "nodes.txt"
        sim = subprocess.Popen(["korvel", "sim", "--count", str(args.nodes), "--models", "strainor", "--rate",
                                str(args.rate), "--packets", str(packets), "-o", str(nodes_file)],
                               stdout=subprocess.DEVNULL)
        cleanup.callback(ended, sim)
        port = free_port()
        config = directory / "serve.toml"
        config.write_text(f'nodes_file = "{nodes_file}"\nstate_dir = "{directory / "state"}"\n'
                          f'[fleet]\nmax_latency = {args.max_latency}\ninactivity_limit = 3600.0\n'
                          f'[[output.influx]]\nurl = "{db.url}/write?db=plant"\nprecision = "ms"\n'
                          f'gzip = {"false" if args.no_gzip else "true"}\n'
                          f'spool_size = "20GB"\n'
                          f'[[output.file]]\npath = "{directory / "rec.parquet"}"\n'
                          f'[http]\nlisten = "127.0.0.1:{port}"\n')
        wait_for("the nodes file", nodes_file.exists, time.monotonic() + 120)
        serve = subprocess.Popen(["korvel", "serve", str(config)], stderr=open(directory / "serve.log", "wb"))
        cleanup.callback(ended, serve, directory / "serve.log")
        url = f"http://127.0.0.1:{port}/metrics"

        def streaming() -> bool:
            try:
                return total(metrics(url), "korvel_fleet_streaming") >= args.nodes
            except OSError:
                return False

        wait_for("every node streaming", streaming, time.monotonic() + 120)
        scraper = Scraper(url, args.scrape)
        scraper.start()
        time.sleep(args.warmup)  # the warm-up: a span of the load, not a synchronisation
        sim_pids = [sim.pid, *children(sim.pid)]
        pids = {"service": [serve.pid], "database": [db.process.pid], "nodes": sim_pids}  # type: ignore[union-attr]
        before = {name: sum(map(cpu_seconds, group)) for name, group in pids.items()}
        started = time.monotonic()
        time.sleep(args.seconds)  # the measured window
        spent = time.monotonic() - started
        cpu = {name: (sum(map(cpu_seconds, group)) - before[name]) / spent for name, group in pids.items()}
        drain = None
        if args.outage:
            db.stop()
            time.sleep(args.outage)  # the outage itself
            db.start()
            back = time.monotonic()

            def drained() -> bool:
                values = metrics(url)
                return total(values, "korvel_output_spooled") == 0 and total(values, "korvel_output_buffered") == 0

            wait_for("the spool to drain", drained, back + 3600)
            drain = time.monotonic() - back

        def all_in() -> bool:
            values = metrics(url)
            return total(values, "korvel_packets_total") >= args.nodes * packets and total(
                values, "korvel_output_sent_total", 'output="influx"') >= expected

        wait_for("every packet sent", all_in, time.monotonic() + args.seconds + args.outage + 600, 1.0)
        scraper.stop.set()
        serve.send_signal(signal.SIGTERM)
        status = serve.wait(timeout=120)
        sim.send_signal(signal.SIGTERM)
        sim.wait(timeout=60)
        in_db = counted(db, expected)
        in_file = parquet_rows(directory / "rec.parquet")
        db.stop()
    print(f"nodes {args.nodes} x {args.rate:g} packets/s = {args.nodes * args.rate * KEYS_PER_PACKET:,.0f} readings/s,"
          f" measured over {spent:.0f} s; service exit status {status}")
    print(f"CPU, share of one core: service {cpu['service']:.3f}  database {cpu['database']:.3f}  "
          f"simulated nodes {cpu['nodes']:.3f}")
    print(f"readings sent {expected:,}; in VictoriaMetrics {in_db:,} ({in_db / expected:.4f}); "
          f"in the Parquet file {in_file:,} ({in_file / expected:.4f})")
    if drain is not None:
        print(f"outage {args.outage:g} s: spool peak {scraper.spool_peak / 2**20:,.1f} MiB, drained {drain:.1f} s "
              f"after the database came back")
    return 0 if in_db == expected and in_file == expected else 1


if __name__ == "__main__":
    sys.exit(main())
