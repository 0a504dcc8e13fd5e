"""The MQTT output on the outputs' interface, given blocks directly (as a columnar feed
gives them: many packets in one block, events in their places) and publishing to the
tests' own broker, which keeps every message in the order it came."""

from __future__ import annotations

import json
import time
from array import array
from collections.abc import Callable, Iterator
from typing import Any

import pytest
from flaky_broker import FlakyBroker

from fake_fleet import STRAINOR, VESSIRA, NodeConnected, NodeDisconnected
from korvel.mqtt.broker_link import BrokerLink
from korvel.mqtt.settings import BrokerSettings
from korvel.nodes import NodeAddress, NodeInfo
from korvel.outputs import Block, Health
from korvel.outputs.mqtt import MqttOutput
from korvel.recording import Columns, Source

WAIT = 10.0
UID_A, UID_B = 0x0102030405060708, 0xFF
NODES = {1: NodeInfo(NodeAddress("127.0.0.1", 5000), "tank-3"), 2: NodeInfo(NodeAddress("127.0.0.1", 5001))}
SOURCES = [Source("127.0.0.1:5000", "tank-3", UID_A, "VESSIRA"), Source("127.0.0.1:5001", "", UID_B, "STRAINOR")]
KEYS = ("Temperature_C", "Flowrate_LM", "Pressure_PSI")
A, B = f"korvel/{UID_A:016x}/", f"korvel/{UID_B:016x}/"


def columns(*rows: tuple[float, int, int, float]) -> Columns:
    time, source, key, value = zip(*rows, strict=True)
    return Columns(array("d", time), array("q", source), array("q", key), array("d", value), SOURCES, KEYS)


@pytest.fixture
def broker() -> Iterator[FlakyBroker]:
    broker = FlakyBroker()
    broker.dropping = False
    yield broker
    broker.close()


def output_to(broker: FlakyBroker, **options: Any) -> MqttOutput:
    return output_to_settings(BrokerSettings("127.0.0.1", broker.port, "gw1", reconnect_min=0.1, reconnect_max=0.5),
                              **options)


def output_to_settings(settings: BrokerSettings, **options: Any) -> MqttOutput:
    output = MqttOutput(settings, NODES, drain_timeout=WAIT, **options)
    output.connect()
    return output


def test_a_block_of_many_packets_gets_one_seq_per_packet_and_its_events_in_their_places(
        broker: FlakyBroker) -> None:
    output = output_to(broker)
    block = Block(columns(
        (10.0, 0, 0, 21.5),                      # A's packet 1
        (10.0, 1, 1, 2.5), (10.0, 1, 2, 14.5),   # B's packet 1
        (10.0, 1, 1, 2.75), (10.0, 1, 2, 14.0),  # B's packet 2, received at the same time: a key again
        (11.0, 0, 0, 21.75),                     # A's packet 2
        (12.0, 0, 0, 22.0),                      # A's packet 3, after B went away
    ), [(0, NodeConnected(1, 9.0, VESSIRA, UID_A)), (0, NodeConnected(2, 9.5, STRAINOR, UID_B)),
        (6, NodeDisconnected(2, 11.5, 104, "Timed out", 1.0))])
    output.write(block)
    output.sync()
    assert output.health() == Health(True, "", 7, 0, (f"127.0.0.1:{broker.port}",))

    got = [(m.topic, json.loads(m.payload)) for m in broker.received if m.topic != "korvel/bridges/gw1"]
    assert [(topic, body.get("seq", body.get("state"))) for topic, body in got] == [
        (A + "status", "online"), (B + "status", "online"),
        (A + "Temperature_C", 1),
        (B + "Flowrate_LM", 1), (B + "Pressure_PSI", 1), (B + "Flowrate_LM", 2), (B + "Pressure_PSI", 2),
        (A + "Temperature_C", 2),
        (B + "status", "offline"),
        (A + "Temperature_C", 3),
    ]
    assert got[2][1] == {"time": 10.0, "value": 21.5, "seq": 1, "node": "127.0.0.1:5000", "name": "tank-3",
                         "model": "VESSIRA"}
    assert got[8][1]["reason"] == "Timed out (code 104)"

    # The seq goes on from one block to the next.
    output.write(Block(columns((13.0, 0, 0, 22.5))))
    output.sync()
    assert json.loads(broker.received[-1].payload)["seq"] == 4

    output.close()
    output.close()  # a second time: nothing more
    retained = {m.topic: json.loads(m.payload) for m in broker.received if m.retain}
    assert retained[A + "status"]["reason"] == "bridge stopped"
    assert retained["korvel/bridges/gw1"] == {"state": "offline", "reason": "stopped", "started": output.started}
    assert sum(m.topic == B + "status" for m in broker.received) == 2  # B was offline already


def test_health_says_when_the_broker_is_gone(broker: FlakyBroker) -> None:
    output = output_to(broker)
    broker.dropping = True  # closes the link at the first message
    output.write(Block(columns((10.0, 0, 0, 21.5)), [(0, NodeConnected(1, 9.0, VESSIRA, UID_A))]))
    output.flush()
    for _ in range(100):  # the link's own wait, up to 10 s: until it sees the close
        output.link.wait(0.1)
        if not output.link.connected:
            break
    health = output.health()
    assert (health.ok, health.problem) == (False, f"no link to the broker at 127.0.0.1:{broker.port}")
    assert (health.taken, health.held) == (1, 1)  # the reading waits for a connect


def drive_until(link: BrokerLink, done: Callable[[], bool]) -> bool:
    """Drives `link` as a loop would (ticks and waits) until `done` or WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline and not done():
        link.tick(time.monotonic())
        link.wait(0.1)
    return done()


def test_keep_alive_pings_an_idle_broker_and_leaves_one_that_does_not_answer(
        broker: FlakyBroker, caplog: pytest.LogCaptureFixture) -> None:
    settings = BrokerSettings("127.0.0.1", broker.port, "gw1", keepalive=1, reconnect_min=0.1, reconnect_max=0.5)
    output = MqttOutput(settings, NODES, drain_timeout=WAIT)
    output.connect()
    link = output.link

    assert drive_until(link, lambda: broker.pings >= 2)
    assert link.connected and broker.connects == 1
    broker.ponging = False
    assert drive_until(link, lambda: not link.connected)
    assert "link lost (no answer to a keep-alive ping)" in caplog.text
    broker.ponging = True
    assert drive_until(link, lambda: link.connected)  # back by itself
    output.close()


def test_a_broker_that_takes_the_link_but_does_not_answer_the_connect_is_tried_again(
        broker: FlakyBroker, caplog: pytest.LogCaptureFixture) -> None:
    settings = BrokerSettings("127.0.0.1", broker.port, "gw1", connect_timeout=0.5, reconnect_min=0.1,
                              reconnect_max=0.2)
    output = output_to_settings(settings)
    link = output.link
    broker.answering, broker.dropping = False, True
    output.write(Block(columns((10.0, 0, 0, 21.5)), [(0, NodeConnected(1, 9.0, VESSIRA, UID_A))]))
    output.flush()

    assert drive_until(link, lambda: caplog.text.count("cannot connect: no answer within 0.5 s") >= 2)
    broker.answering, broker.dropping = True, False
    assert drive_until(link, lambda: link.connected and link.pending == 0)
    assert [m.topic for m in broker.received if m.topic.endswith("Temperature_C")] == [A + "Temperature_C"]
    output.close()
