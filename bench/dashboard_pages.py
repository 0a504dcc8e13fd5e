"""The dashboard with pages open, measured as it runs: simulated nodes, `korvel dashboard`
over them, and Debian's chromium (through Playwright) holding pages on its fleet view (the
table of every node, the charts of the first ten, as a first visit shows them).

    python bench/dashboard_pages.py [--nodes 1000] [--rate 100] [--pages 5] [--seconds 60] [--every 60]

First the collector alone for --seconds, then with --pages pages open for --seconds: the
collector's CPU (its process, all threads, in cores) in each, and their difference; per page,
the share of its main thread that was busy (Chromium's TaskDuration over the wall time)
and its frames per second (animation frames counted in the page). Memory, sampled every
--every seconds while the pages are open: the collector's resident set and each page's
JavaScript heap, so that a run of 600 s shows whether either grows.

Needs korvel and korvel-node-sim on PATH, playwright (pip) and /usr/bin/chromium."""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from playwright.async_api import Page, async_playwright

CHROMIUM = "/usr/bin/chromium"
WAIT = 60.0
TICKS = os.sysconf("SC_CLK_TCK")


def tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        raise SystemExit(f"dashboard_pages: {name} is not on PATH")
    return found


def cpu_seconds(pid: int) -> float:
    """User and system CPU of the process, all its threads."""
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid: int) -> float:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return float("nan")


def cores(pid: int, seconds: float) -> float:
    """The process's CPU over the next `seconds`, in cores."""
    before, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return (cpu_seconds(pid) - before) / (time.monotonic() - start)


async def page_load(page: Page, seconds: float) -> tuple[float, float]:
    """(share of the main thread busy, frames per second) over the next `seconds`."""
    session = await page.context.new_cdp_session(page)
    await session.send("Performance.enable")

    async def metrics() -> dict[str, float]:
        reply = await session.send("Performance.getMetrics")
        return {metric["name"]: metric["value"] for metric in reply["metrics"]}

    before = await metrics()
    frames = await page.evaluate("""(ms) => new Promise((done) => {
      let count = 0; const start = performance.now();
      const step = (now) => { count++; if (now - start < ms) requestAnimationFrame(step);
                              else done(count / ((now - start) / 1000)); };
      requestAnimationFrame(step); })""", seconds * 1000)
    after = await metrics()
    busy = (after["TaskDuration"] - before["TaskDuration"]) / (after["Timestamp"] - before["Timestamp"])
    return busy, frames


async def heap_mib(page: Page) -> float:
    return await page.evaluate("() => performance.memory.usedJSHeapSize") / 2**20


async def with_pages(url: str, pid: int, args: argparse.Namespace) -> float:
    """Opens the pages, measures, prints the pages' and memory's tables; the collector's cores."""
    async with async_playwright() as driver:
        browser = await driver.chromium.launch(executable_path=CHROMIUM,
                                               args=["--enable-precise-memory-info"])
        pages = []
        for _ in range(args.pages):
            page = await (await browser.new_context(viewport={"width": 1280, "height": 800})).new_page()
            await page.goto(url)
            await page.wait_for_function(f"""() => window.korvelDashboard && window.korvelDashboard.fleet
                && window.korvelDashboard.fleet.counts.streaming === {args.nodes}""", timeout=WAIT * 1000)
            pages.append(page)
        await asyncio.sleep(5)  # the pages' first replace frames and sparklines, out of the way
        memory = [(0.0, rss_mib(pid), [await heap_mib(page) for page in pages])]
        started = time.monotonic()

        async def sample() -> None:
            while True:
                await asyncio.sleep(args.every)
                memory.append((time.monotonic() - started, rss_mib(pid), [await heap_mib(page) for page in pages]))

        sampler = asyncio.create_task(sample())
        loop = asyncio.get_running_loop()
        measured = await asyncio.gather(loop.run_in_executor(None, cores, pid, args.seconds),
                                        *(page_load(page, args.seconds) for page in pages))
        sampler.cancel()
        memory.append((time.monotonic() - started, rss_mib(pid), [await heap_mib(page) for page in pages]))
        served, loads = measured[0], measured[1:]
        await browser.close()
    print(f"collector with {args.pages} pages: {served:.3f} cores")
    print("| page | main thread busy | frames/s |")
    print("|---:|---:|---:|")
    for number, (busy, frames) in enumerate(loads, 1):
        print(f"| {number} | {100 * busy:.1f}% | {frames:.1f} |")
    print("\n| after s | collector RSS MiB | pages' JS heap MiB |")
    print("|---:|---:|---|")
    for when, rss, heaps in memory:
        print(f"| {when:.0f} | {rss:.1f} | {', '.join(f'{heap:.1f}' for heap in heaps)} |")
    return served


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, default=1000)
    parser.add_argument("--rate", type=float, default=100.0)
    parser.add_argument("--pages", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--every", type=float, default=60.0)
    args = parser.parse_args()
    sim = subprocess.Popen([tool("korvel-node-sim"), "--nodes", str(args.nodes), "--model", "vessira,strainor",
                            "--rate", str(args.rate), "--quiet"], stdout=subprocess.PIPE, text=True)
    assert sim.stdout is not None
    ports = [int(sim.stdout.readline()) for _ in range(args.nodes)]
    with tempfile.TemporaryDirectory() as work:
        nodes = Path(work) / "nodes.txt"
        nodes.write_text("".join(f"127.0.0.1:{port} node-{number}\n" for number, port in enumerate(ports, 1)))
        dashboard = subprocess.Popen([tool("korvel"), "dashboard", "--nodes", str(nodes), "--listen", "127.0.0.1:0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            assert dashboard.stdout is not None
            found = re.search(r"at (http://\S+)", dashboard.stdout.readline())
            if found is None:
                raise SystemExit("dashboard_pages: korvel dashboard did not say where it serves")
            url = found[1]
            time.sleep(5)  # every node connected and streaming
            alone = cores(dashboard.pid, args.seconds)
            print(f"{args.nodes} nodes at {args.rate:g} packets/s, {args.seconds:g} s each")
            print(f"collector alone: {alone:.3f} cores")
            served = asyncio.run(with_pages(url, dashboard.pid, args))
            print(f"\nthe pages' cost in the collector: {served - alone:.3f} cores")
        finally:
            dashboard.terminate()
            dashboard.wait(WAIT)
            sim.terminate()
            sim.wait(WAIT)


if __name__ == "__main__":
    main()
