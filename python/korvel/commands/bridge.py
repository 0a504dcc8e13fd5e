"""Publishes the nodes' readings to an MQTT broker, one message per reading on
<prefix>/<unique id>/<key> with a JSON payload (time, value, seq, node, model); each
node's state (online, or offline with the reason) on <prefix>/<unique id>/status, and
the bridge's own on <prefix>/bridges/<client id>, both retained, the latter also as the
bridge's last will, so consumers see a bridge that died. A node's state names the bridge
and its run (bridge, bridge_started): it is current only while that bridge's state is
online with the same started. With --payload batch, instead of a message per reading:
one per node each time readings are handed on, on <prefix>/<unique id>/readings, the
readings as arrays (time, seq, and values by key, null where a packet lacks one).

Delivery is at least once (QoS 1, the default): messages the broker has not
acknowledged are sent again after a reconnect, so a consumer may see a reading twice;
(topic, seq) tells the repeats. While the broker is away or slow the bridge stops
taking readings, the nodes are held back, and nothing is dropped. The bridge retries
the broker with growing waits; only the first connection must succeed.

With --shard I/N a bridge takes only the nodes whose address hashes to shard I of N:
give N bridges the same node list and shards 0/N to N-1/N, and each node is watched by
exactly one of them. The nodes file is followed while the bridge runs: nodes added to
it (of its shard) are published, nodes taken out are let go and their retained status
cleared (an empty message). The password comes from --password-file or the environment
variable KORVEL_MQTT_PASSWORD, never from the command line.

With --home-assistant each node's keys appear in Home Assistant as sensors of a device
named after the node (retained discovery messages under homeassistant/, or
--discovery-prefix), available while the node and the bridge are online; a node taken out
of the nodes file takes its sensors with it.

    korvel bridge --nodes nodes.txt --broker mqtt.local:1883
    korvel bridge --nodes nodes.txt --broker mqtt.local --home-assistant
    korvel bridge --nodes nodes.txt --broker mqtt.local --tls --shard 0/2 \\
        --username gw1 --password-file /etc/korvel/mqtt
"""

from __future__ import annotations

import argparse
import os
import signal
import sys
from pathlib import Path

from .. import watchdog
from ..log import setup_logging
from ..mqtt.discovery import DISCOVERY_PREFIX, check_discovery_prefix
from ..mqtt.engine import DRAIN_TIMEOUT, Bridge
from ..mqtt.messages import check_client_id, check_prefix
from ..mqtt.settings import MAX_WINDOW, PAYLOADS, BridgeError, BrokerSettings, default_client_id, parse_broker
from ..mqtt.shard import parse_shard, take_shard
from ..nodes import NamedNode
from ..serve.config import Secret
from ..serve.secrets import SecretError, read_secret
from .common import (
    DEFAULTS,
    CommandError,
    StatusLine,
    add_fleet_arguments,
    add_keys_argument,
    add_node_arguments,
    fleet_from,
    follower_of,
    named_nodes_from,
    positive,
)

# A stopping bridge hands the broker what is outstanding before it ends.
STOP_GRACE = DRAIN_TIMEOUT + watchdog.STOP_GRACE

HELP = "publish the nodes' readings to an MQTT broker (pip install 'korvel[mqtt]')"
PASSWORD_ENV = "KORVEL_MQTT_PASSWORD"


def broker_address(text: str, default_port: int) -> tuple[str, int]:
    """'host:port' or '[v6]:port', or 'host' / '[v6]' for the default port.
    Raises CommandError for anything else."""
    try:
        return parse_broker(text, default_port)
    except ValueError:
        raise CommandError(f"invalid --broker {text!r}: expected HOST:PORT") from None


def read_password(path: str | None, environ: dict[str, str] | os._Environ[str]) -> str | None:
    """The first line of `path`, else $KORVEL_MQTT_PASSWORD, else None."""
    if path is None:
        return environ.get(PASSWORD_ENV)
    try:
        return read_secret(Secret(file=Path(path)))
    except SecretError as error:
        raise CommandError(f"cannot read --password-file {path}: {error.reason}") from None


def configure(parser: argparse.ArgumentParser) -> None:
    add_node_arguments(parser)
    parser.add_argument("--broker", required=True, metavar="HOST:PORT",
                        help="the MQTT broker (port 1883 if left out, 8883 with --tls)")
    parser.add_argument("--topic-prefix", default="korvel", metavar="PREFIX",
                        help="first topic levels (default korvel)")
    parser.add_argument("--qos", type=int, choices=(0, 1), default=1,
                        help="QoS of the readings (default 1, at least once; with 0 readings in flight when "
                             "the link drops are lost)")
    parser.add_argument("--payload", choices=PAYLOADS, default="reading",
                        help="a message per reading on PREFIX/UID/KEY (default), or batch: one per node and "
                             "hand-over on PREFIX/UID/readings, the readings as arrays")
    parser.add_argument("--shard", metavar="I/N",
                        help="take only the nodes whose address hashes to shard I of N (0 <= I < N)")
    parser.add_argument("--client-id", metavar="ID",
                        help="MQTT client id, one per bridge (default korvel-<host name>, with -IofN for a shard); "
                             "not 'status' or a reading's key, which nodes' topics end with")
    parser.add_argument("--username", metavar="USER", help="user name for the broker")
    parser.add_argument("--password-file", metavar="FILE",
                        help=f"read the password from the first line of FILE (else from ${PASSWORD_ENV})")
    parser.add_argument("--tls", action="store_true", help="connect with TLS, checking the broker's certificate")
    parser.add_argument("--ca-file", metavar="FILE",
                        help="CA certificates to check the broker with (default: the system's); implies --tls")
    parser.add_argument("--window", type=int, default=1000, metavar="N",
                        help="most messages, readings and states, awaiting the broker's acknowledgement "
                             "(default 1000)")
    parser.add_argument("--reconnect-max", type=positive, default=DEFAULTS["backoff_max"], metavar="S",
                        help="longest wait between tries to reach the broker again "
                             f"(default {DEFAULTS['backoff_max']:g})")
    parser.add_argument("--home-assistant", action="store_true",
                        help="announce the nodes' sensors to Home Assistant (MQTT discovery, retained)")
    parser.add_argument("--discovery-prefix", metavar="PREFIX",
                        help=f"where Home Assistant looks for them (default {DISCOVERY_PREFIX})")
    parser.add_argument("--quiet", action="store_true", help="no status line")
    add_keys_argument(parser, "publish")
    add_fleet_arguments(parser)


def settings_from(args: argparse.Namespace, shard: tuple[int, int] | None) -> BrokerSettings:
    """The broker's settings from the options; raises CommandError for bad ones."""
    tls = bool(args.tls or args.ca_file)
    host, port = broker_address(args.broker, 8883 if tls else 1883)
    try:
        client_id = check_client_id(args.client_id if args.client_id is not None else default_client_id(shard),
                                    args.topic_prefix)
    except ValueError as error:
        raise CommandError(str(error)) from None
    if args.password_file is not None and args.username is None:
        raise CommandError("--password-file needs --username")
    if args.window < 1:
        raise CommandError("--window must be at least 1")
    if args.window > MAX_WINDOW:
        raise CommandError(f"--window must be at most {MAX_WINDOW}, one message per MQTT packet id")
    password = read_password(args.password_file, os.environ) if args.username is not None else None
    return BrokerSettings(host, port, client_id, username=args.username, password=password, tls=tls,
                          ca_file=args.ca_file, connect_timeout=args.connect_timeout,
                          reconnect_max=max(args.reconnect_max, DEFAULTS["backoff_min"]))


def in_shard(nodes: list[NamedNode], shard: tuple[int, int] | None) -> list[NamedNode]:
    """The nodes of `shard` (all without one), in their order."""
    if shard is None:
        return nodes
    taken = set(take_shard([node.address for node in nodes], *shard))
    return [node for node in nodes if node.address in taken]


def run(args: argparse.Namespace) -> int:
    follower = follower_of(args)  # before the file is read, so that no change after it is missed
    try:
        shard = parse_shard(args.shard) if args.shard else None
        prefix = check_prefix(args.topic_prefix)
        discovery_prefix = check_discovery_prefix(args.discovery_prefix or DISCOVERY_PREFIX)
    except ValueError as error:
        raise CommandError(str(error)) from None
    if args.discovery_prefix is not None and not args.home_assistant:
        raise CommandError("--discovery-prefix needs --home-assistant")
    settings = settings_from(args, shard)
    named = named_nodes_from(args)
    named = in_shard(named, shard)
    status = None if args.quiet else StatusLine(sys.stderr, every=10.0)
    setup_logging(args.log_level, handler=status.handler() if status else None)

    def nodes_changed(now: float) -> list[NamedNode] | None:
        nodes = follower.changed(now) if follower is not None else None
        return None if nodes is None else in_shard(nodes, shard)

    try:
        bridge = Bridge(fleet_from(args), [node.address for node in named], settings, prefix=prefix,
                        qos=args.qos, window=args.window, shard=args.shard or "", status=status,
                        payload=args.payload,
                        names={(node.address.host, node.address.port): node.name for node in named if node.name},
                        keys=args.keys, nodes_changed=nodes_changed if follower is not None else None,
                        home_assistant=args.home_assistant, discovery_prefix=discovery_prefix)
        # Stopping must not land in the middle of a publish: the handlers only ask the loop to end.
        previous = {sig: signal.signal(sig, lambda *_: bridge.stop()) for sig in (signal.SIGINT, signal.SIGTERM)}
        try:
            bridge.run()
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
    except BridgeError as error:
        raise CommandError(str(error)) from None
    return 0
