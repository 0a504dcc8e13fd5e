"""Home Assistant's MQTT discovery: the configs checked against what its documentation
says it takes (home_assistant_schema), their templates rendered on the payloads the
bridge publishes, and, with a real Mosquitto, what a subscriber of homeassistant/# sees
while nodes come, go and are taken out."""

from __future__ import annotations

import json
import math
import signal
import socket
from collections import Counter
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest
import test_bridge_e2e
import test_serve
from flaky_broker import FlakyBroker
from home_assistant_schema import availability_of, render, sensor_problems
from test_bridge_e2e import KEYS, BridgeProcess, replace_whole, start_nodes
from test_serve import HTTP, Served, node_tables

import Korvel
from conftest import WAIT, Node
from fake_fleet import STRAINOR, VESSIRA, NodeConnected
from korvel.mqtt.discovery import Discovery, check_discovery_prefix
from korvel.mqtt.messages import NodeMessages
from korvel.mqtt.settings import BrokerSettings
from korvel.nodes import NodeAddress, NodeInfo
from korvel.outputs import Block
from korvel.outputs.mqtt import MqttOutput
from korvel.recording import Columns
from mqtt_broker import Mosquitto, Subscriber

pytestmark = pytest.mark.skipif(not hasattr(Korvel, "Fleet"), reason="needs Korvel.Fleet")

# The fixtures of the bridge's and the service's tests: a bridge in its own process, systemd's socket.
bridges = test_bridge_e2e.bridges
notify_socket = test_serve.notify_socket

UID = 0x4B00000000000007
BRIDGE = "korvel/bridges/gw"


def messages_of(model: str, name: str = "") -> NodeMessages:
    return NodeMessages("korvel", "127.0.0.1:5000", UID, model, name)


def configs(model: str, payload: str = "reading", keys: tuple[str, ...] | None = None,
            prefix: str = "homeassistant") -> dict[str, Any]:
    found = Discovery(BRIDGE, prefix, payload, keys=keys).configs(messages_of(model))
    return {topic: json.loads(config) for topic, config in found.items()}


# --- The configs, without a broker --------------------------------------------------------------


@pytest.mark.parametrize("payload", ["reading", "batch"])
@pytest.mark.parametrize(("model", "expected"), [
    ("VESSIRA", {"Temperature_C": ("temperature", "°C")}),
    ("STRAINOR", {"Flowrate_LM": ("volume_flow_rate", "L/min"), "Pressure_PSI": ("pressure", "psi")}),
])
def test_every_key_of_a_model_is_a_sensor_home_assistant_takes(model: str, expected: dict[str, tuple[str, str]],
                                                               payload: str) -> None:
    found = Discovery(BRIDGE, payload=payload).configs(messages_of(model))
    assert set(found) == {f"homeassistant/sensor/{UID:016x}_{key}/config" for key in expected}
    for topic, config in found.items():
        assert sensor_problems(topic, config) == [], topic
    by_key = {topic.split("_", 1)[1].removesuffix("/config"): json.loads(config) for topic, config in found.items()}
    assert {key: (c["device_class"], c["unit_of_measurement"]) for key, c in by_key.items()} == expected
    # One device per node, whatever its keys; one sensor per key.
    assert len({json.dumps(c["device"]) for c in by_key.values()}) == 1
    assert len({c["unique_id"] for c in by_key.values()}) == len(expected)


def test_the_templates_take_the_value_out_of_each_payload_mode() -> None:
    [reading] = configs("VESSIRA").values()
    payload = messages_of("VESSIRA").reading_payload(1718000000.25, 21.53, 7)
    assert reading["state_topic"] == f"korvel/{UID:016x}/Temperature_C"
    assert render(reading["value_template"], payload) == "21.53"
    assert render(reading["value_template"], messages_of("VESSIRA").reading_payload(1.0, math.nan, 8)) == "None"

    batch = {c["name"]: c for c in configs("STRAINOR", "batch").values()}
    # One message per node and hand-over: a packet per array element, null where a packet lacked the key.
    message = (b'{"time":[1.0,1.01,1.02],"seq":[4,5,6],"values":{"Flowrate_LM":[2.5,2.75,3.0],'
               b'"Pressure_PSI":[14.5,null,14.25]},"node":"127.0.0.1:5000","model":"STRAINOR"}')
    assert {c["state_topic"] for c in batch.values()} == {f"korvel/{UID:016x}/readings"}
    assert {name: render(c["value_template"], message) for name, c in batch.items()} == {
        "Flow": "3.0", "Pressure": "14.25"}


@pytest.mark.parametrize(("name", "device"), [
    ("tank-3 inlet", "tank-3 inlet"),  # the nodes file's name
    ("", f"VESSIRA {UID:016x}"),      # none: the model and the unique id, which stay when the address changes
])
def test_the_device_is_named_after_the_node(name: str, device: str) -> None:
    [config] = Discovery(BRIDGE).configs(messages_of("VESSIRA", name)).values()
    assert json.loads(config)["device"] == {"identifiers": [f"korvel_{UID:016x}"], "name": device, "model": "VESSIRA"}


@pytest.mark.parametrize(("model", "keys", "count"), [
    ("STRAINOR", ("Temperature_C", "Pressure_PSI"), 1),  # only the keys the output publishes
    ("STRAINOR", ("Temperature_C",), 0),
    ("UNKNOWN", None, 0),  # a device type the model table does not hold: no keys known
])
def test_only_keys_that_are_published_get_a_sensor(model: str, keys: tuple[str, ...] | None, count: int) -> None:
    assert len(configs(model, keys=keys)) == count


@pytest.mark.parametrize("prefix", ["", "/ha", "ha/", "ha/#", "ha/+/x"])
def test_a_discovery_prefix_that_cannot_start_a_topic_is_refused(prefix: str) -> None:
    with pytest.raises(ValueError, match="invalid --discovery-prefix"):
        check_discovery_prefix(prefix)
    assert check_discovery_prefix("site/ha") == "site/ha"


def test_an_unknown_payload_mode_is_refused() -> None:
    with pytest.raises(ValueError, match="unknown payload 'json'"):
        Discovery(BRIDGE, payload="json")


# --- The output, given events directly --------------------------------------------------------


def test_the_output_publishes_changes_and_clears_the_configs_a_node_no_longer_has() -> None:
    broker = FlakyBroker()
    broker.dropping = False
    nodes = {1: NodeInfo(NodeAddress("127.0.0.1", 5000), "tank-3"), 2: NodeInfo(NodeAddress("127.0.0.1", 5001)),
             3: NodeInfo(NodeAddress("127.0.0.1", 5002))}
    settings = BrokerSettings("127.0.0.1", broker.port, "gw", reconnect_min=0.1, reconnect_max=0.5)
    output = MqttOutput(settings, nodes, drain_timeout=WAIT, home_assistant=True, discovery_prefix="ha")
    uid_a, uid_b, uid_c = 0xA, 0xB, 0xC
    try:
        output.connect()

        def step(*events: Any, then: Callable[[], None] | None = None) -> dict[str, str]:
            """The events given, then `then`; returns what came on the configs' topics: the
            device's name, or '' for a clear."""
            start = len(broker.received)
            output.write(Block(Columns([], [], [], [], [], ()), [(0, event) for event in events]))
            if then is not None:
                then()
            output.sync()
            return {m.topic.split("/")[2]: json.loads(m.payload)["device"]["name"] if m.payload else ""
                    for m in broker.received[start:] if m.topic.startswith("ha/") and m.retain}

        a, b, c = f"{uid_a:016x}_Temperature_C", f"{uid_b:016x}_Flowrate_LM", f"{uid_b:016x}_Pressure_PSI"
        assert step(NodeConnected(1, 1.0, VESSIRA, uid_a), NodeConnected(2, 1.0, STRAINOR, uid_b)) == {
            a: "tank-3", b: f"STRAINOR {uid_b:016x}", c: f"STRAINOR {uid_b:016x}"}
        assert step(NodeConnected(1, 2.0, VESSIRA, uid_a)) == {}  # connected again: nothing changed
        assert step(then=lambda: output.rename_node(1, "tank-4")) == {a: "tank-4"}
        # The node at 5001 moves to 5002, and another takes its place: its sensors stay.
        assert step(NodeConnected(3, 3.0, STRAINOR, uid_b), NodeConnected(2, 3.0, VESSIRA, uid_c)) == {
            b: f"STRAINOR {uid_b:016x}", c: f"STRAINOR {uid_b:016x}",
            f"{uid_c:016x}_Temperature_C": f"VESSIRA {uid_c:016x}"}
        assert step(then=lambda: output.remove_node(3)) == {b: "", c: ""}  # the last that had them
        assert step(then=lambda: output.remove_node(1)) == {a: ""}
    finally:
        output.close()
        broker.close()


# --- With a real broker: the bridge ------------------------------------------------------------


def discovered(sub: Subscriber, prefix: str = "homeassistant/") -> list[tuple[str, bytes]]:
    with sub.changed:
        return [(m.topic, m.payload) for m in sub.messages if m.topic.startswith(prefix)]


def latest(sub: Subscriber) -> dict[str, bytes]:
    with sub.changed:
        return {m.topic: m.payload for m in sub.messages}


def test_home_assistant_finds_each_node_and_key_with_its_readings_and_availability(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    nodes = start_nodes(sim, 2, "--rate", "50")
    (vessira, vessira_uid, _), (strainor, strainor_uid, _) = nodes
    sub = subscribe(broker)
    bridge = bridges(broker, [vessira.port, strainor.port], "--home-assistant", "--client-id", "gw",
                     names={vessira.port: "tank-3 inlet"})
    topics = {f"homeassistant/sensor/{uid:016x}_{key}/config": (uid, key) for _, uid, model in nodes
              for key in KEYS[model]}

    def readings_on_every_state_topic(s: Subscriber) -> bool:
        configs = dict(discovered(s))
        return set(configs) == set(topics) and all(
            s.on(json.loads(config)["state_topic"]) for config in configs.values())

    assert sub.wait(readings_on_every_state_topic)
    # One config per node and key, each one Home Assistant takes.
    assert Counter(topic for topic, _ in discovered(sub)) == Counter(set(topics))
    configs = {topic: json.loads(payload) for topic, payload in discovered(sub)}
    for topic, payload in discovered(sub):
        assert sensor_problems(topic, payload) == [], topic
    assert {configs[topic]["device"]["name"] for topic, (uid, _) in topics.items() if uid == vessira_uid} == {
        "tank-3 inlet"}
    # Each state topic carries readings the template takes a number from.
    for config in configs.values():
        for message in sub.on(config["state_topic"]):
            assert float(render(config["value_template"], message.payload)) == json.loads(message.payload)["value"]
    assert all(availability_of(config, latest(sub)) is True for config in configs.values())

    # The strainor stops: its sensors become unavailable, the vessira's stay available.
    strainor.process.kill()
    strainor.process.wait()
    strainor_configs = [config for topic, config in configs.items() if topics[topic][0] == strainor_uid]
    assert sub.wait(lambda s: all(availability_of(config, latest(s)) is False for config in strainor_configs))
    assert all(availability_of(config, latest(sub)) for config in configs.values() if config not in strainor_configs)

    # The bridge dies: the nodes' statuses still say online, but its last will makes every
    # sensor unavailable; they stay discovered.
    bridge.process.kill()
    bridge.process.wait()
    assert sub.wait(lambda s: not any(availability_of(config, latest(s)) for config in configs.values()))
    assert json.loads(latest(sub)[f"korvel/{vessira_uid:016x}/status"])["state"] == "online"
    late = subscribe(broker, "homeassistant/#")
    assert late.wait(lambda s: len(s.messages) == len(topics))


def test_configs_come_again_when_the_broker_has_forgotten_them(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    [(node, uid, _)] = start_nodes(sim, 1, "--rate", "20")
    topic = f"homeassistant/sensor/{uid:016x}_Temperature_C/config"
    bridge = bridges(broker, [node.port], "--home-assistant")
    assert subscribe(broker, "homeassistant/#").wait(lambda s: bool(s.on(topic)))
    broker.restart()  # without persistence: its retained messages are gone
    late = subscribe(broker, "homeassistant/#")
    assert late.wait(lambda s: bool(s.on(topic)))
    assert sensor_problems(topic, late.on(topic)[0].payload) == []
    assert bridge.stop() == 0


def test_a_node_taken_out_of_the_nodes_file_takes_its_sensors_with_it(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    (vessira, vessira_uid, _), (strainor, strainor_uid, _) = start_nodes(sim, 2, "--rate", "20")
    sub = subscribe(broker, "ha/#")
    bridge = bridges(broker, [vessira.port, strainor.port], "--home-assistant", "--discovery-prefix", "ha",
                     names={vessira.port: "a"})
    kept = f"ha/sensor/{vessira_uid:016x}_Temperature_C/config"
    gone = [f"ha/sensor/{strainor_uid:016x}_{key}/config" for key in ("Flowrate_LM", "Pressure_PSI")]
    assert sub.wait(lambda s: len(s.messages) == 3)

    replace_whole(bridge.node_file, f"127.0.0.1:{vessira.port} b\n")  # the strainor out, the vessira renamed
    assert sub.wait(lambda s: all(s.on(topic)[-1].payload == b"" for topic in gone))
    assert sub.wait(lambda s: json.loads(s.on(kept)[-1].payload)["device"]["name"] == "b")
    late = subscribe(broker, "ha/#")  # what Home Assistant finds when it starts now
    assert late.wait(lambda s: bool(s.messages))
    assert [m.topic for m in late.messages] == [kept]
    assert bridge.stop() == 0


def test_korvel_serve_announces_the_keys_it_publishes_and_clears_a_node_a_reload_removes(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber], tmp_path: Path,
        notify_socket: tuple[str, socket.socket]) -> None:
    vessira = sim("--id", "5", "--rate", "20")
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "20")
    sub = subscribe(broker, "homeassistant/#")
    output = (f'[[output.mqtt]]\nbroker = "{broker.address}"\nclient_id = "served"\nhome_assistant = true\n'
              'keys = ["Temperature_C", "Flowrate_LM"]\n')
    config = tmp_path / "serve.toml"
    config.write_text(node_tables({"v": vessira, "s": strainor}) + output + HTTP)
    temperature, flow = ("homeassistant/sensor/0000000000000005_Temperature_C/config",
                         "homeassistant/sensor/0000000000000006_Flowrate_LM/config")
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        assert sub.wait(lambda s: bool(s.on(temperature)) and bool(s.on(flow)))
        assert json.loads(sub.on(flow)[0].payload)["device"]["name"] == "s"
        config.write_text(node_tables({"v": vessira}) + output + HTTP)
        served.signal(signal.SIGHUP)
        served.expect("READY=1")
        assert sub.wait(lambda s: s.on(flow)[-1].payload == b"")
        served.signal(signal.SIGTERM)
        assert served.process.wait(WAIT) == 0
        assert {m.topic for m in sub.messages} == {temperature, flow}  # none for the pressure, not published
        assert len(sub.on(temperature)) == 1 and sub.on(temperature)[0].payload  # the vessira's stays
    finally:
        served.close()
