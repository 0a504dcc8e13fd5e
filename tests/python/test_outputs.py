"""Outputs: the feed that turns a fleet's events into blocks, and the file output on it."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from fake_fleet import KEYS, STRAINOR, VESSIRA, NodeConnected, NodeDisconnected, NodePacket, ReadingBatch
from korvel.nodes import NodeAddress, NodeInfo
from korvel.notifier import Notifier
from korvel.outputs import Block, FileOutput, Health, Output, OutputFeed
from korvel.recording import Reading, open_writer, read_recording

T0 = 1_700_000_000.0
NODES = {1: NodeInfo(NodeAddress("127.0.0.1", 5000), "tank-3"), 2: NodeInfo(NodeAddress("127.0.0.1", 5001))}


class Kept(Output):
    """Keeps what it is given: each block's rows as readings and its events."""

    def __init__(self) -> None:
        self.seen: list[Any] = []

    def write(self, block: Block) -> None:
        self.seen += list(block.columns.readings())
        self.seen += [event for _, event in block.events]

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def health(self) -> Health:
        return Health(taken=len(self.seen))


def test_the_feed_hands_rows_and_events_in_order_with_each_rows_source() -> None:
    kept = Kept()
    feed = OutputFeed(NODES, [kept])
    connected = NodeConnected(1, T0, VESSIRA, 0x0102)
    gone = NodeDisconnected(1, T0 + 2, 1, "gone", 1.0)
    # The feed alone, without a tracker: what a node is comes from its own connection.
    Notifier(None, [feed]).dispatch([connected, NodePacket(1, T0 + 1, {"Temperature_C": 21.5}), gone,
                                     NodeConnected(1, T0 + 3, STRAINOR, 0x0304),
                                     NodePacket(1, T0 + 4, {"Flowrate_LM": 2.5})])
    assert kept.seen == [
        connected,
        Reading(T0 + 1, "127.0.0.1:5000", 0x0102, "VESSIRA", "Temperature_C", 21.5, "tank-3"),
        gone,
        kept.seen[3],
        Reading(T0 + 4, "127.0.0.1:5000", 0x0304, "STRAINOR", "Flowrate_LM", 2.5, "tank-3"),
    ]
    assert feed.readings == 2


def test_the_feed_keeps_only_the_keys_asked_and_counts_unreadable_packets() -> None:
    kept = Kept()
    feed = OutputFeed(NODES, [kept], keys=["Pressure_PSI"])
    Notifier(None, [feed]).dispatch([
        NodeConnected(2, T0, STRAINOR, 7),
        NodePacket(2, T0 + 1, {"Flowrate_LM": 1.0, "Pressure_PSI": 14.5}),
        NodePacket(2, T0 + 2, {}),  # no model can read it
        NodePacket(9, T0 + 3, {"Pressure_PSI": 1.0}),  # a node the feed was not given
    ])
    rows = [row for row in kept.seen if isinstance(row, Reading)]
    assert rows == [Reading(T0 + 1, "127.0.0.1:5001", 7, "STRAINOR", "Pressure_PSI", 14.5)]
    assert (feed.readings, feed.unreadable) == (1, 1)


def test_rows_of_a_node_let_go_go_nowhere_and_a_renamed_nodes_carry_its_new_name() -> None:
    kept = Kept()
    nodes = {handle: NodeInfo(info.address, info.name) for handle, info in NODES.items()}
    feed = OutputFeed(nodes, [kept])
    notifier = Notifier(None, [feed])
    notifier.dispatch([NodeConnected(1, T0, VESSIRA, 5), NodeConnected(2, T0, VESSIRA, 6)])
    temperature = KEYS.index("Temperature_C")

    def rows(time: float) -> list[tuple[str, str]]:
        batch = ReadingBatch()
        for handle in (1, 2):
            batch.add(time, handle, temperature, 20.0)
        kept.seen.clear()
        feed.on_readings(batch, 0, len(batch))  # type: ignore[arg-type]
        return [(row.node, row.name) for row in kept.seen]

    assert rows(T0 + 1) == [("127.0.0.1:5000", "tank-3"), ("127.0.0.1:5001", "")]
    del nodes[1]  # as the nodes file's follower takes a node out: its rows may still wait in the fleet
    feed.forget(1)
    nodes[2].name = "tank-4"
    feed.renamed(2)
    assert rows(T0 + 2) == [("127.0.0.1:5001", "tank-4")]


def test_the_file_output_records_the_rows_and_reports_what_it_holds(tmp_path: Path) -> None:
    path = tmp_path / "rec.csv"
    with FileOutput(open_writer(path)) as output:
        feed = OutputFeed(NODES, [output])
        Notifier(None, [feed]).dispatch([NodeConnected(1, T0, VESSIRA, 5),
                                         NodePacket(1, T0 + 1, {"Temperature_C": 21.5})])
        assert output.health() == Health(True, "", 1, 1, (str(path),))  # not synced yet: a crash loses it
        output.sync()
        assert output.health().held == 0
    assert list(read_recording(path)) == [
        Reading(T0 + 1, "127.0.0.1:5000", 5, "VESSIRA", "Temperature_C", 21.5, "tank-3")]
