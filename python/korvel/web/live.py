"""The dashboard's WebSocket (``/ws``): once a second one fleet message, built and encoded
once and sent to every page; per page, the chart frames of the view it asked for, a replace
frame and then append frames at FRAMES_PER_SECOND. A page that has not taken what it was
sent (its socket's write buffer above BEHIND_BYTES) is sent nothing new then: the next frame
carries everything since the last one it took, so a slow page gets the latest state, never
a growing queue.

Frames, little-endian, every field 4-byte aligned:

- points (kind 1): u8 1, u8 flags (bit 0: replace), u16 trace count, u32 0, f64 base time;
  per trace u32 node (BAND: the selection's band), u16 key index, u16 0, u32 n, then n f32
  times after the base, n f32 minima, n f32 maxima (NaN: none in that column);
- sparklines (kind 2): u8 2, u8 0, u16 key count, u32 node count, f64 base time, u32
  bucket count, u32 0; per node u32 id, then key count × bucket count f32.
"""

from __future__ import annotations

import asyncio
import json
import logging
import math
import struct
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
from aiohttp import WSCloseCode, WSMsgType, web

from ..models import QUANTITIES
from ..nodes import format_id
from .history import History
from .node_book import UP, NodeView
from .state import ServiceState, json_number

log = logging.getLogger("korvel.http")

FLEET_EVERY = 1.0  # seconds between fleet messages
FRAMES_PER_SECOND = 15
BEHIND_BYTES = 64 * 1024  # a page with more than this waiting in its socket is sent nothing new
MAX_MESSAGE = 64 * 1024  # the largest message a page may send
CLOSE_TIMEOUT = 2.0  # seconds a page has to answer the close at the end
HEARTBEAT = 30.0  # seconds between pings, so that a page gone without a word is let go
# The view a page may ask for.
WINDOW = (60.0, 3600.0)
WIDTH = (1, 8192)
MAX_NODES = 100_000
MAX_FOCUS = 12  # traces drawn each on its own; beyond, the band and these
SPARK_BUCKETS = 60  # one a second: the last minute
BAND = 0xFFFFFFFF

POINTS, SPARKLINES = 1, 2
REPLACE = 1
POINTS_HEADER = struct.Struct("<BBHId")
TRACE_HEADER = struct.Struct("<IHHI")
SPARK_HEADER = struct.Struct("<BBHIdII")
NODE_ID = struct.Struct("<I")


# --- The fleet message --------------------------------------------------------------------


class FleetMessages:
    """Builds the fleet message: every node, the keys their values come in (a key once
    seen stays, in the model table's order), the outputs and the queue."""

    def __init__(self, state: ServiceState, clock: Callable[[], float] = time.time) -> None:
        self.state = state
        self.clock = clock
        self.keys: tuple[str, ...] = ()
        self._counted: dict[int, tuple[float, int]] = {}  # handle -> (time, packets) at the last message

    def build(self) -> tuple[str, tuple[str, ...]]:
        """The message's text, and the keys its values follow."""
        now = self.clock()
        nodes = self.state.nodes_now()
        self._learn_keys(view for view, _ in nodes)
        counted: dict[int, tuple[float, int]] = {}
        documents = []
        for view, status in nodes:
            packets = status.packets if status is not None else 0
            before = self._counted.get(view.handle)
            rate = (packets - before[1]) / (now - before[0]) if before and now > before[0] else 0.0
            counted[view.handle] = (now, packets)
            documents.append(node_document(view, status, self.keys, max(rate, 0.0)))
        self._counted = counted
        stats = self.state.fleet.stats()
        counts = {"streaming": 0, "connecting": 0, "down": 0}
        for view, _ in nodes:
            counts["streaming" if view.state == UP else view.state] += 1
        message = {
            "type": "fleet", "time": now,
            "keys": [{"key": key, "title": QUANTITIES[key].title if key in QUANTITIES else key,
                      "unit": QUANTITIES[key].unit if key in QUANTITIES else ""} for key in self.keys],
            "counts": counts,
            "nodes": documents,
            "outputs": [{"name": name, "kind": kind, "up": health.ok, "problem": health.problem,
                         "taken": health.taken, "sent": health.sent, "failed": health.failed,
                         "buffered": health.held, "spooled": health.spooled, "spool_bytes": health.spooled_bytes,
                         "dropped": health.dropped} for name, kind, health in self.state.outputs()],
            "queue": {"queued": stats.queued, "queue_size": stats.queue_size, "queued_bytes": stats.queued_bytes,
                      "queue_bytes": stats.queue_bytes},
        }
        return json.dumps(message, ensure_ascii=False, allow_nan=False, separators=(",", ":")), self.keys

    def _learn_keys(self, views: Any) -> None:
        seen = set(self.keys)
        new = {key for view in views for key in view.latest if key not in seen}
        if new:
            order = list(QUANTITIES)
            self.keys = tuple(sorted((*self.keys, *new), key=lambda key: (
                order.index(key) if key in QUANTITIES else len(order), key)))


def node_document(view: NodeView, status: Any, keys: Sequence[str], rate: float) -> dict[str, Any]:
    """A node in the fleet message. Its values go only while it is up."""
    latest = view.latest
    return {
        "id": view.handle, "node": str(view.entry.address), "name": view.entry.name, "tags": dict(view.entry.tags),
        "state": view.state, "since": view.since, "why": view.why, "reason": view.reason,
        "retry_at": view.retry_at if view.state != UP else None, "model": view.model,
        "unique_id": None if view.unique_id is None else format_id(view.unique_id),
        "packets": status.packets if status is not None else 0,
        "bad_frames": status.bad_frames if status is not None else 0,
        "reconnects": status.reconnects if status is not None else 0,
        "rate": round(rate, 2),
        "values": [json_number(latest[key].value) if key in latest and view.state == UP else None for key in keys],
        "time": max((reading.time for reading in latest.values()), default=None),
    }


# --- A page's view and its frames ---------------------------------------------------------


@dataclass(frozen=True)
class View:
    """What a page charts: `nodes` (their handles), `focus` drawn each on its own beyond
    MAX_FOCUS, over `window` seconds up to `end` (None: now, following it), `width` CSS
    pixels wide."""

    nodes: tuple[int, ...]
    focus: tuple[int, ...]
    window: float
    width: int
    end: float | None
    paused: bool

    @property
    def column(self) -> float:
        return self.window / self.width

    @property
    def live(self) -> bool:
        return self.end is None and not self.paused


def parse_view(message: Any) -> View:
    """A view from a page's message (parsed JSON). Raises ValueError for one that is not
    a view or has a field of the wrong type; a window or width out of range is brought in."""
    if not isinstance(message, dict) or message.get("type") != "view":
        raise ValueError("not a view")

    def handles(name: str) -> tuple[int, ...]:
        value = message.get(name, [])
        if not isinstance(value, list) or not all(type(item) is int and 0 <= item < BAND for item in value):
            raise ValueError(f"{name}: not a list of node ids")
        return tuple(dict.fromkeys(value))[:MAX_NODES]

    window: Any = message.get("window")
    width: Any = message.get("width")
    end: Any = message.get("end")
    if not _number(window) or not _number(width) or not (end is None or _number(end)):
        raise ValueError("window, width and end must be numbers (end may be null)")
    paused = message.get("paused", False)
    if not isinstance(paused, bool):
        raise ValueError("paused: not true or false")
    return View(handles("nodes"), handles("focus")[:MAX_FOCUS], min(max(float(window), WINDOW[0]), WINDOW[1]),
                int(min(max(width, WIDTH[0]), WIDTH[1])), None if end is None else float(end), paused)


def _number(value: Any) -> bool:
    return type(value) in (int, float) and math.isfinite(value)


@dataclass(frozen=True)
class Plan:
    """The traces of a view: single (node, key) pairs, and per key the pairs of a band."""

    single: tuple[tuple[int, int], ...]  # (node, key index)
    bands: tuple[tuple[int, tuple[int, ...]], ...]  # (key index, the nodes with that key)


def plan_of(view: View, keys: Sequence[str], history: History) -> Plan:
    """Each selected node's keys on their own (at most MAX_FOCUS nodes), or beyond that the
    band of each key over the selection and the focus nodes' keys."""
    index = {key: number for number, key in enumerate(keys)}
    has = {node: [index[key] for key in history.keys_of(node) if key in index] for node in view.nodes}
    if len(view.nodes) <= MAX_FOCUS:
        return Plan(tuple((node, key) for node in view.nodes for key in sorted(has[node])), ())
    focus = {node: [index[key] for key in history.keys_of(node) if key in index] for node in view.focus}
    banded: dict[int, list[int]] = {}
    for node, node_keys in has.items():
        for key in node_keys:
            banded.setdefault(key, []).append(node)
    return Plan(tuple((node, key) for node in view.focus for key in sorted(focus[node])),
                tuple((key, tuple(nodes)) for key, nodes in sorted(banded.items())))


def points_frame(history: History, keys: Sequence[str], plan: Plan, start: float, end: float, column: float,
                 replace: bool, trim: bool = False) -> tuple[bytes, float | None]:
    """A points frame of `plan`'s traces from `start` to `end`, and the start of its last
    column (None when it has none). With `trim`, the columns before the first that has
    data are left out."""
    pairs = [(node, keys[key]) for node, key in plan.single]
    for key, nodes in plan.bands:
        pairs.extend((node, keys[key]) for node in nodes)
    times, mins, maxs = history.columns(pairs, start, end, column)
    traces: list[tuple[int, int, np.ndarray, np.ndarray]] = [
        (node, key, mins[row], maxs[row]) for row, (node, key) in enumerate(plan.single)]
    row = len(plan.single)
    for key, nodes in plan.bands:
        rows = slice(row, row + len(nodes))
        traces.append((BAND, key, np.fmin.reduce(mins[rows], axis=0), np.fmax.reduce(maxs[rows], axis=0)))
        row += len(nodes)
    if trim and traces and len(times):
        filled = np.flatnonzero(np.any([~np.isnan(low) for _, _, low, _ in traces], axis=0))
        first = int(filled[0]) if len(filled) else len(times)
        times = times[first:]
        traces = [(node, key, low[first:], high[first:]) for node, key, low, high in traces]
    base = float(times[0]) if len(times) else start
    offsets = (times - base).astype(np.float32).tobytes()
    parts = [POINTS_HEADER.pack(POINTS, REPLACE if replace else 0, len(traces), 0, base)]
    for node, key, low, high in traces:
        parts += [TRACE_HEADER.pack(node, key, 0, len(times)), offsets, low.astype(np.float32).tobytes(),
                  high.astype(np.float32).tobytes()]
    return b"".join(parts), float(times[-1]) if len(times) else None


def sparklines_frame(history: History, keys: Sequence[str], nodes: Sequence[int], now: float) -> bytes:
    """Every node's keys over the last minute, a bucket a second (the middle of its range)."""
    base = float(math.floor(now) - SPARK_BUCKETS + 1)
    pairs = [(node, key) for node in nodes for key in keys]
    values = np.full((len(pairs), SPARK_BUCKETS), np.nan, np.float32)
    if pairs:
        times, mins, maxs = history.columns(pairs, base, base + SPARK_BUCKETS, 1.0)
        place = np.round(times - base).astype(np.int64)
        inside = (place >= 0) & (place < SPARK_BUCKETS)
        values[:, place[inside]] = ((mins + maxs) / 2)[:, inside]
    rows = values.reshape(len(nodes), len(keys) * SPARK_BUCKETS)
    parts = [SPARK_HEADER.pack(SPARKLINES, 0, len(keys), len(nodes), base, SPARK_BUCKETS, 0)]
    for node, row in zip(nodes, rows, strict=True):
        parts += [NODE_ID.pack(node), row.tobytes()]
    return b"".join(parts)


# --- Pages ----------------------------------------------------------------------------------


class Page:
    """One open socket and what it is owed: the latest fleet message not sent yet (one,
    never a queue), its view, and how far its charts have been sent."""

    def __init__(self, socket: web.WebSocketResponse, transport: asyncio.BaseTransport | None) -> None:
        self.socket = socket
        self.transport = transport
        self.fleet: tuple[str, tuple[str, ...]] | None = None
        self.keys: tuple[str, ...] = ()  # those of the last fleet message it was sent
        self.sparklines = False  # sent once, after the first fleet message
        self.view: View | None = None
        self.plan: Plan | None = None
        self.replace = False  # a new view waits for its replace frame
        self.sent_until: float | None = None  # the start of the last column sent (still filling)
        self.wake = asyncio.Event()

    def behind(self) -> bool:
        """Whether its socket still holds more than BEHIND_BYTES of what it was sent."""
        transport = self.transport
        if transport is None or transport.is_closing():
            return True
        size: int = transport.get_write_buffer_size()  # type: ignore[attr-defined]
        return size > BEHIND_BYTES

    def take(self, text: str) -> None:
        """A message from the page: a view replaces the last (ignored if not one)."""
        try:
            self.view = parse_view(json.loads(text))
        except ValueError as error:  # json's errors are ValueErrors too
            log.debug("websocket: a message that is not a view: %s", error)
            return
        self.replace, self.plan = True, None
        self.wake.set()


class Live:
    """The pages open on ``/ws``, fed from `state` and `history`."""

    def __init__(self, state: ServiceState, history: History, clock: Callable[[], float] = time.time) -> None:
        self.history = history
        self.clock = clock
        self.messages = FleetMessages(state, clock)
        self.pages: set[Page] = set()
        self._ticker: asyncio.Task[None] | None = None
        self._latest: tuple[float, tuple[str, tuple[str, ...]]] | None = None  # (monotonic time, message)

    async def handle(self, request: web.Request) -> web.WebSocketResponse:
        """Serves one page until it goes or the service closes."""
        socket = web.WebSocketResponse(timeout=CLOSE_TIMEOUT, heartbeat=HEARTBEAT, max_msg_size=MAX_MESSAGE)
        await socket.prepare(request)
        page = Page(socket, request.transport)
        page.fleet = self._fleet_now()
        self.pages.add(page)
        if self._ticker is None:
            self._ticker = asyncio.get_running_loop().create_task(self._tick())
        sender = asyncio.get_running_loop().create_task(self._send_loop(page))
        try:
            async for message in socket:
                if message.type == WSMsgType.TEXT:
                    page.take(message.data)
        finally:
            self.pages.discard(page)
            sender.cancel()
        return socket

    async def close(self) -> None:
        """Ends every page's socket and the fleet messages."""
        if self._ticker is not None:
            self._ticker.cancel()
            self._ticker = None
        await asyncio.gather(*(self._close_page(page) for page in list(self.pages)))

    async def _close_page(self, page: Page) -> None:
        """Says goodbye to a page; one that takes nothing more is cut off, as the words
        would wait behind what it has not taken."""
        if not page.behind():
            try:
                await asyncio.wait_for(page.socket.close(code=WSCloseCode.GOING_AWAY, message=b"closing"),
                                       CLOSE_TIMEOUT)
                return
            except (TimeoutError, ConnectionError, RuntimeError):
                pass
        if page.transport is not None:
            page.transport.abort()  # type: ignore[attr-defined]

    def _fleet_now(self) -> tuple[str, tuple[str, ...]]:
        """The last fleet message if it is fresh, else a new one."""
        now = time.monotonic()
        if self._latest is None or now - self._latest[0] >= FLEET_EVERY:
            self._latest = now, self.messages.build()
        return self._latest[1]

    async def _tick(self) -> None:
        while True:
            await asyncio.sleep(FLEET_EVERY)
            if not self.pages:
                continue
            try:
                message = self._fleet_now()
            except Exception:
                log.exception("the fleet message failed")
                continue
            for page in self.pages:
                page.fleet = message
                page.wake.set()

    async def _send_loop(self, page: Page) -> None:
        every = 1.0 / FRAMES_PER_SECOND
        loop = asyncio.get_running_loop()
        next_frame = loop.time()
        try:
            while not page.socket.closed:
                try:
                    await asyncio.wait_for(page.wake.wait(), max(next_frame - loop.time(), 0.0))
                except TimeoutError:
                    pass
                page.wake.clear()
                if page.behind():  # nothing new for it now: the next frame carries what this one would have
                    next_frame = loop.time() + every
                    continue
                if await self._send(page, loop.time() >= next_frame):
                    next_frame = loop.time() + every
                elif loop.time() >= next_frame:
                    next_frame = loop.time() + every
        except (ConnectionError, RuntimeError) as error:  # the page went while being sent to
            log.debug("websocket: %s", error)
        except Exception:
            log.exception("websocket: sending to a page failed")
            await page.socket.close(code=WSCloseCode.INTERNAL_ERROR)

    async def _send(self, page: Page, due: bool) -> bool:
        """Sends what `page` is owed; True when a chart frame went."""
        if page.fleet is not None:
            (text, page.keys), page.fleet = page.fleet, None
            await page.socket.send_str(text)
            page.plan = None  # its keys may have moved
            if not page.sparklines:
                page.sparklines = True
                nodes = [view.handle for view, _ in self.messages.state.nodes_now()]
                await page.socket.send_bytes(sparklines_frame(self.history, page.keys, nodes, self.clock()))
        view = page.view
        if view is None or not (page.replace or (due and view.live)):
            return False
        if page.plan is None:
            page.plan = plan_of(view, page.keys, self.history)
        now = self.clock()
        end = view.end if view.end is not None else now
        replace, start = page.replace, end - view.window
        if replace:
            page.replace, page.sent_until = False, None
        elif page.sent_until is not None:  # from the column still filling at the last frame
            start = max(page.sent_until, start)
        frame, last = points_frame(self.history, page.keys, page.plan, start, end, view.column, replace,
                                   trim=page.sent_until is None)
        if last is not None:
            page.sent_until = last
        await page.socket.send_bytes(frame)
        return True
