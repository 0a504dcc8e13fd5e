"""A correct program against the korvel package: mypy --strict accepts it."""

import asyncio
import logging

import Korvel
import korvel


async def record(nodes: list[str], path: str) -> None:
    korvel.setup_logging(logging.INFO)
    with korvel.open_writer(path) as writer:
        async with korvel.aio.Fleet(nodes, backoff_max=5.0) as fleet:
            async for event in fleet:
                if isinstance(event, Korvel.NodePacket):
                    address: korvel.NodeAddress = fleet.address(event.node)
                    for key, value in event.values().items():
                        writer.write(korvel.Reading(event.time, str(address), 0, "VESSIRA", key, value))
                elif isinstance(event, Korvel.NodeDisconnected) and event.retry_in > 10:
                    await fleet.send_packet(event.node, b"\xfd")


def replay(path: str) -> float:
    return sum(reading.value for reading in korvel.read_recording(path))


if __name__ == "__main__":
    asyncio.run(record(["127.0.0.1:5000"], "readings.csv"))
    print(replay("readings.csv"), korvel.__version__, korvel.DeviceClient, korvel.VESSIRA)
