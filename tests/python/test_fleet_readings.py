"""Fleet.poll_readings(): values in columns against the per-event path, the events that
stay events and where they stand, and the columns as buffers (numpy, pyarrow, pandas)."""

from __future__ import annotations

import gc
import socket
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

import pytest

import Korvel
from conftest import WAIT, Node, ScriptedNode, frame, identifying

pytestmark = pytest.mark.usefixtures("fleet_backend")

KEYS = ("Temperature_C", "Flowrate_LM", "Pressure_PSI")
KNOWN = {model.device_type: model.values for model in Korvel.MODELS}


@pytest.fixture
def fleet() -> Iterator[Korvel.Fleet]:
    made = Korvel.Fleet(connect_timeout=2.0, backoff_min=0.05, backoff_max=0.2)
    yield made
    made.stop()


@dataclass
class Taken:
    """Several batches joined: rows (time, node, key name, value) and placed events."""

    rows: list[tuple[float, int, str, float]] = field(default_factory=list)
    events: list[tuple[int, Korvel.FleetEvent]] = field(default_factory=list)

    def add(self, batch: Korvel.ReadingBatch) -> None:
        self.events += [(len(self.rows) + index, event) for index, event in batch.events]
        self.rows += [(t, n, batch.keys[k], v) for t, n, k, v in
                      zip(batch.time.tolist(), batch.node.tolist(), batch.key.tolist(), batch.value.tolist(),
                          strict=True)]

    def of(self, node: int) -> tuple[list[tuple[str, float]], list[tuple[int, Korvel.FleetEvent]]]:
        """The node's rows as (key, value), and its events each with the number of its rows before it."""
        rows = [(key, value) for _, n, key, value in self.rows if n == node]
        events = [(sum(1 for row in self.rows[:index] if row[1] == node), event)
                  for index, event in self.events if event.node == node]
        return rows, events


def take_readings(fleet: Korvel.Fleet, rows: int, events: int) -> Taken:
    """poll_readings() until that many rows and other events have been taken."""
    taken = Taken()
    deadline = time.monotonic() + WAIT
    while (len(taken.rows) < rows or len(taken.events) < events) and time.monotonic() < deadline:
        taken.add(fleet.poll_readings(0.1, max_events=5))
    return taken


def take_events(fleet: Korvel.Fleet, events: int) -> list[Korvel.FleetEvent]:
    got: list[Korvel.FleetEvent] = []
    deadline = time.monotonic() + WAIT
    while len(got) < events and time.monotonic() < deadline:
        got += fleet.poll(0.1)
    return got


def kinds(events: list[tuple[int, Korvel.FleetEvent]]) -> list[tuple[int, str]]:
    return [(index, type(event).__name__) for index, event in events]


def test_values_are_exact_and_other_events_stand_where_they_came(
        scripted: Callable[..., ScriptedNode], fleet: Korvel.Fleet) -> None:
    def stream(node: ScriptedNode, conn: socket.socket) -> None:
        conn.sendall(frame(0xFD, b"\xff\x68\x08")  # 2152: 21.52
                     + frame(0xFD, b"\xff\x01\x00", bad_crc=True)  # a warning
                     + frame(0x10, b"\xff\x01\x00")  # another header: stays a packet
                     + frame(0xFD, b"\xff\x01\x00\xff\x02\x00")  # the last of a repeated key wins
                     + frame(0xFD, b"\xff\x01")  # cut short: stays a packet
                     + frame(0xFD, b"\xff\xff\xff"))  # -1: -0.01
        node.pump(conn)

    vessira = scripted(identifying(0xFF, 7, stream))
    node = fleet.add("127.0.0.1", vessira.port)
    before = time.time()
    fleet.start()
    taken = take_readings(fleet, 3, 4)

    assert [(n, k, v) for _, n, k, v in taken.rows] == [
        (node, "Temperature_C", 21.52), (node, "Temperature_C", 0.02), (node, "Temperature_C", -0.01)]
    assert all(before - 1 <= t <= time.time() + 1 for t, _, _, _ in taken.rows)
    assert kinds(taken.events) == [(0, "NodeConnected"), (1, "NodeWarning"), (1, "NodePacket"), (2, "NodePacket")]
    assert [e.data for _, e in taken.events if isinstance(e, Korvel.NodePacket)] == [b"\xff\x01\x00", b"\xff\x01"]


def test_columns_hold_what_the_per_event_path_reads(sim: Callable[..., Node]) -> None:
    # Each connection gets the same series, so two fleets on the same nodes see the same streams.
    nodes = [sim("--rate", "400", "--count", "30", "--bad-crc-every", "7", "--id", "0x11"),  # 4 bad
             sim("--rate", "400", "--count", "30", "--model", "strainor", "--id", "0x22"),
             sim("--rate", "400", "--count", "3", "--model", "0x42", "--id", "0x33")]
    expected_events = 31 + 31 + 4  # identification, then every data packet (bad ones as warnings)
    with Korvel.Fleet(backoff_min=0.05) as per_event, Korvel.Fleet(backoff_min=0.05) as columns:
        handles = [per_event.add("127.0.0.1", n.port) for n in nodes]
        assert [columns.add("127.0.0.1", n.port) for n in nodes] == handles
        events = take_events(per_event, expected_events)
        taken = take_readings(columns, 26 + 2 * 30, 5 + 1 + 4)

    assert len(events) == expected_events
    assert (len(taken.rows), len(taken.events)) == (26 + 2 * 30, 5 + 1 + 4)
    models = {e.node: e.device_type for e in events if isinstance(e, Korvel.NodeConnected)}
    for handle in handles:
        want_rows: list[tuple[str, float]] = []
        want_events: list[tuple[int, str]] = []
        for event in (e for e in events if e.node == handle):
            values = event.values() if isinstance(event, Korvel.NodePacket) else {}
            if not values:
                want_events.append((len(want_rows), type(event).__name__))
                continue
            assert isinstance(event, Korvel.NodePacket)
            # In record order, each key once; both paths give what the node meant, to the bit.
            for sub_header in dict.fromkeys(event.data[::3]):
                model_value = next(v for v in KNOWN[models[handle]] if v.sub_header == sub_header)
                want_rows.append((model_value.key, values[model_value.key]))
        rows, placed = taken.of(handle)
        assert rows == want_rows
        assert kinds(placed) == want_events
    assert kinds(taken.of(handles[0])[1]) == [(0, "NodeConnected"), *[(6 * i, "NodeWarning") for i in range(1, 5)]]
    assert kinds(taken.of(handles[2])[1]) == [(0, "NodeConnected"), (0, "NodePacket"), (0, "NodePacket"),
                                                (0, "NodePacket")]


def test_columns_are_the_batchs_memory(scripted: Callable[..., ScriptedNode], fleet: Korvel.Fleet) -> None:
    np = pytest.importorskip("numpy")

    def stream(node: ScriptedNode, conn: socket.socket) -> None:
        conn.sendall(frame(0xFD, b"\xff\x20\x03\xfe\x10\x52"))
        node.pump(conn)

    strainor = scripted(identifying(0xFE, 8, stream))
    node = fleet.add("127.0.0.1", strainor.port)
    fleet.start()
    deadline = time.monotonic() + WAIT
    batch = fleet.poll_readings(WAIT)
    while len(batch) == 0 and time.monotonic() < deadline:
        batch = fleet.poll_readings(WAIT)

    value = np.asarray(batch.value)
    assert value.dtype == np.float64 and value.tolist() == [8.0, 21.008]
    assert np.asarray(batch.key).dtype == np.int16 and np.asarray(batch.key).tolist() == [1, 2]
    assert np.asarray(batch.node).dtype == np.int64 and set(np.asarray(batch.node).tolist()) == {node}
    assert np.asarray(batch.time).dtype == np.float64
    assert np.shares_memory(value, np.asarray(batch.value))  # no copy: both are the batch's column
    assert not value.flags.writeable
    view = batch.value
    assert (view.format, view.readonly, len(view), view.itemsize) == ("d", True, 2, 8)
    assert batch.keys == KEYS and len(batch) == 2
    assert repr(batch) == f"ReadingBatch(readings=2, events={len(batch.events)})"

    pa = pytest.importorskip("pyarrow")
    record_batch = batch.to_arrow()
    assert record_batch.schema.names == ["time", "node", "key", "value"]
    assert record_batch.column("value").buffers()[1].address == value.ctypes.data
    assert record_batch.column("key").to_pylist() == ["Flowrate_LM", "Pressure_PSI"]
    assert record_batch.column("value").type == pa.float64()

    pd = pytest.importorskip("pandas")
    frame_ = batch.to_pandas()
    assert list(frame_.columns) == ["time", "node", "key", "value"]
    assert frame_["key"].tolist() == ["Flowrate_LM", "Pressure_PSI"]
    assert list(frame_["key"].cat.categories) == list(KEYS)
    assert frame_["value"].tolist() == [8.0, 21.008]
    assert isinstance(frame_, pd.DataFrame)

    del batch, view, record_batch, frame_
    gc.collect()
    assert value.tolist() == [8.0, 21.008]  # the array keeps the batch alive


def test_an_empty_batch_and_the_arguments_refused(fleet: Korvel.Fleet) -> None:
    batch = fleet.poll_readings(0)
    assert len(batch) == 0 and batch.events == [] and batch.value.tolist() == []
    np = pytest.importorskip("numpy")
    assert np.asarray(batch.time).shape == (0,)
    for max_events in (0, -1):
        with pytest.raises(ValueError, match="max_events must be at least 1"):
            fleet.poll_readings(0, max_events=max_events)
    with pytest.raises(ValueError):
        fleet.poll_readings(float("nan"))


@pytest.mark.parametrize("module, method", [("pyarrow", "to_arrow"), ("pandas", "to_pandas")])
def test_a_missing_optional_module_is_named(fleet: Korvel.Fleet, monkeypatch: pytest.MonkeyPatch,
                                            module: str, method: str) -> None:
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    with pytest.raises(ImportError, match=f"ReadingBatch.{method}\\(\\) needs {module}.*pip install {module}"):
        getattr(fleet.poll_readings(0), method)()


def test_last_rows_are_where_each_node_and_key_was_last_in_the_span(sim: Callable[..., Node],
                                                                     fleet: Korvel.Fleet) -> None:
    nodes = [sim("--rate", "2000", "--count", "200", "--model", model) for model in ("vessira", "strainor")]
    for node in nodes:
        fleet.add("127.0.0.1", node.port)
    fleet.start()
    batches: list[Korvel.ReadingBatch] = []
    deadline = time.monotonic() + WAIT
    while sum(map(len, batches)) < 300 and time.monotonic() < deadline:
        batches.append(fleet.poll_readings(0.2))
    batch = max(batches, key=len)
    places = list(zip(batch.node.tolist(), batch.key.tolist(), strict=True))
    assert len(set(places)) > 2  # both nodes, more than one key

    def reference(start: int, stop: int) -> list[int]:
        last = {place: row for row, place in enumerate(places[start:stop], start)}
        return sorted(last.values())

    size = len(batch)
    for start, stop in [(0, size), (0, size // 2), (size // 3, size), (size // 2, size // 2), (5, 6)]:
        assert batch.last_rows(start, stop) == reference(start, stop)
    assert batch.last_rows() == reference(0, size)
    assert batch.last_rows(size - 1, size + 100) == [size - 1]  # a stop past the end is the end
