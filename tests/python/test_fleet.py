"""Korvel.Fleet against simulated and scripted nodes: events as Python objects, batches,
the descriptor, back-pressure, restarts, errors, and programs that end while a fleet runs."""

from __future__ import annotations

import asyncio
import selectors
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sized
from pathlib import Path

import pytest

import Korvel
import korvel.aio
from conftest import ID_REQUEST, REPO, WAIT, Node, ScriptedNode, frame, identifying, run_python, start_sim, stop_sim

pytestmark = pytest.mark.usefixtures("fleet_backend")


@pytest.fixture
def fleet() -> Iterator[Korvel.Fleet]:
    """A fleet with short waits, stopped afterwards."""
    made = Korvel.Fleet(connect_timeout=2.0, backoff_min=0.05, backoff_max=0.2)
    yield made
    made.stop()


def collect(fleet: Korvel.Fleet, done: Callable[[list[Korvel.FleetEvent]], bool],
            timeout: float = WAIT) -> list[Korvel.FleetEvent]:
    """Polls until `done` holds for everything taken so far (or the time is up)."""
    events: list[Korvel.FleetEvent] = []
    deadline = time.monotonic() + timeout
    while not done(events) and time.monotonic() < deadline:
        events += fleet.poll(0.1)
    return events


def of(events: list[Korvel.FleetEvent], kind: type, node: int) -> list[Korvel.FleetEvent]:
    return [e for e in events if isinstance(e, kind) and e.node == node]


def packets(events: list[Korvel.FleetEvent], node: int) -> list[Korvel.NodePacket]:
    return [e for e in events if isinstance(e, Korvel.NodePacket) and e.node == node]


def sent_at(data: bytes) -> int:
    """The node's send time that --timestamp puts in the last four records."""
    t = data[-12:]
    return sum((t[3 * i + 1] | t[3 * i + 2] << 8) << (16 * i) for i in range(4))


def test_events_carry_the_models_readings(sim: Callable[..., Node], fleet: Korvel.Fleet) -> None:
    vessira = sim("--rate", "200", "--id", "0x11")
    strainor = sim("--rate", "200", "--model", "strainor", "--records", "2", "--id", "0x22")
    a = fleet.add("127.0.0.1", vessira.port)
    b = fleet.add("localhost", strainor.port)
    before = time.time()
    fleet.start()
    events = collect(fleet, lambda e: len(packets(e, a)) >= 3 and len(packets(e, b)) >= 3)

    first_a, first_b = of(events, Korvel.FleetEvent, a)[0], of(events, Korvel.FleetEvent, b)[0]
    assert isinstance(first_a, Korvel.NodeConnected) and isinstance(first_b, Korvel.NodeConnected)
    assert (first_a.device_type, first_a.unique_id) == (Korvel.DeviceType.VESSIRA, 0x11)
    assert (first_b.device_type, first_b.unique_id) == (Korvel.DeviceType.STRAINOR, 0x22)
    packet = packets(events, a)[0]
    assert packet.header == 253
    assert isinstance(packet.data, bytes) and len(packet.data) == 3 and packet.data[0] == 0xFF
    # As the node meant it: the reading over the model's scale in double precision, where
    # interpret_data keeps its 32-bit floats.
    assert packet.values() == {"Temperature_C": int.from_bytes(packet.data[1:], "little", signed=True) / 100}
    assert set(packets(events, b)[0].values()) == {"Flowrate_LM", "Pressure_PSI"}
    assert before - 1 <= packet.time <= time.time() + 1
    assert "NodePacket(node=1" in repr(packet)

    status = fleet.status(a)
    assert (status.node, status.address, status.port, status.state) == (a, "127.0.0.1", vessira.port, "streaming")
    assert (status.device_type, status.unique_id, status.last_error) == (Korvel.DeviceType.VESSIRA, 0x11, "")
    assert status.reason == Korvel.DisconnectReason.NONE
    assert status.packets >= 3 and status.bad_frames == 0 and status.reconnects == 0
    stats = fleet.stats()
    assert (stats.nodes, stats.streaming, stats.queue_size) == (2, 2, 65536)
    assert stats.packets >= 6
    assert fleet.nodes() == [a, b]


def test_event_objects_are_read_only_and_not_made_by_hand(sim: Callable[..., Node], fleet: Korvel.Fleet) -> None:
    node = fleet.add("127.0.0.1", sim("--rate", "200").port)
    fleet.start()
    packet = packets(collect(fleet, lambda e: len(packets(e, node)) >= 1), node)[0]
    with pytest.raises(AttributeError):
        packet.data = b""  # type: ignore[misc]
    with pytest.raises(TypeError):
        Korvel.NodePacket()  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        Korvel.NodePacket.values(object())  # type: ignore[arg-type]


def test_warnings_and_the_end_after_ten_bad_frames(sim: Callable[..., Node], fleet: Korvel.Fleet) -> None:
    node = fleet.add("127.0.0.1", sim("--bad-crc-every", "1", "--rate", "1000").port)
    fleet.start()
    events = collect(fleet, lambda e: len(of(e, Korvel.NodeDisconnected, node)) >= 1)
    first_link = of(events, Korvel.FleetEvent, node)
    assert [type(e).__name__ for e in first_link[:11]] == ["NodeConnected"] + ["NodeWarning"] * 9 + ["NodeDisconnected"]
    warning = first_link[1]
    assert isinstance(warning, Korvel.NodeWarning)
    assert (warning.code, warning.message) == (200, "CRC: CRC failed check failed.")
    end = first_link[10]
    assert isinstance(end, Korvel.NodeDisconnected)
    assert (end.code, end.message, end.reason) == (200, "CRC: CRC failed check failed.",
                                                   Korvel.DisconnectReason.BAD_FRAMES)
    assert "reason=<DisconnectReason.BAD_FRAMES" in repr(end)
    assert 0.05 <= end.retry_in <= 0.2
    status = fleet.status(node)
    assert status.bad_frames >= 10 and status.reason == Korvel.DisconnectReason.BAD_FRAMES


def test_a_node_restarted_on_the_same_port_streams_again_without_repeats(fleet: Korvel.Fleet) -> None:
    first = start_sim("--rate", "300", "--timestamp")
    port = first.port
    node = fleet.add("127.0.0.1", port)
    fleet.start()
    events = collect(fleet, lambda e: len(packets(e, node)) >= 20)
    stop_sim(first)
    events += collect(fleet, lambda e: len(of(e, Korvel.NodeDisconnected, node)) >= 1, timeout=WAIT)
    second = start_sim("--rate", "300", "--timestamp", "--port", str(port))
    try:
        count = len(packets(events, node))
        events += collect(fleet, lambda e: len(packets(e, node)) >= 20, timeout=WAIT)
        assert len(packets(events, node)) >= count + 20
    finally:
        stop_sim(second)
    kinds = [type(e).__name__ for e in of(events, Korvel.FleetEvent, node) if not isinstance(e, Korvel.NodePacket)]
    assert kinds[0] == "NodeConnected" and kinds[-1] == "NodeConnected" and kinds.count("NodeConnected") == 2
    assert set(kinds[1:-1]) == {"NodeDisconnected"}
    times = [sent_at(p.data) for p in packets(events, node)]
    assert times == sorted(set(times)), "a packet came twice or out of order"
    assert fleet.status(node).reconnects >= 1


def test_a_consumer_that_stops_polling_loses_nothing(sim: Callable[..., Node]) -> None:
    total = 5000
    node_sim = sim("--flood", "--timestamp", "--count", str(total))
    with Korvel.Fleet(queue_size=100) as fleet:
        node = fleet.add("127.0.0.1", node_sim.port)
        deadline = time.monotonic() + WAIT
        while fleet.stats().queued < 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert fleet.stats().queued == 100
        assert fleet.status(node).packets == 99  # the rest waits in the node and the sockets
        events = collect(fleet, lambda e: len(packets(e, node)) >= total)
        assert fleet.stats().queued == 0
    times = [sent_at(p.data) for p in packets(events, node)]
    assert len(times) == total and times == sorted(set(times))


def test_a_consumer_away_longer_than_the_inactivity_limit_loses_nothing(sim: Callable[..., Node]) -> None:
    # The plain fleet and the asyncio one are away together, longer than the 2 s a silent
    # node is given here.
    total = 3000
    node_sim = sim("--rate", "500", "--timestamp", "--count", str(total))

    async def scenario() -> tuple[list[Korvel.FleetEvent], list[Korvel.FleetEvent]]:
        with Korvel.Fleet(queue_size=100, inactivity_limit=2.0) as plain:
            a = plain.add("127.0.0.1", node_sim.port)
            async with korvel.aio.Fleet([f"127.0.0.1:{node_sim.port}"], queue_size=100, log_events=False,
                                        inactivity_limit=2.0) as aio:
                deadline = time.monotonic() + WAIT
                while (plain.stats().queued, aio.stats().queued) != (100, 100) and time.monotonic() < deadline:
                    await asyncio.sleep(0.01)
                await asyncio.sleep(5)  # away: the scenario, not a synchronisation
                from_aio: list[Korvel.FleetEvent] = []
                async with asyncio.timeout(WAIT * 3):
                    async for event in aio:
                        from_aio.append(event)
                        if len(from_aio) == total + 1:
                            break
            from_plain = collect(plain, lambda e: len(packets(e, a)) >= total, WAIT * 3)
        return from_plain, from_aio

    for events in asyncio.run(scenario()):
        node = events[0].node
        assert [type(e).__name__ for e in events[:2]] == ["NodeConnected", "NodePacket"]
        assert not [e for e in events if isinstance(e, Korvel.NodeDisconnected)]
        times = [sent_at(p.data) for p in packets(events, node)]
        assert len(times) == total and times == sorted(set(times))


def test_queue_bytes_bounds_what_large_frames_hold(sim: Callable[..., Node]) -> None:
    limit = 2 << 20
    node_sim = sim("--flood", "--records", "20000", "--count", "200")  # frames of about 60 KB
    with Korvel.Fleet(queue_bytes=limit) as fleet:
        node = fleet.add("127.0.0.1", node_sim.port)
        deadline = time.monotonic() + WAIT
        while fleet.stats().queued_bytes < limit and time.monotonic() < deadline:
            time.sleep(0.01)
        stats = fleet.stats()
        assert stats.queue_bytes == limit
        assert limit <= stats.queued_bytes <= limit + (64 << 10)
        assert stats.queued < 40
        events = collect(fleet, lambda e: len(packets(e, node)) >= 200)
        assert len(packets(events, node)) == 200
        assert fleet.stats().queued_bytes == 0


def test_poll_batches_waits_and_returns_when_nothing_can_come(sim: Callable[..., Node]) -> None:
    fleet = Korvel.Fleet()
    started = time.monotonic()
    assert fleet.poll() == []  # not started: waiting for ever would never end
    node = fleet.add("127.0.0.1", sim("--rate", "1000", "--count", "5").port)
    with fleet:
        assert fleet.running
        assert len(fleet.poll(WAIT, max_events=1)) == 1
        events = collect(fleet, lambda e: len(e) >= 5)
        assert len(events) == 5
        waited_from = time.monotonic()
        assert fleet.poll(0.05) == []
        assert time.monotonic() - waited_from >= 0.05
    assert not fleet.running
    assert fleet.status(node).state == "waiting"
    assert fleet.poll() == []
    assert time.monotonic() - started < WAIT


def test_events_iterator_ends_after_a_quiet_timeout(sim: Callable[..., Node], fleet: Korvel.Fleet) -> None:
    node = fleet.add("127.0.0.1", sim("--rate", "1000", "--count", "3").port)
    fleet.start()
    events = list(fleet.events(timeout=1.0))
    assert [type(e).__name__ for e in events] == ["NodeConnected"] + ["NodePacket"] * 3
    assert {e.node for e in events} == {node}


def test_fileno_works_with_selectors(sim: Callable[..., Node], fleet: Korvel.Fleet) -> None:
    fleet.add("127.0.0.1", sim("--rate", "1000", "--count", "2").port)
    with selectors.DefaultSelector() as selector:
        selector.register(fleet, selectors.EVENT_READ)
        assert selector.select(0) == []
        fleet.start()
        assert len(selector.select(WAIT)) == 1
        collect(fleet, lambda e: len(e) >= 3)
        assert selector.select(0) == []


@pytest.mark.parametrize("poll", [Korvel.Fleet.poll, Korvel.Fleet.poll_readings], ids=["poll", "poll_readings"])
def test_poll_lets_other_threads_run(poll: Callable[[Korvel.Fleet, float], Sized]) -> None:
    with Korvel.Fleet() as fleet:
        ticks = 0
        stop = threading.Event()

        def count() -> None:
            nonlocal ticks
            while not stop.is_set():
                ticks += 1

        thread = threading.Thread(target=count)
        thread.start()
        try:
            assert len(poll(fleet, 0.3)) == 0
            seen = ticks
        finally:
            stop.set()
            thread.join()
    assert seen > 1000


def test_send_packet_frames_the_body(scripted: Callable[..., ScriptedNode], fleet: Korvel.Fleet) -> None:
    node_script = scripted(identifying(0xFF, 9))
    node = fleet.add("127.0.0.1", node_script.port)
    with pytest.raises(Korvel.LogicError):
        fleet.send_packet(node, b"\xfd\x01")
    fleet.start()
    collect(fleet, lambda e: len(e) >= 1)
    with pytest.raises(ValueError):
        fleet.send_packet(node, b"")  # no header byte
    fleet.send_packet(node, bytearray(b"\xfd\x01\x00\x02"))
    assert node_script.wait_received(lambda got: got.endswith(frame(0xFD, b"\x01\x00\x02")))
    assert bytes(node_script.received) == ID_REQUEST + frame(0xFD, b"\x01\x00\x02")  # nothing else


def test_bad_arguments_are_refused() -> None:
    for options in ({"connect_timeout": 0.0}, {"backoff_min": -1.0}, {"backoff_max": float("nan")},
                    {"backoff_min": 2.0, "backoff_max": 1.0}, {"queue_size": 0}, {"queue_bytes": 0},
                    {"threads": 0}, {"max_latency": -0.001}, {"max_latency": float("inf")}, {"backend": "kqueue"},
                    {"inactivity_limit": 0.0}, {"inactivity_limit": float("nan")},
                    {"connect_timeout": Korvel.LONGEST_WAIT * 1.01}, {"threads": 2**40}, {"queue_size": -1}):
        with pytest.raises(ValueError):
            Korvel.Fleet(**options)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        Korvel.Fleet(5.0)  # type: ignore[misc]
    fleet = Korvel.Fleet()
    for address, port in (("", 1), ("127.0.0.1", 0), ("127.0.0.1", 65536)):
        with pytest.raises(ValueError):
            fleet.add(address, port)
    with pytest.raises(KeyError):
        fleet.remove(1)
    with pytest.raises(KeyError):
        fleet.status(1)
    with pytest.raises(KeyError):
        fleet.send_packet(1, b"\xfd")
    node = fleet.add("127.0.0.1", 9)
    with pytest.raises(TypeError):
        fleet.send_packet(node, "\xfd")  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        fleet.poll(0, max_events=0)


def test_the_backend_is_the_one_forced_or_epoll(fleet_backend: str) -> None:
    assert Korvel.Fleet(backend="epoll").backend in (fleet_backend, "epoll")  # the environment wins
    assert Korvel.Fleet().backend in (fleet_backend, "epoll")  # epoll where io_uring is refused


def test_a_latency_budget_still_delivers_every_packet_in_order(sim: Callable[..., Node]) -> None:
    node_sim = sim("--rate", "200", "--count", "50", "--timestamp")
    with Korvel.Fleet(max_latency=0.3, backoff_min=0.05, backoff_max=0.2) as fleet:
        node = fleet.add("127.0.0.1", node_sim.port)
        fleet.start()
        events = collect(fleet, lambda e: sum(isinstance(x, Korvel.NodePacket) for x in e) >= 50)
    packets = [e for e in events if isinstance(e, Korvel.NodePacket)]
    assert len(packets) == 50 and all(p.node == node for p in packets)
    assert isinstance(events[0], Korvel.NodeConnected)
    stamps = [p.data[-12:] for p in packets]  # the node's send time, in the last four records
    sent = [sum((t[3 * i + 1] | t[3 * i + 2] << 8) << (16 * i) for i in range(4)) for t in stamps]
    assert sent == sorted(sent) and len(set(sent)) == 50  # in order, none twice


def test_defaults_are_the_librarys_and_what_a_plain_fleet_gets() -> None:
    assert Korvel.FLEET_DEFAULTS == {"connect_timeout": 5.0, "backoff_min": 0.5, "backoff_max": 30.0,
                                     "queue_size": 65536, "threads": 1, "queue_bytes": 64 * 1024 * 1024,
                                     "max_latency": 0.01, "backend": "auto", "inactivity_limit": 60.0}
    signature = (Korvel.Fleet.__init__.__doc__ or "").splitlines()[0]
    for name, value in Korvel.FLEET_DEFAULTS.items():
        assert f"{name}: " in signature and f" = {value!r}" in signature.split(f"{name}: ")[1].split(",")[0]
    stats = Korvel.Fleet().stats()
    assert (stats.queue_size, stats.queue_bytes) == (Korvel.FLEET_DEFAULTS["queue_size"],
                                                     Korvel.FLEET_DEFAULTS["queue_bytes"])


EXIT_PROGRAMS = {
    "fleet running": "fleet = Korvel.Fleet(); fleet.add('127.0.0.1', port); fleet.start(); fleet.poll(10)",
    "fleet in a cycle": ("class Holder: pass\nh = Holder(); h.me = h; h.fleet = Korvel.Fleet()\n"
                         "h.fleet.add('127.0.0.1', port); h.fleet.start(); h.fleet.poll(10); del h"),
    "daemon thread in poll": ("fleet = Korvel.Fleet(); fleet.add('127.0.0.1', port); fleet.start()\n"
                              "threading.Thread(target=lambda: fleet.poll(), daemon=True).start()\n"
                              "fleet.poll(10)"),
    "daemon thread consuming": ("fleet = Korvel.Fleet(queue_size=64); fleet.add('127.0.0.1', port); fleet.start()\n"
                                "def run():\n"
                                "    for e in fleet.events(): e.values() if hasattr(e, 'values') else None\n"
                                "threading.Thread(target=run, daemon=True).start(); time.sleep(0.2)"),
}


@pytest.mark.parametrize("case", EXIT_PROGRAMS)
def test_program_ends_while_a_fleet_runs(sim: Callable[..., Node], case: str) -> None:
    port = sim("--flood").port
    code = "import sys, threading, time, Korvel\nport = int(sys.argv[1])\n" + EXIT_PROGRAMS[case] + "\nprint('done')\n"
    for _ in range(3):
        result = run_python(code, str(port), timeout=30)
        assert (result.returncode, result.stdout.splitlines()[0]) == (0, "done"), result.stderr


def test_fleet_example_type_checks(tmp_path: Path) -> None:
    pytest.importorskip("mypy", reason="mypy is not installed")
    examples = [Path(__file__).parent / "typing" / "fleet_example.py", REPO / "examples" / "fleet.py"]
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path),
         "--config-file", "", *map(str, examples)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr


def test_fleet_example_survives_a_restarted_node() -> None:
    result = subprocess.run([sys.executable, str(REPO / "examples" / "fleet.py"), "--seconds", "3"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    restarted = next(line for line in lines if line.startswith("-- restarting")).split()[-1]
    after = lines[lines.index(next(line for line in lines if line.startswith("-- restarting"))):]
    assert any(f":{restarted}  link ended (101" in line for line in after)
    assert any(f":{restarted}  connected: STRAINOR" in line for line in after)
    assert any(f":{restarted}  Flowrate_LM=" in line and "Pressure_PSI=" in line for line in after)
    assert sum("Temperature_C=" in line for line in lines) >= 4
