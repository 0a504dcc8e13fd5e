"""A reading's value is the decimal the node meant, the same double on every path: a
packet's values(), the fleet's columns, a CSV recording and the bridge's MQTT payloads,
for one deterministic series of raw readings served by the simulated node."""

from __future__ import annotations

import csv
import json
import random
import signal
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path

import pytest

import Korvel
from conftest import WAIT, Node
from korvel.commands.record import follow
from korvel.nodes import NodeAddress
from korvel.recording import open_writer, read_recording
from korvel.tracker import FleetTracker
from mqtt_broker import Mosquitto, Subscriber

VESSIRA, STRAINOR = 0x5601, 0x5602
TEMPERATURE, FLOW, PRESSURE = (255, "Temperature_C", 2), (255, "Flowrate_LM", 2), (254, "Pressure_PSI", 3)

# Readings whose 32-bit float shows (2153: 21.530000686645508), the extremes, the smallest
# steps, a repeated key, then a seeded spread over the whole int16 range.
_rng = random.Random(23)
SERIES = {
    VESSIRA: [[(TEMPERATURE, raw)] for raw in (2153, -32768, 32767, -1, 1, 0, 2152, 1999)]
    + [[(TEMPERATURE, 5), (TEMPERATURE, 2153)]]
    + [[(TEMPERATURE, _rng.randint(-32768, 32767))] for _ in range(30)],
    STRAINOR: [[(FLOW, -505), (PRESSURE, 14696)], [(PRESSURE, 32767), (FLOW, -32768)], [(PRESSURE, -1), (FLOW, 1)],
               [(PRESSURE, 1), (FLOW, 2), (PRESSURE, 3)]]
    + [[(FLOW, _rng.randint(-32768, 32767)), (PRESSURE, _rng.randint(-32768, 32767))] for _ in range(30)],
}
MODEL_CODE = {VESSIRA: 255, STRAINOR: 254}


def meant(raw: int, places: int) -> float:
    """The decimal text a reading stands for, read as a double: -505 at two places is -5.05."""
    whole, fraction = divmod(abs(raw), 10**places)
    return float(f"{'-' if raw < 0 else ''}{whole}.{fraction:0{places}d}")


def expected_rows(uid: int) -> list[tuple[str, float]]:
    """Each packet's values in record order, each key once: a repeated key keeps its first
    place and its last reading."""
    rows: list[tuple[str, float]] = []
    for packet in SERIES[uid]:
        values: dict[str, float] = {}
        for (_, key, places), raw in packet:
            values[key] = meant(raw, places)
        rows += values.items()
    return rows


def expected_packets(uid: int) -> list[dict[str, float]]:
    return [{key: meant(raw, places) for (_, key, places), raw in packet} for packet in SERIES[uid]]


def serve(sim: Callable[..., Node], tmp_path: Path, uid: int) -> Node:
    script = tmp_path / f"{uid:x}.txt"
    script.write_text(f"node {MODEL_CODE[uid]} {uid}\n" + "".join(
        "0 " + " ".join(f"{sub_header}:{raw}" for (sub_header, _, _), raw in packet) + "\n"
        for packet in SERIES[uid]))
    return sim("--script", str(script))


@pytest.fixture
def nodes(sim: Callable[..., Node], tmp_path: Path) -> dict[int, Node]:
    """The two nodes; each connection gets the whole series once, then silence."""
    return {uid: serve(sim, tmp_path, uid) for uid in SERIES}


def uid_of(events: list[Korvel.FleetEvent], uids: dict[int, int]) -> None:
    for event in events:
        if isinstance(event, Korvel.NodeConnected):
            uids[event.node] = event.unique_id


def by_values(nodes: dict[int, Node]) -> dict[int, list[dict[str, float]]]:
    """Each node's packets as values() gives them."""
    got: dict[int, list[dict[str, float]]] = {uid: [] for uid in nodes}
    uids: dict[int, int] = {}
    with Korvel.Fleet() as fleet:
        for node in nodes.values():
            fleet.add("127.0.0.1", node.port)
        deadline = time.monotonic() + WAIT
        while any(len(got[uid]) < len(SERIES[uid]) for uid in got) and time.monotonic() < deadline:
            events = fleet.poll(0.1)
            uid_of(events, uids)
            for event in events:
                if isinstance(event, Korvel.NodePacket):
                    got[uids[event.node]].append(event.values())
    return got


def by_columns(nodes: dict[int, Node]) -> dict[int, list[tuple[str, float]]]:
    """Each node's rows as the fleet's reading batches hold them."""
    got: dict[int, list[tuple[str, float]]] = {uid: [] for uid in nodes}
    uids: dict[int, int] = {}
    with Korvel.Fleet() as fleet:
        for node in nodes.values():
            fleet.add("127.0.0.1", node.port)
        deadline = time.monotonic() + WAIT
        while any(len(got[uid]) < len(expected_rows(uid)) for uid in got) and time.monotonic() < deadline:
            batch = fleet.poll_readings(0.1)
            uid_of([event for _, event in batch.events], uids)
            for node, key, value in zip(batch.node.tolist(), batch.key.tolist(), batch.value.tolist(), strict=True):
                got[uids[node]].append((batch.keys[key], value))
    return got


def by_recording(nodes: dict[int, Node], path: Path, columns: bool = True) -> dict[int, list[tuple[str, float]]]:
    """Each node's rows as a recording holds them, recorded the way korvel record does
    (from the fleet's columns), or from a plain poll()'s packets."""
    writer = open_writer(str(path))
    with Korvel.Fleet() as fleet:
        notifier, recorder = follow(FleetTracker(fleet, [NodeAddress("127.0.0.1", n.port) for n in nodes.values()]),
                                    writer)
        total = sum(len(expected_rows(uid)) for uid in nodes)
        deadline = time.monotonic() + WAIT
        while recorder.readings < total and time.monotonic() < deadline:
            if columns:
                notifier.poll_readings(0.1)
            else:
                notifier.poll(0.1)
    writer.close()
    got: dict[int, list[tuple[str, float]]] = {uid: [] for uid in nodes}
    for reading in read_recording(path):
        got[reading.unique_id].append((reading.key, reading.value))
    return got


def by_bridge(nodes: dict[int, Node], broker: Mosquitto, subscriber: Subscriber, tmp_path: Path
              ) -> dict[int, list[dict[str, str]]]:
    """Each node's packets as the bridge publishes them: key -> the payload's value, as text."""
    listing = tmp_path / "nodes.txt"
    listing.write_text("".join(f"127.0.0.1:{node.port}\n" for node in nodes.values()))
    readings = {f"korvel/{uid:016x}/{key}": (uid, key)
                for uid in nodes for packet in SERIES[uid] for (_, key, _), _ in packet}

    def published(sub: Subscriber) -> dict[int, list[dict[str, str]]]:
        got: dict[int, dict[int, dict[str, str]]] = {uid: {} for uid in nodes}
        with sub.changed:
            for message in sub.messages:
                if message.topic in readings:
                    uid, key = readings[message.topic]
                    text = message.payload.decode()
                    value = text.split('"value":', 1)[1].split(",", 1)[0]
                    got[uid].setdefault(json.loads(text)["seq"], {})[key] = value
        return {uid: [packets[seq] for seq in sorted(packets)] for uid, packets in got.items()}

    bridge = subprocess.Popen([sys.executable, "-m", "korvel", "bridge", "--nodes", str(listing), "--broker",
                               broker.address, "--quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        assert subscriber.wait(lambda s: all(
            sum(map(len, packets)) >= len(expected_rows(uid)) for uid, packets in published(s).items()))
    finally:
        bridge.send_signal(signal.SIGTERM)
        _, stderr = bridge.communicate(timeout=WAIT)
    assert bridge.returncode == 0, stderr
    return published(subscriber)


def test_every_path_gives_the_value_the_node_meant(nodes: dict[int, Node], tmp_path: Path, broker: Mosquitto,
                                                    subscribe: Callable[..., Subscriber]) -> None:
    assert by_values(nodes) == {uid: expected_packets(uid) for uid in nodes}
    assert by_columns(nodes) == {uid: expected_rows(uid) for uid in nodes}

    recording = tmp_path / "rec.csv"
    assert by_recording(nodes, recording) == {uid: expected_rows(uid) for uid in nodes}
    written: dict[int, list[str]] = {uid: [] for uid in nodes}
    with recording.open(newline="") as file:
        for row in csv.DictReader(file):
            written[int(row["unique_id"], 16)].append(row["value"])
    # The shortest text of each double: 21.53, not 21.530000686645508.
    assert written == {uid: [repr(value) for _, value in expected_rows(uid)] for uid in nodes}
    assert "21.53" in written[VESSIRA]

    subscriber = subscribe(broker)
    assert by_bridge(nodes, broker, subscriber, tmp_path) == {
        uid: [{key: repr(value) for key, value in packet.items()} for packet in expected_packets(uid)]
        for uid in nodes}


def test_a_recorder_behind_a_plain_poll_records_the_same_values(nodes: dict[int, Node], tmp_path: Path) -> None:
    """Readings reach a recording one way: a plain poll()'s packets go through the same
    columns as the fleet's batches, so both recordings hold the same rows."""
    # A packet's values() come in key order, the columns in record order: the same rows.
    recorded = by_recording(nodes, tmp_path / "packets.csv", columns=False)
    assert {uid: sorted(rows) for uid, rows in recorded.items()} == {uid: sorted(expected_rows(uid)) for uid in nodes}
