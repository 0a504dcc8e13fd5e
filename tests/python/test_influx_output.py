"""The influx output's sink against real servers: readings from simulated nodes, as a
fleet hands them out, POSTed to VictoriaMetrics (v1 and v2 write APIs) and InfluxDB 1.6,
and read back through their query APIs; the answers a real server will not give on
demand (413, 401, a kept connection closed) from a small HTTP server in the test."""

from __future__ import annotations

import gzip
import http.server
import logging
import ssl
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import Korvel
from conftest import WAIT, start_sim, stop_sim
from korvel.nodes import NamedNode, NodeAddress, format_id
from korvel.notifier import Notifier
from korvel.outputs.base import Block, Health, Output
from korvel.outputs.delivery import Delivery, DeliveryOptions
from korvel.outputs.feed import OutputFeed
from korvel.outputs.influx import InfluxError, InfluxSink, write_url
from korvel.outputs.influx_lines import nanoseconds
from korvel.outputs.sink import SinkRefused
from korvel.serve.config import InfluxOutput
from korvel.tracker import FleetTracker
from mqtt_broker import make_tls_files
from servers.influxdb import InfluxDB
from servers.process import free_port
from servers.victoria import Victoria

NODES = 3
PACKETS = 20  # per node; a Strainor packet holds two values
READINGS = NODES * PACKETS * 2
TOKEN = "s3cret-t0ken"
Reading = tuple[str, str, str, str, str, str, float, int]  # node, name, unique_id, model, site, key, value, ns


class Blocks(Output):
    """Keeps the blocks a feed writes (their columns are views of the fleet's batches,
    which they keep alive)."""

    def __init__(self) -> None:
        self.blocks: list[Block] = []

    def write(self, block: Block) -> None:
        if block.rows:
            self.blocks.append(block)

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def health(self) -> Health:
        return Health()


@pytest.fixture(scope="module")
def fleet_blocks() -> list[Block]:
    """Blocks of real readings: three simulated Strainor nodes, 20 packets each."""
    node = start_sim("--nodes", str(NODES), "--model", "strainor", "--rate", "200", "--count", str(PACKETS))
    ports = [node.port] + [int(node.process.stdout.readline()) for _ in range(NODES - 1)]  # type: ignore[union-attr]
    kept = Blocks()
    try:
        with Korvel.Fleet() as fleet:
            tracker = FleetTracker(fleet, [NamedNode(NodeAddress("127.0.0.1", port), f"tank {i}")
                                           for i, port in enumerate(ports)])
            feed = OutputFeed(tracker.info, [kept])
            notifier = Notifier(fleet, [tracker, feed])
            deadline = time.monotonic() + WAIT
            while feed.readings < READINGS and time.monotonic() < deadline:
                notifier.poll_readings(0.1)
    finally:
        stop_sim(node)
    assert sum(block.rows for block in kept.blocks) == READINGS
    return kept.blocks


def readings(blocks: list[Block], site: str, unit: int = 1) -> set[Reading]:
    """What a server should give back, from the blocks themselves: each packet at its
    arrival time in `unit` nanoseconds, or a unit after its node's packet before it when
    not later than that one."""
    out: set[Reading] = set()
    latest: dict[str, int] = {}
    for block in blocks:
        packet: list[Any] = []
        for row in [*block.columns.readings(), None]:
            if packet and (row is None or (row.node, row.time) != (packet[0].node, packet[0].time)
                           or row.key in {each.key for each in packet}):
                stamp = nanoseconds(packet[0].time) // unit
                stamp = max(stamp, latest.get(packet[0].node, stamp - 1) + 1)
                latest[packet[0].node] = stamp
                out |= {(each.node, each.name, format_id(each.unique_id), each.model, site, each.key, each.value,
                         stamp) for each in packet}
                packet = []
            if row is not None:
                packet.append(row)
    return out


@dataclass
class Target:
    """A server and write API: the output's config for it, and how to read a run back."""

    config: Callable[[Any, str], InfluxOutput]
    read: Callable[[Any, str], set[Reading]]
    server: str  # the fixture
    ms: bool = False  # the server keeps milliseconds: the lines' times are in them


def from_victoria(server: Victoria, run: str) -> set[Reading]:
    out: set[Reading] = set()
    for series in server.export(f'{{run="{run}"}}'):
        labels = series["metric"]
        model, _, key = labels["__name__"].partition("_")
        for value, stamp in zip(series["values"], series["timestamps"], strict=True):
            out.add((labels["node"], labels["name"], labels["unique_id"], labels["model"], labels["site"], key,
                     float(value), stamp))
    return out


def from_influxdb(server: InfluxDB, run: str) -> set[Reading]:
    out: set[Reading] = set()
    for series in server.query('SELECT * FROM "STRAINOR"', run):
        columns = series["columns"]
        for values in series["values"]:
            row = dict(zip(columns, values, strict=True))
            for key in ("Flowrate_LM", "Pressure_PSI"):
                if row[key] is not None:
                    out.add((row["node"], row["name"], row["unique_id"], row["model"], row["site"], key,
                             float(row[key]), row["time"]))
    return out


def influxdb_v1(server: InfluxDB, run: str) -> InfluxOutput:
    server.create_database(run)
    return InfluxOutput(f"{server.url}/write?db={run}", gzip=False)


TARGETS = {
    "victoria v1": Target(lambda server, run: InfluxOutput(f"{server.url}/write?db=korvel", precision="ms"),
                          from_victoria, "victoria", ms=True),
    "victoria v2": Target(lambda server, run: InfluxOutput(server.url, "korvel", "plant", precision="ms"),
                          from_victoria, "victoria", ms=True),
    "influxdb v1, no gzip": Target(influxdb_v1, from_influxdb, "influxdb"),
}


def wait_for(read: Callable[[], set[Reading]], count: int) -> set[Reading]:
    """What `read` gives once it holds `count` readings (or at the deadline)."""
    deadline = time.monotonic() + WAIT
    got = read()
    while len(got) < count and time.monotonic() < deadline:
        time.sleep(0.1)  # polling the server's query API until what it took is searchable
        got = read()
    return got


@pytest.mark.parametrize("name", TARGETS)
def test_every_reading_arrives_with_its_tags_fields_and_time_and_again_only_once(
        name: str, fleet_blocks: list[Block], request: pytest.FixtureRequest) -> None:
    target = TARGETS[name]
    server = request.getfixturevalue(target.server)
    run = f"run_{name.split(',')[0].replace(' ', '_')}_{time.monotonic_ns()}"
    sink = InfluxSink(target.config(server, run), lambda node: {"site": "plant-1", "run": run}, None)
    records = [sink.encode(block) for block in fleet_blocks]
    expected = readings(fleet_blocks, "plant-1", 1_000_000 if target.ms else 1)
    assert len(expected) == READINGS
    try:
        sink.send(records[:1])
        sink.send(records[1:])
        assert wait_for(lambda: target.read(server, run), READINGS) == expected
        sink.send(records)  # a point of the same series and time replaces itself
        time.sleep(0.5)  # nothing to wait on for what must not change: give the server time to show a mistake
        assert target.read(server, run) == expected
    finally:
        sink.close()


def test_a_server_away_fails_the_send_and_the_same_records_arrive_once_it_is_back(
        fleet_blocks: list[Block], influxdb: InfluxDB) -> None:
    run = f"back_{time.monotonic_ns()}"
    sink = InfluxSink(influxdb_v1(influxdb, run), lambda node: {"site": "s", "run": run}, None)
    records = [sink.encode(block) for block in fleet_blocks]
    try:
        sink.send(records[:1])  # a kept connection, which the stop breaks
        influxdb.stop()
        try:
            with pytest.raises(InfluxError, match="Connection refused"):
                sink.send(records)
        finally:
            influxdb.start()
        sink.send(records)
        assert wait_for(lambda: from_influxdb(influxdb, run), READINGS) == readings(fleet_blocks, "s")
    finally:
        sink.close()


# --- Answers from a server in the test --------------------------------------------------


@dataclass
class Scripted:
    """An HTTP/1.1 server on loopback that answers each POST with `answer(body)` (status
    and text) and keeps what it was sent; with `close_after`, it closes a kept connection
    after that many answers without saying so (as a server's idle timeout does)."""

    answer: Callable[[bytes], tuple[int, str]]
    close_after: int = 0
    bodies: list[bytes] = field(default_factory=list)
    headers: list[dict[str, str]] = field(default_factory=list)
    clients: list[tuple[str, int]] = field(default_factory=list)
    url: str = ""


@pytest.fixture
def sink() -> Iterator[Callable[..., InfluxSink]]:
    """Makes sinks (config, tags, secret), closed at the end."""
    made: list[InfluxSink] = []

    def make(config: InfluxOutput, secret: str | None = TOKEN) -> InfluxSink:
        made.append(InfluxSink(config, lambda node: {}, secret))
        return made[-1]

    yield make
    for each in made:
        each.close()


@pytest.fixture
def scripted() -> Iterator[Callable[..., Scripted]]:
    servers: list[http.server.ThreadingHTTPServer] = []

    def start(answer: Callable[[bytes], tuple[int, str]], close_after: int = 0,
              tls: ssl.SSLContext | None = None) -> Scripted:
        state = Scripted(answer, close_after)

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            answered = 0

            def do_POST(self) -> None:  # noqa: N802 (the name http.server calls)
                body = self.rfile.read(int(self.headers["Content-Length"]))
                if self.headers.get("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                state.bodies.append(body)
                state.headers.append(dict(self.headers))
                state.clients.append(self.client_address)
                status, text = state.answer(body)
                self.send_response(status)
                self.send_header("Content-Length", str(len(text)))
                self.end_headers()
                self.wfile.write(text.encode())
                self.answered += 1
                if state.close_after and self.answered >= state.close_after:
                    self.close_connection = True

            def log_message(self, format: str, *args: Any) -> None:
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if tls is not None:
            server.socket = tls.wrap_socket(server.socket, server_side=True)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        state.url = f"{'https' if tls else 'http'}://127.0.0.1:{server.server_address[1]}"
        return state

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


LINES = b"".join(b"m,node=n%d v=%d.0 %d\n" % (i, i, 1700000000000000000 + i) for i in range(10))


def test_a_batch_too_large_is_sent_in_halves_until_each_part_is_taken(
        scripted: Callable[..., Scripted], sink: Callable[..., InfluxSink]) -> None:
    server = scripted(lambda body: (413, '{"error":"Request Entity Too Large"}') if body.count(b"\n") > 3
                      else (204, ""))
    sink(InfluxOutput(f"{server.url}/write?db=k")).send([LINES[:100], LINES[100:]])
    taken = [body for body in server.bodies if body.count(b"\n") <= 3]
    assert b"".join(taken) == LINES  # every line once, in order
    assert all(body.endswith(b"\n") for body in server.bodies)
    assert len({client for client in server.clients}) == 1  # one kept connection for them all


@pytest.mark.parametrize(("status", "text", "error", "message"), [
    (400, '{"error":"unable to parse \'m v=\':\\n missing field value"}', SinkRefused,
     r"^400 unable to parse 'm v=': missing field value$"),
    (413, "too large", SinkRefused, r"^413 too large$"),  # a single line: no halves left
    (401, '{"error":"authorization failed"}', InfluxError,
     r"^401 authorization failed \(the server refused the token: check token_file or token_env; the readings are "
     r"kept\)$"),
    (403, '{"code":"forbidden","message":"insufficient permissions"}', InfluxError,
     r"^403 insufficient permissions \(the server refused the token"),
    (404, '{"error":"database not found: \\"k\\""}', InfluxError,
     r"^404 database not found: \"k\" \(no such database, bucket or path: create it or correct the url; the "
     r"readings are kept\)$"),
    (429, "", InfluxError, r"^429 Too Many Requests$"),
    (503, "storage is busy", InfluxError, r"^503 storage is busy$"),
])
def test_what_the_server_answers_decides_whether_the_records_are_kept(
        scripted: Callable[..., Scripted], sink: Callable[..., InfluxSink], caplog: pytest.LogCaptureFixture,
        status: int, text: str, error: type[Exception], message: str) -> None:
    server = scripted(lambda body: (status, text))
    output = sink(InfluxOutput(f"{server.url}/write?db=k"))
    caplog.set_level(logging.DEBUG)
    with pytest.raises(error, match=message) as raised:
        output.send([LINES[:20]])
    assert TOKEN not in str(raised.value) and TOKEN not in caplog.text and TOKEN not in repr(output)


def test_https_checks_the_servers_certificate(scripted: Callable[..., Scripted], sink: Callable[..., InfluxSink],
                                             tmp_path: Path) -> None:
    files = make_tls_files(tmp_path)  # signed by a CA of the test's own, which the system does not trust
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(files.cert, files.key)
    server = scripted(lambda body: (204, ""), tls=tls)
    with pytest.raises(InfluxError, match="CERTIFICATE_VERIFY_FAILED"):
        sink(InfluxOutput(f"{server.url}/write?db=k")).send([LINES])
    assert server.bodies == []


def test_no_server_is_an_ordinary_failure(sink: Callable[..., InfluxSink]) -> None:
    port = free_port()  # nothing listens on it
    with pytest.raises(InfluxError, match="^.*Connection refused$"):
        sink(InfluxOutput(f"http://127.0.0.1:{port}/write?db=k")).send([LINES])


@pytest.mark.parametrize(("config", "target", "compressed"), [
    (lambda url: InfluxOutput(f"{url}/write?db=k&precision=s"), "/write?db=k&precision=ns", True),
    (lambda url: InfluxOutput(url, "acme", "plant 1", gzip=False),
     "/api/v2/write?org=acme&bucket=plant+1&precision=ns", False),
])
def test_each_post_carries_the_token_the_encoding_and_the_write_api(
        scripted: Callable[..., Scripted], sink: Callable[..., InfluxSink], config: Callable[[str], InfluxOutput],
        target: str, compressed: bool) -> None:
    server = scripted(lambda body: (204, ""), close_after=1)  # every kept connection closed behind the sink's back
    output = sink(config(server.url))
    for _ in range(3):
        output.send([LINES])
    assert server.bodies == [LINES] * 3
    for headers in server.headers:
        assert headers["Authorization"] == f"Token {TOKEN}"
        assert headers.get("Content-Encoding") == ("gzip" if compressed else None)
    assert write_url(output.config).endswith(target)
    assert TOKEN not in "".join(output.where)


@pytest.mark.parametrize(("url", "org", "bucket", "written", "shown"), [
    ("http://h:8086/write?db=k", None, None, "http://h:8086/write?db=k&precision=ns", None),
    ("http://h:8086/write?precision=ms&db=k", None, None, "http://h:8086/write?db=k&precision=ns", None),
    ("http://h:8086/write?db=k&u=me", None, None, "http://h:8086/write?db=k&u=me&precision=ns",
     "http://h:8086/write?db=k&precision=ns"),
    ("http://h:8086", "o", "b", "http://h:8086/api/v2/write?org=o&bucket=b&precision=ns", None),
    ("https://h/proxy/api/v2/write?org=x", "o", "b", "https://h/proxy/api/v2/write?org=o&bucket=b&precision=ns",
     None),
])
def test_the_write_url_and_what_is_shown_of_it(sink: Callable[..., InfluxSink], url: str, org: str | None,
                                                bucket: str | None, written: str, shown: str | None) -> None:
    config = InfluxOutput(url, org, bucket)
    assert write_url(config) == written
    assert sink(config).where == (shown or written,)


def test_extra_tags_come_from_the_callable_per_node(fleet_blocks: list[Block]) -> None:
    sites = {}
    sink = InfluxSink(InfluxOutput("http://h/write?db=k"), lambda node: sites.setdefault(node, {"site": node[-5:]}),
                      None)
    lines = b"".join(sink.encode(block) for block in fleet_blocks).decode().splitlines()
    assert len(lines) == NODES * PACKETS
    for line in lines:
        node = line.split("node=")[1].split(",")[0]
        assert f",site={node[-5:]}," in line
    assert set(sites) == {line.split("node=")[1].split(",")[0] for line in lines}


# --- Through Delivery: the output as the service runs it -------------------------------


def delivery(sink: InfluxSink, directory: Path) -> Delivery:
    """A Delivery that tries a far end away again within a fraction of a second."""
    return Delivery(sink, DeliveryOptions(spool_dir=directory, flush_every=0.05, sync_every=0.1, retry_min=0.05,
                                          retry_max=0.2), "influx")


def wait_health(output: Delivery, predicate: Callable[[Health], bool]) -> Health:
    deadline = time.monotonic() + WAIT
    while not predicate(health := output.health()) and time.monotonic() < deadline:
        time.sleep(0.05)  # polling the counts a sending thread keeps
    return health


def test_through_delivery_a_database_stopped_and_started_again_loses_nothing(
        fleet_blocks: list[Block], influxdb: InfluxDB, tmp_path: Path) -> None:
    run = f"delivery_{time.monotonic_ns()}"
    half = len(fleet_blocks) // 2
    output = delivery(InfluxSink(influxdb_v1(influxdb, run), lambda node: {"site": "s"}, None), tmp_path / "spool")
    try:
        for block in fleet_blocks[:half]:
            output.write(block)
        taken = sum(block.rows for block in fleet_blocks[:half])
        assert wait_health(output, lambda health: health.sent == taken).sent == taken
        influxdb.stop()
        try:
            for block in fleet_blocks[half:]:
                output.write(block)
            away = wait_health(output, lambda health: health.failed > 0 and health.spooled > 0)
            assert not away.ok and "Connection refused" in away.problem and away.spooled > 0
        finally:
            influxdb.start()
        back = wait_health(output, lambda health: health.sent == READINGS and health.ok)
        assert (back.sent, back.spooled, back.dropped) == (READINGS, 0, 0)
        assert wait_for(lambda: from_influxdb(influxdb, run), READINGS) == readings(fleet_blocks, "s")
    finally:
        output.close()


def test_through_delivery_a_wrong_token_keeps_the_readings_until_it_is_fixed_and_is_never_shown(
        fleet_blocks: list[Block], scripted: Callable[..., Scripted], caplog: pytest.LogCaptureFixture,
        tmp_path: Path) -> None:
    accepted = threading.Event()
    server = scripted(lambda body: (204, "") if accepted.is_set() else (401, '{"error":"authorization failed"}'))
    caplog.set_level(logging.DEBUG)
    output = delivery(InfluxSink(InfluxOutput(f"{server.url}/write?db=k"), lambda node: {}, TOKEN),
                      tmp_path / "spool")
    try:
        for block in fleet_blocks:
            output.write(block)
        refused = wait_health(output, lambda health: health.failed >= 2)
        assert not refused.ok and refused.sent == 0 and refused.dropped == 0
        assert "401 authorization failed (the server refused the token" in refused.problem
        accepted.set()  # the operator put the right token in place
        fixed = wait_health(output, lambda health: health.sent == READINGS)
        assert (fixed.ok, fixed.sent, fixed.dropped) == (True, READINGS, 0)
    finally:
        output.close()
    lines = b"".join(server.bodies).decode().splitlines()
    assert len(set(lines)) == NODES * PACKETS  # every packet, though sent again after each refusal
    assert all(headers["Authorization"] == f"Token {TOKEN}" for headers in server.headers)
    assert TOKEN not in caplog.text and TOKEN not in refused.problem and "authorization failed" in caplog.text
