"""What the bridge needs to reach its broker, and the one error the bridge raises."""

from __future__ import annotations

import socket
from dataclasses import dataclass

import Korvel

from ..nodes import NodeAddress, parse_node
from .shard import node_key

DEFAULTS = Korvel.FLEET_DEFAULTS
MAX_WINDOW = 65535  # QoS 1 messages awaiting acknowledgement: one per MQTT packet id
PAYLOADS = ("reading", "batch")  # a message per reading (the default), or per node and hand-over


class BridgeError(Exception):
    """The bridge cannot go on: the broker unreachable or refusing, a CA file it cannot
    use. The message is one line, fit for the user."""


def parse_broker(text: str, default_port: int) -> NodeAddress:
    """'host:port' or '[v6]:port', or 'host' / '[v6]' for the default port. Raises
    ValueError for anything else."""
    spelled = text.strip()
    if ":" not in spelled or (spelled.startswith("[") and spelled.endswith("]")):
        spelled += f":{default_port}"
    return parse_node(spelled)


def default_client_id(shard: tuple[int, int] | None) -> str:
    """korvel-HOST, with -IofN for a shard: one per gateway, the same after a restart."""
    base = "korvel-" + socket.gethostname().split(".")[0]
    return f"{base}-{shard[0]}of{shard[1]}" if shard else base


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
    # The broker is waited for as the fleet waits for its nodes (see Korvel.backoff_delay).
    connect_timeout: float = DEFAULTS["connect_timeout"]
    reconnect_min: float = DEFAULTS["backoff_min"]
    reconnect_max: float = DEFAULTS["backoff_max"]

    @property
    def address(self) -> str:
        return node_key(self.host, self.port)
