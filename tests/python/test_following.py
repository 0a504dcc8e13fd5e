"""Following a fleet: the notifier's dispatch to its listeners, the reconnect delay the
bridge shares with the fleet, and the package's import graph (what may import what)."""

from __future__ import annotations

import ast
import random
from pathlib import Path
from typing import Any

import pytest

import Korvel
from fake_fleet import VESSIRA, NodeConnected, NodeDisconnected, NodePacket, NodeWarning
from korvel.models import model_name
from korvel.notifier import Listener, Notifier

# --- The notifier ---------------------------------------------------------------------------


class Heard(Listener):
    """Notes every event it is handed, by kind; `name` tells listeners apart."""

    def __init__(self, name: str, log: list[tuple[str, str, int]]) -> None:
        self.name = name
        self.log = log

    def on_packet(self, event: Korvel.NodePacket) -> None:
        self.log.append((self.name, "packet", event.node))

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        self.log.append((self.name, "connected", event.node))

    def on_warning(self, event: Korvel.NodeWarning) -> None:
        self.log.append((self.name, "warning", event.node))

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        self.log.append((self.name, "disconnected", event.node))


class PacketsOnly(Listener):
    def __init__(self, log: list[tuple[str, str, int]]) -> None:
        self.log = log

    def on_packet(self, event: Korvel.NodePacket) -> None:
        self.log.append(("packets", "packet", event.node))


EVENTS: list[Any] = [
    NodeConnected(0, 1.0, VESSIRA, 7),
    NodePacket(0, 2.0, {"Temperature_C": 1.0}),
    object(),  # not a fleet event: nobody hears it
    NodeWarning(1, 3.0, 200, "bad CRC"),
    NodeDisconnected(1, 4.0, 101, "Connection refused", 0.5),
]


def test_each_event_goes_to_the_listeners_of_its_kind_in_order() -> None:
    log: list[tuple[str, str, int]] = []
    notifier = Notifier(None, [Heard("first", log), PacketsOnly(log), Heard("last", log)])
    notifier.dispatch(EVENTS)
    assert log == [
        ("first", "connected", 0), ("last", "connected", 0),
        ("first", "packet", 0), ("packets", "packet", 0), ("last", "packet", 0),
        ("first", "warning", 1), ("last", "warning", 1),
        ("first", "disconnected", 1), ("last", "disconnected", 1),
    ]


def test_listeners_added_or_removed_later_are_heard_from_the_next_event() -> None:
    log: list[tuple[str, str, int]] = []
    first = Heard("first", log)
    notifier = Notifier(None, [first])
    notifier.dispatch(EVENTS[:2])
    notifier.add_listener(Heard("late", log))
    notifier.remove_listener(first)
    notifier.dispatch(EVENTS[1:2])
    assert log == [("first", "connected", 0), ("first", "packet", 0), ("late", "packet", 0)]


# --- The reconnect delay ----------------------------------------------------------------------


@pytest.mark.parametrize(("minimum", "maximum"), [(0.5, 30.0), (0.1, 0.5), (1.0, 1.0), (2.0, 1.0), (0.3, 5.0)])
def test_backoff_doubles_up_to_the_maximum_with_jitter_above_it(minimum: float, maximum: float) -> None:
    rng = random.Random(1234)
    for failures in range(1, 16):
        delay = min(minimum * 2 ** (failures - 1), maximum)
        longest = min(1.5 * delay, maximum)
        waits = [Korvel.backoff_delay(failures, minimum, maximum, rng.random) for _ in range(500)]
        assert all(delay <= wait <= longest for wait in waits), (failures, min(waits), max(waits))
        # Spread over the whole range: not pinned to one end, not jittered below the delay.
        spread = longest - delay
        assert min(waits) <= delay + 0.05 * spread and max(waits) >= longest - 0.05 * spread


@pytest.mark.parametrize(("failures", "low", "high"), [
    (1, 0.5, 0.75), (2, 1.0, 1.5), (5, 8.0, 12.0), (6, 16.0, 24.0), (7, 30.0, 30.0), (40, 30.0, 30.0),
])
def test_backoff_known_waits_with_the_defaults(failures: int, low: float, high: float) -> None:
    assert Korvel.backoff_delay(failures, 0.5, 30.0, lambda: 0.0) == low
    assert Korvel.backoff_delay(failures, 0.5, 30.0, lambda: 1.0) == high


# --- Model names --------------------------------------------------------------------------------


@pytest.mark.parametrize(("device_type", "name"), [
    (Korvel.DeviceType.VESSIRA, "VESSIRA"), (Korvel.DeviceType.STRAINOR, "STRAINOR"),
    (Korvel.DeviceType.UNKNOWN, "UNKNOWN"), (77, "UNKNOWN"),
])
def test_model_names_come_from_the_model_table(device_type: Any, name: str) -> None:
    assert model_name(device_type) == name


# --- The import graph ---------------------------------------------------------------------------

PACKAGE = Path(__file__).parents[2] / "python" / "korvel"


def module_name(path: Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports_of(path: Path, modules: set[str]) -> set[str]:
    """The package's modules that `path` imports anywhere in it (in functions too)."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found: set[str] = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.rsplit(".", node.level - 1)[0]
                base = f"{parent}.{base}" if base else parent
            found.add(base)
            found.update(f"{base}.{alias.name}" for alias in node.names)
    return {module for module in found if module in modules and module != name}


@pytest.fixture(scope="module")
def graph() -> dict[str, set[str]]:
    paths = sorted(PACKAGE.rglob("*.py"))
    modules = {module_name(path) for path in paths}
    return {module_name(path): imports_of(path, modules) for path in paths}


def test_no_module_imports_one_that_imports_it_back(graph: dict[str, set[str]]) -> None:
    def cycle_from(start: str, path: list[str]) -> list[str] | None:
        for module in sorted(graph[path[-1]]):
            if module == start:
                return [*path, module]
            if module not in path and (found := cycle_from(start, [*path, module])) is not None:
                return found
        return None

    # The package itself is left out: every module's parent runs first in any case.
    cycles = [cycle for start in graph if start != "korvel" and (cycle := cycle_from(start, [start]))]
    assert cycles == []


def test_only_the_command_line_imports_the_command_line(graph: dict[str, set[str]]) -> None:
    command_line = {module for module in graph if module == "korvel.cli" or module.startswith("korvel.commands")}
    library = set(graph) - command_line - {"korvel.__main__"}
    assert {module: graph[module] & command_line for module in library if graph[module] & command_line} == {}
    # The check sees the modules and reads relative imports.
    assert {"korvel.mqtt.settings", "korvel.notifier", "korvel.log"} <= graph["korvel.mqtt.engine"]
