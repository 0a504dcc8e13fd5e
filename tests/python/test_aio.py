"""asyncio over the fleet: events in a running loop, sending, a node restart, cancellation
and loop shutdown, no thread per node and no busy waiting."""

from __future__ import annotations

import asyncio
import logging
import os
import socket
import time
from collections.abc import Callable

import pytest

import Korvel
import korvel
from conftest import WAIT, Node, ScriptedNode, frame, identifying, run_python, start_sim, stop_sim

FAST = {"backoff_min": 0.1, "backoff_max": 0.3}

pytestmark = pytest.mark.usefixtures("fleet_backend")


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


async def take(fleet: korvel.aio.Fleet, done: Callable[[list[Korvel.FleetEvent]], bool],
               timeout: float = WAIT) -> list[Korvel.FleetEvent]:
    """Events from `fleet` until `done(events)` holds; fails at the deadline."""
    events: list[Korvel.FleetEvent] = []

    async def collect() -> None:
        async for event in fleet:
            events.append(event)
            if done(events):
                return
        pytest.fail("the fleet's events ended")

    try:
        await asyncio.wait_for(collect(), timeout)
    except TimeoutError:
        pytest.fail(f"not done within {timeout} s: {[type(e).__name__ for e in events]}")
    return events


def of(kind: type[Korvel.FleetEvent], events: list[Korvel.FleetEvent], node: int | None = None) -> list[object]:
    return [e for e in events if isinstance(e, kind) and (node is None or e.node == node)]


def test_events_of_many_nodes_in_one_loop_without_a_thread_each(sim: Callable[..., Node]) -> None:
    nodes = [sim("--model", "strainor" if i % 2 else "vessira", "--id", str(i + 1), "--rate", "20") for i in range(8)]

    async def main() -> tuple[list[Korvel.FleetEvent], dict[int, korvel.NodeAddress], int]:
        before = native_threads()
        async with korvel.aio.Fleet([f"127.0.0.1:{n.port}" for n in nodes]) as fleet:
            events = await take(fleet, lambda es: all(len(of(Korvel.NodePacket, es, h)) >= 3 for h in fleet.nodes()))
            return events, dict(fleet.addresses), native_threads() - before

    events, addresses, threads = asyncio.run(main())
    assert threads <= 2  # the fleet's event loop (and its resolver), whatever the number of nodes
    assert [str(a) for a in addresses.values()] == [f"127.0.0.1:{n.port}" for n in nodes]
    for handle in addresses:
        mine = [e for e in events if e.node == handle]
        assert isinstance(mine[0], Korvel.NodeConnected)  # in order per node: identified, then data
        assert mine[0].unique_id == list(addresses).index(handle) + 1
        packet = of(Korvel.NodePacket, mine)[0]
        assert isinstance(packet, Korvel.NodePacket)
        expected = {"Temperature_C"} if mine[0].device_type == Korvel.VESSIRA else {"Flowrate_LM", "Pressure_PSI"}
        assert set(packet.values()) <= expected and packet.values()


def test_batches_hold_every_waiting_event(sim: Callable[..., Node]) -> None:
    node = sim("--flood", "--count", "500")

    async def main() -> list[list[Korvel.FleetEvent]]:
        batches = []
        async with korvel.aio.Fleet([("127.0.0.1", node.port)], batch=64) as fleet:
            while sum(len(of(Korvel.NodePacket, b)) for b in batches) < 500:
                batches.append(await asyncio.wait_for(fleet.next_batch(), WAIT))
        return batches

    batches = asyncio.run(main())
    assert max(len(b) for b in batches) == 64 and len(batches) < 500
    packets = [e for b in batches for e in of(Korvel.NodePacket, b)]
    assert len(packets) == 500


def test_readings_come_as_columns_with_the_events_in_their_places(sim: Callable[..., Node]) -> None:
    packets = 400
    vessira = sim("--id", "5", "--flood", "--count", str(packets))
    strainor = sim("--model", "strainor", "--id", "6", "--flood", "--count", str(packets))

    async def main() -> tuple[list[tuple[int, str, float]], list[tuple[int, Korvel.FleetEvent]]]:
        rows: list[tuple[int, str, float]] = []
        events: list[tuple[int, Korvel.FleetEvent]] = []
        async with korvel.aio.Fleet([("127.0.0.1", vessira.port), ("127.0.0.1", strainor.port)], batch=50) as fleet:
            async def collect() -> None:
                async for batch in fleet.readings():
                    events.extend((len(rows) + index, event) for index, event in batch.events)
                    rows.extend(zip(batch.node.tolist(), (batch.keys[k] for k in batch.key.tolist()),
                                    batch.value.tolist(), strict=True))
                    if len(rows) >= packets * 3:
                        return
            await asyncio.wait_for(collect(), WAIT)
        return rows, events

    rows, events = asyncio.run(main())
    assert len(rows) == packets * 3
    connects = {event.node: index for index, event in events if isinstance(event, Korvel.NodeConnected)}
    assert len(connects) == 2
    for node, keys in ((1, {"Temperature_C"}), (2, {"Flowrate_LM", "Pressure_PSI"})):
        handle = sorted(connects)[node - 1]
        mine = [i for i, row in enumerate(rows) if row[0] == handle]
        assert connects[handle] <= mine[0]  # its connect stands before its first value
        assert {rows[i][1] for i in mine} == keys


def test_waiting_costs_no_cpu(sim: Callable[..., Node]) -> None:
    node = sim("--silent")

    async def main() -> float:
        async with korvel.aio.Fleet([f"127.0.0.1:{node.port}"]) as fleet:
            await take(fleet, lambda es: bool(of(Korvel.NodeConnected, es)))
            cpu = time.process_time()
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(anext(fleet), 1.0)  # nothing comes: the wait must sleep
            return time.process_time() - cpu

    assert asyncio.run(main()) < 0.05  # waiting on the descriptor takes ~0.001 s; polling, a good part of it


def test_send_packet_frames_the_body(scripted: Callable[..., ScriptedNode]) -> None:
    node = scripted(identifying(255, 7))
    body = bytes([0xFD, 0xFF, 0x66, 0x08])

    async def main() -> None:
        async with korvel.aio.Fleet() as fleet:
            handle = fleet.add("127.0.0.1", node.port)
            await take(fleet, lambda es: bool(of(Korvel.NodeConnected, es)))
            await fleet.send_packet(handle, body)
            with pytest.raises(Korvel.LogicError, match="Logic: Node is not streaming"):
                await fleet.send_packet(fleet.add("127.0.0.1", 1), body)
            # Before the fleet stops: a frame whose link ends before it is written is dropped.
            assert await asyncio.to_thread(node.wait_received, lambda got: frame(0xFD, body[1:]) in got)

    asyncio.run(main())


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def test_a_restarted_node_is_followed(caplog: pytest.LogCaptureFixture) -> None:
    port = free_port()
    first = start_sim("--port", str(port), "--rate", "50")
    second: Node | None = None

    async def main() -> list[Korvel.FleetEvent]:
        nonlocal second
        async with korvel.aio.Fleet([("127.0.0.1", port)], **FAST) as fleet:
            events = await take(fleet, lambda es: len(of(Korvel.NodePacket, es)) >= 3)
            stop_sim(first)
            events += await take(fleet, lambda es: bool(of(Korvel.NodeDisconnected, es)))
            second = start_sim("--port", str(port), "--rate", "50")
            events += await take(fleet, lambda es: len(of(Korvel.NodePacket, es)) >= 3)
            return events

    try:
        with caplog.at_level(logging.INFO, logger="korvel"):
            events = asyncio.run(main())
    finally:
        stop_sim(first)
        if second is not None:
            stop_sim(second)
    kinds = [type(e).__name__ for e in events if not isinstance(e, Korvel.NodePacket)]
    assert kinds[0] == "NodeConnected" and kinds[-1] == "NodeConnected" and "NodeDisconnected" in kinds
    times = [e.time for e in events]
    assert times == sorted(times)
    # The events handed out were logged on the node's logger on their way.
    messages = [(r.name, r.levelname) for r in caplog.records]
    assert (f"korvel.node.127.0.0.1:{port}", "INFO") in messages
    assert (f"korvel.node.127.0.0.1:{port}", "WARNING") in messages


def test_cancelled_consumer_leaves_the_fleet_usable_and_closing_ends_the_others(sim: Callable[..., Node]) -> None:
    node = sim("--silent")

    async def main() -> None:
        async with korvel.aio.Fleet([f"127.0.0.1:{node.port}"]) as fleet:
            await take(fleet, lambda es: bool(of(Korvel.NodeConnected, es)))
            waiting = asyncio.ensure_future(anext(fleet))
            other = asyncio.ensure_future(fleet.next_batch())
            await asyncio.sleep(0)  # both are now waiting on the descriptor
            waiting.cancel()
            with pytest.raises(asyncio.CancelledError):
                await waiting
            fleet.add("127.0.0.1", 1)  # refused: a disconnect event reaches the other consumer
            assert of(Korvel.NodeDisconnected, await asyncio.wait_for(other, WAIT))
            last = asyncio.ensure_future(anext(fleet))
            await asyncio.sleep(0)
            fleet.close()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(last, WAIT)
        assert not fleet.fleet.running

    asyncio.run(main())


LOOP_SHUTDOWN = """
import asyncio, os, sys
import korvel

def threads():
    return len(os.listdir("/proc/self/task"))

before = threads()
holder = {}

async def consume(streaming):
    async with korvel.aio.Fleet([("127.0.0.1", int(sys.argv[1]))]) as fleet:
        holder["fleet"] = fleet
        async for event in fleet:
            streaming.set()

async def main():
    streaming = asyncio.Event()
    asyncio.get_running_loop().create_task(consume(streaming))
    await streaming.wait()
    # Returning with the consumer still waiting: asyncio.run cancels it at shutdown.

asyncio.run(main())
print("running:", holder["fleet"].fleet.running, "threads:", threads() - before, flush=True)
"""


@pytest.mark.parametrize("repeat", range(3))
def test_loop_shutdown_stops_the_fleet(sim: Callable[..., Node], repeat: int) -> None:
    node = sim("--rate", "100")
    result = run_python(LOOP_SHUTDOWN, str(node.port), timeout=WAIT * 3)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0] == "running: False threads: 0"
    assert result.stderr == ""


def test_events_need_a_started_fleet() -> None:
    async def main() -> None:
        fleet = korvel.aio.Fleet()
        with pytest.raises(RuntimeError, match="start the fleet first"):
            await anext(fleet)
        fleet.close()
        with pytest.raises(RuntimeError, match="closed"):
            fleet.start()

    asyncio.run(main())


@pytest.mark.parametrize(("text", "message"), [
    ("127.0.0.1", "expected HOST:PORT"),
    ("127.0.0.1:0", "port must be a number"),
])
def test_bad_node_text_is_refused(text: str, message: str) -> None:
    with pytest.raises(ValueError, match=message):
        korvel.aio.Fleet([text])
