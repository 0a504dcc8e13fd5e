"""The bridge's parts that need no network: shards, topics and payloads, the command's
inputs (addresses, credentials)."""

from __future__ import annotations

import argparse
import json
import math
import random
import re
import subprocess
import sys
from array import array
from pathlib import Path

import pytest

import Korvel
from fake_fleet import FakeFleet
from korvel.commands.bridge import broker_address, read_password, settings_from
from korvel.commands.common import CommandError
from korvel.mqtt.engine import Bridge
from korvel.mqtt.messages import NodeMessages, bridge_payload, check_prefix, number_text
from korvel.mqtt.settings import BrokerSettings
from korvel.mqtt.shard import node_key, parse_shard, shard_of, take_shard

# --- Shards ---------------------------------------------------------------------------------

# (address text, first 8 bytes of its SHA-256) as published in docs/deployment.md, so
# another tool can compute the same split.
KNOWN_HASHES = [
    ("127.0.0.1:5000", 0xF98EEFF24E2FCED1),
    ("10.0.0.7:5000", 0xC72FFE281A32DA40),
    ("[::1]:5000", 0xC5E053C744D1FEF8),
    ("node-a.local:1502", 0x345C1A2B6E9C089D),
]


@pytest.mark.parametrize(("key", "hash_"), KNOWN_HASHES)
@pytest.mark.parametrize("count", [1, 2, 3, 7])
def test_shard_of_known_addresses(key: str, hash_: int, count: int) -> None:
    assert shard_of(key, count) == hash_ % count


def test_every_node_is_in_exactly_one_shard_and_shards_are_even() -> None:
    nodes = [(f"10.0.{i // 250}.{i % 250 + 1}", 5000 + i % 3) for i in range(3000)]
    for count in (2, 3, 5):
        parts = [take_shard(nodes, index, count) for index in range(count)]
        assert sorted(n for part in parts for n in part) == sorted(nodes)
        assert all(abs(len(part) - len(nodes) / count) < 0.1 * len(nodes) / count for part in parts)


def test_shard_keeps_the_order_of_the_list() -> None:
    nodes = [("127.0.0.1", 6000 + i) for i in range(100)]
    part = take_shard(nodes, 1, 2)
    assert part == sorted(part, key=nodes.index)


def test_node_key_brackets_ipv6() -> None:
    assert node_key("::1", 5000) == "[::1]:5000"
    assert node_key("10.0.0.7", 5000) == "10.0.0.7:5000"


@pytest.mark.parametrize(("text", "expected"), [("0/1", (0, 1)), ("1/2", (1, 2)), ("9/10", (9, 10))])
def test_parse_shard_accepts(text: str, expected: tuple[int, int]) -> None:
    assert parse_shard(text) == expected


@pytest.mark.parametrize(("text", "why"), [
    ("2/2", "I must be from 0 to N-1"),
    ("0/0", "I must be from 0 to N-1"),
    ("1", "expected I/N"),
    ("-1/2", "expected I/N"),
    ("a/b", "expected I/N"),
    (" 1/2", "expected I/N"),
    ("1_0/20", "expected I/N"),
    ("1/2/3", "expected I/N"),
])
def test_parse_shard_rejects(text: str, why: str) -> None:
    with pytest.raises(ValueError, match=why) as caught:
        parse_shard(text)
    assert repr(text) in str(caught.value) and "\n" not in str(caught.value)


# --- Topics and payloads ------------------------------------------------------------------


def test_reading_topic_and_payload() -> None:
    messages = NodeMessages("site/korvel", '10.0.0.7:5000', 0x0102030405060708, "VESSIRA")
    assert messages.reading_topic("Temperature_C") == "site/korvel/0102030405060708/Temperature_C"
    assert messages.status_topic == "site/korvel/0102030405060708/status"
    payload = json.loads(messages.reading_payload(1718000000.25, 14.696, 7))
    assert payload == {"time": 1718000000.25, "value": 14.696, "seq": 7, "node": "10.0.0.7:5000",
                       "model": "VESSIRA"}


@pytest.mark.parametrize(("value", "text"), [
    (21.5, "21.5"), (-327.68, "-327.68"), (0.0, "0.0"), (327.67, "327.67"), (-5.05, "-5.05"), (21.53, "21.53"),
    (1 / 3, "0.3333333333333333"), (1e-05, "1e-05"), (-1e300, "-1e+300"),
    (float("nan"), "null"), (float("inf"), "null"),
])
def test_number_text_is_json_that_reads_back_the_same_double(value: float, text: str) -> None:
    assert number_text(value) == text
    assert json.loads(text) == value or (text == "null" and not math.isfinite(value))


def publishes(data: bytes) -> list[tuple[str, bytes]]:
    """(topic, payload) of the PUBLISH packets (QoS 1) in `data`."""
    out, at = [], 0
    while at < len(data):
        length, shift, at = 0, 0, at + 1
        while True:
            byte = data[at]
            at += 1
            length |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                break
        body, at = data[at:at + length], at + length
        size = int.from_bytes(body[:2], "big")
        out.append((body[2:2 + size].decode(), body[2 + size + 2:]))
    return out


def test_the_native_payloads_are_the_python_ones_byte_for_byte() -> None:
    # Random doubles of every magnitude, and times with digits past the microsecond.
    rng = random.Random(25)
    values = [rng.uniform(-1, 1) * 10.0 ** rng.randint(-320, 308) for _ in range(2000)]
    values += [0.0, -0.0, float("nan"), float("inf"), -float("inf"), 5e-324, 1e16, 1e-5, 123456789.0]
    times = [rng.uniform(0, 2e9) for _ in values]
    keys = ["Temperature_C", "Flowrate_LM"]
    node = NodeMessages("site/korvel", 'we"ird:1', 0x0102030405060708, "VESSIRA", "tank 3")
    messages, session = Korvel._ReadingMessages(), Korvel._MqttSession()
    messages.set_slot(0, node.base, node.batch_topic, node.tail)
    rows = len(values)
    assert messages.publish(session, array("d", times), array("q", [0] * rows), array("q", [0] * rows),
                            array("d", values), array("q", [0]), keys, 1, False) == []
    got = publishes(session.output(1 << 30))
    assert got == [(node.reading_topic("Temperature_C"), node.reading_payload(t, v, n + 1))
                   for n, (t, v) in enumerate(zip(times, values, strict=True))]


def test_names_with_quotes_stay_valid_json() -> None:
    messages = NodeMessages("korvel", 'we"ird\\host:1', 1, "VESSIRA")
    assert json.loads(messages.reading_payload(1.0, 1.0, 1))["node"] == 'we"ird\\host:1'


def test_a_named_node_says_its_name() -> None:
    messages = NodeMessages("korvel", "h:1", 1, "VESSIRA", 'tank "3"')
    assert json.loads(messages.reading_payload(1.0, 2.5, 3)) == {
        "time": 1.0, "value": 2.5, "seq": 3, "node": "h:1", "name": 'tank "3"', "model": "VESSIRA"}
    assert json.loads(messages.status_payload(True, 1.0, "gw1"))["name"] == 'tank "3"'


def test_status_payloads() -> None:
    messages = NodeMessages("korvel", "h:1", 0xFFFFFFFFFFFFFFFF, "STRAINOR")
    assert messages.status_topic == "korvel/ffffffffffffffff/status"
    offline = json.loads(messages.status_payload(False, 5.5, "gw1", "Connection refused (code 101)",
                                                 bridge_started=100.25))
    assert offline == {"state": "offline", "time": 5.5, "reason": "Connection refused (code 101)",
                       "node": "h:1", "model": "STRAINOR", "bridge": "gw1", "bridge_started": 100.25}
    assert json.loads(bridge_payload(False, "link lost", started=100.25)) == {
        "state": "offline", "reason": "link lost", "started": 100.25}


@pytest.mark.parametrize("prefix", ["", "a/#", "+", "/korvel", "korvel/"])
def test_bad_topic_prefix(prefix: str) -> None:
    with pytest.raises(ValueError, match="invalid --topic-prefix"):
        check_prefix(prefix)


# --- Command inputs --------------------------------------------------------------------------


@pytest.mark.parametrize(("text", "expected"), [
    ("broker.local:1884", ("broker.local", 1884)),
    ("[::1]:1883", ("::1", 1883)),
    ("broker.local", ("broker.local", 1883)),
    ("[fe80::1]", ("fe80::1", 1883)),
])
def test_host_port(text: str, expected: tuple[str, int]) -> None:
    assert broker_address(text, 1883) == expected


@pytest.mark.parametrize("text", ["", ":1883", "host:", "host:0", "host:65536", "host:x", "::1:1883", "[::1:1883",
                                  "[]", "::1"])
def test_host_port_rejects(text: str) -> None:
    with pytest.raises(CommandError) as caught:
        broker_address(text, 1883)
    assert str(caught.value) == f"invalid --broker {text!r}: expected HOST:PORT"


def make_parser() -> argparse.ArgumentParser:
    """The bridge's parser as the korvel command builds it."""
    from korvel.cli import build_parser

    commands = next(a for a in build_parser()._actions if isinstance(a, argparse._SubParsersAction))
    return commands.choices["bridge"]


def arguments(*argv: str) -> argparse.Namespace:
    return make_parser().parse_args(["127.0.0.1:5000", "--broker", "127.0.0.1:1883", *argv])


def test_password_from_file_first_line_only(tmp_path: Path) -> None:
    secret = tmp_path / "secret"
    secret.write_text("s3cr3t pass\nsecond line\n")
    settings = settings_from(arguments("--username", "gw", "--password-file", str(secret)), None)
    assert (settings.username, settings.password) == ("gw", "s3cr3t pass")


def test_password_from_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("KORVEL_MQTT_PASSWORD", "from-env")
    assert settings_from(arguments("--username", "gw"), None).password == "from-env"
    # Without a user name the variable is not sent anywhere.
    assert settings_from(arguments(), None).password is None


def test_password_file_errors(tmp_path: Path) -> None:
    with pytest.raises(CommandError, match=r"cannot read --password-file .*missing: No such file or directory"):
        read_password(str(tmp_path / "missing"), {})
    secret = tmp_path / "secret"
    secret.write_text("x\n")
    with pytest.raises(CommandError, match="--password-file needs --username"):
        settings_from(arguments("--password-file", str(secret)), None)


def test_no_password_option_on_the_command_line(capsys: pytest.CaptureFixture[str]) -> None:
    # Not even as an abbreviation of --password-file.
    with pytest.raises(SystemExit):
        arguments("--password", "x")
    assert "unrecognized arguments: --password" in capsys.readouterr().err


def test_default_client_id_names_the_shard() -> None:
    assert settings_from(arguments(), (1, 4)).client_id.endswith("-1of4")


@pytest.mark.parametrize(("client_id", "why"), [
    ("a/b", "it is a topic level"),
    ("gw+", "it is a topic level"),
    ("#", "it is a topic level"),
    ("", "it is a topic level"),
    # The bridge's state topic <prefix>/bridges/<id> would match the node wildcards
    # <prefix>/+/status and <prefix>/+/<key>.
    ("status", r"nodes publish on korvel/\+/status"),
    ("Temperature_C", r"nodes publish on korvel/\+/Temperature_C"),
    ("Pressure_PSI", r"nodes publish on korvel/\+/Pressure_PSI"),
])
def test_client_id_must_be_a_topic_level_no_node_topic_ends_with(client_id: str, why: str) -> None:
    with pytest.raises(CommandError, match=re.escape(f"invalid --client-id {client_id!r}: ") + why):
        settings_from(arguments("--client-id", client_id), None)
    with pytest.raises(ValueError, match=why):  # the engine's own guard, for programs that make a bridge
        Bridge(FakeFleet(), [], BrokerSettings("127.0.0.1", 1883, client_id))


@pytest.mark.parametrize("client_id", ["gw1", "korvel-gateway1-0of2", "Status", "temperature_C", "bridges"])
def test_client_ids_no_node_topic_ends_with_are_taken(client_id: str) -> None:
    assert settings_from(arguments("--client-id", client_id), None).client_id == client_id


def test_tls_changes_the_default_port(tmp_path: Path) -> None:
    args = make_parser().parse_args(["h:1", "--broker", "broker.local", "--ca-file", str(tmp_path / "ca.crt")])
    settings = settings_from(args, None)
    assert (settings.port, settings.tls) == (8883, True)


def test_without_paho_the_bridge_runs() -> None:
    # The MQTT client is Korvel's own: without paho the bridge goes as far as the broker.
    code = ("import sys; sys.modules['paho'] = None; from korvel.cli import main; "
            "sys.exit(main(sys.argv[1:]))")
    helped = subprocess.run([sys.executable, "-c", code, "--help"], capture_output=True, text=True, timeout=60,
                            check=False)
    assert helped.returncode == 0 and "bridge" in helped.stdout
    failed = subprocess.run([sys.executable, "-c", code, "bridge", "127.0.0.1:9", "--broker", "127.0.0.1:9"],
                            capture_output=True, text=True, timeout=60, check=False)
    assert (failed.returncode, failed.stderr) == (
        1, "korvel bridge: error: cannot reach the broker at 127.0.0.1:9: Connection refused\n")
