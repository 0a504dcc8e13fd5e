"""The bridge against a real Mosquitto, fed by a stand-in fleet whose queue the test
fills: what is published, in which order, and what happens while the broker is away."""

from __future__ import annotations

import json
import threading
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from flaky_broker import FlakyBroker

from fake_fleet import STRAINOR, VESSIRA, FakeFleet
from fake_fleet import NodeConnected as Connected
from fake_fleet import NodeDisconnected as Disconnected
from fake_fleet import NodePacket as Packet
from korvel.mqtt.engine import Bridge
from korvel.mqtt.settings import BridgeError, BrokerSettings
from mqtt_broker import WAIT, Mosquitto, Subscriber, make_tls_files

UID_A = 0x0102030405060708
UID_B = 0x00000000000000FF
TOPIC_A = "korvel/0102030405060708/Temperature_C"


class Running:
    """A bridge on its own thread; `finish` stops it and re-raises what it raised."""

    def __init__(self, bridge: Bridge) -> None:
        self.bridge = bridge
        self.error: BaseException | None = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            self.bridge.run()
        except BaseException as error:  # noqa: BLE001 (handed to the test thread)
            self.error = error

    def finish(self) -> None:
        self.bridge.stop()
        self.thread.join(WAIT)
        assert not self.thread.is_alive(), "bridge did not stop"
        if self.error is not None:
            raise self.error


@pytest.fixture
def start_bridge() -> Iterator[Callable[..., Running]]:
    running: list[Running] = []

    def start(fleet: FakeFleet, broker: Mosquitto | FlakyBroker, nodes: int = 1, **options: Any) -> Running:
        settings = BrokerSettings("127.0.0.1", broker.port, options.pop("client_id", "gw1"),
                                  reconnect_min=0.1, reconnect_max=0.5, **options.pop("broker", {}))
        bridge = Bridge(fleet, [("127.0.0.1", 5000 + i) for i in range(nodes)], settings, **options)
        running.append(Running(bridge))
        return running[-1]

    yield start
    for item in running:
        if item.thread.is_alive():
            item.finish()


def readings(sub: Subscriber, topic: str) -> list[dict[str, Any]]:
    return [json.loads(m.payload) for m in sub.on(topic)]


def test_readings_and_states_reach_a_subscriber(broker: Mosquitto, subscribe: Callable[..., Subscriber],
                                                start_bridge: Callable[..., Running]) -> None:
    sub = subscribe(broker)
    fleet = FakeFleet()
    running = start_bridge(fleet, broker, nodes=2)
    assert fleet.push(Connected(0, 1.0, VESSIRA, UID_A), WAIT)
    assert fleet.push(Connected(1, 1.0, STRAINOR, UID_B), WAIT)
    for n in range(1, 101):
        assert fleet.push(Packet(0, 1000.0 + n, {"Temperature_C": n / 4}), WAIT)
        assert fleet.push(Packet(1, 1000.0 + n, {"Flowrate_LM": n / 2, "Pressure_PSI": -n / 8}), WAIT)
        if n == 50:
            assert fleet.push(Packet(1, 1050.5, {}), WAIT)  # one the model cannot read: skipped
    assert sub.wait(lambda s: len(s.on("korvel/00000000000000ff/Pressure_PSI")) == 100)
    assert sub.wait(lambda s: len(s.on(TOPIC_A)) == 100)

    got = readings(sub, TOPIC_A)
    assert got[0] == {"time": 1001.0, "value": 0.25, "seq": 1, "node": "127.0.0.1:5000", "model": "VESSIRA"}
    assert [r["value"] for r in got] == [n / 4 for n in range(1, 101)]
    flow = readings(sub, "korvel/00000000000000ff/Flowrate_LM")
    pressure = readings(sub, "korvel/00000000000000ff/Pressure_PSI")
    assert [r["seq"] for r in flow] == [r["seq"] for r in pressure] == list(range(1, 101))
    assert [r["value"] for r in pressure] == [-n / 8 for n in range(1, 101)]
    assert running.bridge.bad_packets == 1

    status = readings(sub, "korvel/0102030405060708/status")
    started = running.bridge.started
    assert status[-1] == {"state": "online", "time": 1.0, "node": "127.0.0.1:5000", "model": "VESSIRA", "bridge": "gw1",
                          "bridge_started": started}
    assert json.loads(sub.on("korvel/bridges/gw1")[-1].payload) == {"state": "online", "nodes": 2, "started": started}

    fleet.push(Disconnected(1, 2000.0, 101, "Connection refused", 0.5), WAIT)
    fleet.push(Disconnected(1, 2001.0, 101, "Connection refused", 1.0), WAIT)  # still offline: said once
    assert sub.wait(lambda s: len(s.on("korvel/00000000000000ff/status")) == 2)
    assert json.loads(sub.on("korvel/00000000000000ff/status")[-1].payload)["reason"] == \
        "Connection refused (code 101)"

    running.finish()
    assert fleet.stopped
    # After a clean stop the retained states say so; the last will was not sent.
    late = subscribe(broker)
    assert late.wait(lambda s: len(s.messages) >= 3)
    retained = {m.topic: json.loads(m.payload) for m in late.messages if m.retain}
    assert retained["korvel/bridges/gw1"] == {"state": "offline", "reason": "stopped", "started": started}
    assert retained["korvel/0102030405060708/status"]["reason"] == "bridge stopped"
    assert retained["korvel/00000000000000ff/status"]["reason"] == "Connection refused (code 101)"


def test_batch_payloads_carry_every_reading(broker: Mosquitto, subscribe: Callable[..., Subscriber],
                                            start_bridge: Callable[..., Running]) -> None:
    sub = subscribe(broker, "korvel/+/readings")
    fleet = FakeFleet()
    running = start_bridge(fleet, broker, nodes=2, payload="batch", batch=64)
    assert fleet.push(Connected(0, 1.0, VESSIRA, UID_A), WAIT)
    assert fleet.push(Connected(1, 1.0, STRAINOR, UID_B), WAIT)
    sent: dict[str, dict[int, dict[str, float | None]]] = {"0102030405060708": {}, "00000000000000ff": {}}
    for n in range(1, 501):
        assert fleet.push(Packet(0, 1000.0 + n, {"Temperature_C": n / 4}), WAIT)
        sent["0102030405060708"][n] = {"Temperature_C": n / 4}
        # Every third packet lacks the flow rate; every seventh has a pressure that is not a number.
        values = {"Pressure_PSI": float("nan") if n % 7 == 0 else -n / 8}
        if n % 3:
            values["Flowrate_LM"] = n / 2
        assert fleet.push(Packet(1, 1000.0 + n, values), WAIT)
        sent["00000000000000ff"][n] = {key: None if value != value else value for key, value in values.items()}

    def got(s: Subscriber) -> dict[str, dict[int, dict[str, float | None]]]:
        seen: dict[str, dict[int, dict[str, float | None]]] = {uid: {} for uid in sent}
        for message in s.messages:
            body = json.loads(message.payload)
            uid = message.topic.split("/")[1]
            assert len(body["time"]) == len(body["seq"]) and {"node", "model"} <= body.keys()
            for i, seq in enumerate(body["seq"]):
                assert body["time"][i] == 1000.0 + seq
                seen[uid][seq] = {key: column[i] for key, column in body["values"].items()
                                  if column[i] is not None or (uid, key) == ("00000000000000ff", "Pressure_PSI")}
        return seen

    assert sub.wait(lambda s: all(len(packets) == 500 for packets in got(s).values()))
    assert got(sub) == sent
    running.finish()


def test_qos_0_readings(broker: Mosquitto, subscribe: Callable[..., Subscriber],
                       start_bridge: Callable[..., Running]) -> None:
    sub = subscribe(broker, TOPIC_A)
    fleet = FakeFleet()
    running = start_bridge(fleet, broker, qos=0)
    fleet.push(Connected(0, 1.0, VESSIRA, UID_A), WAIT)
    for n in range(1, 501):
        assert fleet.push(Packet(0, float(n), {"Temperature_C": float(n)}), WAIT)
    assert sub.wait(lambda s: len(s.on(TOPIC_A)) == 500)
    assert [r["seq"] for r in readings(sub, TOPIC_A)] == list(range(1, 501))
    assert running.bridge.link.pending == 0  # nothing waits for an acknowledgement
    running.finish()


def test_broker_away_holds_the_fleet_back_and_loses_nothing(
        broker_factory: Callable[..., Mosquitto], subscribe: Callable[..., Subscriber],
        start_bridge: Callable[..., Running]) -> None:
    # Persistence and a kept session, so the subscriber's queue outlives the restart.
    broker = broker_factory(persistence=True)
    sub = subscribe(broker, TOPIC_A, session=True)
    fleet = FakeFleet(queue_size=100)
    window = 40
    running = start_bridge(fleet, broker, window=window, batch=16)
    fleet.push(Connected(0, 1.0, VESSIRA, UID_A), WAIT)
    sent = 0

    def push(timeout: float) -> bool:
        nonlocal sent
        if not fleet.push(Packet(0, float(sent + 1), {"Temperature_C": float(sent + 1)}), timeout):
            return False
        sent += 1
        return True

    while sent < 200:
        assert push(WAIT)
    assert sub.wait(lambda s: len(s.on(TOPIC_A)) >= 200)

    broker.stop()
    while push(1.0):  # until the fleet's queue is full and stays full
        assert sent < 200 + window + fleet.queue_size + 16, "the bridge kept taking events"
    assert running.bridge.link.pending <= window
    taken_while_away = fleet.taken
    assert len(fleet.queue) == fleet.queue_size

    broker.start()
    while sent < 1000:
        assert push(WAIT)
    assert fleet.taken > taken_while_away
    assert sub.wait(lambda s: {r["seq"] for r in readings(s, TOPIC_A)} >= set(range(1, sent + 1)), 2 * WAIT)

    seqs = [r["seq"] for r in readings(sub, TOPIC_A)]
    firsts = [s for i, s in enumerate(seqs) if s not in seqs[:i]] if len(seqs) < 2000 else []
    assert firsts == list(range(1, sent + 1))  # every reading, in order
    # The bridge sends again at most a window; the broker, restarted, may also send the
    # subscriber again what it had sent it before, however many: all from before the stop.
    assert running.bridge.link.resent <= window
    duplicates = len(seqs) - sent
    assert {s for i, s in enumerate(seqs) if s in seqs[:i]} <= set(range(1, taken_while_away + 1))
    print(f"duplicates after the broker restart: {duplicates}, {running.bridge.link.resent} sent again by the bridge")
    running.finish()


def test_states_are_published_again_after_a_broker_restart(
        broker: Mosquitto, subscribe: Callable[..., Subscriber], start_bridge: Callable[..., Running]) -> None:
    # Without persistence the broker forgets retained messages; the bridge says them again.
    fleet = FakeFleet()
    running = start_bridge(fleet, broker)
    fleet.push(Connected(0, 1.0, VESSIRA, UID_A), WAIT)
    first = subscribe(broker)
    assert first.wait(lambda s: len(s.on("korvel/0102030405060708/status")) == 1)
    first.close()
    broker.restart()
    late = subscribe(broker)
    retained = {"korvel/0102030405060708/status", "korvel/bridges/gw1"}
    assert late.wait(lambda s: retained <= {m.topic for m in s.messages})
    assert json.loads(late.on("korvel/0102030405060708/status")[0].payload)["state"] == "online"
    running.finish()


def test_unreachable_broker(broker: Mosquitto) -> None:
    port = broker.port
    broker.stop()
    bridge = Bridge(FakeFleet(), [("127.0.0.1", 5000)], BrokerSettings("127.0.0.1", port, "gw1"))
    with pytest.raises(BridgeError) as caught:
        bridge.run()
    assert str(caught.value) == f"cannot reach the broker at 127.0.0.1:{port}: Connection refused"


@pytest.mark.parametrize(("user", "password", "error"), [
    ("gw", "right", None),
    ("gw", "wrong", "refused the connection: Not authorized"),
    ("nobody", "right", "refused the connection: Not authorized"),
    (None, None, "refused the connection: Not authorized"),
])
def test_credentials(broker_factory: Callable[..., Mosquitto], start_bridge: Callable[..., Running],
                     subscribe: Callable[..., Subscriber], caplog: pytest.LogCaptureFixture,
                     user: str | None, password: str | None, error: str | None) -> None:
    broker = broker_factory(users={"gw": "right"})
    settings = BrokerSettings("127.0.0.1", broker.port, "gw1", username=user, password=password)
    bridge = Bridge(FakeFleet(), [("127.0.0.1", 5000)], settings)
    if error is None:
        running = Running(bridge)
        running.finish()
    else:
        with pytest.raises(BridgeError, match=error):
            bridge.run()
    assert "right" not in caplog.text and "wrong" not in caplog.text


# paho leaves the socket of a failed TLS handshake to the garbage collector.
@pytest.mark.filterwarnings("ignore:Exception ignored in. <ssl.SSLSocket:pytest.PytestUnraisableExceptionWarning")
def test_tls_with_the_ca_file(tmp_path: Path, broker_factory: Callable[..., Mosquitto]) -> None:
    tls = make_tls_files(tmp_path)
    broker = broker_factory(tls=tls)
    ok = Bridge(FakeFleet(), [], BrokerSettings("127.0.0.1", broker.port, "gw1", tls=True, ca_file=str(tls.ca)))
    Running(ok).finish()
    # The system's CAs do not know the test CA.
    other = Bridge(FakeFleet(), [], BrokerSettings("127.0.0.1", broker.port, "gw2", tls=True))
    with pytest.raises(BridgeError, match="TLS certificate check failed: self.signed certificate"):
        other.run()
    with pytest.raises(BridgeError, match=r"cannot use --ca-file .*nothing\.crt"):
        Bridge(FakeFleet(), [], BrokerSettings("127.0.0.1", broker.port, "gw3", ca_file=str(tmp_path / "nothing.crt")))


@pytest.fixture
def flaky_broker() -> Iterator[FlakyBroker]:
    broker = FlakyBroker()
    yield broker
    broker.close()


def test_packets_of_many_readings_hold_no_more_than_the_window(
        flaky_broker: FlakyBroker, start_bridge: Callable[..., Running]) -> None:
    # A Strainor packet is two messages: taking `window` packets would hold twice the window.
    flaky_broker.dropping, flaky_broker.acking = False, False
    fleet = FakeFleet(queue_size=50)
    window = 41
    running = start_bridge(fleet, flaky_broker, window=window, batch=64)
    assert fleet.push(Connected(0, 1.0, STRAINOR, UID_A), WAIT)
    for sent in range(1, 10_000):
        if not fleet.push(Packet(0, float(sent), {"Flowrate_LM": 1.0, "Pressure_PSI": 2.0}), 1.0):
            break
    assert window - 2 <= running.bridge.link.pending <= window


def test_a_broker_that_keeps_dropping_the_link_holds_no_more_than_the_window(
        flaky_broker: FlakyBroker, start_bridge: Callable[..., Running]) -> None:
    # Every connect says the bridge's and every node's state again, while the copies of
    # the connects before are still unacknowledged: only the newest of each may stay.
    nodes, window, packets = 20, 30, 200
    fleet = FakeFleet(queue_size=nodes + packets)
    running = start_bridge(fleet, flaky_broker, nodes=nodes, window=window)
    for node in range(nodes):
        assert fleet.push(Connected(node, 1.0, VESSIRA, UID_A + node))
    for n in range(packets):
        assert fleet.push(Packet(n % nodes, 1000.0 + n, {"Temperature_C": float(n)}))
    link = running.bridge.link
    for connects in (5, 10, 15):
        assert flaky_broker.wait(lambda: flaky_broker.connects >= connects, WAIT)  # noqa: B023
        assert link.pending <= window
        assert link.states_waiting <= nodes + 1

    # A broker that behaves again gets every reading, and each state's latest last.
    flaky_broker.dropping = False
    topics = [f"korvel/{UID_A + node:016x}/" for node in range(nodes)]

    def arrived() -> set[tuple[str, int]]:
        return {(m.topic, json.loads(m.payload)["seq"]) for m in flaky_broker.received
                if m.topic.endswith("/Temperature_C")}

    expected = {(topics[n % nodes] + "Temperature_C", n // nodes + 1) for n in range(packets)}
    assert flaky_broker.wait(lambda: arrived() >= expected, 2 * WAIT)
    running.finish()
    last = {m.topic: json.loads(m.payload) for m in flaky_broker.received if m.retain}
    assert last["korvel/bridges/gw1"]["reason"] == "stopped"
    assert all(last[topic + "status"]["reason"] == "bridge stopped" for topic in topics)
