"""Uses every part of the fleet's typed interface; mypy --strict must accept it."""

from __future__ import annotations

import Korvel


def watch(fleet: Korvel.Fleet, node: int) -> list[str]:
    lines: list[str] = []
    for event in fleet.poll(timeout=0.5, max_events=100):
        if isinstance(event, Korvel.NodePacket):
            readings: dict[str, float] = event.values()
            lines.append(f"{event.node} {event.time:.3f} {event.header} {event.data.hex()} {readings}")
        elif isinstance(event, Korvel.NodeConnected):
            lines.append(f"{event.device_type.name} {event.unique_id:016X}")
        elif isinstance(event, Korvel.NodeWarning):
            lines.append(f"{event.code} {event.message}")
        elif isinstance(event, Korvel.NodeDisconnected):
            lines.append(f"{event.code} {event.message} {event.retry_in:.1f}")
    status: Korvel.NodeStatus = fleet.status(node)
    stats: Korvel.FleetStats = fleet.stats()
    lines.append(f"{status.state} {status.packets} {status.last_error} {stats.queued}/{stats.queue_size}")
    return lines


def main() -> None:
    with Korvel.Fleet(connect_timeout=1.0, backoff_min=0.1, backoff_max=5.0, queue_size=1024, threads=1) as fleet:
        node = fleet.add("localhost", 4000)
        print(watch(fleet, node), fleet.nodes(), fleet.fileno(), fleet.running)
        for event in fleet.events(timeout=0.1):
            print(event.node)
        if fleet.status(node).state == "streaming":
            fleet.send_packet(node, bytes([0xFD, 0xFF, 0x66, 0x08]))
        fleet.remove(node)


if __name__ == "__main__":
    main()


def columns(fleet: Korvel.Fleet) -> list[str]:
    batch: Korvel.ReadingBatch = fleet.poll_readings(timeout=0.5, max_events=100)
    values: memoryview = batch.value
    names: tuple[str, ...] = batch.keys
    placed: list[tuple[int, Korvel.FleetEvent]] = batch.events
    lines = [f"{len(batch)} {values.tolist()} {names} {batch.time.tolist()} {batch.node.tolist()} {batch.key.tolist()}"]
    lines += [f"{index} {event.node}" for index, event in placed]
    return lines
