#!/usr/bin/env python3
"""The dashboard under load: `korvel serve` over many simulated nodes, with and without
pages open in headless Chromium.

    python bench/dashboard_load.py [--nodes 1000] [--rate 100] [--pages 5] [--seconds 30]
                                   [--warmup 10] [--minutes 0] [--every 30] [--profile 0]

Needs the installed package (with playwright), korvel-node-sim on PATH and Debian's
/usr/bin/chromium. On loopback, in a temporary directory:

  nodes     `korvel sim --count N --models strainor --rate R` (two readings a packet);
  service   `korvel serve` with the `[http]` listener (no token: loopback) and no outputs;
  pages     one Chromium, P pages, each in a context of its own at 1280x800, each on the
            dashboard's first view: the fleet table and a chart of the first ten nodes;
            beside them an empty page with only the frame counter, as a control.

In one run, one after another: the service's CPU (user+sys of all its threads, from /proc)
over --seconds with no page open; the pages opened and given --warmup seconds; then over
--seconds with the pages: the service's CPU again, and per page, from Chromium's
Performance.getMetrics, its main thread's busy share (the growth of TaskDuration over the
growth of Timestamp) and its CPU share (ThreadTime), its frames per second
(requestAnimationFrame callbacks counted in the page) and its JS heap; the kernel's account
of the renderers' main threads (time on a core, time runnable but waiting for one: on a
shared machine TaskDuration counts the waiting too); then, with --minutes M, the service's
RSS, each page's JS heap and the renderers' PSS sampled every --every seconds for M
minutes; then the pages closed and the service's CPU over --seconds once more without them.
The service's figure with pages is set against the mean of the two spans without (the load
of the rest of the machine drifts). --profile S samples the first page's JavaScript for S
seconds after the measured span and lists where its time went.
"""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_SIZE = os.sysconf("SC_PAGE_SIZE")
CHROMIUM = "/usr/bin/chromium"
KEYS_PER_PACKET = 2  # a Strainor data packet carries two values

# Counts requestAnimationFrame callbacks from now on; read back with FRAMES_READ.
FRAMES_START = """() => {
  const counter = { frames: 0, since: performance.now() };
  window.__benchFrames = counter;
  const tick = () => { counter.frames += 1; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
}"""
FRAMES_READ = "() => ({ ...window.__benchFrames, now: performance.now() })"
# The first view is up: rows on the table with values, and a chart panel drawn.
READY = """() => document.querySelectorAll('#table .tr:not([hidden])').length > 0
  && [...document.querySelectorAll('#table .value')].some((cell) => cell.textContent !== '')
  && document.querySelectorAll('#fleet-panels canvas').length > 0"""


def machine_busy() -> float:
    """CPU seconds every core of the machine has spent on anything but idling."""
    fields = [int(field) for field in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:8]]
    return (sum(fields) - fields[3] - fields[4]) / CLK_TCK  # less idle and iowait


def cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_bytes(pid: int) -> int:
    return int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE_SIZE


def pss_bytes(pid: int) -> int:
    """Proportional set size: shared pages split among their sharers, so that a sum over
    processes counts each page once."""
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1]) * 1024
    return 0


def descendants(pid: int) -> list[int]:
    """`pid`'s children, theirs, and so on (those still running)."""
    found: list[int] = []
    todo = [pid]
    while todo:
        parent = todo.pop()
        with contextlib.suppress(OSError):
            for task in Path(f"/proc/{parent}/task").iterdir():
                kids = [int(child) for child in (task / "children").read_text().split()]
                found += kids
                todo += kids
    return found


def threads_cpu(pid: int) -> dict[str, float]:
    """CPU seconds of each of the process's threads, keyed "name (tid)"."""
    found = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        with contextlib.suppress(OSError):
            name, fields = (task / "stat").read_text().split(" (", 1)[1].rsplit(")", 1)
            numbers = fields.split()
            found[f"{name} ({task.name})"] = (int(numbers[11]) + int(numbers[12])) / CLK_TCK
    return found


def group_cpu(pids: list[int]) -> float:
    total = 0.0
    for pid in pids:
        with contextlib.suppress(OSError):
            total += cpu_seconds(pid)
    return total


def metric(url: str, name: str) -> float:
    """The sum of the series of `name` on the service's /metrics (0 while it does not answer)."""
    try:
        with urllib.request.urlopen(url + "/metrics", timeout=30) as answer:
            text = answer.read().decode()
    except OSError:
        return 0.0
    return sum(float(line.rsplit(" ", 1)[1]) for line in text.splitlines()
               if line.startswith((f"{name} ", f"{name}{{")))


def wait_for(what: str, check, seconds: float, every: float = 0.5):  # type: ignore[no-untyped-def]
    print(f"waiting for {what} ...", file=sys.stderr, flush=True)
    deadline = time.monotonic() + seconds
    while not (found := check()):
        if time.monotonic() > deadline:
            raise SystemExit(f"gave up waiting for {what}")
        time.sleep(every)  # polling a server's counts
    return found


def say(text: str) -> None:
    print(f"{time.strftime('%H:%M:%S')} {text}", file=sys.stderr, flush=True)


@dataclass
class Span:
    """The service's CPU (and the others') over one measured span."""

    seconds: float
    service: float  # share of one core
    nodes: float
    browser: float
    machine: float  # every process's, in cores
    packets: float  # taken by the service, per second
    load: tuple[float, float, float]
    threads: dict[str, float]  # the service's, by name and id


class Meter:
    """CPU of the groups of processes between two readings."""

    def __init__(self, url: str, groups: dict[str, Any], service: int) -> None:
        self.url = url
        self.groups = groups  # name -> callable giving the pids now
        self.service = service

    def read(self) -> tuple[float, dict[str, float]]:
        taken = time.monotonic(), {"machine": machine_busy(),
                                   **{name: group_cpu(pids()) for name, pids in self.groups.items()}}
        # The packets the service has taken: on a busy machine the nodes may fall behind their rate.
        taken[1]["packets"] = metric(self.url, "korvel_packets_total")
        return taken

    def span(self, seconds: float) -> Span:
        threads = threads_cpu(self.service)
        started, before = self.read()
        time.sleep(seconds)  # the measured span
        ended, after = self.read()
        spent = ended - started
        share = {name: (after[name] - before[name]) / spent for name in before}
        threads = {name: (cpu - threads.get(name, 0.0)) / spent for name, cpu in threads_cpu(self.service).items()}
        return Span(spent, share["service"], share["nodes"], share["browser"], share["machine"], share["packets"],
                    os.getloadavg(), threads)


def renderers(pids: list[int]) -> set[int]:
    """The Chromium renderer processes among `pids` that render web pages (not the browser's own UI)."""
    found = set()
    for pid in pids:
        with contextlib.suppress(OSError):
            # Chromium rewrites its command line as one string: words apart by spaces, not NULs.
            words = Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").split()
            if b"--type=renderer" in words and b"--top-chrome-webui" not in words:
                found.add(pid)
    return found


def schedstat(pid: int) -> tuple[float, float]:
    """Seconds the thread `pid` ran, and waited for a core while it could run."""
    try:
        ran, waited = Path(f"/proc/{pid}/task/{pid}/schedstat").read_text().split()[:2]
    except OSError:
        return math.nan, math.nan
    return int(ran) / 1e9, int(waited) / 1e9


@dataclass
class PageProbe:
    page: Any
    cdp: Any
    errors: list[str] = field(default_factory=list)

    def metrics(self) -> dict[str, float]:
        answer = self.cdp.send("Performance.getMetrics")
        return {item["name"]: item["value"] for item in answer["metrics"]}


@dataclass
class PageFigures:
    busy: float  # share of wall time the main thread ran tasks (TaskDuration)
    script: float  # of which JavaScript (ScriptDuration)
    layout: float  # and style and layout (RecalcStyleDuration + LayoutDuration)
    thread: float  # the main thread's CPU time (ThreadTime) over wall time
    process: float  # the renderer process's (ProcessTime)
    fps: float
    heap: float  # JSHeapUsedSize at the end, bytes


@dataclass
class Kernel:
    """The renderers' main threads as the kernel saw them over the span, shares of wall time."""

    ran: list[float]  # on a core, one per renderer that ran at all
    waited: list[float]  # runnable, waiting for a core


def measure_pages(probes: list[PageProbe], meter: Meter, seconds: float) -> tuple[Span, list[PageFigures], Kernel]:
    # A renderer's main thread has its process's id. Which renderer draws which page is not
    # told, so the kernel's figures are the renderers' (an idle spare one left out).
    threads = renderers(descendants(os.getpid()))
    kernel = time.monotonic(), {pid: schedstat(pid) for pid in threads}
    before = [probe.metrics() for probe in probes]
    for probe in probes:
        probe.page.evaluate(FRAMES_START)
    span = meter.span(seconds)
    figures = []
    now, after = time.monotonic(), {pid: schedstat(pid) for pid in threads}
    spent = now - kernel[0]
    shares = [((after[pid][0] - ran) / spent, (after[pid][1] - waited) / spent)
              for pid, (ran, waited) in kernel[1].items()]
    shares = sorted(share for share in shares if share[0] > 0.005)
    for probe, first in zip(probes, before, strict=True):
        frames = probe.page.evaluate(FRAMES_READ)
        last = probe.metrics()
        wall = last["Timestamp"] - first["Timestamp"]

        def share(*names: str, first: dict[str, float] = first, last: dict[str, float] = last,
                  wall: float = wall) -> float:
            return sum(last[name] - first[name] for name in names) / wall

        figures.append(PageFigures(
            share("TaskDuration"), share("ScriptDuration"), share("RecalcStyleDuration", "LayoutDuration"),
            share("ThreadTime"), share("ProcessTime"), frames["frames"] / ((frames["now"] - frames["since"]) / 1000),
            last["JSHeapUsedSize"]))
    return span, figures, Kernel([ran for ran, _ in shares], [waited for _, waited in shares])


@dataclass
class Sample:
    """Memory at one moment, bytes: the service's RSS, each page's JS heap as it stood and
    after a full collection, the page renderers' PSS together, each page's DOM nodes."""

    at: float  # seconds since the first sample
    service: int
    heaps: list[float]
    kept: list[float]
    renderers: int
    nodes: list[float]

    def line(self) -> str:
        return (f"memory: service {self.service / 2**20:.1f} MiB, page heaps "
                + " ".join(f"{heap / 2**20:.1f}" for heap in self.heaps) + " MiB, after a collection "
                + " ".join(f"{heap / 2**20:.1f}" for heap in self.kept) + f" MiB, renderers "
                f"{self.renderers / 2**20:.0f} MiB (PSS), DOM nodes "
                + " ".join(f"{nodes:.0f}" for nodes in self.nodes))


def sample(at: float, service: int, probes: list[PageProbe]) -> Sample:
    heaps = [probe.metrics() for probe in probes]
    for probe in probes:
        probe.cdp.send("HeapProfiler.collectGarbage")
    kept = [probe.metrics() for probe in probes]
    rss = 0
    for pid in renderers(descendants(os.getpid())):
        with contextlib.suppress(OSError):
            rss += pss_bytes(pid)
    return Sample(at, rss_bytes(service), [m["JSHeapUsedSize"] for m in heaps], [m["JSHeapUsedSize"] for m in kept],
                  rss, [m["Nodes"] for m in kept])


def profile(probe: PageProbe, seconds: float, top: int = 15) -> list[tuple[str, float]]:
    """The page's JavaScript sampled for `seconds` (V8's profiler): the functions with the
    most self time, as shares of wall time ("(idle)" and "(program)", the browser's own
    work, included)."""
    probe.cdp.send("Profiler.enable")
    probe.cdp.send("Profiler.setSamplingInterval", {"interval": 200})
    probe.cdp.send("Profiler.start")
    time.sleep(seconds)  # the sampled span
    found = probe.cdp.send("Profiler.stop")["profile"]
    probe.cdp.send("Profiler.disable")
    names = {}
    for node in found["nodes"]:
        frame = node["callFrame"]
        where = frame["url"].rsplit("/", 1)[-1]
        names[node["id"]] = (f"{frame['functionName'] or '(anonymous)'} {where}:{frame['lineNumber'] + 1}"
                             if where else frame["functionName"])
    spent: dict[str, float] = {}
    for node, delta in zip(found["samples"], found["timeDeltas"], strict=True):
        spent[names[node]] = spent.get(names[node], 0.0) + delta / 1e6
    wall = (found["endTime"] - found["startTime"]) / 1e6
    return [(name, share / wall) for name, share in sorted(spent.items(), key=lambda item: -item[1])[:top]]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--pages", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=30.0, help="each measured span")
    parser.add_argument("--warmup", type=float, default=10.0, help="after the nodes stream, and after the pages open")
    parser.add_argument("--minutes", type=float, default=0.0, help="memory sampled with the pages open this long")
    parser.add_argument("--every", type=float, default=30.0, help="seconds between memory samples")
    parser.add_argument("--profile", type=float, default=0.0,
                        help="after the span with pages, sample the first page's JavaScript this many seconds")
    parser.add_argument("--max-latency", type=float, default=0.05, help="the fleet's, as a plant's config sets it")
    args = parser.parse_args()

    from playwright.sync_api import sync_playwright

    with tempfile.TemporaryDirectory(prefix="korvel-dash-") as temp, contextlib.ExitStack() as cleanup:
        directory = Path(temp)
        nodes_file = directory / "nodes.txt"
        sim = subprocess.Popen(["korvel", "sim", "--count", str(args.nodes), "--models", "strainor", "--rate",
                                str(args.rate), "-o", str(nodes_file)], stdout=subprocess.DEVNULL)
        cleanup.callback(stop, sim)
        port = free_port()
        url = f"http://127.0.0.1:{port}"
        config = directory / "serve.toml"
        config.write_text(f'nodes_file = "{nodes_file}"\nstate_dir = "{directory / "state"}"\n'
                          f'[fleet]\nmax_latency = {args.max_latency}\n'
                          f'[http]\nlisten = "127.0.0.1:{port}"\n')
        wait_for("the nodes file", nodes_file.exists, 120)
        log = directory / "serve.log"
        serve = subprocess.Popen(["korvel", "serve", str(config)], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=cleanup.enter_context(open(log, "wb")))
        cleanup.callback(stop, serve, log)
        wait_for("every node streaming", lambda: metric(url, "korvel_fleet_streaming") >= args.nodes, 180)
        sim_pids = [sim.pid, *descendants(sim.pid)]
        theirs = {*sim_pids, serve.pid}
        own = os.getpid()
        meter = Meter(url, {
            "service": lambda: [serve.pid],
            "nodes": lambda: sim_pids,
            # Playwright's driver and the browser it starts: everything of ours but the above.
            "browser": lambda: [pid for pid in descendants(own) if pid not in theirs],
        }, serve.pid)
        say(f"warm-up {args.warmup:g} s")
        time.sleep(args.warmup)  # the load settling: a span of it, not a synchronisation
        say(f"no pages: {args.seconds:g} s")
        before = meter.span(args.seconds)

        with sync_playwright() as driver:
            browser = driver.chromium.launch(executable_path=CHROMIUM)
            probes: list[PageProbe] = []
            for _ in range(args.pages):
                context = browser.new_context(viewport={"width": 1280, "height": 800})
                page = context.new_page()
                cdp = context.new_cdp_session(page)
                cdp.send("Performance.enable")
                probe = PageProbe(page, cdp)
                page.on("console", lambda message, probe=probe: probe.errors.append(message.text)
                        if message.type == "error" else None)
                page.on("pageerror", lambda error, probe=probe: probe.errors.append(str(error)))
                page.goto(url)
                page.wait_for_function(READY, timeout=60_000)
                probes.append(probe)
            # Beside them a page with nothing on it but the frame counter: what this browser on
            # this machine gives any page at the same time.
            context = browser.new_context(viewport={"width": 1280, "height": 800})
            blank = context.new_page()
            blank.set_content("<!doctype html><title>empty</title><p>An empty page.</p>")
            control = PageProbe(blank, context.new_cdp_session(blank))
            control.cdp.send("Performance.enable")
            say(f"{args.pages} pages open; warm-up {args.warmup:g} s")
            time.sleep(args.warmup)  # the pages settling
            say(f"{args.pages} pages: {args.seconds:g} s")
            during, measured, kernel = measure_pages([*probes, control], meter, args.seconds)
            pages, empty = measured[:-1], measured[-1]
            control.page.context.close()
            hot = profile(probes[0], args.profile) if args.profile else []
            samples: list[Sample] = []
            if args.minutes:
                started = time.monotonic()
                finish = started + args.minutes * 60
                while True:
                    samples.append(sample(time.monotonic() - started, serve.pid, probes))
                    say(samples[-1].line())
                    if time.monotonic() >= finish:
                        break
                    time.sleep(min(args.every, max(finish - time.monotonic(), 0)))  # the sampling period
            errors = [error for probe in probes for error in probe.errors]
            for probe in probes:
                probe.page.context.close()
            browser.close()
        say(f"pages closed; no pages: {args.seconds:g} s")
        after = meter.span(args.seconds)
        serve.send_signal(signal.SIGTERM)
        status = serve.wait(timeout=60)

    report(args, before, during, after, pages, empty, kernel, samples, errors, status)
    if hot:
        print(f"\nthe first page's JavaScript over {args.profile:g} s, self time as a share of wall time:")
        for name, share in hot:
            print(f"  {share:6.1%}  {name}")
    return 0 if status == 0 and not errors else 1


def report(args: argparse.Namespace, before: Span, during: Span, after: Span, pages: list[PageFigures],
           empty: PageFigures, kernel: Kernel,
           samples: list[Sample], errors: list[str], status: int) -> None:
    readings = args.nodes * args.rate * KEYS_PER_PACKET
    print(f"nodes {args.nodes} x {args.rate:g} packets/s = {readings:,.0f} readings/s; {args.pages} pages; "
          f"spans of {args.seconds:g} s; service exit status {status}")
    print(f"\nCPU in cores (the machine has {os.cpu_count()}; load average 1/5/15 min at the span's end)")
    print("| span | packets/s taken | service | service, ms per 1,000 packets | simulated nodes | browser "
          "| whole machine | load |\n|---|---:|---:|---:|---:|---:|---:|---|")
    for name, span in (("no pages, before", before), (f"{args.pages} pages", during), ("no pages, after", after)):
        print(f"| {name} | {span.packets:,.0f} | {span.service:.3f} | {1e6 * span.service / max(span.packets, 1):.2f} "
              f"| {span.nodes:.3f} | {span.browser:.3f} | {span.machine:.2f} | "
              + " ".join(f"{value:.2f}" for value in span.load) + " |")
    print("\nthe service's threads, in cores (those above 0.005 in a span)")
    spans = (before, during, after)
    names = sorted({name for span in spans for name, cpu in span.threads.items() if cpu > 0.005},
                   key=lambda name: -max(span.threads.get(name, 0.0) for span in spans))
    print("| thread | no pages, before | pages | no pages, after |\n|---|---:|---:|---:|")
    for name in names:
        print(f"| {name} | " + " | ".join(f"{span.threads.get(name, 0.0):.3f}" for span in spans) + " |")
    without = (before.service + after.service) / 2
    print(f"\nservice with {args.pages} pages above without (mean of before and after): "
          f"{during.service - without:+.3f} of a core (goal <= 0.3)")
    slow = [span for span in (before, during, after) if span.packets < 0.97 * args.nodes * args.rate]
    if slow:
        print(f"the nodes fell behind their {args.nodes * args.rate:,.0f} packets/s in {len(slow)} of the spans "
              "(the machine had no core to spare): set the service's CPU per packet side by side too")
    print("\nper page, over the span with pages")
    print("main thread busy: TaskDuration over wall time (time on a busy machine's run queue counts), of it")
    print("script and style+layout; main thread CPU: ThreadTime; renderer CPU: ProcessTime (its other threads too)")
    print("| page | main thread busy | script | style+layout | main thread CPU | renderer CPU | frames/s "
          "| JS heap MiB |\n|---:|---:|---:|---:|---:|---:|---:|---:|")
    rows = [(str(number), page) for number, page in enumerate(pages, 1)]
    median = PageFigures(*(statistics.median(getattr(page, name) for page in pages)
                           for name in PageFigures.__dataclass_fields__))
    for name, page in [*rows, ("median", median), ("empty page", empty)]:
        print(f"| {name} | {page.busy:.1%} | {page.script:.1%} | {page.layout:.1%} | {page.thread:.1%} | "
              f"{page.process:.1%} | {page.fps:.1f} | {page.heap / 2**20:.1f} |")
    print("(goals: main thread busy <= 25%, >= 30 frames/s; the empty page: a page with only the frame counter,")
    print("open beside them in the same browser, for what the machine gives any page)")
    print("renderers' main threads, from the kernel (/proc schedstat): on a core "
          + ", ".join(f"{ran:.1%}" for ran in kernel.ran) + "; runnable but waiting for a core "
          + ", ".join(f"{waited:.1%}" for waited in kernel.waited))
    if samples:
        print(f"\nmemory every {args.every:g} s with the pages open, MiB: the service's RSS, each page's JS heap "
              "after a full collection (JSHeapUsedSize; as it stood before it in brackets), the page renderers' "
              "PSS together")
        print("| minute | service RSS | " + " | ".join(f"page {n}" for n in range(1, len(pages) + 1))
              + " | renderers' PSS | DOM nodes, fewest to most of a page |")
        print("|---:|---:|" + "---:|" * len(pages) + "---:|---:|")
        for each in samples:
            print(f"| {each.at / 60:.1f} | {each.service / 2**20:.1f} | "
                  + " | ".join(f"{kept / 2**20:.1f} ({heap / 2**20:.1f})"
                               for kept, heap in zip(each.kept, each.heaps, strict=True))
                  + f" | {each.renderers / 2**20:.0f} | {min(each.nodes):.0f}–{max(each.nodes):.0f} |")
        first, last = samples[0], samples[-1]
        print(f"first to last sample: service RSS {(last.service - first.service) / 2**20:+.1f} MiB; page heaps "
              + ", ".join(f"{(b - a) / 2**20:+.2f}" for a, b in zip(first.kept, last.kept, strict=True))
              + f" MiB; renderers' PSS {(last.renderers - first.renderers) / 2**20:+.0f} MiB; DOM nodes per page "
              + ", ".join(f"{a:.0f}->{b:.0f}" for a, b in zip(first.nodes, last.nodes, strict=True)))
    if errors:
        print(f"\npage errors ({len(errors)}): " + "; ".join(errors[:5]))


def free_port() -> int:
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def stop(process: subprocess.Popen[bytes], log: Path | None = None) -> None:
    """Stops `process` if it still runs; shows the end of its log then."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        if log is not None and log.exists():
            print(log.read_text(errors="replace")[-3000:], file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
