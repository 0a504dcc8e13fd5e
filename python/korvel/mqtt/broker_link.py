"""The bridge's link to the MQTT broker: a paho client driven from the bridge's own
select loop (no paho thread), with reconnection, back-off and a count of messages the
broker has not yet acknowledged.

One thread owns the client: the bridge's loop calls `service` when the socket is ready
and `tick` about once a second. Nothing here takes a lock.
"""

from __future__ import annotations

import logging
import random
import select
import ssl
import time
from collections.abc import Callable
from typing import Any

import paho.mqtt.client as mqtt
from paho.mqtt.enums import CallbackAPIVersion

import Korvel

from .settings import BridgeError, BrokerSettings

log = logging.getLogger("korvel.bridge")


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
    """Owns the paho client. `pending` counts QoS 1 messages handed to paho and not yet
    acknowledged by the broker; at most `window` of them. paho keeps every such message
    and sends it again after a reconnect, so nothing taken from the fleet is lost. QoS 0
    messages are done once written: `backlog` says some are waiting.

    Readings are the caller's to hold back (it takes them only while `room`). States
    (retained, where only the latest of a topic matters) are held back here: one is
    handed to paho while connected with room in the window; otherwise it waits, and a
    newer state of its topic replaces it. At a connect, the unacknowledged copies of a
    topic whose newer state waits are dropped from paho's queue. So a broker that keeps
    dropping the link, and the states said again at each connect, hold at most `window`
    messages and one waiting state per topic."""

    def __init__(self, settings: BrokerSettings, will: tuple[str, bytes],
                 on_connected: Callable[[], None], rng: Callable[[], float] = random.random,
                 window: int = 1000) -> None:
        self.settings = settings
        self.on_connected = on_connected
        self.rng = rng
        self.window = window
        self.connected = False
        self.ever_connected = False  # before, connect_first reports failures itself
        # Message id of each QoS 1 message not yet acknowledged: the topic of a state, "" for a reading.
        self._unacked: dict[int, str] = {}
        self._states_due: dict[str, bytes] = {}  # states waiting for their turn, by topic
        self.published = 0               # messages done since start
        self.refused: str | None = None
        self.retry_at: float | None = None
        self._failures = 0  # failed links in a row
        self._delay = 0.0   # the wait before the next try

        client = mqtt.Client(CallbackAPIVersion.VERSION2, client_id=settings.client_id,
                             protocol=mqtt.MQTTv311, clean_session=True)
        # The bridge bounds what is outstanding itself; paho's own in-flight limit would
        # rescan its whole queue on every acknowledgement.
        client.max_inflight_messages_set(0)
        client.connect_timeout = settings.connect_timeout
        client.will_set(*will, qos=1, retain=True)
        if settings.username is not None:
            client.username_pw_set(settings.username, settings.password)
        if settings.tls or settings.ca_file:
            try:
                client.tls_set(ca_certs=settings.ca_file)
            except (OSError, ssl.SSLError) as error:
                raise BridgeError(f"cannot use --ca-file {settings.ca_file}: {describe_os_error(error)}") from None
        client.on_connect = self._on_connect
        client.on_disconnect = self._on_disconnect
        client.on_publish = self._on_publish
        self.client = client

    # --- connecting -------------------------------------------------------------------

    def connect_first(self) -> None:
        """Connects and waits for the broker's answer. Raises BridgeError when the broker
        cannot be reached, refuses (bad credentials), or does not answer in time."""
        where = self.settings.address
        try:
            self.client.connect(self.settings.host, self.settings.port, self.settings.keepalive)
        except (OSError, ssl.SSLError) as error:
            raise BridgeError(f"cannot reach the broker at {where}: {describe_os_error(error)}") from None
        deadline = time.monotonic() + self.settings.connect_timeout
        while not self.connected:
            if self.refused is not None:
                raise BridgeError(f"the broker at {where} refused the connection: {self.refused}")
            if self.client.socket() is None:
                raise BridgeError(f"the broker at {where} closed the connection")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BridgeError(f"no answer from the broker at {where} within {self.settings.connect_timeout:g} s")
            self.wait(min(remaining, 0.5))

    def wait(self, timeout: float) -> None:
        """Services the socket for up to `timeout` seconds (used while connecting and
        while draining at the end)."""
        sock = self.client.socket()
        if sock is None:
            time.sleep(min(timeout, 0.05))
            return
        readable, writable, _ = select.select([sock], [sock] if self.client.want_write() else [], [], timeout)
        self.service(bool(readable), bool(writable))

    def service(self, readable: bool, writable: bool) -> None:
        if readable:
            self.client.loop_read()
        if writable and self.client.socket() is not None:
            self.client.loop_write()

    def tick(self, now: float) -> None:
        """Keep-alive and reconnection; call about once a second and when `retry_at`
        is due."""
        if self.client.socket() is not None:
            self.client.loop_misc()
            return
        if self.retry_at is None:
            self._schedule_retry()
        elif now >= self.retry_at:
            self.retry_at = None
            try:
                self.client.reconnect()
            except (OSError, ssl.SSLError) as error:
                self._schedule_retry()
                log.warning("broker %s: cannot connect: %s; next try in %.1f s", self.settings.address,
                            describe_os_error(error), self._delay)

    def _schedule_retry(self) -> None:
        self._failures += 1
        self._delay = Korvel.backoff_delay(self._failures, self.settings.reconnect_min, self.settings.reconnect_max,
                                    self.rng)
        self.retry_at = time.monotonic() + self._delay

    def disconnect(self) -> None:
        """Clean disconnect: the broker discards the last will."""
        self.connected = False  # so the callback does not report a lost link
        if self.client.socket() is not None:
            self.client.disconnect()
            self.client.loop_write()

    # --- publishing -------------------------------------------------------------------

    def publish(self, topic: str, payload: bytes, qos: int, retain: bool = False) -> None:
        """A reading: handed to paho at once."""
        self._send(topic, payload, qos, retain, "")

    def publish_state(self, topic: str, payload: bytes) -> None:
        """A retained state at QoS 1, sent when its turn comes (see the class)."""
        self._states_due[topic] = payload
        self.flush_states()

    def flush_states(self) -> None:
        """Hands the waiting states that may go now to paho, oldest first."""
        if not self._states_due or not self.connected or not self.room:
            return
        due = self._states_due
        while due and self.room:
            topic = next(iter(due))
            self._send(topic, due.pop(topic), 1, True, topic)

    @property
    def states_waiting(self) -> int:
        return len(self._states_due)

    def _send(self, topic: str, payload: bytes, qos: int, retain: bool, state: str) -> None:
        info = self.client.publish(topic, payload, qos, retain)
        if qos:
            # Its acknowledgement can only come from a later loop_read.
            self._unacked[info.mid] = state

    def _drop_replaced_states(self) -> None:
        """Takes out of paho's queue the unacknowledged states that a newer one of their
        topic waits to replace; the rest goes again in its order."""
        due = self._states_due
        if not any(state in due for state in self._unacked.values() if state):
            return
        unacked, self._unacked = self._unacked, {}
        for message in self.client.drop_out_messages():
            state = unacked.get(message.mid, "")
            if state not in due:
                self._send(message.topic, bytes(message.payload), message.qos, message.retain, state)

    @property
    def pending(self) -> int:
        return len(self._unacked)

    @property
    def readings_pending(self) -> int:
        return sum(not state for state in self._unacked.values())

    @property
    def room(self) -> bool:
        return self.pending < self.window

    @property
    def backlog(self) -> bool:
        """Bytes are waiting for the socket."""
        return self.client.want_write()

    # --- paho callbacks (run inside loop_read / loop_write on this thread) -----------

    def _on_connect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        if reason.is_failure:
            self.refused = str(reason)
            if self.ever_connected:
                log.error("broker %s refused the connection: %s", self.settings.address, reason)
            return
        self.refused = None
        self._failures = 0
        self.retry_at = None
        log.info("broker %s: connected", self.settings.address)
        # The states said now wait until the copies they replace are out of paho's queue.
        self.on_connected()
        self.connected = self.ever_connected = True
        self._drop_replaced_states()
        self.flush_states()

    def _on_disconnect(self, client: Any, userdata: Any, flags: Any, reason: Any, properties: Any) -> None:
        was_connected = self.connected
        self.connected = False
        self._schedule_retry()
        if was_connected:
            log.warning("broker %s: link lost (%s); next try in %.1f s", self.settings.address, reason, self._delay)

    def _on_publish(self, client: Any, userdata: Any, mid: int, reason: Any, properties: Any) -> None:
        self.published += 1
        self._unacked.pop(mid, None)  # QoS 0 messages report here too, once written
