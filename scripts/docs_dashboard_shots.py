"""The dashboard's screenshots for docs/dashboard.md: simulated nodes (one that refuses,
one stopped and started again), a `korvel serve` over them with a file output, and Debian's
chromium through Playwright taking the fleet view, a chart of many nodes, a node's page and
the outputs at 1280x800, and the fleet at a phone's width, into docs/images/.

    python scripts/docs_dashboard_shots.py [OUTDIR]

Needs korvel and korvel-node-sim on PATH, playwright (pip) and /usr/bin/chromium. It lets
the charts fill a one-minute window first, so it runs for about a minute and a half."""

from __future__ import annotations

import contextlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections.abc import Iterator
from pathlib import Path

from playwright.sync_api import Browser, Page, sync_playwright

DOCS_IMAGES = Path(__file__).resolve().parent.parent / "docs" / "images"
CHROMIUM = "/usr/bin/chromium"
WAIT = 20.0
FILL = 65.0  # seconds of data before the shots: a one-minute window, full
LINES = ["boiler", "press", "kiln", "cooling"]
COUNT = 36


def tool(name: str) -> str:
    found = shutil.which(name)
    if found is None:
        raise SystemExit(f"docs_dashboard_shots: {name} is not on PATH (pip install . puts it there)")
    return found


def node_name(number: int) -> tuple[str, str]:
    line = LINES[number % len(LINES)]
    return f"{line}-{number // len(LINES) + 1} {'inlet' if number % 2 == 0 else 'pump'}", line


@contextlib.contextmanager
def simulators() -> Iterator[tuple[list[int], subprocess.Popen[str], int]]:
    """COUNT nodes from one simulator (VESSIRA and STRAINOR in turn), and one of its own."""
    sim = tool("korvel-node-sim")
    many = subprocess.Popen([sim, "--nodes", str(COUNT), "--model", "vessira,strainor", "--rate", "20", "--quiet"],
                            stdout=subprocess.PIPE, text=True)
    assert many.stdout is not None
    ports = [int(many.stdout.readline()) for _ in range(COUNT)]
    lone = subprocess.Popen([sim, "--rate", "20", "--id", "0x2a0", "--quiet"], stdout=subprocess.PIPE, text=True)
    assert lone.stdout is not None
    lone_port = int(lone.stdout.readline())
    try:
        yield ports, lone, lone_port
    finally:
        for process in (many, lone):
            process.terminate()
            process.wait(WAIT)


def config(ports: list[int], lone_port: int) -> str:
    text = 'state_dir = "state"\n'
    for number, port in enumerate(ports):
        name, line = node_name(number)
        text += (f'[[node]]\naddress = "127.0.0.1:{port}"\nname = "{name}"\n'
                 f'tags = {{ site = "plant-1", line = "{line}" }}\n')
    text += f'[[node]]\naddress = "127.0.0.1:{lone_port}"\nname = "yard pump"\ntags = {{ site = "plant-2" }}\n'
    text += '[[node]]\naddress = "127.0.0.1:9"\nname = "roof vent"\ntags = { site = "plant-2" }\n'
    text += '[fleet]\nbackoff_min = 0.2\nbackoff_max = 5\n[[output.file]]\npath = "readings.csv"\nname = "archive"\n'
    # A database that is not there: the outputs page shows it failing, its readings spooled.
    text += '[[output.influx]]\nurl = "http://127.0.0.1:9/write?db=korvel"\nname = "timeseries"\n'
    return text + '[http]\nlisten = "127.0.0.1:0"\n'


def serve(folder: Path) -> tuple[subprocess.Popen[str], str]:
    """`korvel serve` over the config in `folder`, its log in a file there, and its page's address."""
    log = folder / "serve.log"
    with open(log, "w") as stream:
        process = subprocess.Popen([tool("korvel"), "serve", str(folder / "serve.toml")], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stream, text=True)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and process.poll() is None:
        if found := re.search(r"serving the dashboard.* at (http://\S+)", log.read_text()):
            return process, found[1]
        time.sleep(0.1)
    process.kill()
    raise SystemExit(f"docs_dashboard_shots: korvel serve did not start: {log.read_text()}")


def settle(page: Page) -> None:
    """Lets the page take a fresh fleet message and draw it."""
    count = page.evaluate("() => window.korvelDashboard.fleetMessages")
    page.wait_for_function(f"() => window.korvelDashboard.fleetMessages > {count}", timeout=WAIT * 1000)
    page.evaluate("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else DOCS_IMAGES
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as work, simulators() as (ports, lone, lone_port):
        folder = Path(work)
        (folder / "serve.toml").write_text(config(ports, lone_port))
        service, url = serve(folder)
        try:
            with sync_playwright() as driver:
                browser = driver.chromium.launch(executable_path=CHROMIUM)
                shoot(browser, url, out, lone, lone_port)
                browser.close()
        finally:
            service.terminate()
            service.wait(WAIT)
    print(f"docs_dashboard_shots: screenshots in {out}/")


def shoot(browser: Browser, url: str, out: Path, lone: subprocess.Popen[str], lone_port: int) -> None:
    context = browser.new_context(viewport={"width": 1280, "height": 800}, color_scheme="light")
    page = context.new_page()
    # A one-minute window, so that the charts are full after a minute.
    page.goto(url)
    page.evaluate("() => localStorage.setItem('korvel.dashboard.chart', JSON.stringify({window: 60}))")
    page.reload()
    page.wait_for_function("() => window.korvelDashboard && window.korvelDashboard.fleetMessages > 0")
    time.sleep(FILL / 2)  # data to show: the script waits for the world, not for the page
    # The lone node goes away and comes back, for its page's history.
    lone.terminate()
    lone.wait(WAIT)
    time.sleep(3)
    restarted = subprocess.Popen([tool("korvel-node-sim"), "--rate", "20", "--id", "0x2a0", "--quiet", "--port",
                                  str(lone_port)], stdout=subprocess.DEVNULL)
    try:
        time.sleep(FILL / 2)
        page.reload()
        page.wait_for_function("() => window.korvelDashboard && window.korvelDashboard.fleetMessages > 1")
        settle(page)
        page.screenshot(path=out / "dashboard-fleet.png")

        page.select_option("#by-tag", "site=plant-1")
        settle(page)
        settle(page)
        page.screenshot(path=out / "dashboard-chart.png")

        page.goto(f"{url}#node=" + str(page.evaluate(
            "() => window.korvelDashboard.fleet.nodes.find((n) => n.name === 'yard pump').id")))
        page.wait_for_selector("#node-view .node-events tbody tr")
        settle(page)
        page.screenshot(path=out / "dashboard-node.png")

        page.goto(f"{url}#outputs")
        settle(page)
        bottom = page.evaluate("() => document.querySelector('#outputs-view .counters').getBoundingClientRect().bottom")
        page.screenshot(path=out / "dashboard-outputs.png", clip={"x": 0, "y": 0, "width": 1280, "height": bottom + 16})

        phone = browser.new_context(viewport={"width": 390, "height": 844}, color_scheme="dark",
                                    device_scale_factor=2).new_page()
        phone.goto(url)
        phone.evaluate("() => localStorage.setItem('korvel.dashboard.chart', JSON.stringify({window: 60}))")
        phone.reload()
        phone.wait_for_function("() => window.korvelDashboard && window.korvelDashboard.fleetMessages > 1")
        settle(phone)
        phone.screenshot(path=out / "dashboard-phone.png")
    finally:
        restarted.terminate()
        restarted.wait(WAIT)


if __name__ == "__main__":
    main()
