"""The config file of ``korvel serve``: TOML read with tomllib into frozen dataclasses, and
every mistake in it found at once, each as one line ``FILE:LINE: key: problem``.

Relative paths in the config (nodes_file, output paths, secret files, certificates) are
taken from the config file's directory, so a service finds them whatever its working
directory. Secrets never stand in the config's text: a ``password`` or ``token`` key is
refused in favour of ``password_file``/``password_env`` (``token_file``/``token_env``),
and what is printed of one is where it comes from.

The fleet's keywords are those of ``Korvel.FLEET_DEFAULTS``, with its defaults; their
types are checked here, their ranges by the fleet itself when it is made (one home for
those rules, in the library)."""

from __future__ import annotations

import difflib
import importlib.util
import ipaddress
import json
import os
import re
import tomllib
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field, replace
from pathlib import Path
from types import MappingProxyType
from typing import Any, TypeVar
from urllib.parse import parse_qs, urlsplit

import Korvel

from ..models import QUANTITIES
from ..mqtt.messages import check_client_id, check_prefix
from ..mqtt.settings import parse_broker
from ..mqtt.shard import parse_shard
from ..nodes import NamedNode, NodeAddress, parse_node, read_named_nodes
from ..optional import missing
from ..outputs.delivery import WHEN_FULL, DeliveryOptions
from ..outputs.influx_lines import PRECISIONS
from ..outputs.postgres import TABLE as POSTGRES_TABLE
from ..outputs.postgres import dsn_params, parse_table
from ..recording import SYNC_EVERY
from ..recording.suffixes import FORMATS_TEXT, format_name
from ..units import parse_interval, parse_size
from .key_lines import KeyLines, KeyPath

FLEET_DEFAULTS: Mapping[str, float | int | str] = MappingProxyType(
    {key: value for key, value in Korvel.FLEET_DEFAULTS.items() if isinstance(value, float | int | str)})
T = TypeVar("T")
LISTEN = "127.0.0.1:9750"
HISTORY_BYTES = 64 * 1024 * 1024  # what the dashboard's charts keep of the last hour, at most
HISTORY_LEAST = 1024 * 1024
TOPIC_PREFIX = "korvel"
QOS = 1
WINDOW = 1000
# Names that every reading carries in every output: a tag may not take one of them.
READING_FIELDS = ("time", "node", "name", "unique_id", "model", "key", "value")
TAG_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
OUTPUT_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")  # a directory's name and a metric's label
STATE_DIR = "korvel-state"  # beside the config file, unless systemd gives $STATE_DIRECTORY
DELIVERED = ("influx", "postgres")  # the outputs sent through a buffer and a spool
BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")


@dataclass(frozen=True)
class Secret:
    """Where a secret comes from: a file (its first line) or an environment variable."""

    file: Path | None = None
    env: str | None = None

    def __str__(self) -> str:
        return f"(from {self.file})" if self.file is not None else f"(from ${self.env})"


@dataclass(frozen=True)
class Node:
    address: NodeAddress
    name: str = ""
    tags: Mapping[str, str] = field(default_factory=lambda: MappingProxyType({}))


@dataclass(frozen=True)
class FileOutput:
    path: Path
    rotate_size: int | None = None
    rotate_every: float | None = None
    sync_every: float = SYNC_EVERY
    keys: tuple[str, ...] | None = None
    name: str = ""
    delivery: DeliveryOptions | None = None


@dataclass(frozen=True)
class InfluxOutput:
    url: str
    org: str | None = None  # org and bucket: the v2 API; neither: v1 (the url's ?db=)
    bucket: str | None = None
    token: Secret | None = None
    name: str = ""
    delivery: DeliveryOptions | None = None
    gzip: bool = True  # the POSTs' bodies compressed (Content-Encoding: gzip)
    precision: str = "ns"  # the unit of the lines' times: "ms" for a server that keeps milliseconds

    @property
    def version(self) -> int:
        return 1 if self.org is None else 2


@dataclass(frozen=True)
class PostgresOutput:
    dsn: str
    password: Secret | None = None
    name: str = ""
    delivery: DeliveryOptions | None = None
    table: str = POSTGRES_TABLE  # NAME or SCHEMA.NAME


@dataclass(frozen=True)
class MqttOutput:
    broker: NodeAddress
    topic_prefix: str = TOPIC_PREFIX
    qos: int = QOS
    shard: tuple[int, int] | None = None
    client_id: str | None = None
    username: str | None = None
    password: Secret | None = None
    tls: bool = False
    ca_file: Path | None = None
    window: int = WINDOW
    reconnect_max: float = float(FLEET_DEFAULTS["backoff_max"])
    keys: tuple[str, ...] | None = None
    home_assistant: bool = False
    name: str = ""
    delivery: DeliveryOptions | None = None


Output = FileOutput | InfluxOutput | PostgresOutput | MqttOutput


@dataclass(frozen=True)
class Http:
    listen: NodeAddress = parse_node(LISTEN)
    token: Secret | None = None
    insecure: bool = False
    tls_cert: Path | None = None
    tls_key: Path | None = None
    history_bytes: int = HISTORY_BYTES


@dataclass(frozen=True)
class ServeConfig:
    path: Path
    nodes_file: Path | None
    fleet: Mapping[str, float | int | str]  # every keyword of Korvel.Fleet
    fleet_given: tuple[str, ...]  # the keywords the config sets
    nodes: tuple[Node, ...]  # the [[node]] tables, then the nodes file's others
    outputs: tuple[Output, ...]
    http: Http
    state_dir: Path  # each delivered output's spool is state_dir/spool/NAME


class ConfigError(Exception):
    """What is wrong with a config file: every mistake, a line each."""

    def __init__(self, problems: list[str]) -> None:
        self.problems = problems
        super().__init__("\n".join(problems))


def dotted(path: KeyPath) -> str:
    """A key's name in a message: its tables and its name, without array indices; a name
    that is not a bare key in quotes, so that a message stays one line."""
    return ".".join(part if BARE_KEY.fullmatch(part) else json.dumps(part, ensure_ascii=False)
                    for part in path if isinstance(part, str))


def shown(value: object) -> str:
    """A value as TOML writes it, for a message."""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)  # a TOML basic string, on one line
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "an array"
    return str(value)


class Problems:
    """The mistakes found so far, each placed at its key's line."""

    def __init__(self, file: str, lines: KeyLines) -> None:
        self.file = file
        self.lines = lines
        self.found: list[tuple[int, str]] = []

    def add(self, path: KeyPath, problem: str) -> None:
        line = self.lines.line_of(path)
        self.found.append((line, f"{self.file}:{line}: {dotted(path)}: {problem}"))

    def sorted(self) -> list[str]:
        return [text for _, text in sorted(self.found, key=lambda found: found[0])]


def unknown(name: str, known: list[str], what: str = "key") -> str:
    near = difflib.get_close_matches(name, known, n=1)
    return f"unknown {what}; did you mean {near[0]}?" if near else f"unknown {what} (known: {', '.join(known)})"


class Table:
    """One table of the config: its values are taken key by key, each checked, a mistake
    giving None; :meth:`done` then reports the keys nothing took, naming the nearest of
    those that were taken."""

    def __init__(self, problems: Problems, path: KeyPath, values: dict[str, Any], base: Path) -> None:
        self.problems = problems
        self.path = path
        self.values = values
        self.base = base
        self.taken: list[str] = []

    def problem(self, key: str, text: str) -> None:
        self.problems.add((*self.path, key), text)

    def _take(self, key: str, required: bool, what: str) -> Any:
        self.taken.append(key)
        if key not in self.values and required:
            self.problem(key, f"missing: give {what}")
        return self.values.get(key)

    def text(self, key: str, what: str = "text", required: bool = False) -> str | None:
        value = self._take(key, required, what)
        if value is None or isinstance(value, str):
            return value
        self.problem(key, f"must be {what}, not {shown(value)}")
        return None

    def flag(self, key: str, default: bool = False) -> bool:
        value = self._take(key, False, "")
        if value is None or isinstance(value, bool):
            return default if value is None else value
        self.problem(key, f"must be true or false, not {shown(value)}")
        return default

    def number(self, key: str, default: float | None = None) -> float | None:
        value = self._take(key, False, "")
        if value is None:
            return default
        if isinstance(value, int | float) and not isinstance(value, bool):
            return float(value)
        self.problem(key, f"must be a number, not {shown(value)}")
        return None

    def whole(self, key: str, default: int | None = None) -> int | None:
        value = self._take(key, False, "")
        if value is None:
            return default
        if isinstance(value, int) and not isinstance(value, bool):
            return value
        self.problem(key, f"must be a whole number, not {shown(value)}")
        return None

    def path_value(self, key: str, what: str = "a file name", required: bool = False) -> Path | None:
        value = self.text(key, what, required)
        return None if value is None else self.base / value

    def unit(self, key: str, parse: Callable[[str], T], what: str) -> T | None:
        """A number, or text with a unit that `parse` reads (raising ValueError)."""
        value = self._take(key, False, "")
        if value is None:
            return None
        if isinstance(value, int | float) and not isinstance(value, bool):
            value = str(value)
        if not isinstance(value, str):
            self.problem(key, f"must be {what}, not {shown(value)}")
            return None
        try:
            return parse(value)
        except ValueError as error:
            self.problem(key, str(error))
            return None

    def keys(self, key: str = "keys") -> tuple[str, ...] | None:
        value = self._take(key, False, "")
        if value is None:
            return None
        if not isinstance(value, list) or not value or not all(isinstance(item, str) for item in value):
            example = next(iter(QUANTITIES))
            self.problem(key, f'must be an array of value keys such as ["{example}"], not {shown(value)}')
            return None
        for item in value:
            if item not in QUANTITIES:
                self.problem(key, f"{shown(item)}: {unknown(item, list(QUANTITIES), 'value key')}")
        return tuple(value)

    def secret(self, name: str) -> Secret | None:
        """`name`_file or `name`_env; `name` itself (the secret in the clear) is refused."""
        if name in self.values:
            self.taken.append(name)
            self.problem(name, f"a secret is never written in the config: give {name}_file = FILE "
                               f"or {name}_env = VARIABLE")
        file = self.path_value(f"{name}_file")
        env = self.text(f"{name}_env", "the name of an environment variable")
        if file is not None and env is not None:
            self.problem(f"{name}_env", f"give {name}_file or {name}_env, not both")
        if file is None and env is None:
            return None
        return Secret(file=file) if file is not None else Secret(env=env)

    def done(self) -> None:
        for key in self.values:
            if key not in self.taken:
                self.problem(key, unknown(key, self.taken))


def tables(problems: Problems, parent: Table, key: str) -> list[Table]:
    """The tables of an array of tables (``[[node]]``); a single table counts as one."""
    value = parent._take(key, False, "")
    if value is None:
        return []
    items = [value] if isinstance(value, dict) else value
    if not isinstance(items, list) or not all(isinstance(item, dict) for item in items):
        parent.problem(key, f"must be tables ([[{dotted((*parent.path, key))}]]), not {shown(value)}")
        return []
    path = (*parent.path, key)
    return [Table(problems, (*path, index) if isinstance(value, list) else path, item, parent.base)
            for index, item in enumerate(items)]


def table(problems: Problems, parent: Table, key: str) -> Table:
    value = parent._take(key, False, "")
    if value is not None and not isinstance(value, dict):
        parent.problem(key, f"must be a table ([{dotted((*parent.path, key))}]), not {shown(value)}")
        value = None
    return Table(problems, (*parent.path, key), value or {}, parent.base)


# --- The parts of a config ---------------------------------------------------------------


def read_fleet(fleet: Table) -> tuple[dict[str, float | int | str], tuple[str, ...]]:
    """Every keyword of the fleet: the config's, else its default; each of the default's type."""
    options = dict(FLEET_DEFAULTS)
    for key, default in FLEET_DEFAULTS.items():
        value: float | int | str | None
        if isinstance(default, str):
            value = fleet.text(key)
        elif isinstance(default, int):
            value = fleet.whole(key)
        else:
            value = fleet.number(key)
        if value is not None:
            options[key] = value
    return options, tuple(key for key in FLEET_DEFAULTS if key in fleet.values)


def read_address(entry: Table, key: str, what: str) -> NodeAddress | None:
    text = entry.text(key, what, required=True)
    if text is None:
        return None
    try:
        return parse_node(text)
    except ValueError as error:
        entry.problem(key, str(error))
        return None


def read_tags(entry: Table) -> Mapping[str, str]:
    value = entry._take("tags", False, "")
    if value is None:
        return MappingProxyType({})
    if not isinstance(value, dict):
        entry.problem("tags", f'must be a table of text, such as {{ site = "plant-1" }}, not {shown(value)}')
        return MappingProxyType({})
    for name, tag in value.items():
        path = (*entry.path, "tags", name)
        if not TAG_NAME.fullmatch(name):
            entry.problems.add(path, "a tag's name is letters, digits and _, not starting with a digit (it names "
                                     "a metric's label)")
        elif name.startswith("__"):
            entry.problems.add(path, "a tag's name may not start with __ (such labels are Prometheus's own)")
        elif name in READING_FIELDS:
            entry.problems.add(path, f"every reading has its own {name}: name the tag otherwise")
        if not isinstance(tag, str):
            entry.problems.add(path, f"must be text, not {shown(tag)} (write it in quotes)")
    return MappingProxyType({name: tag for name, tag in value.items() if isinstance(tag, str)})


def read_nodes(problems: Problems, top: Table) -> list[Node]:
    nodes: list[Node] = []
    first: dict[NodeAddress, int] = {}
    for entry in tables(problems, top, "node"):
        address = read_address(entry, "address", "the node's HOST:PORT")
        name, tags = entry.text("name") or "", read_tags(entry)
        entry.done()
        if address is None:
            continue
        if address in first:
            entry.problem("address", f"{address} is given on line {first[address]} already (one [[node]] per node)")
            continue
        first[address] = problems.lines.line_of((*entry.path, "address"))
        nodes.append(Node(address, name, tags))
    return nodes


def read_nodes_file(top: Table, path: Path | None) -> list[NamedNode]:
    if path is None:
        return []
    try:
        return read_named_nodes(path)
    except OSError as error:
        top.problem("nodes_file", f"cannot read {path}: {error.strerror or error}")
    except ValueError as error:
        for problem in getattr(error, "problems", [str(error)]):
            top.problem("nodes_file", problem)
    return []


def merge(nodes: list[Node], listed: list[NamedNode]) -> tuple[Node, ...]:
    """The [[node]] tables, then the nodes file's nodes that none of them gives; a table
    without a name takes the file's."""
    names = {node.address: node.name for node in listed}
    given = {node.address for node in nodes}
    merged = [Node(node.address, node.name or names.get(node.address, ""), node.tags) for node in nodes]
    return (*merged, *(Node(node.address, node.name) for node in listed if node.address not in given))


def installed(module: str) -> bool:
    return importlib.util.find_spec(module) is not None


def read_file_output(entry: Table) -> FileOutput | None:
    path = entry.path_value("path", "a file name", required=True)
    rotate_size = entry.unit("rotate_size", parse_size, "a size such as 10MB")
    rotate_every = entry.unit("rotate_every", parse_interval, "a time such as 1h")
    sync_every = entry.unit("sync_every", parse_interval, "a time such as 60s")
    keys = entry.keys()
    if path is not None:
        kind = format_name(path)
        if kind is None:
            entry.problem("path", f"cannot tell the format of {path.name}: the formats are {FORMATS_TEXT}")
        elif kind == "parquet" and not installed("pyarrow"):
            entry.problem("path", missing("a Parquet file", "pyarrow", "parquet"))
    if path is None:
        return None
    return FileOutput(path, rotate_size, rotate_every, SYNC_EVERY if sync_every is None else sync_every, keys)


def has_password(url: str) -> bool:
    """Whether a URL carries a password or token: in its user part or its query (``p=``,
    ``password=``, ``token=``). One that cannot be split is looked at as text."""
    try:
        parts = urlsplit(url)
        return parts.password is not None or any(key in parse_qs(parts.query) for key in ("p", "password", "token"))
    except ValueError:
        return re.search(r"//[^/@]*:[^/@]*@|[?&](p|password|token)=", url) is not None


def read_url(entry: Table, key: str, what: str) -> str | None:
    url = entry.text(key, what, required=True)
    if url is None:
        return None
    if has_password(url):  # before the url is shown in any message
        entry.problem(key, "a secret is never written in the config: take the password or token out of the "
                           "url and give token_file = FILE or token_env = VARIABLE")
        return None
    try:
        parts = urlsplit(url)
        good = parts.scheme in ("http", "https") and bool(parts.hostname)
    except ValueError:  # an IPv6 host without its closing bracket
        good = False
    if not good:
        entry.problem(key, f"bad url {shown(url)}: expected http://HOST:PORT/PATH or https://...")
        return None
    return url


def read_influx(entry: Table) -> InfluxOutput | None:
    url = read_url(entry, "url", "the write url, such as http://127.0.0.1:8086/write?db=korvel")
    org, bucket = entry.text("org"), entry.text("bucket")
    token = entry.secret("token")
    compress = entry.flag("gzip", True)
    precision = entry.text("precision", "one of " + ", ".join(map(shown, PRECISIONS))) or "ns"
    if precision not in PRECISIONS:
        entry.problem("precision", f"must be one of {', '.join(map(shown, PRECISIONS))}, not {shown(precision)}")
    if (org is None) != (bucket is None):
        entry.problem("org" if org is None else "bucket", "the v2 API needs both org and bucket")
    return None if url is None else InfluxOutput(url, org, bucket, token, gzip=compress, precision=precision)


def read_postgres(entry: Table) -> PostgresOutput | None:
    dsn = entry.text("dsn", "a connection string, such as postgresql://korvel@127.0.0.1/korvel", required=True)
    password = entry.secret("password")
    table = entry.text("table", "a table's name, such as korvel_readings or plant.readings") or POSTGRES_TABLE
    try:
        parse_table(table)
    except ValueError as error:
        entry.problem("table", str(error))
    for module, package in (("psycopg", "psycopg[binary]"), ("numpy", "numpy")):
        if not installed(module):
            entry.problems.add(entry.path, missing("the PostgreSQL output", package, "postgres"))
    if dsn is not None and (has_password(dsn) or re.search(r"(^|\s)password\s*=", dsn)):
        entry.problem("dsn", "a secret is never written in the config: take the password out of the dsn and "
                             "give password_file = FILE or password_env = VARIABLE")
        return None
    if dsn is not None and installed("psycopg"):
        try:
            dsn_params(dsn)
        except ValueError as error:
            entry.problem("dsn", str(error))
    return None if dsn is None else PostgresOutput(dsn, password, table=table)


def read_mqtt(entry: Table) -> MqttOutput | None:
    tls = entry.flag("tls")
    ca_file = entry.path_value("ca_file")
    tls = tls or ca_file is not None
    broker_text = entry.text("broker", "the broker's HOST:PORT (or HOST)", required=True)
    broker = None
    if broker_text is not None:
        try:
            broker = parse_broker(broker_text, 8883 if tls else 1883)
        except ValueError:
            entry.problem("broker", f"bad broker {shown(broker_text)}: expected HOST:PORT or HOST")
    prefix = entry.text("topic_prefix") or TOPIC_PREFIX
    try:
        check_prefix(prefix)
    except ValueError:
        entry.problem("topic_prefix", f"bad topic prefix {shown(prefix)}: no wildcards, no leading or trailing '/'")
    qos = entry.whole("qos", QOS)
    if qos not in (None, 0, 1):
        entry.problem("qos", f"must be 0 or 1, not {qos}")
    shard_text = entry.text("shard", "I/N, such as 0/2")
    shard = None
    if shard_text is not None:
        try:
            shard = parse_shard(shard_text)
        except ValueError as error:
            entry.problem("shard", str(error).replace("invalid --shard", "bad shard"))
    client_id = entry.text("client_id")
    if client_id is not None:
        try:
            check_client_id(client_id, prefix)
        except ValueError as error:
            entry.problem("client_id", str(error).replace("invalid --client-id", "bad client id"))
    username = entry.text("username")
    password = entry.secret("password")
    if password is not None and username is None:
        entry.problem("password_file" if password.file else "password_env", "a password needs a username")
    window = entry.whole("window", WINDOW)
    if window is not None and window < 1:
        entry.problem("window", f"must be at least 1, not {window}")
    reconnect_max = entry.number("reconnect_max", float(FLEET_DEFAULTS["backoff_max"]))
    if reconnect_max is not None and not 0 < reconnect_max <= Korvel.LONGEST_WAIT:
        entry.problem("reconnect_max", f"must be above 0 and at most {Korvel.LONGEST_WAIT:.0f} seconds")
    keys = entry.keys()
    home_assistant = entry.flag("home_assistant")
    if not installed("paho"):
        entry.problems.add(entry.path, missing("the MQTT output", "paho-mqtt", "mqtt"))
    if broker is None:
        return None
    return MqttOutput(broker, prefix, qos or 0, shard, client_id, username, password, tls, ca_file, window or WINDOW,
                      reconnect_max or float(FLEET_DEFAULTS["backoff_max"]), keys, home_assistant)


OUTPUTS = {"file": read_file_output, "influx": read_influx, "postgres": read_postgres, "mqtt": read_mqtt}


def read_delivery(entry: Table) -> dict[str, Any]:
    """The keys of an output sent through a buffer and a spool: those given."""
    settings: dict[str, Any] = {
        "buffer_size": entry.unit("buffer_size", parse_size, "a size such as 16MB"),
        "spool_size": entry.unit("spool_size", parse_size, "a size such as 1GB"),
        "batch_size": entry.unit("batch_size", parse_size, "a size such as 1MB"),
        "sync_every": entry.unit("sync_every", parse_interval, "a time such as 1s"),
        "flush_every": entry.unit("flush_every", parse_interval, "a time such as 1s"),
    }
    when_full = entry.text("when_full", " or ".join(f'"{value}"' for value in WHEN_FULL))
    if when_full is not None and when_full not in WHEN_FULL:
        entry.problem("when_full", f"{shown(when_full)}: {unknown(when_full, list(WHEN_FULL), 'value')}")
        when_full = None
    settings["when_full"] = when_full
    return {key: value for key, value in settings.items() if value is not None}


def read_name(entry: Table) -> str | None:
    name = entry.text("name", "text")
    if name is not None and not OUTPUT_NAME.fullmatch(name):
        entry.problem("name", "an output's name is letters, digits, '-', '_' and '.', starting with a letter or "
                              "a digit (it names the output's spool directory and its metrics)")
        return None
    return name


def name_outputs(section: Table, read: list[tuple[str, Table, str | None, Output | None, dict[str, Any]]],
                 state_dir: Path) -> list[Output]:
    """Each output with its name (the kind's when none is given, KIND-N when several of a
    kind have none) and, for one that is delivered, its spool under `state_dir`. Names are
    unique: a second output of a name is a mistake."""
    kinds = [kind for kind, _, _, _, _ in read]
    first: dict[str, int] = {}
    outputs: list[Output] = []
    for index, (kind, entry, given, output, settings) in enumerate(read):
        name = given or (kind if kinds.count(kind) == 1 else f"{kind}-{kinds[:index + 1].count(kind)}")
        path = (*entry.path, "name") if given else entry.path
        line = section.problems.lines.line_of(path)
        if name in first:
            by_default = "" if given else " (its name by default)"
            section.problems.add(path, f"{shown(name)}{by_default} is the name of the output on line {first[name]} "
                                       "already: give each output a name of its own")
            continue
        first[name] = line
        if output is None:
            continue
        delivery = (DeliveryOptions(spool_dir=state_dir / "spool" / name, **settings) if kind in DELIVERED
                    else None)
        outputs.append(replace(output, name=name, delivery=delivery))
    return outputs


def read_outputs(problems: Problems, top: Table, state_dir: Path) -> list[Output]:
    section = table(problems, top, "output")
    read: list[tuple[str, Table, str | None, Output | None, dict[str, Any]]] = []
    for kind in section.values:
        if kind not in OUTPUTS:
            continue
        for entry in tables(problems, section, kind):
            name = read_name(entry)
            settings = read_delivery(entry) if kind in DELIVERED else {}
            output = OUTPUTS[kind](entry)
            entry.done()
            read.append((kind, entry, name, output, settings))
    for kind in section.values:
        if kind not in OUTPUTS:
            section.problem(kind, unknown(kind, list(OUTPUTS), "output"))
    return name_outputs(section, read, state_dir)


def read_state_dir(top: Table, environ: Mapping[str, str]) -> Path:
    """Where the service keeps its state (the spools): the config's state_dir, else the
    first of systemd's $STATE_DIRECTORY, else korvel-state beside the config file."""
    given = top.path_value("state_dir", "a directory")
    if given is not None:
        return given
    systemd = environ.get("STATE_DIRECTORY", "").split(":")[0]
    return Path(systemd) if systemd else top.base / STATE_DIR


def loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False  # a host name: it may be reached from elsewhere


def parse_listen(text: str) -> NodeAddress:
    """HOST:PORT to listen on, as parse_node reads a node's; port 0 is any free port (the
    listener logs the one it got)."""
    host, sep, port = text.strip().rpartition(":")
    if sep and port == "0":
        return parse_node(f"{host}:1")._replace(port=0)
    return parse_node(text)


def read_http(problems: Problems, top: Table) -> Http:
    http = table(problems, top, "http")
    listen_text = http.text("listen", "HOST:PORT") or LISTEN
    try:
        listen = parse_listen(listen_text)
    except ValueError as error:
        http.problem("listen", str(error))
        listen = parse_node(LISTEN)
    token = http.secret("token")
    insecure = http.flag("insecure")
    tls_cert, tls_key = http.path_value("tls_cert"), http.path_value("tls_key")
    if (tls_cert is None) != (tls_key is None):
        http.problem("tls_key" if tls_key is None else "tls_cert", "TLS needs both tls_cert and tls_key")
    if not loopback(listen.host) and token is None and not insecure and "token" not in http.values:
        http.problem("listen", f"{listen} may be reached from other machines: give token_file = FILE (a bearer "
                               "token), or insecure = true")
    history = http.unit("history_bytes", parse_size, "a size such as 64MiB")
    if history is not None and history < HISTORY_LEAST:
        http.problem("history_bytes", f"{history} bytes is too small: give 1MiB or more")
        history = None
    http.done()
    return Http(listen, token, insecure, tls_cert, tls_key, HISTORY_BYTES if history is None else history)


# --- The whole file ----------------------------------------------------------------------


def syntax_error(file: str, error: tomllib.TOMLDecodeError) -> str:
    """tomllib's message as one line at its place: "FILE:LINE:COLUMN: ..."."""
    message = str(error)
    place = re.search(r"\s*\(at line (\d+), column (\d+)\)$", message)
    if place is None:
        return f"{file}: not TOML: {message}"
    return f"{file}:{place[1]}:{place[2]}: not TOML: {message[:place.start()]}"


def parse(text: str, file: str, environ: Mapping[str, str] | None = None) -> ServeConfig:
    """The config in `text`, read from the file named `file` (in messages; relative paths
    are taken from its directory), in the environment `environ` (os.environ unless given).
    Raises ConfigError with every mistake."""
    try:
        values = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise ConfigError([syntax_error(file, error)]) from None
    problems = Problems(file, KeyLines(text))
    top = Table(problems, (), values, Path(file).parent)
    nodes_file = top.path_value("nodes_file")
    state_dir = read_state_dir(top, os.environ if environ is None else environ)
    fleet = table(problems, top, "fleet")
    options, given = read_fleet(fleet)
    fleet.done()
    nodes = merge(read_nodes(problems, top), read_nodes_file(top, nodes_file))
    outputs = read_outputs(problems, top, state_dir)
    http = read_http(problems, top)
    top.done()
    if not nodes and not problems.found:
        top.problem("node", "no nodes: give [[node]] tables with an address, or nodes_file")
    if problems.found:
        raise ConfigError(problems.sorted())
    return ServeConfig(Path(file), nodes_file, MappingProxyType(options), given, nodes, tuple(outputs), http,
                       state_dir)


def load(path: str | os.PathLike[str], environ: Mapping[str, str] | None = None) -> ServeConfig:
    """The config file at `path`, in the environment `environ` (os.environ unless given).
    Raises OSError when it cannot be read, ConfigError with every mistake."""
    file = os.fspath(path)
    try:
        with open(file, encoding="utf-8") as stream:
            text = stream.read()
    except UnicodeDecodeError:
        raise ConfigError([f"{file}: not a config file (not UTF-8 text)"]) from None
    return parse(text, file, environ)
