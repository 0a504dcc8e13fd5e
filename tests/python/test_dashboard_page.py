"""The dashboard's page in a real browser: Playwright drives Debian's chromium against one
`korvel serve` (behind a token) over simulated nodes. Signing in, every node on the table
with its values, a node killed shown down with why and back after a restart, the charts
moving and standing still when paused, the filter, the sort, the keyboard, a node's page
and the outputs; no page may log an error."""

from __future__ import annotations

import re
import struct
import subprocess
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from playwright.sync_api import Browser, Page, expect, sync_playwright

from conftest import WAIT, Node, korvel_command, start_sim, stop_sim
from korvel.commands.watch import REASONS

CHROMIUM = Path("/usr/bin/chromium")  # Debian's; Playwright's own download cannot work here
TOKEN = "dashboard-test-token"
SOON = 2000  # ms: what the page must show within this long of opening (or of the change)
WAIT_MS = int(WAIT * 1000)

# The nodes, in the config's order, which is not their names' order: (name, tags).
NAMES = ["cellar-4", "boiler-2", "boiler-10", "cellar-1", "roof-3", "boiler-1", "cellar-12", "boiler-5",
         "cellar-7", "roof-11", "boiler-8", "cellar-6"]
LONE = "lone-9"  # a node of its own, killed and started again


def room(name: str) -> str:
    return name.split("-")[0]


@dataclass
class Service:
    """`korvel serve` in a child process; its log lines gathered by a thread as they come."""

    process: subprocess.Popen[str]
    url: str = ""
    lines: list[str] = field(default_factory=list)
    changed: threading.Condition = field(default_factory=threading.Condition)
    reader: threading.Thread | None = None

    def start(self) -> None:
        self.reader = threading.Thread(target=self.drain, daemon=True)
        self.reader.start()

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(WAIT)
        if self.reader is not None:
            self.reader.join(WAIT)  # to the end of what it wrote
        assert self.process.stderr is not None
        self.process.stderr.close()

    def drain(self) -> None:
        assert self.process.stderr is not None
        for line in self.process.stderr:
            with self.changed:
                self.lines.append(line.rstrip("\n"))
                self.changed.notify_all()

    def wait_line(self, pattern: str) -> re.Match[str]:
        deadline = time.monotonic() + WAIT
        with self.changed:
            while not (found := next((m for line in self.lines if (m := re.search(pattern, line))), None)):
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.process.poll() is not None:
                    pytest.fail(f"no log line like {pattern!r} within {WAIT} s: {self.lines}")
                self.changed.wait(remaining)
            return found


@dataclass
class Fleet:
    service: Service
    lone: Node
    many: Node


@pytest.fixture(scope="module")
def fleet(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Fleet]:
    """Twelve nodes from one simulator (every other one a STRAINOR), one more on its own,
    and the service over them, with a file output and a token."""
    folder = tmp_path_factory.mktemp("dashboard")
    many = start_sim("--nodes", str(len(NAMES)), "--model", "vessira,strainor", "--rate", "20")
    assert many.process.stdout is not None
    ports = [many.port] + [int(many.process.stdout.readline()) for _ in NAMES[1:]]
    lone = start_sim("--rate", "20", "--id", "0x99")
    (folder / "token").write_text(TOKEN + "\n")
    config = "".join(f'[[node]]\naddress = "127.0.0.1:{port}"\nname = "{name}"\n'
                     f'tags = {{ site = "plant-1", room = "{room(name)}" }}\n'
                     for name, port in zip(NAMES, ports, strict=True))
    config += (f'[[node]]\naddress = "127.0.0.1:{lone.port}"\nname = "{LONE}"\n'
               'tags = { site = "plant-1", room = "yard" }\n')
    config += '[fleet]\nbackoff_min = 0.05\nbackoff_max = 0.3\n[[output.file]]\npath = "readings.csv"\n'
    config += '[http]\nlisten = "127.0.0.1:0"\ntoken_file = "token"\n'
    (folder / "serve.toml").write_text(config)
    process = subprocess.Popen([korvel_command(), "serve", str(folder / "serve.toml")], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    service = Service(process)
    service.start()
    running = Fleet(service, lone, many)
    try:
        service.url = service.wait_line(r"serving the dashboard.* at (http://\S+)")[1]
        yield running
    finally:
        service.stop()
        for node in (running.lone, running.many):  # the lone node as the last restart left it
            stop_sim(node)


@pytest.fixture(scope="module")
def browser() -> Iterator[Browser]:
    if not CHROMIUM.exists():
        pytest.fail(f"{CHROMIUM} is missing: run scripts/setup.sh (it installs Debian's chromium)")
    with sync_playwright() as driver:
        launched = driver.chromium.launch(executable_path=str(CHROMIUM))
        yield launched
        launched.close()


@dataclass
class Opened:
    page: Page
    errors: list[str]
    opened: float = 0.0  # when the dashboard was asked for (time.monotonic())


def open_page(browser: Browser, fleet: Fleet, width: int = 1280, height: int = 800) -> Opened:
    """A page of its own (no cookie), signed in with the token."""
    context = browser.new_context(viewport={"width": width, "height": height})
    page = context.new_page()
    errors: list[str] = []
    page.on("console", lambda message: errors.append(message.text) if message.type == "error" else None)
    page.on("pageerror", lambda error: errors.append(str(error)))
    page.goto(fleet.service.url)
    page.fill("#token", TOKEN)
    opened = time.monotonic()
    page.click("button[type=submit]")
    page.wait_for_function("() => window.korvelDashboard")  # its script runs: keys and clicks are heard
    return Opened(page, errors, opened)


@pytest.fixture
def opened(browser: Browser, fleet: Fleet) -> Iterator[Callable[..., Opened]]:
    """Opens signed-in pages; none may have logged an error by the end of the test."""
    pages: list[Opened] = []

    def start(**size: int) -> Opened:
        pages.append(open_page(browser, fleet, **size))
        return pages[-1]

    yield start
    for each in pages:
        each.page.context.close()
    assert [error for each in pages for error in each.errors] == []


# The rows as they stand on screen, top to bottom (the table places a pool of row elements).
SHOWN_ROWS = """() => [...document.querySelectorAll('#table .tr:not([hidden])')]
  .sort((a, b) => a.getAttribute('aria-rowindex') - b.getAttribute('aria-rowindex'))
  .map((row) => ({
    name: row.querySelector('.td-name').textContent,
    state: row.querySelector('.td-state .badge').textContent,
    why: row.querySelector('.td-state .why')?.textContent ?? '',
    model: row.querySelector('.td-model').textContent,
    values: [...row.querySelectorAll('.value')].map((cell) => cell.textContent),
  }))"""


def shown(page: Page) -> list[dict[str, Any]]:
    return page.evaluate(SHOWN_ROWS)


def wait_rows(page: Page, check: str, timeout: float = WAIT_MS) -> None:
    """Waits until `check` (a JS expression over `rows`, the shown rows) holds."""
    page.wait_for_function(f"() => {{ const rows = ({SHOWN_ROWS})(); return {check}; }}", timeout=timeout)


def row_of(page: Page, name: str) -> Any:
    return page.locator("#table .tr:not([hidden])", has=page.locator(".td-name", has_text=re.compile(f"^{name}$")))


# --- Signing in and the table ----------------------------------------------------------------


def test_a_wrong_token_is_refused_and_the_right_one_opens_the_dashboard(browser: Browser, fleet: Fleet) -> None:
    context = browser.new_context()
    try:
        page = context.new_page()
        page.goto(fleet.service.url)
        expect(page.locator("#failed")).to_be_hidden()
        page.fill("#token", "not-it")
        page.click("button[type=submit]")
        expect(page.locator("#failed")).to_have_text("That is not the service's token.")
        page.fill("#token", TOKEN)
        page.click("button[type=submit]")
        expect(page.locator("#link")).to_have_text("live")
    finally:
        context.close()


def test_every_node_is_on_the_table_with_its_name_and_values_within_two_seconds(opened, fleet) -> None:
    start = opened(height=1400)  # tall enough that every row is in sight
    page = start.page
    everyone = sorted([*NAMES, LONE])
    left = SOON - 1000 * (time.monotonic() - start.opened)
    wait_rows(page, f"""rows.length === {len(everyone)}
        && rows.every((row) => row.values.some((value) => /^-?\\d+\\.\\d+$/.test(value)))""", timeout=max(left, 1))
    rows = shown(page)
    assert sorted(row["name"] for row in rows) == everyone
    by_name = {row["name"]: row for row in rows}
    # A VESSIRA sends temperature only; a STRAINOR flow and pressure.
    for name in NAMES:
        values = [value != "" for value in by_name[name]["values"]]
        assert values == ([True, False, False] if by_name[name]["model"] == "VESSIRA" else [False, True, True]), name
    expect(page.locator("#counts")).to_contain_text(f"{len(everyone)} streaming")


def test_a_killed_node_is_down_with_why_within_two_seconds_and_back_after_a_restart(opened, fleet) -> None:
    page = opened().page
    page.fill("#filter", LONE)
    row = row_of(page, LONE)
    expect(row.locator(".badge")).to_have_text("streaming")
    port = fleet.lone.port
    stop_sim(fleet.lone)
    expect(row.locator(".badge")).to_have_text("down", timeout=SOON)
    expect(row.locator(".why")).to_have_text(re.compile("^(closed|refused)$"), timeout=SOON)
    # The down are listed first, with the next try.
    expect(page.locator("#down")).to_contain_text(LONE)
    expect(page.locator("#down")).to_contain_text(re.compile("next try|trying again"))
    # The count of the down filters the table to them.
    page.click("#counts [data-filter=down]")
    expect(page.locator("#filter")).to_have_value("down")
    wait_rows(page, f"rows.length === 1 && rows[0].name === '{LONE}'")
    page.fill("#filter", LONE)
    fleet.lone = start_sim("--rate", "20", "--id", "0x99", "--port", str(port))
    expect(row.locator(".badge")).to_have_text("streaming", timeout=WAIT_MS)
    expect(row.locator(".value").first).to_have_text(re.compile(r"^-?\d+\.\d+$"))
    expect(page.locator("#down")).to_be_hidden()
    # Its page tells the story, newest first: connected again after it went away.
    row.locator(".td-name a").click()
    expect(page.locator("#node-view h2")).to_have_text(LONE)
    history = page.locator("#node-view .node-events tbody tr")
    expect(history.first).to_contain_text("connected")
    expect(page.locator("#node-view .node-events")).to_contain_text("disconnected")
    expect(page.locator("#node-view .node-events")).to_contain_text(re.compile("closed|refused"))


def test_the_reasons_read_as_korvel_watch_words_them(opened) -> None:
    page = opened().page
    words = page.evaluate("async () => (await import('/static/reasons.js')).REASONS")
    assert words == {reason.name: word for reason, word in REASONS.items()}


# --- The page's own parts, in the browser -------------------------------------------------------


def test_a_trace_ring_replaces_the_column_still_filling_and_drops_its_oldest(opened) -> None:
    page = opened().page
    ring = page.evaluate("""async () => {
      const { TraceRing } = await import('/static/ring.js');
      const ring = new TraceRing(4);
      for (const [time, min, max] of [[0, 1, 2], [1, 3, 4], [1.0001, 5, 6], [2, 7, 8], [3, 9, 10], [4, 11, 12],
                                      [3.5, 0, 0]]) {
        ring.push(time, min, max);
      }
      const points = [];
      for (let i = 0; i < ring.length; i++) {
        const at = ring.index(i);
        points.push([ring.times[at], ring.mins[at], ring.maxs[at]]);
      }
      return { points, found: [ring.search(0), ring.search(2.5), ring.search(9)] };
    }""")
    # The second time 1 replaces the first (that column was still filling); time 0 falls off
    # the full ring; 3.5, older than the last, is dropped.
    assert ring == {"points": [[1, 5, 6], [2, 7, 8], [3, 9, 10], [4, 11, 12]], "found": [0, 2, 4]}


def test_frames_decode_as_the_socket_sends_them(opened) -> None:
    nan = float("nan")
    points = (struct.pack("<BBHId", 1, 1, 2, 0, 1000.5)
              + struct.pack("<IHHI", 7, 2, 0, 2) + struct.pack("<2f2f2f", 0, 0.25, 1, nan, 2, nan)
              + struct.pack("<IHHI", 0xFFFFFFFF, 0, 0, 1) + struct.pack("<3f", 0.5, -1, 1))
    sparklines = (struct.pack("<BBHIdII", 2, 0, 2, 1, 940, 60, 0) + struct.pack("<I", 7)
                  + struct.pack("<120f", *range(120)))
    page = opened().page
    decoded = page.evaluate("""async (frames) => {
      const { decodeFrame } = await import('/static/frames.js');
      const plain = (value) => Array.from(value, (v) => (Number.isNaN(v) ? "NaN" : v));
      const [points, sparklines] = frames.map((bytes) => decodeFrame(new Uint8Array(bytes).buffer));
      return {
        points: { replace: points.replace, base: points.base, traces: points.traces.map((t) => [
          t.node, t.key, plain(t.times), plain(t.mins), plain(t.maxs)]) },
        sparklines: { base: sparklines.base, buckets: sparklines.buckets, keys: sparklines.keys,
          node7: [sparklines.nodes.get(7)[0], sparklines.nodes.get(7)[60], sparklines.nodes.get(7)[119]] },
        unknown: decodeFrame(new Uint8Array([9, 0, 0, 0]).buffer),
      };
    }""", [list(points), list(sparklines)])
    assert decoded == {
        "points": {"replace": True, "base": 1000.5, "traces": [
            [7, 2, [0, 0.25], [1, "NaN"], [2, "NaN"]], [0xFFFFFFFF, 0, [0.5], [-1], [1]]]},
        "sparklines": {"base": 940, "buckets": 60, "keys": 2, "node7": [0, 60, 119]},  # key after key
        "unknown": None,
    }


# --- Filter, sort, keyboard --------------------------------------------------------------------


@pytest.mark.parametrize(("text", "expected"), [
    ("cellar", [name for name in NAMES if room(name) == "cellar"]),
    ("room=roof", [name for name in NAMES if room(name) == "roof"]),
    ("strainor", NAMES[1::2]),  # every other node of the simulator, in the config's order
    ("0x0000000000000099", [LONE]),  # its identifier
    ("boiler-1", ["boiler-10", "boiler-1"]),
    ("nothing-like-it", []),
])
def test_the_filter_keeps_the_nodes_whose_name_tags_model_or_identifier_match(opened, text, expected) -> None:
    page = opened(height=1400).page
    wait_rows(page, f"rows.length === {len(NAMES) + 1} && rows.every((row) => row.model !== '')")
    page.fill("#filter", text)
    wait_rows(page, f"rows.length === {len(expected)}")
    assert [row["name"] for row in shown(page)] == expected
    none = page.locator("#no-rows")
    if expected:
        expect(none).to_be_hidden()
    else:
        expect(none).to_have_text("No node matches the filter.")
    page.fill("#filter", "")
    wait_rows(page, f"rows.length === {len(NAMES) + 1}")


def natural(name: str) -> tuple[str, int]:
    word, number = name.split("-")
    return word, int(number)


def test_a_column_sorts_up_then_down_then_back_to_the_config_s_order(opened) -> None:
    page = opened(height=1400).page
    wait_rows(page, f"rows.length === {len(NAMES) + 1} && rows.every((row) => row.model !== '')")
    everyone = [*NAMES, LONE]
    name = page.locator("#table .thead button", has_text="Name")
    for clicks, order in [(1, sorted(everyone, key=natural)), (1, sorted(everyone, key=natural, reverse=True)),
                          (1, everyone)]:
        for _ in range(clicks):
            name.click()
        assert [row["name"] for row in shown(page)] == order
    model = page.locator("#table .thead button", has_text="Model")
    model.click()
    models = [row["model"] for row in shown(page)]
    assert models == sorted(models)
    expect(page.locator("#table .thead [aria-sort=ascending]")).to_have_text("Model")


def test_the_keyboard_filters_moves_along_the_rows_opens_a_node_and_comes_back(opened) -> None:
    page = opened().page  # 1280 x 800: some rows are below the table's fold
    wait_rows(page, "rows.length >= 5 && rows.every((row) => row.model !== '')")
    page.keyboard.press("/")
    expect(page.locator("#filter")).to_be_focused()
    page.keyboard.type("boiler")
    page.keyboard.press("ArrowDown")  # from the filter to the rows
    expect(page.locator("#table .tr[tabindex='0']")).to_be_focused()
    page.keyboard.press("End")  # the last row is drawn and has the keyboard
    last = [name for name in NAMES if room(name) == "boiler"][-1]
    expect(page.locator("#table .tr:focus .td-name")).to_have_text(last)
    page.keyboard.press("Enter")
    expect(page).to_have_url(re.compile(r"#node=\d+$"))
    expect(page.locator("#node-view h2")).to_have_text(last)
    expect(page.locator("#node-view .node-counters")).to_contain_text("Packets")
    # Its values only (a VESSIRA's temperature), not what the fleet's charts were still being sent.
    titles = page.locator("#node-panels .panel .title")
    expect(titles).to_have_text(["Temperature"])
    count = page.evaluate("() => window.korvelDashboard.fleetMessages")
    page.wait_for_function(f"() => window.korvelDashboard.fleetMessages >= {count + 2}", timeout=WAIT_MS)
    expect(titles).to_have_text(["Temperature"])
    page.keyboard.press("Escape")
    expect(page.locator("#fleet-view")).to_be_visible()
    expect(page.locator("#node-view")).to_be_hidden()


# --- Charts ----------------------------------------------------------------------------------


def canvas_image(page: Page) -> str:
    return page.evaluate("() => document.querySelector('#fleet-panels canvas').toDataURL()")


def after_two_frames(page: Page) -> None:
    """Lets the page draw what it has (two animation frames: one may have been asked for already)."""
    page.evaluate("() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))")


def test_a_chart_moves_while_data_flows_and_stands_still_when_paused(opened) -> None:
    page = opened().page
    # The first visit charts the first ten nodes, each with its name in a panel's legend.
    expect(page.locator("#charted")).to_have_text("Charting 10 nodes")
    expect(page.locator("#fleet-panels .panel")).to_have_count(3)
    legends = page.locator("#fleet-panels .legend").all_text_contents()
    assert all(any(name in legend for legend in legends) for name in NAMES[:10]), legends
    expect(page.locator("#fleet-panels .panel .unit").first).to_have_text("°C")
    before = canvas_image(page)
    page.wait_for_function("(before) => document.querySelector('#fleet-panels canvas').toDataURL() !== before",
                           arg=before, timeout=WAIT_MS)

    page.keyboard.press("Space")
    expect(page.locator("#fleet-chart-bar .when")).to_have_text("paused")
    after_two_frames(page)
    paused = canvas_image(page)
    # Two more fleet messages (two seconds of data) change nothing on the paused chart.
    count = page.evaluate("() => window.korvelDashboard.fleetMessages")
    page.wait_for_function(f"() => window.korvelDashboard.fleetMessages >= {count + 2}", timeout=WAIT_MS)
    after_two_frames(page)
    assert canvas_image(page) == paused

    # The pointer over a paused chart reads the values under it, the chart itself unchanged.
    canvas = page.locator("#fleet-panels canvas").first
    box = canvas.bounding_box()
    assert box is not None
    x = page.evaluate("""() => {  // the newest column's place on the canvas
      const chart = window.korvelDashboard.fleetChart.panels.values().next().value.chart;
      const ring = chart.traces.values().next().value.ring;
      const newest = ring.times[ring.index(ring.length - 1)];
      return chart.cssWidth - 8 - (chart.plotWidth() * (chart.end - newest)) / (chart.end - chart.start) + 1;
    }""")
    page.mouse.move(box["x"] + x, box["y"] + box["height"] / 2)
    readout = page.locator("#fleet-panels .readout").first
    expect(readout).to_contain_text(re.compile(r"\d\d:\d\d:\d\d"))
    expect(readout).to_contain_text(NAMES[0])
    assert canvas_image(page) == paused
    page.mouse.move(0, 0)
    expect(readout).to_be_hidden()
    # Looking back leaves live, and so does not run on by itself; l comes back.
    page.keyboard.press("[")
    expect(page.locator("#fleet-chart-bar .when")).to_have_text("panned back")
    page.keyboard.press("l")
    expect(page.locator("#fleet-chart-bar .when")).to_have_text("live")
    page.keyboard.press("Space")
    expect(page.locator("#fleet-chart-bar .when")).to_have_text("paused")

    page.keyboard.press("Space")
    expect(page.locator("#fleet-chart-bar .when")).to_have_text("live")
    page.wait_for_function("(before) => document.querySelector('#fleet-panels canvas').toDataURL() !== before",
                           arg=paused, timeout=WAIT_MS)


def test_charting_a_tag_of_many_draws_their_band_and_a_few_over_it(opened) -> None:
    page = opened().page
    expect(page.locator("#by-tag option", has_text="site=plant-1")).to_have_count(1)
    page.select_option("#by-tag", "site=plant-1")
    everyone = len(NAMES) + 1  # more than the twelve that are drawn each on its own
    expect(page.locator("#charted")).to_have_text(f"Charting {everyone} nodes: their band, 3 drawn over it")
    legend = page.locator("#fleet-panels .legend").first
    expect(legend).to_contain_text(f"all {everyone}")
    expect(legend.locator(".item")).to_have_count(3)  # the band and the first two VESSIRA nodes
    # The choice outlives the visit.
    page.reload()
    expect(page.locator("#charted")).to_have_text(f"Charting {everyone} nodes: their band, 3 drawn over it")


def test_the_outputs_page_shows_each_output_and_the_fleet_s_queue(opened) -> None:
    page = opened().page
    page.keyboard.press("o")
    expect(page.locator("#outputs-view tr[data-output]")).to_have_count(1)
    expect(page.locator("#outputs-view tr[data-output] .badge")).to_have_text("ok")
    expect(page.locator("#outputs-view")).to_contain_text("Events waiting")


def test_a_phone_s_width_shows_the_table_and_a_chart_without_a_page_wide_scrollbar(opened) -> None:
    page = opened(width=390, height=844).page
    wait_rows(page, "rows.length >= 3")
    expect(page.locator("#fleet-panels canvas").first).to_be_visible()
    assert page.evaluate("() => document.documentElement.scrollWidth") <= 390
