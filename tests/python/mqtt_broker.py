"""A Mosquitto broker on loopback with a config of its own, and a paho subscriber that
records what arrives. Test modules import the fixtures they use from here."""

from __future__ import annotations

import getpass
import shutil
import socket
import subprocess
import threading
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path

import paho.mqtt.client as mqtt
import pytest

WAIT = 10.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@dataclass
class TlsFiles:
    ca: Path
    cert: Path
    key: Path


def make_tls_files(directory: Path) -> TlsFiles:
    """A CA and a server certificate for 127.0.0.1 / localhost, made with openssl."""
    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True, timeout=60)

    key = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=korvel test CA")
    openssl("req", *key, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (directory / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.crt", "-days", "2", "-extfile", "san.ext")
    return TlsFiles(directory / "ca.crt", directory / "server.crt", directory / "server.key")


class Mosquitto:
    """`mosquitto -c <own config>` on 127.0.0.1. Started and stopped by its own handle;
    `restart` comes back on the same port (with persistence, the same sessions)."""

    def __init__(self, directory: Path, *, users: dict[str, str] | None = None, persistence: bool = False,
                 tls: TlsFiles | None = None) -> None:
        self.directory = directory
        self.users = users
        self.persistence = persistence
        self.tls = tls
        self.port = 0
        self.process: subprocess.Popen[bytes] | None = None
        self.log = directory / "mosquitto.log"

    def _write_config(self) -> Path:
        lines = [f"listener {self.port} 127.0.0.1",
                 f"user {getpass.getuser()}",  # as root it would otherwise switch to 'mosquitto'
                 f"persistence {'true' if self.persistence else 'false'}",
                 f"persistence_location {self.directory}/",
                 # A slow subscriber gets every QoS 1 message: no cap on its queue.
                 "max_queued_messages 0",
                 f"log_dest file {self.log}",
                 "log_type error", "log_type warning", "log_type notice"]
        if self.users is None:
            lines.append("allow_anonymous true")
        else:
            passwords = self.directory / "passwords"
            passwords.write_text("")
            for user, password in self.users.items():
                subprocess.run(["mosquitto_passwd", "-b", str(passwords), user, password], check=True,
                               capture_output=True, timeout=30)
            lines += ["allow_anonymous false", f"password_file {passwords}"]
        if self.tls is not None:
            lines += [f"cafile {self.tls.ca}", f"certfile {self.tls.cert}", f"keyfile {self.tls.key}"]
        config = self.directory / "mosquitto.conf"
        config.write_text("\n".join(lines) + "\n")
        return config

    def start(self) -> None:
        mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
        fixed = self.port != 0  # a restart comes back on the same port
        for _ in range(1 if fixed else 5):  # else a port taken by someone else in between: another
            if not fixed:
                self.port = free_port()
            self.process = subprocess.Popen([mosquitto, "-c", str(self._write_config())],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return
            self.stop()
        pytest.fail(f"mosquitto did not start: {self.log.read_text() if self.log.exists() else ''}")

    def _wait_ready(self) -> bool:
        assert self.process is not None
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.02)  # polling a port that is not open yet
        return False

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def restart(self) -> None:
        self.stop()
        self.start()

    @property
    def address(self) -> str:
        return f"127.0.0.1:{self.port}"


@pytest.fixture
def broker_factory(tmp_path: Path) -> Iterator[Callable[..., Mosquitto]]:
    brokers: list[Mosquitto] = []

    def start(**options: object) -> Mosquitto:
        directory = tmp_path / f"broker{len(brokers)}"
        directory.mkdir()
        broker = Mosquitto(directory, **options)  # type: ignore[arg-type]
        broker.start()
        brokers.append(broker)
        return broker

    yield start
    for broker in brokers:
        broker.stop()


@pytest.fixture
def broker(broker_factory: Callable[..., Mosquitto]) -> Mosquitto:
    return broker_factory()


# --- A subscriber that records what arrives ------------------------------------------------


@dataclass
class Received:
    topic: str
    payload: bytes
    retain: bool
    dup: bool


@dataclass
class Subscriber:
    """paho subscriber on its own network thread. With `session` it keeps a persistent
    session, so a broker with persistence queues messages for it while it is away."""

    broker: Mosquitto
    topic: str = "#"
    session: bool = False
    messages: list[Received] = field(default_factory=list)
    changed: threading.Condition = field(default_factory=threading.Condition)
    connects: int = 0
    subscribed: int = 0

    def __post_init__(self) -> None:
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2, client_id=f"test-sub-{id(self)}",
                                  clean_session=not self.session)
        self.client.on_connect = self._on_connect
        self.client.on_message = self._on_message
        self.client.on_subscribe = self._on_subscribe
        self.client.reconnect_delay_set(0.1, 0.5)
        self.client.connect("127.0.0.1", self.broker.port)
        self.client.loop_start()
        assert self.wait(lambda s: s.subscribed > 0), "subscriber did not subscribe"

    def _on_connect(self, client: mqtt.Client, userdata: object, flags: object, reason: object,
                    properties: object) -> None:
        # Subscribing on every connect; with a kept session the broker already has it.
        client.subscribe(self.topic, qos=1)
        with self.changed:
            self.connects += 1
            self.changed.notify_all()

    def _on_subscribe(self, client: mqtt.Client, userdata: object, mid: int, reasons: object,
                      properties: object) -> None:
        with self.changed:
            self.subscribed += 1
            self.changed.notify_all()

    def _on_message(self, client: mqtt.Client, userdata: object, message: mqtt.MQTTMessage) -> None:
        with self.changed:
            self.messages.append(Received(message.topic, message.payload, bool(message.retain), bool(message.dup)))
            self.changed.notify_all()

    def wait(self, predicate: Callable[[Subscriber], bool], timeout: float = WAIT) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self), timeout)

    def on(self, topic: str) -> list[Received]:
        with self.changed:
            return [m for m in self.messages if m.topic == topic]

    def close(self) -> None:
        self.client.disconnect()
        self.client.loop_stop()


@pytest.fixture
def subscribe() -> Iterator[Callable[..., Subscriber]]:
    subscribers: list[Subscriber] = []

    def start(broker: Mosquitto, topic: str = "#", session: bool = False) -> Subscriber:
        subscriber = Subscriber(broker, topic, session)
        subscribers.append(subscriber)
        return subscriber

    yield start
    for subscriber in subscribers:
        subscriber.close()
