"""Topics and payloads the bridge publishes.

    <prefix>/<unique id, 16 hex digits>/<key>   one reading, JSON:
        {"time": 1718000000.123456, "value": 21.5, "seq": 17, "node": "10.0.0.7:5000",
         "model": "VESSIRA"}  (and "name": "tank-3" for a node the nodes file names)
    <prefix>/<unique id>/readings               with payload "batch" instead: the readings of
                                                one hand-over, JSON arrays, a packet each:
        {"time": [1718000000.123456, ...], "seq": [17, ...],
         "values": {"Flowrate_LM": [2.5, ...], "Pressure_PSI": [14.5, ...]},
         "node": "10.0.0.7:5000", "model": "STRAINOR"}  (null where a packet lacks a key)
    <prefix>/<unique id>/status                 retained: {"state": "online" | "offline", ...,
                                                "bridge": <client id>, "bridge_started": ...}
    <prefix>/bridges/<client id>                retained, with the same payload as the
                                                last will: {"state": "offline", ...,
                                                "started": ...}

`started` tells one run of a bridge from the next one with the same client id; a node's
status is stale unless its bridge is online with the `started` the status names (the
bridge may have died, or come back without reaching that node).

`seq` numbers a node's packets at this bridge from 1 (the readings of one packet share
it), so a consumer can drop the duplicates that at-least-once delivery may bring:
a (topic, seq) pair seen before is a repeat while the bridge runs.

A reading's payload is built in C++ (`Korvel._ReadingMessages`) from the topic base and
the tail escaped here once per node; `reading_payload` says the same in Python.
"""

from __future__ import annotations

import json
import math
from typing import Any

from ..models import QUANTITIES
from ..models import model_name as model_name

# The last levels of a node's topics. A bridge's state is <prefix>/bridges/<client id>,
# which the node wildcard <prefix>/+/<level> matches when the client id is one of them.
BATCH_LEVEL = "readings"  # a node's topic of batch payloads
NODE_LEVELS = frozenset({"status", BATCH_LEVEL, *QUANTITIES})


def uid_text(unique_id: int) -> str:
    return f"{unique_id:016x}"


def number_text(value: float) -> str:
    """A JSON number, the shortest text that reads back as the same double (21.53), or null."""
    if not math.isfinite(value):
        return "null"
    return repr(value)


class NodeMessages:
    """The topics and payloads of one identified node; built when it connects."""

    def __init__(self, prefix: str, node: str, unique_id: int, model: str, name: str = "") -> None:
        self.base = f"{prefix}/{uid_text(unique_id)}/"
        self.status_topic = self.base + "status"
        self.batch_topic = self.base + BATCH_LEVEL
        self.node = node
        self.unique_id = unique_id
        self.model = model
        self.name = name
        named = f',"name":{json.dumps(name)}' if name else ""
        # The end of every reading's payload: who it comes from.
        self.tail = f',"node":{json.dumps(node)}{named},"model":{json.dumps(model)}}}'
        self._topics: dict[str, str] = {}

    def reading_topic(self, key: str) -> str:
        topic = self._topics.get(key)
        if topic is None:
            topic = self._topics[key] = self.base + key
        return topic

    def reading_payload(self, time: float, value: float, seq: int) -> bytes:
        return f'{{"time":{time:.6f},"value":{number_text(value)},"seq":{seq}{self.tail}'.encode()

    def status_payload(self, online: bool, time: float, bridge: str, reason: str = "", *,
                       bridge_started: float | None = None) -> bytes:
        """`bridge` and `bridge_started` name the bridge run that says so: the state is
        current only while that bridge's own status is online with the same `started`."""
        body: dict[str, Any] = {"state": "online" if online else "offline", "time": round(time, 6)}
        if reason:
            body["reason"] = reason
        body["node"] = self.node
        if self.name:
            body["name"] = self.name
        body.update(model=self.model, bridge=bridge)
        if bridge_started is not None:
            body["bridge_started"] = bridge_started
        return json.dumps(body).encode()


def bridge_topic(prefix: str, client_id: str) -> str:
    return f"{prefix}/bridges/{client_id}"


def bridge_payload(online: bool, reason: str = "", **extra: Any) -> bytes:
    """The bridge's own state; the offline form is also its last will, so it carries no
    time of the change (the broker sends it when the bridge can no longer say when), only
    the run's `started` among `extra`."""
    body: dict[str, Any] = {"state": "online" if online else "offline"}
    if reason:
        body["reason"] = reason
    body.update(extra)
    return json.dumps(body).encode()


def check_client_id(client_id: str, prefix: str) -> str:
    """Returns `client_id` if it can name a bridge's state topic under `prefix`; raises
    ValueError otherwise: not one topic level, or the last level of a node's topics
    (subscribers of <prefix>/+/status or <prefix>/+/<key> would take the bridge's state
    for a node's)."""
    if not client_id or any(c in client_id for c in "/+#\0"):
        raise ValueError(f"invalid --client-id {client_id!r}: it is a topic level, so no '/', '+' or '#'")
    if client_id in NODE_LEVELS:
        raise ValueError(f"invalid --client-id {client_id!r}: nodes publish on {prefix}/+/{client_id}, "
                         "where the bridge's state would be taken for a node's")
    return client_id


def check_prefix(prefix: str, option: str = "--topic-prefix") -> str:
    """Returns `prefix` if it can start a topic name; raises ValueError otherwise
    (empty, wildcards, a leading or trailing '/'), naming `option` as what gave it."""
    if not prefix or any(c in prefix for c in "+#\0") or prefix.startswith("/") or prefix.endswith("/"):
        raise ValueError(f"invalid {option} {prefix!r}: no wildcards, no leading or trailing '/'")
    return prefix
