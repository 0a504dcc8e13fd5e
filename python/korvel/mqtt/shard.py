"""Splitting one list of nodes over N gateways.

Each node goes to the shard given by a hash of its address text "host:port" (IPv6
literals in brackets). The hash is SHA-256, so every gateway, whatever its process or
Python version, computes the same split from the same list: each node is taken by
exactly one of them. The address must be spelled the same way on every gateway
("nodeA.local:5000" and "10.0.0.7:5000" are different texts).
"""

from __future__ import annotations

import hashlib
import re
from collections.abc import Iterable
from typing import TypeVar

from ..nodes import NodeAddress

Address = TypeVar("Address", bound=tuple[str, int])


def node_key(host: str, port: int) -> str:
    """The address text that names a node in shards and payloads."""
    return str(NodeAddress(host, port))


def shard_of(key: str, count: int) -> int:
    """The shard (0 to count - 1) of the node with address text `key`: the first eight
    bytes of its SHA-256 as a big-endian number, modulo `count`."""
    digest = hashlib.sha256(key.encode("utf-8")).digest()
    return int.from_bytes(digest[:8], "big") % count


def parse_shard(text: str) -> tuple[int, int]:
    """Reads `I/N` with 0 <= I < N. Raises ValueError with a one-line message for
    anything else ("1", "2/2", "-1/2", "a/b", "1/0")."""
    match = re.fullmatch(r"([0-9]+)/([0-9]+)", text)
    if match is None:
        raise ValueError(f"invalid --shard {text!r}: expected I/N, for example 0/2")
    index, count = int(match[1]), int(match[2])
    if not 0 <= index < count:
        raise ValueError(f"invalid --shard {text!r}: I must be from 0 to N-1")
    return index, count


def take_shard(nodes: Iterable[Address], index: int, count: int) -> list[Address]:
    """The nodes of shard `index` of `count`, in their original order."""
    return [node for node in nodes if shard_of(node_key(*node), count) == index]
