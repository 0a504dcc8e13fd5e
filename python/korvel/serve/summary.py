"""What a config would run, as ``korvel serve --check`` prints it: the fleet's keywords
that differ from their defaults, every node with its name and tags, every output with its
target, and the listening address. A secret shows only where it comes from."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping

from ..outputs.delivery import DeliveryOptions
from .config import (
    FileOutput,
    Http,
    InfluxOutput,
    MqttOutput,
    Node,
    Output,
    PostgresOutput,
    Secret,
    ServeConfig,
)


def secret_text(secret: Secret, environ: Mapping[str, str]) -> str:
    """Where a secret comes from, and whether it is there: a missing file or variable is
    likely a mistake, but the service may run with other files and another environment."""
    if secret.file is not None:
        return f"{secret}" if secret.file.exists() else f"(from {secret.file}: missing here)"
    return f"{secret}" if secret.env in environ else f"(from ${secret.env}: not set here)"


def node_line(node: Node) -> str:
    tags = " ".join(f"{name}={value}" for name, value in node.tags.items())
    return "  ".join(part for part in (f"  {node.address}", node.name and repr(node.name), tags) if part)


def seconds(value: float) -> str:
    return f"{value:g} s"


UNITS = ((2**30, "GiB"), (10**9, "GB"), (2**20, "MiB"), (10**6, "MB"), (2**10, "KiB"), (10**3, "kB"))


def size(value: int) -> str:
    """Bytes in the largest unit that divides them, as they were likely written."""
    for unit, name in UNITS:
        if value % unit == 0:
            return f"{value // unit} {name}"
    return f"{value} bytes"


def delivery_lines(delivery: DeliveryOptions) -> list[str]:
    indent = " " * 12
    return [f"{indent}spool {delivery.spool_dir} up to {size(delivery.spool_size)}, when full: {delivery.when_full}",
            f"{indent}memory {size(delivery.buffer_size)}, batches of {size(delivery.batch_size)}, flush every "
            f"{seconds(delivery.flush_every)}, sync every {seconds(delivery.sync_every)}"]


def output_line(output: Output, environ: Mapping[str, str]) -> str:
    parts: list[str]
    if isinstance(output, FileOutput):
        parts = [f"file      {output.path}"]
        if output.rotate_size is not None:
            parts.append(f"rotate at {output.rotate_size} bytes")
        if output.rotate_every is not None:
            parts.append(f"rotate every {seconds(output.rotate_every)}")
        parts.append(f"sync every {seconds(output.sync_every)}")
    elif isinstance(output, InfluxOutput):
        parts = [f"influx    {output.url} (v{output.version})"]
        if output.version == 2:
            parts.append(f"org {output.org!r}, bucket {output.bucket!r}")
        if output.precision != "ns":
            parts.append(f"times in {output.precision}")
        if not output.gzip:
            parts.append("not compressed")
        if output.token is not None:
            parts.append(f"token {secret_text(output.token, environ)}")
    elif isinstance(output, PostgresOutput):
        parts = [f"postgres  {output.dsn}", f"table {output.table}"]
        if output.password is not None:
            parts.append(f"password {secret_text(output.password, environ)}")
    else:
        parts = mqtt_parts(output, environ)
    if not isinstance(output, InfluxOutput | PostgresOutput) and output.keys is not None:
        parts.append(f"keys {','.join(output.keys)}")
    kind = parts[0].split()[0]
    if output.name and not re.fullmatch(rf"{kind}(-\d+)?", output.name):  # not a name given by default
        parts.append(f"named {output.name!r}")
    return "  " + ", ".join(parts)


def mqtt_parts(output: MqttOutput, environ: Mapping[str, str]) -> list[str]:
    parts = [f"mqtt      {output.broker}" + (" with TLS" if output.tls else ""), f"topics {output.topic_prefix}/...",
             f"qos {output.qos}"]
    if output.shard is not None:
        parts.append(f"shard {output.shard[0]}/{output.shard[1]}")
    if output.username is not None:
        parts.append(f"user {output.username!r}")
    if output.password is not None:
        parts.append(f"password {secret_text(output.password, environ)}")
    if output.home_assistant:
        parts.append("Home Assistant discovery")
    return parts


def http_line(http: Http, environ: Mapping[str, str]) -> str:
    scheme = "https" if http.tls_cert is not None else "http"
    if http.token is not None:
        access = f"bearer token {secret_text(http.token, environ)}"
    else:
        access = "no token" + (" (insecure = true)" if http.insecure else "")
    return f"http: {scheme}://{http.listen}/ (the dashboard, /metrics, /api/nodes), {access}"


def summary(config: ServeConfig, environ: Mapping[str, str] | None = None) -> list[str]:
    """The lines --check prints for a config that checks."""
    environ = os.environ if environ is None else environ
    given = ", ".join(f"{key} = {config.fleet[key]!r}" for key in config.fleet_given)
    lines = [f"{config.path}: good; it would run:",
             f"fleet: {given}; the others at their defaults" if given else "fleet: every keyword at its default",
             f"nodes: {len(config.nodes)}" + (f" (with those of {config.nodes_file})" if config.nodes_file else "")]
    lines += [node_line(node) for node in config.nodes]
    lines.append(f"outputs: {len(config.outputs)}")
    for output in config.outputs:
        lines.append(output_line(output, environ))
        if output.delivery is not None:
            lines += delivery_lines(output.delivery)
    lines.append(http_line(config.http, environ))
    return lines
