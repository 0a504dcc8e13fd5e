"""The collector's HTTP side: simulated nodes through a real fleet, the notifier and the
node book into /metrics and /api/nodes; outputs' health as their families; the bearer
token, TLS, paths and methods; and a real Prometheus scraping it all."""

from __future__ import annotations

import gzip
import http.client
import json
import logging
import math
import socket
import ssl
import subprocess
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from datetime import datetime
from pathlib import Path
from types import MappingProxyType
from typing import Any

import pytest
from test_metrics_text import parse

import Korvel
from conftest import WAIT, Node, stop_sim
from fake_fleet import KEYS, STRAINOR, VESSIRA, NodeConnected, NodeDisconnected, NodePacket, NodeWarning, ReadingBatch
from korvel.nodes import NodeAddress
from korvel.notifier import Notifier
from korvel.outputs.base import Health
from korvel.serve.config import Http
from korvel.web import BookEntry, HttpService, NodeBook, ServiceState
from korvel.web.metrics_text import CONTENT_TYPE
from servers.prometheus import Job, prometheus, wait_for

TOKEN = "s3cret-token"


# --- A collector: fleet, notifier, book and HTTP service, polled in a thread of its own ---


@dataclass
class Collector:
    fleet: Korvel.Fleet
    book: NodeBook
    service: HttpService
    polls: int = 0
    polled: threading.Condition = field(default_factory=threading.Condition)
    stopping: threading.Event = field(default_factory=threading.Event)
    thread: threading.Thread | None = None

    def pump(self, notifier: Notifier) -> None:
        while not self.stopping.is_set():
            notifier.poll_readings(0.05)
            with self.polled:
                self.polls += 1
                self.polled.notify_all()

    def until(self, check: Callable[[], Any], what: str, timeout: float = WAIT) -> Any:
        """check()'s first true answer, asked again after each poll of the fleet."""
        deadline = time.monotonic() + timeout
        while not (found := check()):
            seen = self.polls
            with self.polled:
                remaining = deadline - time.monotonic()
                if remaining <= 0 or not self.polled.wait_for(lambda seen=seen: self.polls > seen, remaining):
                    pytest.fail(f"{what}: not within {timeout} s")
        return found

    def metrics(self) -> dict[str, list[tuple[dict[str, str], float]]]:
        status, headers, body = get(self.service)
        assert status == 200 and headers["content-type"] == CONTENT_TYPE
        return {family["name"]: family["samples"] for family in parse(body.decode())}

    def nodes(self) -> dict[str, dict[str, Any]]:
        status, headers, body = get(self.service, "/api/nodes")
        assert status == 200 and headers["content-type"] == "application/json"
        return {node["name"]: node for node in json.loads(body)["nodes"]}


def get(service: HttpService, path: str = "/metrics", method: str = "GET", headers: Mapping[str, str] = {},
        context: ssl.SSLContext | None = None) -> tuple[int, dict[str, str], bytes]:
    host, port = service.address
    connection = (http.client.HTTPSConnection(host, port, timeout=WAIT, context=context) if context is not None
                  else http.client.HTTPConnection(host, port, timeout=WAIT))
    try:
        connection.request(method, path, headers=dict(headers))
        reply = connection.getresponse()
        return reply.status, {name.lower(): value for name, value in reply.getheaders()}, reply.read()
    finally:
        connection.close()


def http_config(**options: Any) -> Http:
    return Http(NodeAddress(options.pop("host", "127.0.0.1"), 0), **options)


@pytest.fixture
def collector() -> Iterator[Callable[..., Collector]]:
    """Starts a collector over the given nodes ((port, name, tags) each)."""
    started: list[Collector] = []

    def start(nodes: list[tuple[int, str, Mapping[str, str]]], token: str | None = None) -> Collector:
        fleet = Korvel.Fleet(backoff_min=0.05, backoff_max=0.2)
        book = NodeBook()
        book.set_nodes({fleet.add("127.0.0.1", port): BookEntry(NodeAddress("127.0.0.1", port), name,
                                                                MappingProxyType(dict(tags)))
                        for port, name, tags in nodes})
        running = Collector(fleet, book, HttpService(http_config(), ServiceState(fleet, book), token))
        fleet.start()
        running.service.start()
        running.thread = threading.Thread(target=running.pump, args=(Notifier(fleet, [book]),), daemon=True)
        running.thread.start()
        started.append(running)
        return running

    yield start
    for running in started:
        running.stopping.set()
        assert running.thread is not None
        running.thread.join(WAIT)
        running.service.close()
        running.fleet.stop()


def sim_ports(node: Node, count: int) -> list[int]:
    """The ports of a simulated node started with --nodes COUNT (the first was read already)."""
    assert node.process.stdout is not None
    return [node.port] + [int(node.process.stdout.readline()) for _ in range(count - 1)]


# --- Nodes into /metrics and /api/nodes -----------------------------------------------


def test_every_node_up_with_its_readings_then_a_stopped_one_down_and_why(sim, collector):
    pair = sim_ports(sim("--nodes", "2", "--model", "vessira,strainor", "--set-point", "10", "--rate", "50"), 2)
    lone = sim("--model", "strainor", "--id", "0x42", "--set-point", "10", "--rate", "50")
    tags = {"site": "plant-1", "room": "boiler"}
    running = collector([(pair[0], "tank-3 inlet", tags), (pair[1], "pump", {"site": "plant-2"}),
                         (lone.port, "lone", {})])
    wanted = {"tank-3 inlet": {"Temperature_C"}, "pump": {"Flowrate_LM", "Pressure_PSI"},
              "lone": {"Flowrate_LM", "Pressure_PSI"}}

    def all_read() -> dict | None:
        metrics = running.metrics()
        keys: dict[str, set[str]] = {}
        for labels, _ in metrics["korvel_reading"]:
            keys.setdefault(labels["name"], set()).add(labels["key"])
        up = {labels["name"]: value for labels, value in metrics["korvel_node_up"]}
        return metrics if keys == wanted and set(up.values()) == {1} else None

    metrics = running.until(all_read, "every node up with every reading in /metrics")
    up = {labels["name"]: labels for labels, _ in metrics["korvel_node_up"]}
    assert up["tank-3 inlet"] == {"node": f"127.0.0.1:{pair[0]}", "name": "tank-3 inlet", "model": "VESSIRA",
                                  "unique_id": "0x0102030405060708", **tags}
    assert up["pump"] == {"node": f"127.0.0.1:{pair[1]}", "name": "pump", "model": "STRAINOR",
                          "unique_id": "0x0102030405060709", "site": "plant-2"}
    assert up["lone"]["unique_id"] == "0x0000000000000042"
    # The simulated values sit near their set points: a key given another's value shows.
    near = {"Temperature_C": (8.5, 11.5), "Flowrate_LM": (8.5, 11.5), "Pressure_PSI": (19.5, 25.5)}
    for labels, value in metrics["korvel_reading"]:
        assert near[labels["key"]][0] < value < near[labels["key"]][1], (labels, value)
        assert {name: labels[name] for name in ("node", "model")} == {
            name: up[labels["name"]][name] for name in ("node", "model")}
    assert ({labels["name"]: labels.get("room") for labels, _ in metrics["korvel_reading"]}
            == {"tank-3 inlet": "boiler", "pump": None, "lone": None})
    assert all(value > 0 for _, value in metrics["korvel_packets_total"])
    assert metrics["korvel_fleet_nodes"] == [({}, 3)]

    nodes = running.nodes()
    assert list(nodes) == ["tank-3 inlet", "pump", "lone"], "the config's order"
    inlet = nodes["tank-3 inlet"]
    assert {key: inlet[key] for key in ("node", "tags", "state", "why", "model", "unique_id", "link")} == {
        "node": f"127.0.0.1:{pair[0]}", "tags": tags, "state": "up", "why": "", "model": "VESSIRA",
        "unique_id": "0x0102030405060708", "link": "streaming"}
    assert {key: reading["unit"] for key, reading in nodes["pump"]["readings"].items()} == {
        "Flowrate_LM": "L/min", "Pressure_PSI": "PSI"}
    temperature = inlet["readings"]["Temperature_C"]
    assert temperature["unit"] == "°C"
    for text, epoch in ((temperature["time"], temperature["time_epoch"]), (inlet["since"], inlet["since_epoch"])):
        assert text.endswith("Z")
        assert datetime.fromisoformat(text).timestamp() == pytest.approx(epoch, abs=0.001)
        assert abs(epoch - time.time()) < 60

    stop_sim(lone)
    nodes = running.until(lambda: (found := running.nodes())["lone"]["state"] == "down" and found,
                          "the stopped node down in /api/nodes")
    gone = nodes["lone"]
    assert gone["why"] and gone["reason"] in ("CLOSED", "REFUSED"), gone
    assert gone["since_epoch"] >= nodes["pump"]["since_epoch"]
    assert set(gone["readings"]) == {"Flowrate_LM", "Pressure_PSI"}, "its last values stay, with their times"
    metrics = running.metrics()
    assert {labels["name"]: value for labels, value in metrics["korvel_node_up"]} == {
        "tank-3 inlet": 1, "pump": 1, "lone": 0}
    assert [labels for labels, _ in metrics["korvel_node_up"] if labels["name"] == "lone"][0]["model"] == "STRAINOR"
    assert {labels["name"] for labels, _ in metrics["korvel_reading"]} == {"tank-3 inlet", "pump"}, \
        "a node away leaves a gap in its readings' series"


def test_output_health_and_the_fleet_queue_render_as_their_families():
    outputs = [("influx", "influx", Health(ok=False, problem="refused", taken=10, held=3, sent=7, failed=2,
                                           spooled=4, spooled_bytes=512, dropped=1)),
               ("rec", "file", Health(taken=5, held=5))]
    fleet = Korvel.Fleet(queue_size=100, queue_bytes=4096)
    state = ServiceState(fleet, NodeBook(), lambda: outputs)
    families = {family["name"]: family for family in parse(state.metrics())}
    influx, rec = {"output": "influx", "kind": "influx"}, {"output": "rec", "kind": "file"}
    expected = {
        "korvel_output_up": (0, 1), "korvel_output_readings_total": (10, 5), "korvel_output_sent_total": (7, 0),
        "korvel_output_failed_total": (2, 0), "korvel_output_buffered": (3, 5), "korvel_output_spooled": (4, 0),
        "korvel_output_spool_bytes": (512, 0), "korvel_output_dropped_total": (1, 0),
    }
    for name, (first, second) in expected.items():
        assert families[name]["samples"] == [(influx, first), (rec, second)], name
        assert families[name]["type"] == ("counter" if name.endswith("_total") else "gauge")
    assert {name: families[name]["samples"] for name in (
        "korvel_fleet_nodes", "korvel_fleet_queue_size", "korvel_fleet_queue_bytes", "korvel_fleet_queued_events")} == {
        "korvel_fleet_nodes": [({}, 0)], "korvel_fleet_queue_size": [({}, 100)],
        "korvel_fleet_queue_bytes": [({}, 4096)], "korvel_fleet_queued_events": [({}, 0)]}
    assert families["korvel_build_info"]["samples"] == [({"version": __import__("korvel").__version__}, 1)]


# --- The node book, fed events by hand ------------------------------------------------------


def book_of(*handles: int) -> NodeBook:
    book = NodeBook(clock=lambda: 100.0)
    book.set_nodes({handle: BookEntry(NodeAddress("127.0.0.1", 5000 + handle), f"n{handle}")
                    for handle in handles})
    return book


def latest(book: NodeBook) -> dict[str, dict[str, tuple[float, float]]]:
    return {view.entry.name: {key: tuple(value) for key, value in view.latest.items()} for view in book.snapshot()}


def test_book_keeps_the_last_row_of_each_node_and_key_within_the_rows_it_is_given():
    temperature, flow, pressure = (KEYS.index(key) for key in ("Temperature_C", "Flowrate_LM", "Pressure_PSI"))
    batch = ReadingBatch()
    rows = [(1.0, 0, temperature, 20.0), (1.0, 1, flow, 9.0), (2.0, 0, temperature, 21.0), (2.0, 1, pressure, 22.0),
            (2.0, 7, temperature, 99.0),  # a node the book does not know
            (3.0, 0, temperature, 23.0)]  # past `stop`: not this call's
    for row in rows:
        batch.add(*row)
    book = book_of(0, 1)
    book.on_readings(batch, 0, 5)
    assert latest(book) == {"n0": {"Temperature_C": (21.0, 2.0)},
                            "n1": {"Flowrate_LM": (9.0, 1.0), "Pressure_PSI": (22.0, 2.0)}}
    book.on_readings(batch, 5, 6)
    book.on_packet(NodePacket(1, 4.0, {"Flowrate_LM": 8.0}))  # a fleet polled packet by packet
    book.on_packet(NodePacket(1, 5.0, {}))  # no model reads it
    assert latest(book) == {"n0": {"Temperature_C": (23.0, 3.0)},
                            "n1": {"Flowrate_LM": (8.0, 4.0), "Pressure_PSI": (22.0, 2.0)}}
    # Keys in another order than the model table's, and one it does not hold.
    other = ReadingBatch(keys=("Pressure_PSI", "Humidity_RH"))
    other.add(6.0, 1, 0, 23.5)
    other.add(6.0, 1, 1, 40.0)
    book.on_readings(other, 0, 2)
    assert latest(book)["n1"] == {"Flowrate_LM": (8.0, 4.0), "Pressure_PSI": (23.5, 6.0), "Humidity_RH": (40.0, 6.0)}
    book.on_readings(batch, 1, 2)
    assert latest(book)["n1"]["Flowrate_LM"] == (9.0, 1.0)


CLOSED, REFUSED = Korvel.DisconnectReason.CLOSED, Korvel.DisconnectReason.REFUSED


@pytest.mark.parametrize("events, expected", [
    ([], ("connecting", 100.0, "", "", "", None)),
    ([NodeConnected(0, 1.0, STRAINOR, 9)], ("up", 1.0, "", "", "STRAINOR", 9)),
    ([NodeConnected(0, 1.0, VESSIRA, 9), NodeDisconnected(0, 2.0, 101, "closed by the node", 0.5, CLOSED)],
     ("down", 2.0, "closed by the node", "CLOSED", "VESSIRA", 9)),
    # Failing to connect again and again: down since it first went, why as last heard.
    ([NodeConnected(0, 1.0, VESSIRA, 9), NodeDisconnected(0, 2.0, 101, "closed by the node", 0.5, CLOSED),
      NodeDisconnected(0, 3.0, 101, "connection refused", 0.5, REFUSED)],
     ("down", 2.0, "connection refused", "REFUSED", "VESSIRA", 9)),
    # Back again: up since then, and why its last link ended is still told.
    ([NodeDisconnected(0, 2.0, 101, "connection refused", 0.5, REFUSED), NodeConnected(0, 4.0, VESSIRA, 9)],
     ("up", 4.0, "connection refused", "REFUSED", "VESSIRA", 9)),
], ids=["added", "connected", "disconnected", "refused after", "back"])
def test_book_tells_each_node_s_state_since_when_and_why(events, expected):
    book = book_of(0)
    Notifier(None, [book]).dispatch(events)
    (view,) = book.snapshot()
    assert (view.state, view.since, view.why, view.reason, view.model, view.unique_id) == expected


def test_book_follows_set_nodes_keeping_state_forgetting_the_gone_ignoring_their_events():
    book = book_of(0, 1)
    Notifier(None, [book]).dispatch([NodeConnected(0, 1.0, VESSIRA, 5), NodeConnected(1, 1.0, VESSIRA, 6),
                                     NodePacket(0, 2.0, {"Temperature_C": 20.5}), NodeWarning(0, 2.5, 200, "bad crc")])
    book.set_nodes({0: BookEntry(NodeAddress("127.0.0.1", 5000), "renamed", MappingProxyType({"room": "b"})),
                    2: BookEntry(NodeAddress("127.0.0.1", 5002), "new")})
    Notifier(None, [book]).dispatch([NodeConnected(1, 3.0, VESSIRA, 6), NodePacket(1, 3.0, {"Temperature_C": 1.0})])
    kept, new = book.snapshot()
    assert (kept.entry.name, dict(kept.entry.tags), kept.state, kept.unique_id, dict(kept.latest),
            kept.warning, kept.warning_time) == ("renamed", {"room": "b"}, "up", 5, {"Temperature_C": (20.5, 2.0)},
                                                 "bad crc", 2.5)
    assert (new.entry.name, new.state, new.handle) == ("new", "connecting", 2)


# --- The server: token, TLS, paths and methods -----------------------------------------------


@pytest.fixture
def serve() -> Iterator[Callable[..., HttpService]]:
    """An HTTP service over a fleet without nodes, closed at the end."""
    services: list[HttpService] = []

    def start(token: str | None = None, **options: Any) -> HttpService:
        service = HttpService(http_config(**options), ServiceState(Korvel.Fleet(), NodeBook()), token)
        service.start()
        services.append(service)
        return service

    yield start
    for service in services:
        service.close()


@pytest.mark.parametrize("path, headers, status", [
    ("/metrics", {}, 401),
    ("/metrics", {"Authorization": f"Bearer {TOKEN}x"}, 401),
    ("/metrics", {"Authorization": f"Bearer {TOKEN[:-1]}"}, 401),
    ("/metrics", {"Authorization": f"Basic {TOKEN}"}, 401),
    ("/metrics", {"Authorization": TOKEN}, 401),
    ("/metrics", {"Authorization": "Bearer "}, 401),
    ("/nowhere", {}, 401),
    ("/metrics", {"Authorization": f"Bearer {TOKEN}"}, 200),
    ("/api/nodes", {"Authorization": f"bearer  {TOKEN}"}, 200),
    ("/nowhere", {"Authorization": f"Bearer {TOKEN}"}, 404),
], ids=["none", "longer", "shorter", "basic", "no scheme", "empty", "unknown path", "right", "scheme any case",
        "right, unknown path"])
def test_with_a_token_every_path_needs_it(serve, caplog, path, headers, status):
    caplog.set_level(logging.DEBUG, logger="korvel")
    service = serve(TOKEN)
    answer, reply_headers, _ = get(service, path, headers=headers)
    assert answer == status
    if status == 401:
        assert reply_headers["www-authenticate"].startswith("Bearer")
    assert caplog.records, "requests are logged at debug level"
    assert all(TOKEN[:6] not in record.getMessage() for record in caplog.records)


@pytest.mark.parametrize("method, path, status, content_type", [
    ("GET", "/metrics", 200, CONTENT_TYPE),
    ("GET", "/metrics?from=prometheus", 200, CONTENT_TYPE),
    ("GET", "/api/nodes", 200, "application/json"),
    ("HEAD", "/metrics", 200, CONTENT_TYPE),
    ("GET", "/", 200, "text/html; charset=utf-8"),
    ("GET", "/metrics/", 404, None),
    ("POST", "/metrics", 405, None),
    ("DELETE", "/api/nodes", 405, None),
    ("BREW", "/metrics", 400, None),  # not a method the parser knows
])
def test_paths_and_methods(serve, method, path, status, content_type):
    answer, headers, body = get(serve(), path, method)
    assert answer == status
    if content_type is not None:
        assert headers["content-type"] == content_type
        assert int(headers["content-length"]) > 0 and (body == b"") == (method == "HEAD")
    if status == 405:
        assert headers["allow"] == "GET, HEAD"


@pytest.mark.parametrize("accept, compressed", [
    ("gzip", True), ("deflate, GZIP;q=0.5", True), ("x-gzip", True), ("gzip;q=0", False), ("gzip;q=zero", False),
    ("br, deflate", False), (None, False),
])
def test_metrics_go_compressed_to_a_client_that_takes_gzip(serve, accept, compressed):
    status, headers, body = get(serve(), headers={} if accept is None else {"Accept-Encoding": accept})
    assert status == 200 and int(headers["content-length"]) == len(body)
    assert headers.get("content-encoding") == ("gzip" if compressed else None)
    text = (gzip.decompress(body) if compressed else body).decode()
    assert "korvel_build_info" in {family["name"] for family in parse(text)}


def test_a_page_that_fails_answers_500_and_the_others_still_serve(caplog):
    def broken() -> list[tuple[str, str, Health]]:
        raise RuntimeError("health of a broken output")

    with HttpService(http_config(), ServiceState(Korvel.Fleet(), NodeBook(), broken), None) as service:
        assert get(service)[0] == 500
        assert get(service, "/api/nodes")[0] == 200
    assert "health of a broken output" in caplog.text


def test_an_empty_book_is_an_empty_list_of_nodes(serve):
    assert json.loads(get(serve(), "/api/nodes")[2]) == {"nodes": []}


@pytest.mark.parametrize("host, token, insecure, problem", [
    ("0.0.0.0", None, False, "0.0.0.0:0 may be reached from other machines: a bearer token is required"),
    ("127.0.0.1", "", False, "the HTTP bearer token is empty"),
    ("0.0.0.0", TOKEN, False, None),
    ("0.0.0.0", None, True, None),
    ("::1", None, False, None),
    ("localhost", None, False, None),
])
def test_listening_beyond_loopback_needs_a_token_or_insecure(host, token, insecure, problem):
    http = Http(NodeAddress(host, 0), insecure=insecure)
    state = ServiceState(Korvel.Fleet(), NodeBook())
    if problem is None:
        HttpService(http, state, token).close()
    else:
        with pytest.raises(ValueError, match=problem):
            HttpService(http, state, token)


def test_ipv6_loopback_is_served_and_shown_in_brackets(serve):
    service = serve(host="::1")
    assert service.url == f"http://[::1]:{service.address[1]}"
    assert get(service)[0] == 200


@pytest.fixture(scope="module")
def certificate(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and its key."""
    directory = tmp_path_factory.mktemp("tls")
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key


def test_https_with_a_certificate_and_nothing_in_the_clear(serve, certificate):
    cert, key = certificate
    service = serve(TOKEN, tls_cert=cert, tls_key=key)
    assert service.url.startswith("https://127.0.0.1:")
    trusting = ssl.create_default_context(cafile=str(cert))
    with pytest.raises((http.client.HTTPException, ConnectionError)):
        get(service)  # plain HTTP to the TLS port
    with pytest.raises(ssl.SSLCertVerificationError):
        get(service, context=ssl.create_default_context())  # a client that does not trust it
    assert get(service, context=trusting)[0] == 401
    status, _, body = get(service, headers={"Authorization": f"Bearer {TOKEN}"}, context=trusting)
    assert status == 200 and b"korvel_build_info" in body


def test_a_certificate_and_key_that_do_not_load_fail_start(serve, tmp_path, certificate):
    (tmp_path / "junk.pem").write_text("not a certificate\n")
    with pytest.raises(ssl.SSLError):
        serve(tls_cert=tmp_path / "junk.pem", tls_key=certificate[1])


def test_a_client_that_sends_nothing_holds_neither_others_nor_close(serve, certificate):
    cert, key = certificate
    service = serve(tls_cert=cert, tls_key=key)
    with socket.create_connection(service.address):  # connected, no handshake
        status, _, _ = get(service, context=ssl.create_default_context(cafile=str(cert)))
        assert status == 200
        # A kept-alive client is not answered after close, and the port is let go.
        kept = http.client.HTTPSConnection(*service.address, timeout=WAIT,
                                           context=ssl.create_default_context(cafile=str(cert)))
        kept.request("GET", "/metrics")
        assert kept.getresponse().read()
        started = time.monotonic()
        service.close()
        assert time.monotonic() - started < 5
        with pytest.raises((http.client.HTTPException, ConnectionError, ssl.SSLError)):
            kept.request("GET", "/metrics")
            kept.getresponse()
        kept.close()
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(service.address, timeout=WAIT)


# --- A real Prometheus scrapes it ----------------------------------------------------------------


def test_prometheus_scrapes_every_node_with_and_without_a_token(sim, collector, tmp_path):
    ports = sim_ports(sim("--nodes", "2", "--model", "vessira,strainor", "--rate", "20"), 2)
    nodes = [(ports[0], "tank-3 inlet", {"site": "plant-1"}), (ports[1], "pump", {"site": "plant-1"})]
    plain = collector(nodes)
    guarded = collector(nodes, token=TOKEN)
    (tmp_path / "token").write_text(TOKEN + "\n")
    (tmp_path / "wrong").write_text("not-" + TOKEN + "\n")
    jobs = [Job("korvel", "{}:{}".format(*plain.service.address)),
            Job("korvel-token", "{}:{}".format(*guarded.service.address), tmp_path / "token"),
            Job("korvel-wrong-token", "{}:{}".format(*guarded.service.address), tmp_path / "wrong")]
    with prometheus(tmp_path, jobs) as server:
        def scraped() -> dict[str, dict[str, dict[str, str]]] | None:
            seen: dict[str, dict[str, dict[str, str]]] = {}
            for sample in server.query("korvel_node_up == 1"):
                labels = dict(sample["metric"])
                seen.setdefault(labels.pop("job"), {})[labels["name"]] = labels
            ups = {sample["metric"]["job"]: sample["value"][1] for sample in server.query("up")}
            done = (ups == {"korvel": "1", "korvel-token": "1", "korvel-wrong-token": "0"}
                    and all(len(seen.get(job, {})) == 2 for job in ("korvel", "korvel-token")))
            return seen if done else None

        seen = wait_for(scraped, 60, "both nodes up in prometheus through both jobs, the wrong token refused")
        for job, service in (("korvel", plain.service), ("korvel-token", guarded.service)):
            assert seen[job]["tank-3 inlet"] == {
                "__name__": "korvel_node_up", "instance": "{}:{}".format(*service.address),
                "node": f"127.0.0.1:{ports[0]}", "name": "tank-3 inlet", "model": "VESSIRA",
                "unique_id": "0x0102030405060708", "site": "plant-1"}
            assert seen[job]["pump"]["model"] == "STRAINOR"
        readings = server.query('korvel_reading{job="korvel-token"}')
        assert {(sample["metric"]["name"], sample["metric"]["key"]) for sample in readings} == {
            ("tank-3 inlet", "Temperature_C"), ("pump", "Flowrate_LM"), ("pump", "Pressure_PSI")}
        assert all(math.isfinite(float(sample["value"][1])) for sample in readings)
