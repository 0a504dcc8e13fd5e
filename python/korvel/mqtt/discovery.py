"""Home Assistant's MQTT discovery: what makes each key of each node a sensor there.

    <discovery prefix>/sensor/<unique id>_<key>/config   retained, one per node and key:
        the sensor (name, unique_id, device_class, unit_of_measurement, state_class),
        where its readings come (state_topic, value_template), when it is available
        (the node's status and the bridge's own state, both online), and the device
        it belongs to (the node: identifiers, model, name)

An empty retained message on a config's topic removes the sensor (and the device with
its last sensor). Everything here is pure: topics and payloads from a node's messages.
"""

from __future__ import annotations

import json
import re
from collections.abc import Collection
from dataclasses import dataclass
from typing import Any

from .. import __version__
from ..models import MODEL_KEYS, QUANTITIES
from .messages import NodeMessages, check_prefix, uid_text
from .settings import PAYLOADS

DISCOVERY_PREFIX = "homeassistant"  # where Home Assistant looks unless told otherwise

# Home Assistant's device class for each quantity of the model table, and its spelling
# of a unit where ours differs (it takes "psi" for pressure, not "PSI").
DEVICE_CLASSES = {"Temperature": "temperature", "Pressure": "pressure", "Flow": "volume_flow_rate"}
UNIT_SPELLINGS = {"PSI": "psi"}

# Both availability topics carry our JSON states: {"state": "online" | "offline", ...}.
STATE_TEMPLATE = "{{ value_json.state }}"


def check_discovery_prefix(prefix: str) -> str:
    """Returns `prefix` if it can start the discovery topics; raises ValueError otherwise
    (the rule of a topic prefix)."""
    return check_prefix(prefix, "--discovery-prefix")


def object_id(unique_id: int, key: str) -> str:
    """<unique id>_<key>, with what Home Assistant does not take in an object id
    (anything but letters, digits, '_' and '-') as '_'."""
    return re.sub(r"[^A-Za-z0-9_-]", "_", f"{uid_text(unique_id)}_{key}")


def config_topic(discovery_prefix: str, unique_id: int, key: str) -> str:
    return f"{discovery_prefix}/sensor/{object_id(unique_id, key)}/config"


def device_name(messages: NodeMessages) -> str:
    """The node's name from the nodes file or config, else its model and unique id
    ('VESSIRA 4b00000000000001'): a name that stays when the node's address changes."""
    return messages.name or f"{messages.model} {uid_text(messages.unique_id)}"


def state_source(messages: NodeMessages, key: str, payload: str) -> tuple[str, str]:
    """The topic that carries `key`'s readings in the output's `payload` mode, and the
    template that takes the value out of a message there. Raises ValueError for an
    unknown mode."""
    if payload == "reading":
        return messages.reading_topic(key), "{{ value_json.value }}"
    if payload == "batch":
        # Subscripts, not attributes: Jinja reads value_json.values as the dict's method.
        return messages.batch_topic, f"{{{{ value_json['values']['{key}'][-1] }}}}"
    raise ValueError(f"unknown payload {payload!r}: expected one of {', '.join(PAYLOADS)}")


def sensor_config(messages: NodeMessages, key: str, *, bridge_topic: str, payload: str = "reading",
                  qos: int = 1) -> dict[str, Any]:
    """The config of `key`'s sensor of the node of `messages`, published by the bridge
    whose state is on `bridge_topic`. Raises ValueError for an unknown payload mode."""
    uid = uid_text(messages.unique_id)
    quantity = QUANTITIES.get(key)
    topic, template = state_source(messages, key, payload)
    config: dict[str, Any] = {"name": quantity.title if quantity else key, "unique_id": f"korvel_{uid}_{key}"}
    if quantity is not None:
        device_class = DEVICE_CLASSES.get(quantity.title)
        if device_class is not None:
            config["device_class"] = device_class
        config["unit_of_measurement"] = UNIT_SPELLINGS.get(quantity.unit, quantity.unit)
    config.update(state_class="measurement", state_topic=topic, value_template=template, qos=qos)
    # Available only while both say online: a node's status alone outlives a bridge that died.
    config["availability"] = [{"topic": availability, "value_template": STATE_TEMPLATE, "payload_available": "online",
                               "payload_not_available": "offline"}
                              for availability in (messages.status_topic, bridge_topic)]
    config["availability_mode"] = "all"
    config["device"] = {"identifiers": [f"korvel_{uid}"], "name": device_name(messages), "model": messages.model}
    config["origin"] = {"name": "korvel", "sw_version": __version__}
    return config


@dataclass(frozen=True)
class Discovery:
    """What the configs of one output's nodes share: the discovery prefix, the bridge's
    state topic, the payload mode and QoS of the readings, and the keys it publishes
    (None: all of a model's)."""

    bridge_topic: str
    prefix: str = DISCOVERY_PREFIX
    payload: str = "reading"
    qos: int = 1
    keys: Collection[str] | None = None

    def __post_init__(self) -> None:
        if self.payload not in PAYLOADS:
            raise ValueError(f"unknown payload {self.payload!r}: expected one of {', '.join(PAYLOADS)}")

    def configs(self, messages: NodeMessages) -> dict[str, bytes]:
        """Config topic -> payload, for each key the node's model sends and the output
        publishes (none for a model the table does not hold)."""
        return {config_topic(self.prefix, messages.unique_id, key): json.dumps(
                    sensor_config(messages, key, bridge_topic=self.bridge_topic, payload=self.payload, qos=self.qos),
                    ensure_ascii=False).encode()
                for key in MODEL_KEYS.get(messages.model, ()) if self.keys is None or key in self.keys}
