"""The bridge's link to the MQTT broker: Korvel's own MQTT client session (bytes in, bytes
out, in C++) over a non-blocking socket, plain or TLS, driven from the bridge's own select
loop, with reconnection, back-off and a count of messages the broker has not yet
acknowledged.

One thread owns the link: the bridge's loop calls `service` when the socket is ready and
`tick` about once a second. Nothing here takes a lock.
"""

from __future__ import annotations

import contextlib
import logging
import random
import select
import socket
import ssl
import time
from collections.abc import Callable

import Korvel

from .settings import BridgeError, BrokerSettings

log = logging.getLogger("korvel.bridge")

# Why a broker refuses a connection: the return codes of its CONNACK.
REFUSALS = {
    1: "Unsupported protocol version",
    2: "Client identifier not valid",
    3: "Server unavailable",
    4: "Bad user name or password",
    5: "Not authorized",
}
READ_SIZE = 1 << 18
# A plain socket takes a large write at once; TLS goes a record at a time, so that a write
# the socket could not take is offered again with the same bytes, as OpenSSL requires.
WRITE_SIZE = {False: 1 << 20, True: 1 << 14}
WOULD_BLOCK = (BlockingIOError, InterruptedError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def quick_ack(sock: socket.socket) -> None:
    """Acknowledges what came at once. The broker holds back small answers (its PUBACKs)
    until its last one is acknowledged, and a delayed acknowledgement here (up to 40 ms)
    would leave a full window waiting that long each time."""
    with contextlib.suppress(OSError, AttributeError):
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)


def describe_os_error(error: BaseException) -> str:
    if isinstance(error, ssl.SSLCertVerificationError):
        return f"TLS certificate check failed: {error.verify_message}"
    if isinstance(error, ssl.SSLError):
        return f"TLS error: {error.reason or error}"
    if isinstance(error, TimeoutError):
        return "timed out"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


class BrokerLink:
    """Owns the session and its socket. `pending` counts QoS 1 messages handed to the
    session and not yet acknowledged by the broker; at most `window` of them. The session
    keeps every such message and sends it again after a reconnect, so nothing taken from
    the fleet is lost. QoS 0 messages are done once written: `backlog` says bytes wait for
    the socket.

    Readings are the caller's to hold back (it takes them only while `room`). States
    (retained, where only the latest of a topic matters) are held back here: one is
    handed to the session while connected with room in the window; otherwise it waits, and
    a newer state of its topic replaces it. At a connect, the unacknowledged copies of a
    topic whose newer state waits are not sent again. So a broker that keeps dropping the
    link, and the states said again at each connect, hold at most `window` messages and
    one waiting state per topic."""

    def __init__(self, settings: BrokerSettings, will: tuple[str, bytes],
                 on_connected: Callable[[], None], rng: Callable[[], float] = random.random,
                 window: int = 1000) -> None:
        self.settings = settings
        self.will = will
        self.on_connected = on_connected
        self.rng = rng
        self.window = window
        self.connected = False
        self.ever_connected = False  # before, connect_first reports failures itself
        self.session = Korvel._MqttSession()
        self._states_due: dict[str, bytes] = {}  # states waiting for their turn, by topic
        self._tags: dict[str, int] = {}  # a state topic's tag in the session (readings: 0)
        self.refused: str | None = None
        self.resent = 0  # messages sent again after reconnects, since start
        self.retry_at: float | None = None
        self._failures = 0  # failed links in a row
        self._delay = 0.0   # the wait before the next try
        self._sock: socket.socket | None = None
        self._opened = 0.0      # when the socket was connected: the broker's answer is due within connect_timeout
        self._last_out = 0.0    # when bytes last went out: the keep-alive's clock
        self._ping_sent: float | None = None
        self._context: ssl.SSLContext | None = None
        if settings.tls or settings.ca_file:
            try:
                self._context = ssl.create_default_context(cafile=settings.ca_file)
            except (OSError, ssl.SSLError) as error:
                raise BridgeError(f"cannot use --ca-file {settings.ca_file}: {describe_os_error(error)}") from None

    # --- connecting -------------------------------------------------------------------

    def connect_first(self) -> None:
        """Connects and waits for the broker's answer. Raises BridgeError when the broker
        cannot be reached, refuses (bad credentials), or does not answer in time."""
        where = self.settings.address
        try:
            self._open()
        except (OSError, ssl.SSLError) as error:
            raise BridgeError(f"cannot reach the broker at {where}: {describe_os_error(error)}") from None
        deadline = time.monotonic() + self.settings.connect_timeout
        while not self.ever_connected:  # accepted once: a link lost right after comes back by itself
            if self.refused is not None:
                raise BridgeError(f"the broker at {where} refused the connection: {self.refused}")
            if self._sock is None:
                raise BridgeError(f"the broker at {where} closed the connection")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self._close()
                raise BridgeError(f"no answer from the broker at {where} within {self.settings.connect_timeout:g} s")
            self.wait(min(remaining, 0.5))

    def _open(self) -> None:
        """Connects the socket (blocking, up to connect_timeout, TLS handshake included) and
        says CONNECT. Raises OSError or ssl.SSLError."""
        settings = self.settings
        sock = socket.create_connection((settings.host, settings.port), timeout=settings.connect_timeout)
        try:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if self._context is not None:
                sock = self._context.wrap_socket(sock, server_hostname=settings.host)
            sock.setblocking(False)
        except BaseException:
            sock.close()
            raise
        self._sock = sock
        topic, payload = self.will
        self.session.start(settings.client_id, settings.keepalive, True, settings.username, settings.password,
                           topic, payload, 1, True)
        self._opened = self._last_out = time.monotonic()
        self._ping_sent = None
        self.send()

    def socket(self) -> socket.socket | None:
        """The broker's socket while there is one, for whoever waits on it."""
        return self._sock

    def wait(self, timeout: float) -> None:
        """Services the socket for up to `timeout` seconds (used while connecting and
        while draining at the end)."""
        sock = self._sock
        if sock is None:
            time.sleep(min(timeout, 0.05))
            return
        readable, writable, _ = select.select([sock], [sock] if self.backlog else [], [], timeout)
        self.service(bool(readable), bool(writable))

    def service(self, readable: bool, writable: bool) -> None:
        if readable:
            self._read()
        if writable:
            self.send()

    def tick(self, now: float) -> None:
        """Keep-alive and reconnection; call about once a second and when `retry_at`
        is due."""
        if self._sock is not None:
            self._keep_alive(now)
            return
        if self.retry_at is None:
            self._schedule_retry()
        elif now >= self.retry_at:
            self.retry_at = None
            try:
                self._open()
            except (OSError, ssl.SSLError) as error:
                self._schedule_retry()
                log.warning("broker %s: cannot connect: %s; next try in %.1f s", self.settings.address,
                            describe_os_error(error), self._delay)

    def _keep_alive(self, now: float) -> None:
        if not self.connected:
            if now - self._opened >= self.settings.connect_timeout:  # a broker that took the link but says nothing
                self._close()
                self._schedule_retry()
                log.warning("broker %s: cannot connect: no answer within %g s; next try in %.1f s",
                            self.settings.address, self.settings.connect_timeout, self._delay)
            return
        keepalive = self.settings.keepalive
        if not keepalive:
            return
        if self._ping_sent is not None:
            if now - self._ping_sent >= keepalive:
                self._lost("no answer to a keep-alive ping")
        elif now - self._last_out >= keepalive:
            self.session.ping()
            self._ping_sent = now
            self.send()

    def _schedule_retry(self) -> None:
        self._failures += 1
        self._delay = Korvel.backoff_delay(self._failures, self.settings.reconnect_min, self.settings.reconnect_max,
                                           self.rng)
        self.retry_at = time.monotonic() + self._delay

    def disconnect(self) -> None:
        """Clean disconnect: the broker discards the last will."""
        self.connected = False
        sock = self._sock
        if sock is None:
            return
        self.session.disconnect()
        try:  # what is left, the DISCONNECT last, within the connect timeout
            sock.settimeout(self.settings.connect_timeout)
            while out := self.session.output(WRITE_SIZE[self._context is not None]):
                self.session.consumed(sock.send(out))
        except OSError:
            pass
        self._close()

    # --- the socket -------------------------------------------------------------------

    def send(self) -> None:
        """Writes what the session has to say, as much as the socket takes now."""
        sock = self._sock
        if sock is None:
            return
        session, size = self.session, WRITE_SIZE[self._context is not None]
        while out := session.output(size):
            try:
                sent = sock.send(out)
            except WOULD_BLOCK:
                return
            except OSError as error:
                self._lost(describe_os_error(error))
                return
            session.consumed(sent)
            self._last_out = time.monotonic()
            if sent < len(out):
                return

    def _read(self) -> None:
        # Until the socket has nothing more: TLS may hold decrypted bytes select does not see.
        while (sock := self._sock) is not None:
            try:
                data = sock.recv(READ_SIZE)
            except WOULD_BLOCK:
                return
            except OSError as error:
                self._lost(describe_os_error(error))
                return
            if not data:
                self._lost("closed by the broker")
                return
            quick_ack(sock)
            got = self.session.receive(data)
            if got.error:
                self._lost(f"the broker sent {got.error}")
                return
            if got.pong:
                self._ping_sent = None
            if got.connack >= 0:
                self._on_connack(got.connack)

    def _on_connack(self, code: int) -> None:
        if code:
            self.refused = REFUSALS.get(code, f"refused with code {code}")
            if self.ever_connected:
                log.error("broker %s refused the connection: %s", self.settings.address, self.refused)
            self._close()  # as the broker does
            self._schedule_retry()
            return
        self.refused = None
        self._failures = 0
        self.retry_at = None
        log.info("broker %s: connected", self.settings.address)
        # The states said now wait; the unacknowledged copies they replace are not sent again.
        self.on_connected()
        self.connected = self.ever_connected = True
        self.resent += self.session.resend([self._tags[topic] for topic in self._states_due if topic in self._tags])
        self.flush_states()
        self.send()

    def _lost(self, reason: str) -> None:
        was_connected = self.connected
        self.connected = False
        self._close()
        self._schedule_retry()
        if was_connected:
            log.warning("broker %s: link lost (%s); next try in %.1f s", self.settings.address, reason, self._delay)

    def _close(self) -> None:
        sock, self._sock = self._sock, None
        if sock is not None:
            sock.close()

    # --- publishing -------------------------------------------------------------------

    def publish(self, topic: str, payload: bytes, qos: int, retain: bool = False) -> None:
        """A reading: handed to the session at once (written by `send`)."""
        self.session.publish(topic, payload, qos, retain, 0)

    def publish_state(self, topic: str, payload: bytes) -> None:
        """A retained state at QoS 1, sent when its turn comes (see the class)."""
        self._states_due[topic] = payload
        self.flush_states()

    def flush_states(self) -> None:
        """Hands the waiting states that may go now to the session, oldest first."""
        if not self._states_due or not self.connected or not self.room:
            return
        due, tags = self._states_due, self._tags
        while due and self.room:
            topic = next(iter(due))
            tag = tags.get(topic)
            if tag is None:
                tag = tags[topic] = len(tags) + 1
            self.session.publish(topic, due.pop(topic), 1, True, tag)

    @property
    def states_waiting(self) -> int:
        return len(self._states_due)

    @property
    def published(self) -> int:
        """Messages done since start: QoS 0 ones written, QoS 1 ones acknowledged."""
        return self.session.done

    @property
    def pending(self) -> int:
        return self.session.unacked

    @property
    def readings_pending(self) -> int:
        return self.session.unacked_readings

    @property
    def room(self) -> bool:
        return self.pending < self.window

    @property
    def backlog(self) -> bool:
        """Bytes are waiting for the socket."""
        return self._sock is not None and self.session.output_size > 0
