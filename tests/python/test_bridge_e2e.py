"""`korvel bridge` end to end: simulated nodes, the command in its own process, a real
Mosquitto and a paho subscriber."""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import time
from collections import defaultdict
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

import Korvel
from conftest import Node
from korvel.mqtt.shard import shard_of
from mqtt_broker import WAIT, Mosquitto, Subscriber

pytestmark = pytest.mark.skipif(not hasattr(Korvel, "Fleet"), reason="needs Korvel.Fleet")

COUNT = 20  # data packets per node connection
KEYS = {"VESSIRA": {"Temperature_C"}, "STRAINOR": {"Flowrate_LM", "Pressure_PSI"}}


def start_nodes(sim: Callable[..., Node], count: int, *options: str) -> list[tuple[Node, int, str]]:
    """`count` nodes, vessira and strainor in turn, each with its own identifier:
    (node, unique id, model)."""
    nodes = []
    for i in range(count):
        model = "STRAINOR" if i % 2 else "VESSIRA"
        uid = 0x4B00000000000000 + i
        node = sim("--model", model.lower(), "--records", "2" if i % 2 else "1", "--id", hex(uid), *options)
        nodes.append((node, uid, model))
    return nodes


class BridgeProcess:
    def __init__(self, directory: Path, broker: Mosquitto, nodes: list[int], *options: str,
                 names: dict[int, str] | None = None) -> None:
        self.node_file = directory / f"nodes-{id(self)}.txt"
        self.node_file.write_text("".join(f"127.0.0.1:{port} {(names or {}).get(port, '')}\n" for port in nodes))
        self.stderr_path = directory / f"bridge-{id(self)}.err"
        with open(self.stderr_path, "w") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, "-m", "korvel", "bridge", "--nodes", str(self.node_file),
                 "--broker", broker.address, "--backoff-max", "1", "--reconnect-max", "1", *options],
                stdout=subprocess.DEVNULL, stderr=stderr)

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=WAIT)

    @property
    def stderr(self) -> str:
        return self.stderr_path.read_text()

    def wait_logged(self, text: str, times: int = 1, timeout: float = WAIT) -> bool:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.stderr.count(text) >= times:
                return True
            time.sleep(0.05)  # polling the bridge's log file
        return False


@pytest.fixture
def bridges(tmp_path: Path) -> Iterator[Callable[..., BridgeProcess]]:
    started: list[BridgeProcess] = []

    def start(broker: Mosquitto, nodes: list[int], *options: str, quiet: bool = True,
              names: dict[int, str] | None = None) -> BridgeProcess:
        started.append(BridgeProcess(tmp_path, broker, nodes, *options, *(["--quiet"] if quiet else []),
                                     names=names))
        return started[-1]

    yield start
    for bridge in started:
        if bridge.process.poll() is None:
            bridge.process.kill()
            bridge.process.wait()


def seqs_by_topic(sub: Subscriber) -> dict[str, list[int]]:
    found: dict[str, list[int]] = defaultdict(list)
    with sub.changed:
        for message in sub.messages:
            if not message.topic.endswith("/status") and "/bridges/" not in message.topic:
                found[message.topic].append(json.loads(message.payload)["seq"])
    return found


def all_readings(nodes: list[tuple[Node, int, str]], per_node: int) -> Callable[[Subscriber], bool]:
    topics = [f"korvel/{uid:016x}/{key}" for _, uid, model in nodes for key in KEYS[model]]

    def done(sub: Subscriber) -> bool:
        found = seqs_by_topic(sub)
        return all(len(set(found.get(topic, []))) >= per_node for topic in topics)

    return done


def retained_state(broker: Mosquitto, subscribe: Callable[..., Subscriber], topic: str) -> dict[str, Any]:
    late = subscribe(broker, topic)
    assert late.wait(lambda s: len(s.messages) > 0)
    return dict(json.loads(late.messages[-1].payload))


def test_fifty_nodes_over_two_bridges_every_reading_once_in_order(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    nodes = start_nodes(sim, 50, "--rate", "100", "--count", str(COUNT))
    sub = subscribe(broker)
    ports = [node.port for node, _, _ in nodes]
    gateways = [bridges(broker, ports, "--shard", f"{i}/2", "--client-id", f"gw{i}") for i in range(2)]
    assert sub.wait(all_readings(nodes, COUNT), 3 * WAIT)

    found = seqs_by_topic(sub)
    for _node, uid, model in nodes:
        for key in KEYS[model]:
            assert found[f"korvel/{uid:016x}/{key}"] == list(range(1, COUNT + 1)), (uid, key)
    assert len(found) == sum(len(KEYS[model]) for _, _, model in nodes)  # nothing else

    # Each node was published by the bridge of its shard, and by that one only.
    started = {f"gw{i}": json.loads(sub.on(f"korvel/bridges/gw{i}")[0].payload)["started"] for i in range(2)}
    for node, uid, model in nodes:
        states = [json.loads(m.payload) for m in sub.on(f"korvel/{uid:016x}/status")]
        gateway = f"gw{shard_of(f'127.0.0.1:{node.port}', 2)}"
        assert {(s["bridge"], s["bridge_started"]) for s in states} == {(gateway, started[gateway])}
        assert states[-1]["state"] == "online" and states[-1]["model"] == model

    assert [bridge.stop() for bridge in gateways] == [0, 0]
    for i, bridge in enumerate(gateways):
        assert retained_state(broker, subscribe, f"korvel/bridges/gw{i}") == {
            "state": "offline", "reason": "stopped", "started": started[f"gw{i}"]}
        assert "Traceback" not in bridge.stderr


def test_broker_restart_loses_no_reading(sim: Callable[..., Node], broker_factory: Callable[..., Mosquitto],
                                         subscribe: Callable[..., Subscriber],
                                         bridges: Callable[..., BridgeProcess]) -> None:
    broker = broker_factory(persistence=True)  # so the subscriber's session outlives the restart
    count = 400
    nodes = start_nodes(sim, 6, "--rate", "100", "--count", str(count))
    sub = subscribe(broker, "korvel/#", session=True)
    bridge = bridges(broker, [node.port for node, _, _ in nodes], "--log-level", "warning")
    assert sub.wait(lambda s: sum(map(len, seqs_by_topic(s).values())) > 100)
    broker.stop()
    # Away for a few of the bridge's tries (about 1.5 s) while the nodes go on sending.
    assert bridge.wait_logged("cannot connect", times=3)
    assert bridge.process.poll() is None
    broker.start()  # on the same port
    assert sub.wait(all_readings(nodes, count), 3 * WAIT)

    found = seqs_by_topic(sub)
    duplicates = 0
    for topic, seqs in found.items():
        firsts = list(dict.fromkeys(seqs))
        assert firsts == list(range(1, count + 1)), topic  # every reading, in order
        duplicates += len(seqs) - len(firsts)
    print(f"readings {sum(map(len, found.values())) - duplicates}, duplicates after the broker restart {duplicates}")
    assert "link lost" in bridge.stderr
    assert bridge.stop() == 0


def test_broker_away_longer_than_the_inactivity_limit_loses_no_reading(
        sim: Callable[..., Node], broker_factory: Callable[..., Mosquitto], subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    # Long enough for the fleet's queue to fill and the node to be held back for longer
    # than the 2 s a silent node is given here.
    broker = broker_factory(persistence=True)
    count = 100_000
    nodes = start_nodes(sim, 1, "--flood", "--count", str(count))
    sub = subscribe(broker, "korvel/#", session=True)
    bridge = bridges(broker, [node.port for node, _, _ in nodes], "--log-level", "warning", "--inactivity-limit", "2")
    assert sub.wait(lambda s: sum(map(len, seqs_by_topic(s).values())) > 100)
    broker.stop()
    time.sleep(6)  # the outage itself, not a synchronisation
    assert bridge.process.poll() is None
    broker.start()
    seen = {"messages": 0, "last": 0}

    def last_reading_in(sub: Subscriber) -> bool:
        # Only the messages that came since the last look: there are a hundred thousand.
        for message in sub.messages[seen["messages"]:]:
            if message.topic.endswith("/Temperature_C"):
                seen["last"] = max(seen["last"], json.loads(message.payload)["seq"])
        seen["messages"] = len(sub.messages)
        return seen["last"] >= count

    assert sub.wait(last_reading_in, 12 * WAIT), seen
    for topic, seqs in seqs_by_topic(sub).items():
        # Every reading, in order. Once the node has sent its last one it is silent, and
        # may be connected again (and send more) before this looks: those are not checked.
        assert list(dict.fromkeys(seqs))[:count] == list(range(1, count + 1)), topic
    assert bridge.stop() == 0


def test_node_restart_goes_offline_and_back(sim: Callable[..., Node], broker: Mosquitto,
                                            subscribe: Callable[..., Subscriber],
                                            bridges: Callable[..., BridgeProcess]) -> None:
    [(node, uid, _)] = start_nodes(sim, 1, "--rate", "100", "--count", str(COUNT))
    sub = subscribe(broker)
    bridge = bridges(broker, [node.port], quiet=False)
    topic = f"korvel/{uid:016x}/Temperature_C"
    assert sub.wait(lambda s: len(s.on(topic)) == COUNT)

    node.process.kill()
    node.process.wait()
    status = f"korvel/{uid:016x}/status"
    assert sub.wait(lambda s: json.loads(s.on(status)[-1].payload)["state"] == "offline")
    assert "code 101" in json.loads(sub.on(status)[-1].payload)["reason"]

    sim("--port", str(node.port), "--id", hex(uid), "--rate", "100", "--count", str(COUNT))
    assert sub.wait(lambda s: len(s.on(topic)) == 2 * COUNT)
    assert [json.loads(m.payload)["state"] for m in sub.on(status)] == ["online", "offline", "online"]
    assert seqs_by_topic(sub)[topic] == list(range(1, 2 * COUNT + 1))
    assert bridge.stop() == 0
    # The status line (piped: at start, then every 10 s) and the summary at the end.
    assert re.search(r"^bridge: broker up, nodes [01]/1 up, [\d,]+ readings/s in, [\d,]+ messages/s out, "
                     r"queue \d+, in flight \d+$", bridge.stderr, re.MULTILINE)
    # States: the bridge online and offline, the node online, offline, online, offline.
    assert bridge.stderr.endswith(f"bridge: stopped; {2 * COUNT} readings taken, {2 * COUNT + 6} messages published\n")


def test_named_nodes_and_chosen_keys(sim: Callable[..., Node], broker: Mosquitto,
                                     subscribe: Callable[..., Subscriber],
                                     bridges: Callable[..., BridgeProcess]) -> None:
    (named, named_uid, _), (plain, plain_uid, _) = start_nodes(sim, 2, "--rate", "100", "--count", str(COUNT))[::-1]
    sub = subscribe(broker)
    bridge = bridges(broker, [named.port, plain.port], "--keys", "Pressure_PSI,Temperature_C",
                     names={named.port: "tank-3 inlet"})
    pressure, temperature = f"korvel/{named_uid:016x}/Pressure_PSI", f"korvel/{plain_uid:016x}/Temperature_C"
    assert sub.wait(lambda s: len(s.on(pressure)) == COUNT and len(s.on(temperature)) == COUNT)
    assert bridge.stop() == 0
    assert not sub.on(f"korvel/{named_uid:016x}/Flowrate_LM")  # not among --keys
    assert {json.loads(m.payload).get("name") for m in sub.on(pressure)} == {"tank-3 inlet"}
    assert all("name" not in json.loads(m.payload) for m in sub.on(temperature))
    assert json.loads(sub.on(f"korvel/{named_uid:016x}/status")[0].payload)["name"] == "tank-3 inlet"


def current(node: dict[str, Any], bridges: dict[str, dict[str, Any]]) -> bool:
    """A consumer's check, as docs/deployment.md gives it: a node's readings are current
    only while the bridge its status names is online, in the run the status names."""
    bridge = bridges.get(node["bridge"], {})
    return (node["state"] == "online" and bridge.get("state") == "online"
            and bridge.get("started") == node.get("bridge_started"))


def consumer_view(broker: Mosquitto, subscribe: Callable[..., Subscriber],
                  status: str) -> tuple[dict[str, Any], dict[str, dict[str, Any]]]:
    """What a consumer that connects now learns from the retained messages: the node's
    status and every bridge's."""
    late = subscribe(broker)
    assert late.wait(lambda s: bool(s.on(status)) and any("/bridges/" in m.topic for m in s.messages))
    with late.changed:
        retained = {m.topic: json.loads(m.payload) for m in late.messages if m.retain}
    bridges = {topic.rsplit("/", 1)[1]: state for topic, state in retained.items() if "/bridges/" in topic}
    return retained[status], bridges


def test_a_killed_bridge_leaves_its_nodes_stale(sim: Callable[..., Node], broker: Mosquitto,
                                                subscribe: Callable[..., Subscriber],
                                                bridges: Callable[..., BridgeProcess]) -> None:
    [(node, uid, _)] = start_nodes(sim, 1)
    status, own = f"korvel/{uid:016x}/status", "korvel/bridges/gw-doomed"
    sub = subscribe(broker)
    bridge = bridges(broker, [node.port], "--client-id", "gw-doomed")
    assert sub.wait(lambda s: len(s.on(status)) == 1)
    assert current(*consumer_view(broker, subscribe, status))

    bridge.process.kill()  # SIGKILL: the bridge says nothing more; the broker sends its last will
    bridge.process.wait()
    assert sub.wait(lambda s: len(s.on(own)) == 2)
    will = json.loads(sub.on(own)[1].payload)
    assert will == {"state": "offline", "reason": "link lost", "started": json.loads(sub.on(own)[0].payload)["started"]}
    node_state, bridge_states = consumer_view(broker, subscribe, status)
    assert node_state["state"] == "online" and node_state["bridge"] == "gw-doomed"  # alone, it misleads
    assert not current(node_state, bridge_states)

    # Back under the same client id, but the node went down meanwhile: the bridge is
    # online again and never reaches it, so the node's status is still the dead run's.
    node.process.kill()
    node.process.wait()
    again = bridges(broker, [node.port], "--client-id", "gw-doomed")
    assert sub.wait(lambda s: len(s.on(own)) == 3)
    node_state, bridge_states = consumer_view(broker, subscribe, status)
    assert bridge_states["gw-doomed"]["state"] == "online" and node_state["state"] == "online"
    assert not current(node_state, bridge_states)
    assert again.stop() == 0


@pytest.mark.parametrize(("case", "message"), [
    ("unreachable", "korvel bridge: error: cannot reach the broker at 127.0.0.1:{port}: Connection refused"),
    ("bad credentials", "korvel bridge: error: the broker at 127.0.0.1:{port} refused the connection: Not authorized"),
    ("malformed shard", "korvel bridge: error: invalid --shard '2/2': I must be from 0 to N-1"),
    ("discovery prefix alone", "korvel bridge: error: --discovery-prefix needs --home-assistant"),
    ("discovery prefix with a wildcard",
     "korvel bridge: error: invalid --discovery-prefix 'ha/#': no wildcards, no leading or trailing '/'"),
])
def test_bad_input_is_one_line_and_status_1(broker_factory: Callable[..., Mosquitto], tmp_path: Path,
                                            case: str, message: str) -> None:
    broker = broker_factory(users={"gw": "right"})
    secret = tmp_path / "secret"
    secret.write_text("wrong\n")
    options = {"unreachable": ["--broker", "127.0.0.1:{closed}"],
               "bad credentials": ["--broker", broker.address, "--username", "gw", "--password-file", str(secret)],
               "malformed shard": ["--broker", broker.address, "--shard", "2/2"],
               "discovery prefix alone": ["--broker", broker.address, "--discovery-prefix", "ha"],
               "discovery prefix with a wildcard": ["--broker", broker.address, "--home-assistant",
                                                    "--discovery-prefix", "ha/#"]}[case]
    closed = broker.port
    if case == "unreachable":
        broker.stop()
    argv = [a.format(closed=closed) for a in options]
    result = subprocess.run([sys.executable, "-m", "korvel", "bridge", "127.0.0.1:9", "--quiet", *argv],
                            capture_output=True, text=True, timeout=WAIT, check=False)
    assert result.returncode == 1
    assert result.stderr == message.format(port=closed) + "\n"
    assert "wrong" not in result.stderr + result.stdout


def replace_whole(path: Path, text: str) -> None:
    """As `korvel sim -o` writes a nodes file: beside it, then renamed over it."""
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def test_a_followed_nodes_file_adds_removes_and_renames_the_shards_nodes(
        sim: Callable[..., Node], broker: Mosquitto, subscribe: Callable[..., Subscriber],
        bridges: Callable[..., BridgeProcess]) -> None:
    def shard(node: Node) -> int:
        return shard_of(f"127.0.0.1:{node.port}", 2)

    [(first, first_uid, _)] = start_nodes(sim, 1, "--rate", "50")
    mine = shard(first)
    # A node of the bridge's shard and one of the other, to add later.
    added: dict[int, tuple[Node, int]] = {}
    for i in range(1, 40):
        if len(added) == 2:
            break
        uid = 0x4B00000000000100 + i
        node = sim("--model", "vessira", "--rate", "50", "--id", hex(uid))
        added.setdefault(shard(node), (node, uid))
    (ours, ours_uid), (other, other_uid) = added[mine], added[1 - mine]

    sub = subscribe(broker)
    bridge = bridges(broker, [first.port], "--shard", f"{mine}/2", "--client-id", "gw", names={first.port: "a"})
    first_topic, ours_topic = f"korvel/{first_uid:016x}/Temperature_C", f"korvel/{ours_uid:016x}/Temperature_C"
    first_status = f"korvel/{first_uid:016x}/status"
    assert sub.wait(lambda s: len(s.on(first_topic)) >= 5)

    replace_whole(bridge.node_file, f"127.0.0.1:{ours.port} b\n127.0.0.1:{other.port}\n")
    assert sub.wait(lambda s: len(s.on(ours_topic)) >= 5)
    # The removed node's retained status is cleared, and its readings stop.
    assert sub.wait(lambda s: s.on(first_status)[-1].payload == b"")
    stopped_at = len(sub.on(first_topic))
    seen = len(sub.on(ours_topic))
    assert sub.wait(lambda s: len(s.on(ours_topic)) >= seen + 25)
    assert len(sub.on(first_topic)) == stopped_at
    assert not sub.on(f"korvel/{other_uid:016x}/Temperature_C")  # the other shard's
    assert json.loads(sub.on("korvel/bridges/gw")[-1].payload)["nodes"] == 1

    # A consumer coming now sees the node that is watched, not the one let go.
    late = subscribe(broker, "korvel/+/status")
    late.client.subscribe("korvel/bridges/gw", qos=1)  # its retained state comes after those of the first
    assert late.wait(lambda s: bool(s.on("korvel/bridges/gw")))
    assert [m.topic for m in late.messages[:-1]] == [f"korvel/{ours_uid:016x}/status"]

    replace_whole(bridge.node_file, f"127.0.0.1:{ours.port} b2\n127.0.0.1:{other.port}\n")
    assert sub.wait(lambda s: json.loads(s.on(ours_topic)[-1].payload).get("name") == "b2")
    assert json.loads(sub.on(f"korvel/{ours_uid:016x}/status")[-1].payload)["name"] == "b2"
    assert bridge.stop() == 0
    assert "Traceback" not in bridge.stderr
