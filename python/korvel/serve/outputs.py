"""The outputs of a running config, each made from its config: a file output over a
recording writer, influx and postgres through a delivery (buffer, spool, thread), MQTT in
a thread of its own. An output that takes only some keys (or an MQTT shard's nodes) is
wrapped in :class:`~korvel.outputs.selected.Selected`, so that one feed serves them all."""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any

from ..mqtt.settings import BridgeError, BrokerSettings, default_client_id
from ..mqtt.shard import shard_of
from ..outputs.base import Block, Health, Output
from ..outputs.delivery import DeliveryOptions
from ..outputs.feed import NodeEntry
from ..outputs.file import FileOutput
from ..outputs.selected import Selected
from ..recording import RecordingError, open_writer
from . import config as cfg
from .secrets import SecretError, read_secret

KINDS: Mapping[type, str] = {cfg.FileOutput: "file", cfg.InfluxOutput: "influx", cfg.PostgresOutput: "postgres",
                             cfg.MqttOutput: "mqtt"}


log = logging.getLogger("korvel.serve")


class OutputError(Exception):
    """An output that cannot be opened: one line naming it and why."""


@dataclass
class Running:
    """An output the service runs: its name, its config (what a reload compares), the output
    the feed writes to, and the MQTT thread within it, if it is one."""

    name: str
    config: cfg.Output
    output: Output
    mqtt: Any = None  # an MqttThread
    wants_node: Callable[[str], bool] | None = None
    problem: str = ""  # why it failed and takes nothing more ("" while it works)
    secrets: tuple[str | None, ...] = ()  # the values its config's secrets had when it opened

    def secrets_changed(self) -> bool:
        """Whether a secret of its config now reads otherwise (a password changed for a
        reload to take); one that cannot be read now counts as unchanged: the output has one
        that works."""
        try:
            return secrets_of(self.config) != self.secrets
        except SecretError:
            return False

    @property
    def kind(self) -> str:
        return KINDS[type(self.config)]

    def has_room(self) -> bool:
        """Whether it takes more now without waiting (see Output.has_room); a failed one
        takes nothing, so has room."""
        return self.problem != "" or self.output.has_room()

    def health(self) -> Health:
        health = self.output.health()
        return replace(health, ok=False, problem=self.problem) if self.problem else health


class Guarded(Output):
    """The running output as the feed sees it: one that fails (a full disk) is logged once
    and takes nothing more until a reload opens it anew, while the others go on."""

    def __init__(self, running: Running) -> None:
        self.running = running

    def write(self, block: Block) -> None:
        self._guarded(self.running.output.write, block)

    def flush(self) -> None:
        self._guarded(self.running.output.flush)

    def sync(self) -> None:
        self._guarded(self.running.output.sync)

    def close(self) -> None:
        self.running.output.close()

    def health(self) -> Health:
        return self.running.health()

    def _guarded(self, action: Callable[..., None], *args: Any) -> None:
        if self.running.problem:
            return
        try:
            action(*args)
        except Exception as error:
            self.running.problem = " ".join(str(error).split()) or type(error).__name__
            log.error("output %s failed: %s; it takes no readings until a reload (SIGHUP) opens it again",
                      self.running.name, self.running.problem)


def secret_of(secret: cfg.Secret | None) -> str | None:
    return None if secret is None else read_secret(secret)


def secrets_of(config: cfg.Output) -> tuple[str | None, ...]:
    """The values of an output's secrets (a token, a password). Raises SecretError."""
    return tuple(secret_of(getattr(config, key, None)) for key in ("token", "password"))


def open_output(config: cfg.Output, name: str, nodes: Mapping[int, NodeEntry],
                tags: Callable[[str], Mapping[str, str]], connect_timeout: float,
                stopping: threading.Event | None = None) -> Running:
    """Opens the output `config` asks for. `nodes` are the fleet's (handle -> address and
    name), `tags(address)` a node's tags from the config; `stopping` is set when the service
    is asked to stop (a write that waits for an output then gives up). Raises OutputError."""
    try:
        running = _open(config, name, nodes, tags, connect_timeout, stopping)
        running.secrets = secrets_of(config)
        return running
    except SecretError as error:
        raise OutputError(f"output {name}: {error}") from None
    except (RecordingError, BridgeError) as error:
        raise OutputError(f"output {name}: {error}") from None
    except OSError as error:  # a file, or a spool, that cannot be made; a spool another process has
        if error.filename is None or not error.strerror:
            raise OutputError(f"output {name}: {' '.join(str(error).split())}") from None
        raise OutputError(f"output {name}: cannot write {error.filename}: {error.strerror}") from None


def _open(config: cfg.Output, name: str, nodes: Mapping[int, NodeEntry], tags: Callable[[str], Mapping[str, str]],
          connect_timeout: float, stopping: threading.Event | None) -> Running:
    if isinstance(config, cfg.FileOutput):
        return Running(name, config, selected(file_output(config), config.keys))
    if isinstance(config, cfg.InfluxOutput):
        from ..outputs.delivery import Delivery
        from ..outputs.influx import InfluxSink

        sink: Any = InfluxSink(config, tags, secret_of(config.token))
        return Running(name, config, Delivery(sink, delivery_options(config), name))
    if isinstance(config, cfg.PostgresOutput):
        from ..outputs.delivery import Delivery
        from ..outputs.postgres import PostgresSink

        sink = PostgresSink(config, tags, secret_of(config.password))
        return Running(name, config, Delivery(sink, delivery_options(config), name))
    return mqtt_output(config, name, nodes, connect_timeout, stopping)


def delivery_options(config: cfg.InfluxOutput | cfg.PostgresOutput) -> DeliveryOptions:
    if config.delivery is None:  # the config gives every delivered output its options
        raise ValueError(f"a {KINDS[type(config)]} output without delivery options")
    return config.delivery


def file_output(config: cfg.FileOutput) -> FileOutput:
    """The recording of a file output. A service that restarts goes on with its recording
    (a Parquet file is written whole: it goes on only when it rotates, in a new file)."""
    return FileOutput(open_writer(config.path, rotate_size=config.rotate_size, rotate_interval=config.rotate_every,
                                  sync_every=config.sync_every, if_exists="append"))


def mqtt_output(config: cfg.MqttOutput, name: str, nodes: Mapping[int, NodeEntry], connect_timeout: float,
                stopping: threading.Event | None = None) -> Running:
    from ..outputs.mqtt import MqttOutput
    from ..outputs.mqtt_thread import MqttThread

    wants_node = None
    if config.shard is not None:
        index, count = config.shard

        def wants_node(address: str) -> bool:
            return shard_of(address, count) == index

    settings = BrokerSettings(config.broker.host, config.broker.port,
                              config.client_id or default_client_id(config.shard), username=config.username,
                              password=secret_of(config.password), tls=config.tls,
                              ca_file=None if config.ca_file is None else str(config.ca_file),
                              connect_timeout=connect_timeout, reconnect_max=config.reconnect_max)
    mine = {handle: entry for handle, entry in nodes.items() if wants_node is None or wants_node(str(entry.address))}
    shard = "" if config.shard is None else f"{config.shard[0]}/{config.shard[1]}"
    thread = MqttThread(MqttOutput(settings, mine, prefix=config.topic_prefix, qos=config.qos, window=config.window,
                                   shard=shard, keys=config.keys, payload=config.payload,
                                   home_assistant=config.home_assistant, discovery_prefix=config.discovery_prefix),
                       name, stopping=stopping)
    try:
        thread.start()
    except BaseException:
        thread.close()  # its pipe
        raise
    return Running(name, config, selected(thread, config.keys, wants_node), thread, wants_node)


def selected(output: Output, keys: Sequence[str] | None, wants_node: Callable[[str], bool] | None = None) -> Output:
    return output if keys is None and wants_node is None else Selected(output, keys, wants_node)
