"""What Home Assistant takes from an MQTT sensor's discovery message, written down from its
documentation (the MQTT integration's discovery topic and payload, the MQTT sensor's
configuration variables, the sensor device classes and their units), not from Korvel's
code: the tests check the bridge's configs against it and render their templates as Home
Assistant does (Jinja, with the payload as `value_json`)."""

from __future__ import annotations

import json
import re
from typing import Any

from jinja2.sandbox import ImmutableSandboxedEnvironment

TOPIC = re.compile(r"(?P<prefix>.+)/(?P<component>[^/]+)/(?:[a-zA-Z0-9_-]+/)?(?P<object_id>[a-zA-Z0-9_-]+)/config")

# The units each device class takes, as the sensor documentation spells them.
DEVICE_CLASS_UNITS = {
    "temperature": {"°C", "°F", "K"},
    "pressure": {"Pa", "kPa", "hPa", "bar", "cbar", "mbar", "mmHg", "inHg", "psi"},
    "volume_flow_rate": {"m³/h", "m³/s", "ft³/min", "L/h", "L/min", "L/s", "gal/min", "mL/s"},
    "humidity": {"%"},
    "voltage": {"V", "mV", "µV", "kV", "MV"},
}
STATE_CLASSES = {"measurement", "total", "total_increasing"}
AVAILABILITY_MODES = {"all", "any", "latest"}

SENSOR_KEYS = {
    "availability", "availability_mode", "availability_template", "availability_topic", "device", "device_class",
    "enabled_by_default", "encoding", "entity_category", "expire_after", "force_update", "icon",
    "json_attributes_template", "json_attributes_topic", "last_reset_value_template", "name", "object_id", "origin",
    "payload_available", "payload_not_available", "qos", "state_class", "state_topic", "unique_id",
    "unit_of_measurement", "value_template",
}
AVAILABILITY_KEYS = {"topic", "payload_available", "payload_not_available", "value_template"}
DEVICE_KEYS = {"configuration_url", "connections", "hw_version", "identifiers", "manufacturer", "model", "name",
               "suggested_area", "sw_version", "via_device"}
ORIGIN_KEYS = {"name", "sw_version", "support_url"}


def sensor_problems(topic: str, payload: bytes) -> list[str]:
    """What Home Assistant would refuse, or silently ignore, in a sensor's discovery message."""
    problems = []
    match = TOPIC.fullmatch(topic)
    if match is None or match["component"] != "sensor":
        problems.append(f"topic {topic}: not <prefix>/sensor/[<node_id>/]<object_id>/config")
    try:
        config = json.loads(payload)
    except ValueError:
        return [*problems, "payload: not JSON"]
    if not isinstance(config, dict):
        return [*problems, "payload: not a JSON object"]
    problems += [f"{key}: not a sensor's key" for key in config if key not in SENSOR_KEYS]
    if not isinstance(config.get("state_topic"), str):
        problems.append("state_topic: required")
    if "unique_id" not in config:
        problems.append("unique_id: needed for the device and for editing in the UI")
    problems += unit_problems(config)
    if config.get("state_class", "measurement") not in STATE_CLASSES:
        problems.append(f"state_class {config['state_class']!r}: not one of {sorted(STATE_CLASSES)}")
    problems += availability_problems(config)
    problems += mapping_problems(config, "device", DEVICE_KEYS)
    if "identifiers" not in config.get("device", {}) and "connections" not in config.get("device", {}):
        problems.append("device: needs identifiers or connections")
    problems += mapping_problems(config, "origin", ORIGIN_KEYS)
    if "origin" in config and "name" not in config["origin"]:
        problems.append("origin: needs a name")
    if config.get("qos", 0) not in (0, 1, 2):
        problems.append(f"qos {config['qos']!r}: not 0, 1 or 2")
    return problems


def unit_problems(config: dict[str, Any]) -> list[str]:
    device_class = config.get("device_class")
    if device_class is None:
        return []
    if device_class not in DEVICE_CLASS_UNITS:
        return [f"device_class {device_class!r}: not a sensor device class this table knows"]
    if config.get("unit_of_measurement") not in DEVICE_CLASS_UNITS[device_class]:
        return [f"unit_of_measurement {config.get('unit_of_measurement')!r}: not one of "
                f"{sorted(DEVICE_CLASS_UNITS[device_class])} for {device_class}"]
    return []


def availability_problems(config: dict[str, Any]) -> list[str]:
    problems = []
    if "availability" in config and "availability_topic" in config:
        problems.append("availability and availability_topic: not both")
    for entry in config.get("availability", []):
        if "topic" not in entry:
            problems.append("availability: an entry without a topic")
        problems += [f"availability.{key}: not an availability key" for key in entry if key not in AVAILABILITY_KEYS]
    if config.get("availability_mode", "latest") not in AVAILABILITY_MODES:
        problems.append(f"availability_mode {config['availability_mode']!r}: not one of {sorted(AVAILABILITY_MODES)}")
    return problems


def mapping_problems(config: dict[str, Any], name: str, keys: set[str]) -> list[str]:
    return [f"{name}.{key}: not a key of {name}" for key in config.get(name, {}) if key not in keys]


_templates = ImmutableSandboxedEnvironment()


def render(template: str, payload: bytes) -> str:
    """The template rendered on a message as Home Assistant renders it: `value` the payload
    as text, `value_json` the payload read as JSON."""
    text = payload.decode()
    return _templates.from_string(template).render(value=text, value_json=json.loads(text))


def availability_of(config: dict[str, Any], latest: dict[str, bytes]) -> bool | None:
    """Whether the sensor is available given the last message on each topic (`latest`):
    True or False when every availability topic has said one or the other, else None
    (availability_mode all: when every one says available; any: when one does)."""
    said = []
    for entry in config["availability"]:
        if entry["topic"] not in latest:
            return None
        state = render(entry["value_template"], latest[entry["topic"]])
        if state not in (entry.get("payload_available", "online"), entry.get("payload_not_available", "offline")):
            return None
        said.append(state == entry.get("payload_available", "online"))
    return all(said) if config.get("availability_mode") == "all" else any(said)
