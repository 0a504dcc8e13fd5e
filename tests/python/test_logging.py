"""Logging: the korvel logger and its per-node children, the one set-up call, and fleet
events at their levels (caught with caplog) from real simulated nodes."""

from __future__ import annotations

import io
import logging
import re
import time
from collections.abc import Callable, Iterator
from types import SimpleNamespace

import pytest

import Korvel
from conftest import WAIT, Node, run_python, stop_sim
from korvel.log import EventLogger, log_failure, logger, node_logger, setup_logging


@pytest.fixture(autouse=True)
def restore_korvel_logger() -> Iterator[None]:
    handlers, level = list(logger.handlers), logger.level
    yield
    for handler in logger.handlers:
        if handler not in handlers:
            logger.removeHandler(handler)
    logger.setLevel(level)


@pytest.mark.parametrize(("address", "name"), [
    (("127.0.0.1", 5000), "korvel.node.127.0.0.1:5000"),
    (("::1", 7), "korvel.node.[::1]:7"),
    (("sensor-3.lab", 65535), "korvel.node.sensor-3.lab:65535"),
])
def test_node_loggers_are_children_of_korvel(address: tuple[str, int], name: str) -> None:
    child = node_logger(address)
    assert child.name == name
    assert child.parent is not None and child.parent.name.startswith("korvel")


def test_the_package_prints_nothing_by_itself() -> None:
    # Without a handler, Python prints WARNING and above to stderr on its own ("last resort").
    result = run_python(
        "import logging, korvel\n"
        "logging.getLogger('korvel.node.127.0.0.1:1').error('boom')\n"
        "korvel.log.log_failure('bad')\n")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert result.stdout == "Module cleaning up...\n"  # the module's own line, unchanged


def test_setup_logging_is_one_call_and_replaces_itself() -> None:
    first, second = io.StringIO(), io.StringIO()
    setup_logging(logging.INFO, stream=first)
    setup_logging("warning", stream=second)
    assert sum(getattr(h, "_korvel_setup", False) for h in logger.handlers) == 1
    node_logger(("127.0.0.1", 5000)).info("quiet")
    node_logger(("127.0.0.1", 5000)).warning("heard")
    assert first.getvalue() == ""
    assert re.fullmatch(r"\S+ \S+ WARNING korvel\.node\.127\.0\.0\.1:5000: heard\n", second.getvalue())


def test_failures_are_errors_on_their_node(caplog: pytest.LogCaptureFixture) -> None:
    with caplog.at_level(logging.DEBUG, logger="korvel"):
        log_failure("send failed", ("127.0.0.1", 5000))
        log_failure("recording failed")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("korvel.node.127.0.0.1:5000", logging.ERROR, "send failed"),
        ("korvel", logging.ERROR, "recording failed"),
    ]


class NodeDisconnected(SimpleNamespace):
    """Stands in for the fleet's event of the same name: codes the nodes cannot provoke."""

    @property  # type: ignore[misc]
    def __class__(self) -> type:  # isinstance takes it for the real event, as it does a mock made after a class
        return Korvel.NodeDisconnected


@pytest.mark.parametrize(("code", "level", "word"), [
    (100, logging.WARNING, "disconnected"),
    (101, logging.WARNING, "disconnected"),
    (200, logging.WARNING, "disconnected"),
    (999, logging.ERROR, "failed"),
])
def test_disconnect_level_follows_the_code(caplog: pytest.LogCaptureFixture, code: int, level: int,
                                           word: str) -> None:
    log = EventLogger(addresses={3: ("127.0.0.1", 5000)})  # type: ignore[dict-item]
    with caplog.at_level(logging.DEBUG, logger="korvel"):
        log.log(NodeDisconnected(node=3, time=0.0, code=code, message="Socket: gone", retry_in=1.25))
    [record] = caplog.records
    assert (record.name, record.levelno) == ("korvel.node.127.0.0.1:5000", level)
    assert record.getMessage() == f"{word} (code {code}: Socket: gone); retrying in 1.2 s"


def test_an_event_of_a_node_removed_since_is_logged_on_the_package_logger(caplog: pytest.LogCaptureFixture) -> None:
    # A followed nodes file may take a node out while its events still wait in the queue.
    with Korvel.Fleet() as fleet, caplog.at_level(logging.DEBUG, logger="korvel"):
        node = fleet.add("127.0.0.1", 9)
        fleet.remove(node)
        EventLogger(fleet).log(NodeDisconnected(node=node, time=0.0, code=100, message="gone", retry_in=1.0))
    [record] = caplog.records
    assert (record.name, record.levelno) == ("korvel", logging.WARNING)


# --- Real fleet events ------------------------------------------------------------------------

def records_until(caplog: pytest.LogCaptureFixture, fleet: Korvel.Fleet, log: EventLogger,
                  done: Callable[[list[logging.LogRecord]], bool], timeout: float = WAIT) -> list[logging.LogRecord]:
    """Logs the fleet's events until `done(records)` holds; fails at the deadline."""
    deadline = time.monotonic() + timeout
    while not done(caplog.records):
        remaining = deadline - time.monotonic()
        assert remaining > 0, [r.getMessage() for r in caplog.records]
        for event in fleet.poll(min(remaining, 0.5)):
            log.log(event)
    return list(caplog.records)


def test_connect_packets_and_disconnect_at_their_levels(caplog: pytest.LogCaptureFixture,
                                                         sim: Callable[..., Node]) -> None:
    node = sim("--rate", "50")
    name = f"korvel.node.127.0.0.1:{node.port}"
    with Korvel.Fleet(backoff_min=0.2, backoff_max=0.5) as fleet, caplog.at_level(logging.DEBUG, logger="korvel"):
        log = EventLogger(fleet)  # finds the node's address through the fleet's status
        fleet.add("127.0.0.1", node.port)
        records_until(caplog, fleet, log, lambda rs: sum(r.levelno == logging.DEBUG for r in rs) >= 3)
        stop_sim(node)
        records = records_until(caplog, fleet, log, lambda rs: any(r.levelno == logging.WARNING for r in rs))
    assert {r.name for r in records} == {name}
    assert (records[0].levelno, records[0].getMessage()) == (logging.INFO, "connected: VESSIRA 0x0102030405060708")
    assert re.fullmatch(r"packet 0xfd: \{'Temperature_C': -?\d+\.\d+\}", records[1].getMessage())
    warning = next(r for r in records if r.levelno == logging.WARNING)
    assert re.fullmatch(r"disconnected \(code 10[01]: .+\); retrying in \d+\.\d s", warning.getMessage())


def test_bad_frames_are_warnings_then_a_disconnect(caplog: pytest.LogCaptureFixture, sim: Callable[..., Node]) -> None:
    node = sim("--bad-crc-every", "1", "--rate", "200")
    with Korvel.Fleet(backoff_min=5, backoff_max=5) as fleet, caplog.at_level(logging.INFO, logger="korvel"):
        log = EventLogger(fleet)
        fleet.add("127.0.0.1", node.port)
        records = records_until(caplog, fleet, log, lambda rs: any("disconnected" in r.getMessage() for r in rs))
    warnings = [r.getMessage() for r in records if r.getMessage().startswith("warning")]
    assert len(warnings) >= 9 and all(m.startswith("warning 200: ") for m in warnings)
    assert re.fullmatch(r"disconnected \(code 200: .+\); retrying in \d+\.\d s", records[-1].getMessage())
    assert records[-1].levelno == logging.WARNING


def test_packets_cost_nothing_unless_debug_is_on(caplog: pytest.LogCaptureFixture, sim: Callable[..., Node]) -> None:
    node = sim("--rate", "100")
    with Korvel.Fleet() as fleet, caplog.at_level(logging.INFO, logger="korvel"):
        log = EventLogger(fleet)
        fleet.add("127.0.0.1", node.port)
        packets = 0
        deadline = time.monotonic() + WAIT
        while packets < 5 and time.monotonic() < deadline:
            for event in fleet.poll(0.5):
                packets += isinstance(event, Korvel.NodePacket)
                log.log(event)
    assert packets >= 5
    assert [r.getMessage() for r in caplog.records] == ["connected: VESSIRA 0x0102030405060708"]
