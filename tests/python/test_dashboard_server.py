"""The dashboard's server side against simulated nodes through a real fleet: signing in,
the static files, a node's status events, and the WebSocket (the fleet message, the
sparklines, a view's replace and append frames, the band beyond twelve nodes, a page that
does not read). Frames are decoded here from their layout, not with the server's code."""

from __future__ import annotations

import asyncio
import base64
import http.client
import json
import math
import os
import re
import signal
import socket
import ssl
import struct
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from types import MappingProxyType
from typing import Any

import aiohttp
import numpy as np
import pytest
from test_http_service import TOKEN, certificate, http_config  # noqa: F401 (certificate: a fixture)

import Korvel
from conftest import WAIT, read_lines, run_korvel, stop_sim
from fake_fleet import VESSIRA, NodeConnected, NodePacket
from korvel.models import QUANTITIES
from korvel.nodes import NodeAddress
from korvel.notifier import Notifier
from korvel.web import BookEntry, HttpService, NodeBook, ServiceState
from korvel.web.history import History
from korvel.web.live import BEHIND_BYTES, View, parse_view

BAND = 0xFFFFFFFF


# --- A collector with its history, polled in a thread of its own ----------------------------


@dataclass
class Dashboard:
    fleet: Any
    book: NodeBook
    history: History
    service: HttpService
    stopping: threading.Event = field(default_factory=threading.Event)
    thread: threading.Thread | None = None

    @property
    def url(self) -> str:
        return self.service.url

    def handles(self) -> dict[str, int]:
        return {view.entry.name: view.handle for view in self.book.snapshot()}


def until(check: Callable[[], Any], what: str, timeout: float = WAIT) -> Any:
    """check()'s first true answer, asked every few milliseconds."""
    deadline = time.monotonic() + timeout
    event = threading.Event()
    while not (found := check()):
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        event.wait(0.02)
    return found


@pytest.fixture
def dashboard() -> Iterator[Callable[..., Dashboard]]:
    started: list[Dashboard] = []

    def start(nodes: list[tuple[int, str]], token: str | None = None, **options: Any) -> Dashboard:
        fleet = Korvel.Fleet(backoff_min=0.05, backoff_max=0.2)
        book, history = NodeBook(), History()
        book.set_nodes({fleet.add("127.0.0.1", port): BookEntry(NodeAddress("127.0.0.1", port), name,
                                                                MappingProxyType({"site": "plant"}))
                        for port, name in nodes})
        running = Dashboard(fleet, book, history, HttpService(http_config(**options), ServiceState(fleet, book),
                                                              token, history))
        fleet.start()
        running.service.start()
        notifier = Notifier(fleet, [book, history])

        def pump() -> None:
            while not running.stopping.is_set():
                notifier.poll_readings(0.05)

        running.thread = threading.Thread(target=pump, daemon=True)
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


def get(service: HttpService | tuple[str, int], path: str, method: str = "GET", headers: Mapping[str, str] = {},
        context: ssl.SSLContext | None = None, body: bytes | None = None) -> tuple[int, dict[str, str], bytes]:
    host, port = service.address if isinstance(service, HttpService) else service
    connection = (http.client.HTTPSConnection(host, port, timeout=WAIT, context=context) if context is not None
                  else http.client.HTTPConnection(host, port, timeout=WAIT))
    try:
        connection.request(method, path, body=body, headers=dict(headers))
        reply = connection.getresponse()
        return reply.status, {name.lower(): value for name, value in reply.getheaders()}, reply.read()
    finally:
        connection.close()


@pytest.fixture
def refusing() -> Iterator[Callable[[], int]]:
    """Gives ports that refuse connections: bound, so that no one else takes them, and not listening."""
    held: list[socket.socket] = []

    def port() -> int:
        held.append(socket.socket())
        held[-1].bind(("127.0.0.1", 0))
        return int(held[-1].getsockname()[1])

    yield port
    for sock in held:
        sock.close()


# --- Frames, decoded from their layout --------------------------------------------------------


@dataclass
class Trace:
    node: int
    key: int
    times: np.ndarray  # seconds since the epoch
    mins: np.ndarray
    maxs: np.ndarray


@dataclass
class Points:
    replace: bool
    traces: list[Trace]


def points(data: bytes) -> Points:
    kind, flags, count, reserved, base = struct.unpack_from("<BBHId", data)
    assert (kind, reserved) == (1, 0)
    offset, traces = 16, []
    for _ in range(count):
        node, key, reserved, n = struct.unpack_from("<IHHI", data, offset)
        assert reserved == 0 and offset % 4 == 0
        columns = np.frombuffer(data, "<f4", 3 * n, offset + 12).reshape(3, n)
        traces.append(Trace(node, key, base + columns[0].astype(np.float64), columns[1], columns[2]))
        offset += 12 + 12 * n
    assert offset == len(data)
    return Points(bool(flags & 1), traces)


def sparklines(data: bytes) -> tuple[float, int, dict[int, np.ndarray]]:
    """(base time, bucket count, node id -> [key, bucket] values)."""
    kind, zero, keys, nodes, base, buckets, reserved = struct.unpack_from("<BBHIdII", data)
    assert (kind, zero, reserved) == (2, 0, 0)
    offset, rows = 24, {}
    for _ in range(nodes):
        (node,) = struct.unpack_from("<I", data, offset)
        rows[node] = np.frombuffer(data, "<f4", keys * buckets, offset + 4).reshape(keys, buckets)
        offset += 4 + 4 * keys * buckets
    assert offset == len(data)
    return base, buckets, rows


class Page:
    """A page's WebSocket through aiohttp's client: the messages it has received, in order."""

    def __init__(self, socket: aiohttp.ClientWebSocketResponse) -> None:
        self.socket = socket
        self.fleet: dict[str, Any] | None = None

    async def next(self, timeout: float = WAIT) -> str | bytes:
        message = await self.socket.receive(timeout)
        assert message.type in (aiohttp.WSMsgType.TEXT, aiohttp.WSMsgType.BINARY), message
        if message.type == aiohttp.WSMsgType.TEXT:
            self.fleet = json.loads(message.data)
        return message.data  # type: ignore[no-any-return]

    async def fleet_where(self, check: Callable[[dict[str, Any]], bool], what: str) -> dict[str, Any]:
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if isinstance(await self.next(), str) and self.fleet is not None and check(self.fleet):
                return self.fleet
        pytest.fail(f"no fleet message with {what}")

    async def frame(self, replace: bool | None = None, timeout: float = WAIT) -> Points:
        deadline = time.monotonic() + timeout
        while True:
            data = await self.next(max(deadline - time.monotonic(), 0.01))
            if isinstance(data, bytes) and data[0] == 1 and (replace is None or points(data).replace == replace):
                return points(data)

    async def view(self, nodes: list[int], **fields: Any) -> None:
        await self.socket.send_str(json.dumps({"type": "view", "nodes": nodes, "focus": [], "window": 60,
                                               "width": 600, "end": None, "paused": False, **fields}))


def open_page(dashboard: Dashboard, body: Callable[[Page], Any], headers: dict[str, str] | None = None) -> Any:
    async def run() -> Any:
        async with aiohttp.ClientSession() as session, session.ws_connect(
                dashboard.url + "/ws", headers=headers or {}) as socket:
            return await body(Page(socket))

    return asyncio.run(run())


# --- Signing in, static files, events ------------------------------------------------------------


def session_cookie(service: HttpService, token: str) -> tuple[int, dict[str, str]]:
    status, headers, _ = get(service, "/login", "POST", {"Content-Type": "application/x-www-form-urlencoded"},
                             body=f"token={token}".encode())
    return status, headers


def test_signing_in_with_the_token_gives_a_cookie_that_opens_every_route(dashboard, caplog):
    service = dashboard([], token=TOKEN).service
    status, headers, body = get(service, "/")
    assert status == 200 and b'name="token"' in body, "the sign-in page"
    assert get(service, "/api/nodes")[0] == 401

    status, headers = session_cookie(service, "wrong")
    assert (status, headers["location"], "set-cookie" in headers) == (303, "/?failed", False)
    status, headers = session_cookie(service, TOKEN)
    assert (status, headers["location"]) == (303, "/")
    cookie = headers["set-cookie"]
    name, _, rest = cookie.partition("=")
    value = rest.split(";")[0]
    attributes = {part.strip().lower() for part in cookie.split(";")[1:]}
    assert name == "korvel_session" and len(value) >= 40 and TOKEN not in cookie
    assert {"httponly", "samesite=strict", "path=/"} <= attributes and "secure" not in attributes

    signed_in = {"Cookie": f"korvel_session={value}"}
    status, _, body = get(service, "/", headers=signed_in)
    assert status == 200 and b'name="token"' not in body, "the dashboard itself"
    assert get(service, "/api/nodes", headers=signed_in)[0] == 200
    assert get(service, "/api/nodes", headers={"Cookie": f"korvel_session={value[:-1]}x"})[0] == 401
    assert get(service, "/ws")[0] == 401
    assert all(TOKEN not in record.getMessage() and value not in record.getMessage() for record in caplog.records)


def test_a_session_cookie_is_secure_under_tls(dashboard, certificate):  # noqa: F811
    cert, key = certificate
    service = dashboard([], token=TOKEN, tls_cert=cert, tls_key=key).service
    status, headers, _ = get(service, "/login", "POST", {"Content-Type": "application/x-www-form-urlencoded"},
                             context=ssl.create_default_context(cafile=str(cert)), body=f"token={TOKEN}".encode())
    assert status == 303 and "secure" in {part.strip().lower() for part in headers["set-cookie"].split(";")}


@pytest.mark.parametrize("path, status, content_type", [
    ("/static/index.html", 200, "text/html; charset=utf-8"),
    ("/static/login.html", 200, "text/html; charset=utf-8"),
    ("/static/nothing.js", 404, None),
    ("/static/", 404, None),
    ("/static/../server.py", 404, None),
    ("/static/%2e%2e/server.py", 404, None),
    ("/static/..%2fserver.py", 404, None),
    ("/static/.hidden", 404, None),
    ("/static/sub/index.html", 404, None),
    ("/server.py", 401, None),
], ids=["index", "login", "none such", "the folder", "dot dot", "dot dot encoded", "slash encoded", "dot file",
        "a folder down", "the package's"])
def test_static_files_are_the_folder_s_own_and_open_to_all(dashboard, path, status, content_type):
    service = dashboard([], token=TOKEN).service
    answer, headers, _ = get(service, path)
    assert answer == status
    if content_type is not None:
        assert headers["content-type"] == content_type and headers["cache-control"] == "no-store"


def test_a_node_s_events_tell_its_connection_and_its_end(sim, dashboard):
    node = sim("--model", "strainor", "--rate", "20")
    running = dashboard([(node.port, "pump")])
    handle = running.handles()["pump"]
    until(lambda: running.book.snapshot()[0].up, "the node up")
    stop_sim(node)
    until(lambda: running.book.snapshot()[0].state == "down", "the node down")
    status, headers, body = get(running.service, f"/api/events?node={handle}")
    assert status == 200 and headers["content-type"] == "application/json"
    document = json.loads(body)
    assert document["node"] == handle
    connected, disconnected = document["events"][:2]
    assert (connected["kind"], connected["text"], connected["reason"]) == ("connected", "STRAINOR 0x0102030405060708",
                                                                           "")
    assert disconnected["kind"] == "disconnected" and disconnected["reason"] in ("CLOSED", "REFUSED")
    assert disconnected["text"] and connected["time"] <= disconnected["time"] <= time.time()
    assert set(connected) == {"time", "kind", "text", "reason"}
    for path in (f"/api/events?node={handle + 100}", "/api/events?node=pump", "/api/events"):
        assert get(running.service, path)[0] == 404, path


# --- The WebSocket ---------------------------------------------------------------------------------


NODE_FIELDS = {"id", "node", "name", "tags", "state", "since", "why", "reason", "retry_at", "model", "unique_id",
               "packets", "bad_frames", "reconnects", "rate", "values", "time"}


def test_fleet_message_sparklines_then_a_view_s_replace_and_append_frames(sim, dashboard, refusing):
    node = sim("--model", "strainor", "--set-point", "10", "--rate", "50")
    refused = refusing()
    running = dashboard([(node.port, "pump"), (refused, "gone")])
    handles = running.handles()
    until(lambda: "Flowrate_LM" in running.history.keys_of(handles["pump"]), "the pump's history")

    async def body(page: Page) -> None:
        first = await page.next()
        assert isinstance(first, str), "the fleet message comes first, at once"
        fleet = await page.fleet_where(lambda fleet: fleet["counts"] == {"streaming": 1, "connecting": 0, "down": 1}
                                       and fleet["nodes"][0]["values"][0] is not None, "the pump up, the other down")
        keys = [key["key"] for key in fleet["keys"]]
        assert keys == ["Flowrate_LM", "Pressure_PSI"]
        assert fleet["keys"][0] == {"key": "Flowrate_LM", "title": QUANTITIES["Flowrate_LM"].title, "unit": "L/min"}
        pump, gone = fleet["nodes"]
        assert set(pump) == NODE_FIELDS and set(fleet) == {"type", "time", "keys", "counts", "nodes", "outputs",
                                                           "queue"}
        assert (pump["id"], pump["name"], pump["tags"], pump["state"], pump["model"], pump["retry_at"]) == (
            handles["pump"], "pump", {"site": "plant"}, "up", "STRAINOR", None)
        assert 8.5 < pump["values"][0] < 11.5 and pump["packets"] > 0 and abs(pump["time"] - time.time()) < 5
        assert (gone["state"], gone["reason"], gone["values"], gone["model"]) == ("down", "REFUSED", [None, None], "")
        assert gone["since"] < gone["retry_at"] <= gone["since"] + 5
        assert fleet["outputs"] == [] and set(fleet["queue"]) == {"queued", "queue_size", "queued_bytes",
                                                                  "queue_bytes"}
        await page.fleet_where(lambda fleet: fleet["nodes"][0]["rate"] > 20, "the pump's rate near its 50/s")

        await page.view([handles["pump"], handles["gone"]])
        replace = await page.frame(replace=True)
        assert [(trace.node, trace.key) for trace in replace.traces] == [(handles["pump"], 0), (handles["pump"], 1)]
        flow = replace.traces[0]
        now = time.time()
        assert now - 61 <= flow.times[0] and flow.times[-1] <= now + 1 and (np.diff(flow.times) > 0).all()
        filled = ~np.isnan(flow.mins)
        assert filled[-5:].all() and (flow.mins[filled] <= flow.maxs[filled]).all()
        assert ((8.5 < flow.mins[filled]) & (flow.maxs[filled] < 11.5)).all()
        appended = [await page.frame(replace=False) for _ in range(10)]
        last = flow.times[-1]
        for frame in appended:
            assert not frame.replace and [trace.key for trace in frame.traces] == [0, 1]
            times = frame.traces[0].times
            assert times[0] >= last - 1e-3, "from the column still filling on"
            last = times[-1]
        assert last > flow.times[-1], "the charts move on"

        await page.view([handles["pump"]], paused=True)
        paused = await page.frame(replace=True)
        assert len(paused.traces) == 2
        with pytest.raises(TimeoutError):
            await page.frame(timeout=0.5)  # paused: no append frames

    open_page(running, body)


def test_sparklines_hold_each_node_s_last_minute(sim, dashboard):
    node = sim("--model", "vessira", "--set-point", "10", "--rate", "50")
    running = dashboard([(node.port, "tank")])
    handle = running.handles()["tank"]
    until(lambda: running.book.snapshot()[0].latest, "the tank's values")
    until(lambda: (~np.isnan(running.history.points(handle, "Temperature_C", time.time() - 5, time.time(), 1.0)[1])
                   ).sum() >= 3, "three seconds of history")

    async def body(page: Page) -> tuple[dict[str, Any], bytes]:
        await page.next()
        return page.fleet, await page.next()  # type: ignore[return-value]

    fleet, data = open_page(running, body)
    assert isinstance(data, bytes) and data[0] == 2
    base, buckets, rows = sparklines(data)
    assert buckets == 60 and base == math.floor(base) and abs(base + 60 - fleet["time"]) <= 2
    assert list(rows) == [handle] and rows[handle].shape == (len(fleet["keys"]), 60)
    temperature = rows[handle][[key["key"] for key in fleet["keys"]].index("Temperature_C")]
    assert np.isnan(temperature[:30]).all(), "nothing before the node was up"
    assert (np.abs(temperature[~np.isnan(temperature)] - 10) < 1.5).all() and (~np.isnan(temperature)).sum() >= 3


def fake_fleet_dashboard(dashboard: Callable[..., Dashboard], refusing: Callable[[], int], count: int,
                         now: float) -> Dashboard:
    """`count` nodes that never connect, given events and history by hand: node i's flow
    ranges over i to i + 0.5 in the last ten seconds."""
    running = dashboard([(refusing(), f"n{number}") for number in range(count)])
    events: list[Any] = []
    for name, handle in running.handles().items():
        number = int(name[1:])
        events += [NodeConnected(handle, now - 20, VESSIRA, number), NodePacket(handle, now, {"Flowrate_LM": 1.0})]
        running.history.add(handle, "Flowrate_LM", [now - 10 + step for step in range(10)],
                            [number + 0.5 * (step % 2) for step in range(10)])
    Notifier(None, [running.book]).dispatch(events)
    return running


def test_beyond_twelve_nodes_the_band_of_the_selection_and_the_focus(dashboard, refusing):
    now = time.time()
    running = fake_fleet_dashboard(dashboard, refusing, 15, now)
    handles = running.handles()
    focus = [handles["n3"], handles["n12"]]

    async def body(page: Page) -> list[Points]:
        await page.fleet_where(lambda fleet: fleet["keys"] and fleet["keys"][0]["key"] == "Flowrate_LM", "the keys")
        frames = []
        for fields in ({"focus": focus}, {"focus": focus, "end": now - 5}, {"focus": []}):
            await page.view(list(handles.values()), **fields)
            frames.append(await page.frame(replace=True))
        await page.view(list(handles.values())[:12])
        frames.append(await page.frame(replace=True))
        return frames

    live, panned, unfocused, twelve = open_page(running, body)
    assert [(trace.node, trace.key) for trace in live.traces] == [(focus[0], 0), (focus[1], 0), (BAND, 0)]
    band = live.traces[2]
    assert (np.nanmin(band.mins), np.nanmax(band.maxs)) == (0.0, 14.5)
    assert (np.nanmin(live.traces[0].mins), np.nanmax(live.traces[0].maxs)) == (3.0, 3.5)
    assert panned.traces[2].times[-1] <= now - 5 and np.nanmax(panned.traces[0].maxs) == 3.5
    assert [trace.node for trace in unfocused.traces] == [BAND]
    assert [trace.node for trace in twelve.traces] == list(handles.values())[:12]


def test_a_page_that_does_not_read_is_skipped_not_queued(dashboard, refusing):
    """A page that stops reading: the server holds at most about BEHIND_BYTES and a frame
    for it, and when it reads again it gets the latest state: a frame from the last column
    it took to now, and a fresh fleet message."""
    now = time.time()
    running = fake_fleet_dashboard(dashboard, refusing, 12, now)
    ids = list(running.handles().values())
    feeding = threading.Event()

    def feed() -> None:  # the nodes' values go on coming
        while not feeding.wait(0.05):
            for handle in ids:
                running.history.add(handle, "Flowrate_LM", [time.time()], [1.0])

    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    host, port = running.service.address
    slow = RawPage(host, port)
    try:
        slow.send({"type": "view", "nodes": ids, "focus": [], "window": 3600, "width": 8192, "end": None,
                   "paused": False})
        service_pages = until(lambda: running.service._live.pages, "the page's socket on the server")  # noqa: SLF001
        (page,) = service_pages
        # Each fleet message is made large, so that the socket fills within a few seconds.
        running.book.set_nodes({**{view.handle: view.entry for view in running.book.snapshot()},
                                **{1000 + number: BookEntry(NodeAddress("127.0.0.1", 1), "x" * 20_000)
                                   for number in range(100)}})
        largest = 100 * 20_100 + 64 * 1024
        behind = []

        def held() -> int:
            size = page.transport.get_write_buffer_size()
            behind.append(size)
            return size > BEHIND_BYTES

        until(held, "the page's socket filled")
        stalled = time.time()
        while time.time() < stalled + 2.0:  # the page reads nothing for two seconds
            held()
            running.stopping.wait(0.01)
        assert max(behind) <= BEHIND_BYTES + largest, "not a growing queue"
        messages = slow.read_all(until_text_after=stalled + 2.0)
        ends = [max(trace.times[-1] for trace in frame.traces) for frame in
                (points(data) for kind, data in messages if kind == 2 and data[0] == 1) if frame.traces]
        assert not [end for end in ends if stalled + 0.5 < end < stalled + 1.5], "none made while it did not read"
        assert ends[-1] > stalled + 1.5, "the last carries what came since"
        until(held, "the page's socket filled again")
        started = time.monotonic()
        running.service.close()  # with the page still open, not reading
        assert time.monotonic() - started < 5
    finally:
        slow.close()
        feeding.set()
        feeder.join()


class RawPage:
    """A WebSocket client on a plain socket with a small receive buffer, that reads only
    when asked to: a page that has stopped reading."""

    def __init__(self, host: str, port: int) -> None:
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.connect((host, port))
        self.sock.settimeout(WAIT)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.buffer += self.sock.recv(4096)
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, message: dict[str, Any]) -> None:
        payload = json.dumps(message).encode()
        mask = os.urandom(4)
        assert len(payload) < 1 << 16
        length = bytes([0x80 | len(payload)]) if len(payload) < 126 else bytes([0x80 | 126]) + struct.pack(
            ">H", len(payload))
        self.sock.sendall(bytes([0x81]) + length + mask
                          + bytes(byte ^ mask[index % 4] for index, byte in enumerate(payload)))

    def _message(self) -> tuple[int, bytes]:
        while True:
            if len(self.buffer) >= 2:
                opcode, length, offset = self.buffer[0] & 0x0F, self.buffer[1] & 0x7F, 2
                if length == 126 and len(self.buffer) >= 4:
                    length, offset = struct.unpack_from(">H", self.buffer, 2)[0], 4
                elif length == 127 and len(self.buffer) >= 10:
                    length, offset = struct.unpack_from(">Q", self.buffer, 2)[0], 10
                if length < 126 or offset > 2:
                    if len(self.buffer) >= offset + length:
                        data, self.buffer = self.buffer[offset:offset + length], self.buffer[offset + length:]
                        return opcode, data
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def read_all(self, until_text_after: float) -> list[tuple[int, bytes]]:
        """Messages (opcode, data) up to the first points frame after the first fleet message
        made after `until_text_after`."""
        messages, fresh = [], False
        while True:
            opcode, data = self._message()
            messages.append((opcode, data))
            fresh = fresh or (opcode == 1 and json.loads(data)["time"] > until_text_after)
            if fresh and opcode == 2 and data[0] == 1:
                return messages

    def close(self) -> None:
        self.sock.close()


@pytest.mark.parametrize("message, expected", [
    ({"type": "view", "nodes": [1, 2, 2], "focus": [2], "window": 300, "width": 1000, "end": None, "paused": False},
     View((1, 2), (2,), 300.0, 1000, None, False)),
    ({"type": "view", "nodes": [], "window": 5, "width": 0.5, "end": 1.5e9},
     View((), (), 60.0, 1, 1.5e9, False)),
    ({"type": "view", "nodes": list(range(20)), "focus": list(range(20)), "window": 1e9, "width": 1e9, "end": None,
      "paused": True}, View(tuple(range(20)), tuple(range(12)), 3600.0, 8192, None, True)),
    ({"type": "view", "nodes": "all", "window": 60, "width": 600}, "nodes: not a list of node ids"),
    ({"type": "view", "nodes": [True], "window": 60, "width": 600}, "nodes: not a list of node ids"),
    ({"type": "view", "nodes": [-1], "window": 60, "width": 600}, "nodes: not a list of node ids"),
    ({"type": "view", "nodes": [], "window": "60", "width": 600}, "must be numbers"),
    ({"type": "view", "nodes": [], "window": 60, "width": 600, "end": float("nan")}, "must be numbers"),
    ({"type": "view", "nodes": [], "window": 60, "width": 600, "paused": 1}, "paused"),
    ({"type": "subscribe"}, "not a view"),
    ([], "not a view"),
], ids=["view", "brought in range", "capped", "nodes text", "nodes bools", "nodes negative", "window text",
        "end nan", "paused number", "another type", "a list"])
def test_a_page_s_view_message(message, expected):
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected):
            parse_view(message)
    else:
        assert parse_view(message) == expected


def test_a_socket_from_another_site_is_refused(dashboard):
    running = dashboard([])
    host, port = running.service.address
    assert get(running.service, "/ws", headers={"Origin": "http://evil.example", "Connection": "Upgrade",
                                                "Upgrade": "websocket", "Sec-WebSocket-Key": "x" * 24,
                                                "Sec-WebSocket-Version": "13"})[0] == 403

    async def body(page: Page) -> bool:
        return isinstance(await page.next(), str)

    assert open_page(running, body, {"Origin": f"http://{host}:{port}"})


# --- The command ----------------------------------------------------------------------------------


def test_the_dashboard_command_serves_the_nodes_of_a_followed_file_until_interrupted(sim, korvel_process, tmp_path):
    tank, pump = sim("--model", "vessira", "--rate", "20"), sim("--model", "strainor", "--rate", "20")
    nodes = tmp_path / "nodes.txt"
    nodes.write_text(f"127.0.0.1:{tank.port} tank\n")
    process = korvel_process("dashboard", "--nodes", str(nodes), "--listen", "127.0.0.1:0")
    [line] = read_lines(process, 1)
    found = re.fullmatch(r"the dashboard of 1 node at http://127\.0\.0\.1:(\d+)/ \(Ctrl-C stops it\)", line)
    assert found, line
    served = ("127.0.0.1", int(found[1]))

    def states() -> dict[str, str]:
        return {node["name"]: node["state"] for node in json.loads(get(served, "/api/nodes")[2])["nodes"]}

    until(lambda: states() == {"tank": "up"}, "the tank up")
    nodes.write_text(f"127.0.0.1:{tank.port} tank\n127.0.0.1:{pump.port} pump\n")
    until(lambda: states() == {"tank": "up", "pump": "up"}, "the pump added from the file, up")
    assert get(served, "/")[0] == 200
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=WAIT)
    assert (process.returncode, out, err) == (0, "", "")


@pytest.mark.parametrize("args, message", [
    (["--listen", "0.0.0.0:9750", "127.0.0.1:1"], "0.0.0.0:9750 may be reached from other machines: the dashboard "
                                                  "command listens on loopback only"),
    ([], "no nodes given (NODE as HOST:PORT, or --nodes FILE)"),
])
def test_the_dashboard_command_s_errors(args, message):
    result = run_korvel("dashboard", *args)
    assert result.returncode == 1 and result.stdout == "" and result.stderr.count("\n") == 1, result
    assert message in result.stderr


def test_the_dashboard_command_says_when_its_port_is_taken(refusing):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = run_korvel("dashboard", "--listen", f"127.0.0.1:{port}", f"127.0.0.1:{refusing()}")
    assert (result.returncode, result.stdout, result.stderr) == (
        1, "", f"korvel dashboard: error: cannot listen on 127.0.0.1:{port}: Address already in use\n")
