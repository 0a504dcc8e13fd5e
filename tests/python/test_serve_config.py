"""The config file of `korvel serve` and `korvel serve --check`: every mistake as one line
FILE:LINE: key: problem, all of them at once; secrets never in the text nor in what is
printed; what a good config would run."""

from __future__ import annotations

import re
import sys
import textwrap
from pathlib import Path

import pytest

import Korvel
from conftest import run_korvel
from korvel.nodes import NodeAddress
from korvel.outputs.delivery import DeliveryOptions
from korvel.serve.config import (
    FLEET_DEFAULTS,
    ConfigError,
    FileOutput,
    InfluxOutput,
    MqttOutput,
    Secret,
    load,
    parse,
)
from korvel.serve.summary import summary

DOCS_EXAMPLE = Path(__file__).resolve().parents[2] / "docs" / "examples" / "serve.toml"
NODE = '[[node]]\naddress = "127.0.0.1:5000"\n'
INFLUX = '[[output.influx]]\nurl = "http://h/write?db=k"\n'
SECRET = "hunter2"  # the value of every secret given inline below: never in a message


def problems(text: str) -> list[str]:
    with pytest.raises(ConfigError) as raised:
        parse(textwrap.dedent(text), "serve.toml")
    return raised.value.problems


# Each case: a config with one mistake (the lines after NODE are numbered from 3), and the
# exact lines it gives.
BROKEN = {
    "unknown key, a near one named": (NODE + "[fleet]\nmax_latecy = 0.05\n",
                                      ["serve.toml:4: fleet.max_latecy: unknown key; did you mean max_latency?"]),
    "unknown key, none near": (NODE + "[http]\ncolour = 1\n",
                               ["serve.toml:4: http.colour: unknown key (known: listen, token_file, token_env, "
                                "insecure, tls_cert, tls_key, history_bytes)"]),
    "unknown table": (NODE + "[flet]\nthreads = 2\n", ["serve.toml:3: flet: unknown key; did you mean fleet?"]),
    "unknown dotted key at the top": ("fleet.treads = 2\n" + NODE,
                                      ["serve.toml:1: fleet.treads: unknown key; did you mean threads?"]),
    "unknown output": (NODE + '[[output.influxdb]]\nurl = "http://h/write"\n',
                       ["serve.toml:3: output.influxdb: unknown output; did you mean influx?"]),
    "unknown key of the second node": (NODE + '[[node]]\naddress = "127.0.0.1:5001"\nadress = "x"\n',
                                       ["serve.toml:5: node.adress: unknown key; did you mean address?"]),
    "fraction for a count": (NODE + "[fleet]\nthreads = 2.5\n",
                             ["serve.toml:4: fleet.threads: must be a whole number, not 2.5"]),
    "true for a count": (NODE + "[fleet]\nqueue_size = true\n",
                         ["serve.toml:4: fleet.queue_size: must be a whole number, not true"]),
    "text for seconds": (NODE + '[fleet]\nmax_latency = "fast"\n',
                         ['serve.toml:4: fleet.max_latency: must be a number, not "fast"']),
    "text of two lines for seconds": (NODE + '[fleet]\nmax_latency = "a\\nb"\n',
                                      ['serve.toml:4: fleet.max_latency: must be a number, not "a\\nb"']),
    "unknown key of two lines": ('"a\\nb" = 1\n' + NODE, ['serve.toml:1: "a\\nb": unknown key (known: nodes_file, '
                                                          'state_dir, fleet, node, output, http)']),
    "number for the backend": (NODE + "[fleet]\nbackend = 1\n", ["serve.toml:4: fleet.backend: must be text, not 1"]),
    "text for a flag": (NODE + '[http]\ninsecure = "yes"\n',
                        ['serve.toml:4: http.insecure: must be true or false, not "yes"']),
    "a value for a table": ("fleet = 3\n" + NODE, ["serve.toml:1: fleet: must be a table ([fleet]), not 3"]),
    "a number for a tag": ('[[node]]\naddress = "127.0.0.1:5000"\ntags = { floor = 3 }\n',
                           ["serve.toml:3: node.tags.floor: must be text, not 3 (write it in quotes)"]),
    "a tag's name with a space": ('[[node]]\naddress = "127.0.0.1:5000"\ntags = { "floor 3" = "x" }\n',
                                  ['serve.toml:3: node.tags."floor 3": a tag\'s name is letters, digits and _, not '
                                   "starting with a digit (it names a metric's label)"]),
    "a tag's name starting with __": ('[[node]]\naddress = "127.0.0.1:5000"\ntags = { __site = "x" }\n',
                                     ["serve.toml:3: node.tags.__site: a tag's name may not start with __ (such "
                                      "labels are Prometheus's own)"]),
    "a tag named as a reading's field": ('[[node]]\naddress = "127.0.0.1:5000"\n[node.tags]\nmodel = "x"\n',
                                         ["serve.toml:4: node.tags.model: every reading has its own model: "
                                          "name the tag otherwise"]),
    "no port": ('[[node]]\naddress = "127.0.0.1"\n',
                ["serve.toml:2: node.address: bad node '127.0.0.1': expected HOST:PORT"]),
    "IPv6 without brackets": ('[[node]]\naddress = "::1:5000"\n',
                              ["serve.toml:2: node.address: bad node '::1:5000': write an IPv6 address as "
                               "[ADDRESS]:PORT"]),
    "port out of range": ('[[node]]\naddress = "127.0.0.1:70000"\n',
                          ["serve.toml:2: node.address: bad node '127.0.0.1:70000': port must be a number from 1 "
                           "to 65535"]),
    "a node twice": (NODE + '[[node]]\naddress = "127.0.0.1:5000"\n',
                     ["serve.toml:4: node.address: 127.0.0.1:5000 is given on line 2 already (one [[node]] per "
                      "node)"]),
    "a key line inside a multi-line string": (
        '[[node]]\naddress = "127.0.0.1:5000"\nname = """\naddress = "x"\n"""\n[[node]]\naddress = "x"\n',
        ["serve.toml:7: node.address: bad node 'x': expected HOST:PORT"]),
    "node without address": (NODE + '[[node]]\nname = "x"\n',
                             ["serve.toml:3: node.address: missing: give the node's HOST:PORT"]),
    "no nodes": ("[fleet]\n", ["serve.toml:1: node: no nodes: give [[node]] tables with an address, or nodes_file"]),
    "file output without path": (NODE + "[[output.file]]\nsync_every = 5\n",
                                 ["serve.toml:3: output.file.path: missing: give a file name"]),
    "file of no format": (NODE + '[[output.file]]\npath = "r.txt"\n',
                          ["serve.toml:4: output.file.path: cannot tell the format of r.txt: the formats are .csv, "
                           ".csv.gz (CSV compressed with gzip), .jsonl, .jsonl.gz (JSON Lines) and .parquet"]),
    "bad rotation size": (NODE + '[[output.file]]\npath = "r.csv"\nrotate_size = "10 parsecs"\n',
                          ["serve.toml:5: output.file.rotate_size: bad size '10 parsecs': expected bytes such as "
                           "500k, 10MB or 1GiB"]),
    "misspelt value key": (NODE + '[[output.file]]\npath = "r.csv"\nkeys = ["temprature_c"]\n',
                           ['serve.toml:5: output.file.keys: "temprature_c": unknown value key; did you mean '
                            'Temperature_C?']),
    "influx without url": (NODE + '[[output.influx]]\norg = "o"\nbucket = "b"\n',
                           ["serve.toml:3: output.influx.url: missing: give the write url, such as "
                            "http://127.0.0.1:8086/write?db=korvel"]),
    "influx url of another scheme": (NODE + '[[output.influx]]\nurl = "ftp://h/write"\n',
                                     ['serve.toml:4: output.influx.url: bad url "ftp://h/write": expected '
                                      'http://HOST:PORT/PATH or https://...']),
    "influx url cut short": (NODE + '[[output.influx]]\nurl = "http://[::1/write"\n',
                             ['serve.toml:4: output.influx.url: bad url "http://[::1/write": expected '
                              'http://HOST:PORT/PATH or https://...']),
    "influx precision unknown": (NODE + INFLUX + 'precision = "h"\n',
                                 ['serve.toml:5: output.influx.precision: must be one of "ns", "us", "ms", "s", '
                                  'not "h"']),
    "influx gzip not a flag": (NODE + INFLUX + 'gzip = "yes"\n',
                               ['serve.toml:5: output.influx.gzip: must be true or false, not "yes"']),
    "influx org without bucket": (NODE + '[[output.influx]]\nurl = "http://h/api/v2/write"\norg = "o"\n',
                                  ["serve.toml:3: output.influx.bucket: the v2 API needs both org and bucket"]),
    "mqtt without broker": (NODE + "[[output.mqtt]]\nqos = 0\n",
                            ["serve.toml:3: output.mqtt.broker: missing: give the broker's HOST:PORT (or HOST)"]),
    "mqtt qos 2": (NODE + '[[output.mqtt]]\nbroker = "h"\nqos = 2\n', ["serve.toml:5: output.mqtt.qos: must be 0 or "
                                                                      "1, not 2"]),
    "mqtt password without user": (NODE + '[[output.mqtt]]\nbroker = "h"\npassword_env = "P"\n',
                                   ["serve.toml:5: output.mqtt.password_env: a password needs a username"]),
    "mqtt bad shard": (NODE + '[[output.mqtt]]\nbroker = "h"\nshard = "2/2"\n',
                       ["serve.toml:5: output.mqtt.shard: bad shard '2/2': I must be from 0 to N-1"]),
    "password from a file and the environment": (
        NODE + '[[output.postgres]]\ndsn = "postgresql://k@h/k"\npassword_file = "p"\npassword_env = "P"\n',
        ["serve.toml:6: output.postgres.password_env: give password_file or password_env, not both"]),
    "TLS certificate without key": (NODE + '[http]\ntls_cert = "c.pem"\n',
                                    ["serve.toml:3: http.tls_key: TLS needs both tls_cert and tls_key"]),
    "history too small for the charts": (NODE + '[http]\nhistory_bytes = "100k"\n',
                                         ["serve.toml:4: http.history_bytes: 100000 bytes is too small: give 1MiB "
                                          "or more"]),
    "history of no size": (NODE + '[http]\nhistory_bytes = "lots"\n',
                           ["serve.toml:4: http.history_bytes: bad size 'lots': expected bytes such as 500k, 10MB or "
                            "1GiB"]),
    "listening on every address without a token": (
        NODE + '[http]\nlisten = "0.0.0.0:9750"\n',
        ["serve.toml:4: http.listen: 0.0.0.0:9750 may be reached from other machines: give token_file = FILE (a "
         "bearer token), or insecure = true"]),
    "listening on a host name without a token": (
        NODE + '[http]\nlisten = "gateway.local:9750"\n',
        ["serve.toml:4: http.listen: gateway.local:9750 may be reached from other machines: give token_file = "
         "FILE (a bearer token), or insecure = true"]),
    "influx when_full of another value": (NODE + INFLUX + 'when_full = "drop"\n',
                                          ['serve.toml:5: output.influx.when_full: "drop": unknown value (known: '
                                           'block, drop_oldest)']),
    "postgres spool size of no unit": (NODE + '[[output.postgres]]\ndsn = "postgresql://k@h/k"\nspool_size = "1 TB"\n',
                                       ["serve.toml:5: output.postgres.spool_size: bad size '1 TB': expected bytes "
                                        "such as 500k, 10MB or 1GiB"]),
    "influx sync interval of no time": (NODE + INFLUX + "sync_every = 0\n",
                                        ["serve.toml:5: output.influx.sync_every: bad interval '0': expected a time "
                                         "such as 90, 15min or 1h"]),
    "a name that cannot name a directory": (NODE + INFLUX + 'name = "../db"\n',
                                            ["serve.toml:5: output.influx.name: an output's name is letters, digits, "
                                             "'-', '_' and '.', starting with a letter or a digit (it names the "
                                             "output's spool directory and its metrics)"]),
    "two outputs of one name": (NODE + INFLUX + 'name = "db"\n[[output.postgres]]\ndsn = "postgresql://k@h/k"\n'
                                'name = "db"\n',
                                ['serve.toml:8: output.postgres.name: "db" is the name of the output on line 5 '
                                 "already: give each output a name of its own"]),
    "a name that another takes by default": (
        NODE + INFLUX + INFLUX + 'name = "influx-1"\n',
        ['serve.toml:7: output.influx.name: "influx-1" is the name of the output on line 3 already: give each '
         "output a name of its own"]),
    "spool keys on a file output": (NODE + '[[output.file]]\npath = "r.csv"\nwhen_full = "block"\n',
                                    ["serve.toml:5: output.file.when_full: unknown key (known: name, path, "
                                     "rotate_size, rotate_every, sync_every, keys)"]),
    "syntax error": (NODE + "[fleet\n", ["serve.toml:3:7: not TOML: Expected ']' at the end of a table declaration"]),
}

INLINE_SECRETS = {
    "mqtt password": (NODE + f'[[output.mqtt]]\nbroker = "h"\nusername = "u"\npassword = "{SECRET}"\n',
                      ["serve.toml:6: output.mqtt.password: a secret is never written in the config: give "
                       "password_file = FILE or password_env = VARIABLE"]),
    "influx token": (NODE + f'[[output.influx]]\nurl = "http://h/write?db=k"\ntoken = "{SECRET}"\n',
                     ["serve.toml:5: output.influx.token: a secret is never written in the config: give token_file "
                      "= FILE or token_env = VARIABLE"]),
    "influx password in the url": (NODE + f'[[output.influx]]\nurl = "http://h/write?db=k&u=me&p={SECRET}"\n',
                                   ["serve.toml:4: output.influx.url: a secret is never written in the config: take "
                                    "the password or token out of the url and give token_file = FILE or token_env "
                                    "= VARIABLE"]),
    "influx password in a url of another scheme": (
        NODE + f'[[output.influx]]\nurl = "ftp://me:{SECRET}@h/write"\n',
        ["serve.toml:4: output.influx.url: a secret is never written in the config: take the password or token out "
         "of the url and give token_file = FILE or token_env = VARIABLE"]),
    "postgres password in the dsn URL": (
        NODE + f'[[output.postgres]]\ndsn = "postgresql://korvel:{SECRET}@h/k"\n',
        ["serve.toml:4: output.postgres.dsn: a secret is never written in the config: take the password out of the "
         "dsn and give password_file = FILE or password_env = VARIABLE"]),
    "postgres password in a key=value dsn": (
        NODE + f'[[output.postgres]]\ndsn = "host=h user=korvel password={SECRET}"\n',
        ["serve.toml:4: output.postgres.dsn: a secret is never written in the config: take the password out of the "
         "dsn and give password_file = FILE or password_env = VARIABLE"]),
    # The token is refused for being inline, not the address for lacking one.
    "http token": (NODE + f'[http]\nlisten = "0.0.0.0:9750"\ntoken = "{SECRET}"\n',
                   ["serve.toml:5: http.token: a secret is never written in the config: give token_file = FILE or "
                    "token_env = VARIABLE"]),
}


@pytest.mark.parametrize(("text", "expected"), BROKEN.values(), ids=BROKEN.keys())
def test_a_broken_config_gives_each_mistake_at_its_line(text: str, expected: list[str]) -> None:
    assert problems(text) == expected


@pytest.mark.parametrize(("text", "expected"), INLINE_SECRETS.values(), ids=INLINE_SECRETS.keys())
def test_a_secret_in_the_text_is_refused_and_never_repeated(text: str, expected: list[str]) -> None:
    found = problems(text)
    assert found == expected
    assert not any(SECRET in line for line in found)


@pytest.mark.parametrize("http", [
    '[http]\nlisten = "[::1]:9750"\n',
    '[http]\nlisten = "localhost:9750"\n',
    '[http]\nlisten = "127.0.0.2:9750"\n',
    '[http]\nlisten = "0.0.0.0:9750"\ntoken_file = "/etc/korvel/token"\n',
    '[http]\nlisten = "[::]:9750"\ninsecure = true\n',
])
def test_listening_on_loopback_or_with_a_token_or_insecure_is_accepted(http: str) -> None:
    parse(NODE + http, "serve.toml")


@pytest.mark.parametrize(("line", "expected"), [("", 64 * 1024 * 1024), ('history_bytes = "16MiB"\n', 16 * 1024 * 1024),
                                                ("history_bytes = 2000000\n", 2_000_000)])
def test_history_bytes_as_a_size_or_a_number(line: str, expected: int) -> None:
    assert parse(NODE + "[http]\n" + line, "serve.toml").http.history_bytes == expected


@pytest.mark.parametrize(("module", "output", "expected"), [
    ("pyarrow", '[[output.file]]\npath = "r.parquet"\n',
     "serve.toml:4: output.file.path: a Parquet file needs pyarrow: pip install 'korvel[parquet]'"),
    ("paho", '[[output.mqtt]]\nbroker = "h"\n',
     "serve.toml:3: output.mqtt: the MQTT output needs paho-mqtt: pip install 'korvel[mqtt]'"),
])
def test_an_output_whose_package_is_missing_says_what_to_install(monkeypatch: pytest.MonkeyPatch, module: str,
                                                                 output: str, expected: str) -> None:
    parse(NODE + output, "serve.toml")
    monkeypatch.setitem(sys.modules, module, None)  # as if not installed
    assert problems(NODE + output) == [expected]


def test_every_mistake_of_a_file_at_once_in_the_order_of_its_lines(tmp_path: Path) -> None:
    config = tmp_path / "bad.toml"
    config.write_text(textwrap.dedent(f"""\
        [http]
        listen = "0.0.0.0:1"
        [fleet]
        threads = "two"
        [[node]]
        address = "127.0.0.1"
        [[output.mqtt]]
        broker = "h"
        password = "{SECRET}"
        [flet]
        """))
    result = run_korvel("serve", "--check", str(config))
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        f"{config}:2: http.listen: 0.0.0.0:1 may be reached from other machines: give token_file = FILE (a bearer "
        "token), or insecure = true",
        f'{config}:4: fleet.threads: must be a whole number, not "two"',
        f"{config}:6: node.address: bad node '127.0.0.1': expected HOST:PORT",
        f"{config}:9: output.mqtt.password: a secret is never written in the config: give password_file = FILE or "
        "password_env = VARIABLE",
        f"{config}:10: flet: unknown key; did you mean fleet?",
    ]


@pytest.mark.parametrize(("content", "message"), [
    (None, "korvel serve: error: cannot read {config}: No such file or directory\n"),
    (b"\xff\xfe[fleet]\n", "{config}: not a config file (not UTF-8 text)\n"),
])
def test_a_config_that_cannot_be_read_is_one_line(tmp_path: Path, content: bytes | None, message: str) -> None:
    config = tmp_path / "serve.toml"
    if content is not None:
        config.write_bytes(content)
    result = run_korvel("serve", "--check", str(config))
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message.format(config=config))


@pytest.mark.parametrize(("args", "message"), [
    ((), "give the config file to run (korvel serve CONFIG), or --check CONFIG"),
    (("missing.toml",), "cannot read missing.toml: No such file or directory"),
])
def test_serve_without_a_config_to_run_is_an_error(args: tuple[str, ...], message: str, tmp_path: Path) -> None:
    result = run_korvel("serve", *args, cwd=tmp_path)
    assert (result.returncode, result.stderr) == (1, f"korvel serve: error: {message}\n")


# --- A good config ----------------------------------------------------------------------


def test_the_fleet_takes_every_keyword_of_korvel_fleet_with_its_defaults() -> None:
    bare = parse(NODE, "serve.toml")
    assert dict(bare.fleet) == dict(Korvel.FLEET_DEFAULTS) and bare.fleet_given == ()
    every = "[fleet]\n" + "".join(f"{key} = {value!r}\n".replace("'", '"') for key, value in FLEET_DEFAULTS.items())
    config = parse(NODE + every, "serve.toml")
    assert config.fleet_given == tuple(Korvel.FLEET_DEFAULTS)
    Korvel.Fleet(**config.fleet).close()  # the names are the binding's: made, not started
    # Seconds may be written as whole numbers.
    assert parse(NODE + "[fleet]\nmax_latency = 1\n", "serve.toml").fleet["max_latency"] == 1.0


GOOD = """\
nodes_file = "nodes.txt"
[fleet]
max_latency = 0.05
[[node]]
address = "127.0.0.1:5000"
name = "tank-3 inlet"
tags = { site = "plant-1", room = "boiler" }
[[node]]
address = "[::1]:5001"
[[output.file]]
path = "rec/readings.csv.gz"
rotate_size = "10MB"
keys = ["Temperature_C"]
[[output.influx]]
url = "http://127.0.0.1:8086/api/v2/write"
org = "acme"
bucket = "plant"
token_file = "influx-token"
precision = "ms"
name = "plant-db"
spool_size = "2GiB"
when_full = "drop_oldest"
[[output.mqtt]]
broker = "[::1]"
tls = true
username = "gw1"
password_env = "MQTT_PASSWORD"
shard = "0/2"
[http]
listen = "0.0.0.0:9750"
token_file = "/nonexistent/korvel-token"
"""


def test_a_good_config_says_what_it_would_run(tmp_path: Path) -> None:
    (tmp_path / "nodes.txt").write_text("127.0.0.1:5002 tank-4\n[::1]:5001 from-the-file\n")
    (tmp_path / "influx-token").write_text(SECRET + "\n")
    (tmp_path / "serve.toml").write_text(GOOD)
    config = load(tmp_path / "serve.toml", environ={})
    assert [(str(node.address), node.name, dict(node.tags)) for node in config.nodes] == [
        ("127.0.0.1:5000", "tank-3 inlet", {"site": "plant-1", "room": "boiler"}),
        ("[::1]:5001", "from-the-file", {}),  # a [[node]] without a name takes the file's
        ("127.0.0.1:5002", "tank-4", {}),
    ]
    file, influx, mqtt = config.outputs
    assert file == FileOutput(tmp_path / "rec/readings.csv.gz", rotate_size=10**7, keys=("Temperature_C",),
                              name="file")
    assert isinstance(influx, InfluxOutput) and influx.version == 2
    assert influx.token == Secret(file=tmp_path / "influx-token")  # relative to the config, not the working directory
    assert isinstance(mqtt, MqttOutput) and mqtt.broker == NodeAddress("::1", 8883) and mqtt.shard == (0, 2)
    lines = summary(config, environ={})
    assert lines == [
        f"{tmp_path}/serve.toml: good; it would run:",
        "fleet: max_latency = 0.05; the others at their defaults",
        f"nodes: 3 (with those of {tmp_path}/nodes.txt)",
        "  127.0.0.1:5000  'tank-3 inlet'  site=plant-1 room=boiler",
        "  [::1]:5001  'from-the-file'",
        "  127.0.0.1:5002  'tank-4'",
        "outputs: 3",
        f"  file      {tmp_path}/rec/readings.csv.gz, rotate at 10000000 bytes, sync every 60 s, keys Temperature_C",
        f"  influx    http://127.0.0.1:8086/api/v2/write (v2), org 'acme', bucket 'plant', times in ms, token (from "
        f"{tmp_path}/influx-token), named 'plant-db'",
        f"            spool {tmp_path}/korvel-state/spool/plant-db up to 2 GiB, when full: drop_oldest",
        "            memory 16 MB, batches of 1 MB, flush every 1 s, sync every 1 s",
        "  mqtt      [::1]:8883 with TLS, topics korvel/..., qos 1, shard 0/2, user 'gw1', password (from "
        "$MQTT_PASSWORD: not set here)",
        "http: http://0.0.0.0:9750/metrics and /api/nodes, bearer token (from /nonexistent/korvel-token: missing "
        "here)",
    ]
    assert not any(SECRET in line for line in lines)


OUTPUTS = NODE + """\
[[output.postgres]]
dsn = "postgresql://k@h/k"
[[output.influx]]
url = "http://h/write?db=k"
buffer_size = 1000
batch_size = "10k"
sync_every = "2min"
flush_every = 0.5
[[output.postgres]]
dsn = "postgresql://k@h/k2"
[[output.mqtt]]
broker = "h"
[[output.file]]
path = "r.csv"
name = "archive"
"""


@pytest.mark.parametrize(("state_dir", "environ", "expected"), [
    ("", {}, "{config}/korvel-state"),
    ("", {"STATE_DIRECTORY": "/var/lib/korvel:/var/lib/other"}, "/var/lib/korvel"),
    ('state_dir = "state"\n', {"STATE_DIRECTORY": "/var/lib/korvel"}, "{config}/state"),
], ids=["beside the config", "systemd's", "the config's"])
def test_outputs_are_named_and_each_delivered_one_spools_under_the_state_dir(tmp_path: Path, state_dir: str,
                                                                             environ: dict[str, str],
                                                                             expected: str) -> None:
    config = parse(state_dir + OUTPUTS, str(tmp_path / "serve.toml"), environ)
    assert config.state_dir == Path(expected.format(config=tmp_path))
    spools = {output.name: output.delivery and output.delivery.spool_dir for output in config.outputs}
    assert spools == {"postgres-1": config.state_dir / "spool/postgres-1", "influx": config.state_dir / "spool/influx",
                      "postgres-2": config.state_dir / "spool/postgres-2", "mqtt": None, "archive": None}
    influx = next(output for output in config.outputs if isinstance(output, InfluxOutput))
    assert influx.delivery == DeliveryOptions(spool_dir=config.state_dir / "spool/influx", buffer_size=1000,
                                              batch_size=10**4, sync_every=120.0, flush_every=0.5)


def test_a_bad_nodes_file_is_placed_at_the_nodes_file_key(tmp_path: Path) -> None:
    (tmp_path / "nodes.txt").write_text("127.0.0.1:5000\nnot-a-node\n")
    config = tmp_path / "serve.toml"
    config.write_text('# nodes\nnodes_file = "nodes.txt"\n')
    with pytest.raises(ConfigError) as raised:
        load(config)
    assert raised.value.problems == [f"{config}:2: nodes_file: {tmp_path}/nodes.txt, line 2: bad node "
                                     "'not-a-node': expected HOST:PORT"]
    config.write_text('nodes_file = "missing.txt"\n')
    with pytest.raises(ConfigError) as raised:
        load(config)
    assert raised.value.problems == [f"{config}:1: nodes_file: cannot read {tmp_path}/missing.txt: No such file or "
                                     "directory"]


# Every config in docs/examples, with the nodes and outputs it would run: the docs' examples
# are what users copy, so each must check as it stands.
DOCS_EXAMPLES = DOCS_EXAMPLE.parent
DOCS_CONFIGS = {
    "serve.toml": (2, 4),
    "serve-influx.toml": (3, 2),
    "serve-victoria.toml": (2, 1),
    "serve-postgres.toml": (2, 1),
    "serve-plant.toml": (5, 4),
}


def test_every_docs_example_is_listed() -> None:
    assert sorted(path.name for path in DOCS_EXAMPLES.glob("*.toml")) == sorted(DOCS_CONFIGS)


@pytest.mark.parametrize(("name", "counts"), DOCS_CONFIGS.items(), ids=DOCS_CONFIGS.keys())
def test_a_docs_example_checks(name: str, counts: tuple[int, int]) -> None:
    config = DOCS_EXAMPLES / name
    result = run_korvel("serve", "--check", str(config))
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.startswith(f"{config}: good; it would run:\n")
    nodes, outputs = counts
    assert re.search(rf"^nodes: {nodes}\b", result.stdout, re.MULTILINE), result.stdout
    assert f"\noutputs: {outputs}\n" in result.stdout
