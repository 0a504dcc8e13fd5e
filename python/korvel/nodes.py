"""Node addresses as the command and the package take them: ``HOST:PORT`` text, or a file
with one per line, each optionally followed by a name for the node."""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import NamedTuple


class NodeAddress(NamedTuple):
    """A node's host (name, IPv4 or IPv6 literal) and TCP port."""

    host: str
    port: int

    def __str__(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self.port}"


def parse_node(text: str) -> NodeAddress:
    """Reads ``HOST:PORT`` or ``[IPV6]:PORT``. Raises ValueError for anything else: no port,
    a port that is not a number from 1 to 65535, an empty host, an unbracketed IPv6 literal."""
    stripped = text.strip()
    host, sep, port_text = stripped.rpartition(":")
    if not sep or not host:
        raise ValueError(f"bad node {text!r}: expected HOST:PORT")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
        if not host:
            raise ValueError(f"bad node {text!r}: empty host")
    elif ":" in host:
        raise ValueError(f"bad node {text!r}: write an IPv6 address as [ADDRESS]:PORT")
    if not port_text.isdigit() or not 1 <= int(port_text) <= 65535:
        raise ValueError(f"bad node {text!r}: port must be a number from 1 to 65535")
    return NodeAddress(host, int(port_text))


class NamedNode(NamedTuple):
    """A node's address and the name a nodes file gave it ("" when none)."""

    address: NodeAddress
    name: str = ""


def parse_node_line(text: str) -> NamedNode:
    """Reads ``HOST:PORT [NAME...]``: the address, then anything after it as the node's
    name (``127.0.0.1:5000 tank-3 inlet`` names the node "tank-3 inlet"). Raises ValueError
    for a bad address."""
    address, *name = text.split()
    return NamedNode(parse_node(address), " ".join(name))


class NodeFileError(ValueError):
    """What is wrong with a nodes file: every bad line, each as "FILE, line N: why"."""

    def __init__(self, where: str, problems: list[str]) -> None:
        self.problems = problems
        head = problems[0] if len(problems) == 1 else f"{where}: {len(problems)} errors\n  " + "\n  ".join(problems)
        super().__init__(head)


def parse_node_lines(lines: Iterable[str], where: str) -> list[NamedNode]:
    """The nodes of a nodes file's lines (see :func:`read_named_nodes`), `where` naming the
    file in errors. Raises NodeFileError listing every bad line and every address listed
    again: a second line for a node would hide one of its two names."""
    nodes: list[NamedNode] = []
    first_line: dict[NodeAddress, int] = {}
    problems = []
    for number, line in enumerate(lines, 1):
        entry = line.split("#", 1)[0].strip()
        if not entry:
            continue
        try:
            node = parse_node_line(entry)
        except ValueError as error:
            problems.append(f"{where}, line {number}: {error}")
            continue
        if node.address in first_line:
            problems.append(f"{where}, line {number}: {node.address} is on line {first_line[node.address]} "
                            "already (one line per node)")
            continue
        first_line[node.address] = number
        nodes.append(node)
    if problems:
        raise NodeFileError(where, problems)
    return nodes


def read_named_nodes(path: str | os.PathLike[str]) -> list[NamedNode]:
    """One node per line, ``HOST:PORT`` and an optional name; blank lines and ``#``
    comments are skipped. Raises OSError when the file cannot be read and ValueError
    (NodeFileError naming the file and each bad line) when its content is wrong."""
    where = os.fspath(path)
    try:
        with open(path, encoding="utf-8") as file:
            text = file.read()
    except UnicodeDecodeError:
        # Its own text ('utf-8' codec can't decode ...) would not say which file.
        raise NodeFileError(where, [f"{where}: not a text file of nodes (not UTF-8)"]) from None
    return parse_node_lines(text.split("\n"), where)


@dataclass
class NodeInfo:
    """What the toolkit keeps about one node of a fleet: where it is and, once it has been
    identified, what it is."""

    address: NodeAddress
    name: str = ""  # from the nodes file; "" when none was given
    identified: bool = False
    model: str = "UNKNOWN"
    unique_id: int = 0
    latest: dict[str, float] = field(default_factory=dict)

    @property
    def id_text(self) -> str:
        return format_id(self.unique_id)

    @property
    def label(self) -> str:
        """What to call the node: its name, else its address."""
        return self.name or str(self.address)


def format_id(unique_id: int) -> str:
    """The 64-bit identifier as the toolkit shows it: 0x and 16 hex digits."""
    return f"0x{unique_id:016x}"
