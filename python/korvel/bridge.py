"""Publishes the nodes' readings to an MQTT broker, one message per reading on
<prefix>/<unique id>/<key> with a JSON payload (time, value, seq, node, model); each
node's state (online, or offline with the reason) on <prefix>/<unique id>/status, and
the bridge's own on <prefix>/bridges/<client id>, both retained, the latter also as the
bridge's last will, so consumers see a bridge that died. A node's state names the bridge
and its run (bridge, bridge_started): it is current only while that bridge's state is
online with the same started.

Delivery is at least once (QoS 1, the default): messages the broker has not
acknowledged are sent again after a reconnect, so a consumer may see a reading twice;
(topic, seq) tells the repeats. While the broker is away or slow the bridge stops
taking readings, the nodes are held back, and nothing is dropped. The bridge retries
the broker with growing waits; only the first connection must succeed.

With --shard I/N a bridge takes only the nodes whose address hashes to shard I of N:
give N bridges the same node list and shards 0/N to N-1/N, and each node is watched by
exactly one of them. The password comes from --password-file or the environment
variable KORVEL_MQTT_PASSWORD, never from the command line.

    korvel bridge --nodes nodes.txt --broker mqtt.local:1883
    korvel bridge --nodes nodes.txt --broker mqtt.local --tls --shard 0/2 \\
        --username gw1 --password-file /etc/korvel/mqtt
"""

from __future__ import annotations

import argparse
import logging
import os
import select
import signal
import socket
import sys
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import Korvel

from .bridge_messages import NodeMessages, bridge_payload, bridge_topic, check_prefix, model_name
from .cli import CommandError, StatusLine, add_fleet_arguments, add_node_arguments, nodes_from, positive
from .log import EventLogger, node_logger, setup_logging
from .nodes import NodeAddress
from .shard import node_key, parse_shard, take_shard

if TYPE_CHECKING:
    from .broker_link import BrokerLink

log = logging.getLogger("korvel.bridge")
HELP = "publish the nodes' readings to an MQTT broker (pip install 'korvel[mqtt]')"
DATA_HEADER = 253
PASSWORD_ENV = "KORVEL_MQTT_PASSWORD"


class BridgeError(CommandError):
    """A failure reported as one line and exit status 1: the broker unreachable or
    refusing, a bad option, an unreadable file."""


@dataclass
class BrokerSettings:
    host: str
    port: int
    client_id: str
    username: str | None = None
    password: str | None = None  # never logged, never in a message
    tls: bool = False
    ca_file: str | None = None
    keepalive: int = 30
    connect_timeout: float = 5.0
    reconnect_min: float = 0.5
    reconnect_max: float = 30.0

    @property
    def address(self) -> str:
        return node_key(self.host, self.port)


@dataclass
class NodeState:
    key: str                              # "host:port"
    messages: NodeMessages | None = None  # known once the node has identified
    online: bool = False
    seq: int = 0                          # packets published for this node
    reason: str = ""


class Bridge:
    """Publishes a fleet's readings and node states to one broker. `fleet` is a
    Korvel.Fleet or anything with the same add/start/stop/poll/fileno/stats.

    One thread runs one select loop over three descriptors: the fleet's (readable while
    events wait), the broker socket, and a wake-up pipe for stop(). Events are taken
    from the fleet only while the broker is connected, fewer than `window` QoS 1
    messages wait for the broker's acknowledgement and the socket has taken everything
    written so far. Otherwise the fleet's bounded queue fills and the fleet stops
    reading from the nodes: memory stays bounded and nothing is dropped."""

    def __init__(self, fleet: Any, nodes: Iterable[tuple[str, int]], settings: BrokerSettings, *,
                 prefix: str = "korvel", qos: int = 1, window: int = 1000, batch: int = 512,
                 shard: str = "", status: StatusLine | None = None) -> None:
        from .broker_link import BrokerLink  # paho: the mqtt extra

        self.fleet = fleet
        self.prefix = prefix
        self.qos = qos
        self.window = window
        self.batch = batch
        self.shard = shard
        self.status = status
        self.client_id = settings.client_id
        self.topic = bridge_topic(prefix, settings.client_id)
        # Names this run in every state it publishes, the last will included: a restarted
        # bridge has the same client id, and the statuses an earlier run left are not its.
        self.started = round(time.time(), 6)
        will = bridge_payload(False, "link lost", started=self.started)
        self.link: BrokerLink = BrokerLink(settings, (self.topic, will), self._announce)
        self.nodes: dict[int, NodeState] = {}
        addresses: dict[int, NodeAddress] = {}
        for host, port in nodes:
            handle = fleet.add(host, port)
            self.nodes[handle] = NodeState(node_key(host, port))
            addresses[handle] = NodeAddress(host, port)
        self.addresses = addresses
        self.events_log = EventLogger(fleet, addresses)
        self.readings_in = 0
        self.bad_packets = 0
        self._handlers: dict[type, Callable[[Any], None]] = {}
        self._stopping = False
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._rates = (time.monotonic(), 0, 0)

    def stop(self) -> None:
        """Ends run() soon; safe from a signal handler or another thread."""
        self._stopping = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass

    def run(self) -> None:
        """Connects to the broker (BridgeError if it cannot), starts the fleet and
        publishes until stop(); then says the nodes and the bridge are offline."""
        try:
            self.link.connect_first()
            self.fleet.start()
            self._loop()
            self._finish()
            if self.status is not None:
                self.status.finish(self.summary())
        finally:
            if self.status is not None:
                self.status.clear()
            self.fleet.stop()
            os.close(self._wake_r)
            os.close(self._wake_w)

    # --- the loop ---------------------------------------------------------------------

    def _loop(self) -> None:
        link = self.link
        fleet_fd = self.fleet.fileno()
        next_tick = 0.0
        while not self._stopping:
            now = time.monotonic()
            if now >= next_tick or (link.retry_at is not None and now >= link.retry_at):
                link.tick(now)
                next_tick = now + 1.0
                if self.status is not None:
                    self.status.show(self.status_text(now), now)
            sock = link.client.socket()
            backlog = link.backlog
            take = link.connected and link.pending < self.window and not backlog
            readable = [self._wake_r, fleet_fd] if take else [self._wake_r]
            if sock is not None:
                readable.append(sock)
            timeout = next_tick - now
            if link.retry_at is not None:
                timeout = min(timeout, link.retry_at - now)
            ready, writable, _ = select.select(readable, [sock] if backlog and sock is not None else [], [],
                                               max(timeout, 0.0))
            if sock is not None and (ready or writable):
                link.service(sock in ready, bool(writable))
            if take and fleet_fd in ready:
                self._take_events()

    def _take_events(self) -> None:
        room = max(1, min(self.batch, self.window - self.link.pending))
        for event in self.fleet.poll(0, room):
            handler = self._handlers.get(type(event))
            if handler is None:
                handler = self._handlers[type(event)] = self._handler_for(event)
            handler(event)

    def _handler_for(self, event: Any) -> Callable[[Any], None]:
        # By class name, as korvel.log does, so a stand-in fleet's events work too.
        return {"NodePacket": self._on_packet, "NodeConnected": self._on_connected,
                "NodeDisconnected": self._on_disconnected}.get(type(event).__name__, self.events_log.log)

    # --- events -------------------------------------------------------------------------

    def _on_packet(self, event: Any) -> None:
        state = self.nodes.get(event.node)
        if state is None or state.messages is None or event.header != DATA_HEADER:
            return
        try:
            values = event.values()
        except Korvel.LibraryError as error:  # a packet its model cannot read: counted, logged, skipped
            self.bad_packets += 1
            node_logger(self.addresses[event.node]).warning("unreadable data packet: %s", error)
            return
        state.seq += 1
        seq, messages, publish, qos, time_ = state.seq, state.messages, self.link.publish, self.qos, event.time
        for key, value in values.items():
            publish(messages.reading_topic(key), messages.reading_payload(time_, value, seq), qos)
        self.readings_in += len(values)

    def _on_connected(self, event: Any) -> None:
        self.events_log.log(event)
        state = self.nodes.get(event.node)
        if state is None:
            return
        model = model_name(event.device_type)
        old = state.messages
        if old is None or (old.model, old.unique_id) != (model, event.unique_id):
            state.messages = NodeMessages(self.prefix, state.key, event.unique_id, model)
        state.online, state.reason = True, ""
        self._publish_node_status(state, event.time)

    def _on_disconnected(self, event: Any) -> None:
        self.events_log.log(event)
        state = self.nodes.get(event.node)
        if state is not None and state.online:  # said once, not at every failed retry
            state.online, state.reason = False, f"{event.message} (code {event.code})"
            self._publish_node_status(state, event.time)

    def _publish_node_status(self, state: NodeState, when: float) -> None:
        if state.messages is not None:
            payload = state.messages.status_payload(state.online, when, self.client_id, state.reason,
                                                    bridge_started=self.started)
            self.link.publish(state.messages.status_topic, payload, 1, retain=True)

    def _announce(self) -> None:
        """On every connect: the bridge is online, and the nodes' states again (a broker
        that restarted without persistence has forgotten its retained messages)."""
        extra: dict[str, Any] = {"nodes": len(self.nodes)}
        if self.shard:
            extra["shard"] = self.shard
        extra["started"] = self.started
        self.link.publish(self.topic, bridge_payload(True, **extra), 1, retain=True)
        now = time.time()
        for state in self.nodes.values():
            self._publish_node_status(state, now)

    # --- the end ------------------------------------------------------------------------

    def _finish(self, drain_timeout: float = 5.0) -> None:
        """Publishes the offline states, waits for the broker to acknowledge what is
        outstanding (up to `drain_timeout`), then disconnects cleanly."""
        now = time.time()
        for state in self.nodes.values():
            if state.online:
                state.online, state.reason = False, "bridge stopped"
                self._publish_node_status(state, now)
        self.link.publish(self.topic, bridge_payload(False, "stopped", started=self.started), 1, retain=True)
        deadline = time.monotonic() + drain_timeout
        while (self.link.pending or self.link.backlog) and time.monotonic() < deadline:
            self.link.tick(time.monotonic())
            self.link.wait(0.2)
        if self.link.pending:
            log.warning("%d messages not acknowledged by the broker at exit", self.link.pending)
        self.link.disconnect()

    def summary(self) -> str:
        return f"bridge: stopped; {self.readings_in} readings taken, {self.link.published} messages published"

    def status_text(self, now: float) -> str:
        then, readings, published = self._rates
        span = max(now - then, 1e-6)
        self._rates = (now, self.readings_in, self.link.published)
        stats = self.fleet.stats()
        return (f"bridge: {(self.readings_in - readings) / span:,.0f} readings/s in, "
                f"{(self.link.published - published) / span:,.0f} messages/s published, "
                f"queue {stats.queued}, in flight {self.link.pending}, "
                f"nodes {stats.streaming}/{stats.nodes} up, broker {'up' if self.link.connected else 'down'}")



# --- the command --------------------------------------------------------------------------


def parse_host_port(text: str, what: str, default_port: int | None = None) -> tuple[str, int]:
    """'host:port', '[v6]:port', or 'host' / '[v6]' when a default port is given.
    Raises BridgeError for anything else."""
    host, port_text = text, ""
    if text.startswith("["):
        close = text.find("]")
        if close > 0 and (close == len(text) - 1 or text[close + 1] == ":"):
            host, port_text = text[1:close], text[close + 2:]
        else:
            host = ""
    elif text.count(":") == 1:
        host, port_text = text.split(":")
    elif ":" in text:
        host = ""  # an IPv6 literal needs brackets
    if not port_text and default_port is not None and host:
        return host, default_port
    if not host or not port_text.isdigit() or not 0 < int(port_text) < 65536:
        raise BridgeError(f"invalid {what} {text!r}: expected HOST:PORT")
    return host, int(port_text)


def read_password(path: str | None, environ: dict[str, str] | os._Environ[str]) -> str | None:
    """The first line of `path`, else $KORVEL_MQTT_PASSWORD, else None."""
    if path is None:
        return environ.get(PASSWORD_ENV)
    try:
        with open(path, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        raise BridgeError(f"cannot read --password-file {path}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise BridgeError(f"cannot read --password-file {path}: not UTF-8 text") from None


def default_client_id(shard: tuple[int, int] | None) -> str:
    base = "korvel-" + socket.gethostname().split(".")[0]
    return f"{base}-{shard[0]}of{shard[1]}" if shard else base


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--broker", required=True, metavar="HOST:PORT",
                        help="the MQTT broker (port 1883 if left out, 8883 with --tls)")
    parser.add_argument("--topic-prefix", default="korvel", metavar="PREFIX",
                        help="first topic levels (default korvel)")
    parser.add_argument("--qos", type=int, choices=(0, 1), default=1,
                        help="QoS of the readings (default 1, at least once; with 0 readings in flight when "
                             "the link drops are lost)")
    parser.add_argument("--shard", metavar="I/N",
                        help="take only the nodes whose address hashes to shard I of N (0 <= I < N)")
    parser.add_argument("--client-id", metavar="ID",
                        help="MQTT client id, one per bridge (default korvel-<host name>, with -IofN for a shard)")
    parser.add_argument("--username", metavar="USER", help="user name for the broker")
    parser.add_argument("--password-file", metavar="FILE",
                        help=f"read the password from the first line of FILE (else from ${PASSWORD_ENV})")
    parser.add_argument("--tls", action="store_true", help="connect with TLS, checking the broker's certificate")
    parser.add_argument("--ca-file", metavar="FILE",
                        help="CA certificates to check the broker with (default: the system's); implies --tls")
    parser.add_argument("--window", type=int, default=1000, metavar="N",
                        help="most messages awaiting the broker's acknowledgement (default 1000)")
    parser.add_argument("--reconnect-max", type=positive, default=30.0, metavar="S",
                        help="longest wait between tries to reach the broker again (default 30)")
    parser.add_argument("--quiet", action="store_true", help="no status line")
    add_fleet_arguments(parser)


def settings_from(args: argparse.Namespace, shard: tuple[int, int] | None) -> BrokerSettings:
    """The broker's settings from the options; raises BridgeError for bad ones."""
    tls = bool(args.tls or args.ca_file)
    host, port = parse_host_port(args.broker, "--broker", 8883 if tls else 1883)
    client_id = args.client_id if args.client_id is not None else default_client_id(shard)
    if not client_id or any(c in client_id for c in "/+#"):
        raise BridgeError(f"invalid --client-id {client_id!r}: it is a topic level, so no '/', '+' or '#'")
    if args.password_file is not None and args.username is None:
        raise BridgeError("--password-file needs --username")
    if args.window < 1:
        raise BridgeError("--window must be at least 1")
    password = read_password(args.password_file, os.environ) if args.username is not None else None
    return BrokerSettings(host, port, client_id, username=args.username, password=password, tls=tls,
                          ca_file=args.ca_file, connect_timeout=args.connect_timeout,
                          reconnect_max=max(args.reconnect_max, 0.5))


def run(args: argparse.Namespace) -> int:
    try:
        shard = parse_shard(args.shard) if args.shard else None
        prefix = check_prefix(args.topic_prefix)
    except ValueError as error:
        raise BridgeError(str(error)) from None
    settings = settings_from(args, shard)
    nodes = nodes_from(args)
    try:
        import paho.mqtt.client  # noqa: F401
    except ImportError:
        raise BridgeError("the bridge needs paho-mqtt: pip install 'korvel[mqtt]'") from None
    from .tracker import make_fleet

    if shard is not None:
        nodes = take_shard(nodes, *shard)
    status = None if args.quiet else StatusLine(sys.stderr, every=10.0)
    setup_logging(args.log_level, handler=status.handler() if status else None)
    bridge = Bridge(make_fleet(args.connect_timeout, args.backoff_max), nodes, settings, prefix=prefix,
                    qos=args.qos, window=args.window, shard=args.shard or "", status=status)
    # Stopping must not land in the middle of a publish: the handlers only ask the loop to end.
    previous = {sig: signal.signal(sig, lambda *_: bridge.stop()) for sig in (signal.SIGINT, signal.SIGTERM)}
    try:
        bridge.run()
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    return 0
