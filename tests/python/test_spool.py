"""The spool's files: records read back in order across segments, acknowledged segments
removed, a restart resuming where the acknowledgements were, a torn or corrupt tail cut
off, and the bound on its size."""

from __future__ import annotations

import logging
from collections.abc import Callable
from pathlib import Path

import pytest

from korvel.outputs.spool import POSITION, SPOOL_MAGIC, SUFFIX, Spool

RECORD = 200  # bytes: 19 records to a segment of 4096 bytes with their headers
LIMIT = 16 * 4096  # a spool of 16 segments of 4096 bytes


def record(number: int) -> tuple[bytes, int]:
    return f"{number:>{RECORD}}".encode(), number % 3 + 1


def read_all(spool: Spool) -> list[int]:
    seq, numbers = spool.first_seq, []
    while seq < spool.end_seq:
        first, records = spool.read(seq, 1000)
        numbers += [int(data) for data, _ in records]
        seq = first + len(records)
    return numbers


def filled(directory: Path, count: int, size_limit: int = LIMIT) -> Spool:
    spool = Spool(directory, size_limit)
    assert spool.append([record(number) for number in range(count)], 0) == (count, None)
    return spool


def segment_files(directory: Path) -> list[Path]:
    return sorted(directory.glob(f"*{SUFFIX}"))


def test_records_come_back_in_order_and_acknowledged_segments_go(tmp_path: Path) -> None:
    directory = tmp_path / "spool"
    spool = filled(directory, 100)
    assert spool.segment_limit == 4096 and len(segment_files(directory)) == 6
    assert read_all(spool) == list(range(100))
    assert spool.readings == sum(record(number)[1] for number in range(100))
    spool.ack(40)  # two whole segments of 19, and 2 records of the third
    assert len(segment_files(directory)) == 4
    assert spool.readings == sum(record(number)[1] for number in range(40, 100))
    spool.close()
    again = Spool(directory, LIMIT)  # resumes at the acknowledged record, not the segment's first
    assert read_all(again) == list(range(40, 100))
    again.ack(again.end_seq)
    assert (segment_files(directory), again.disk_bytes, again.readings) == ([], 0, 0)
    again.close()
    assert not directory.exists() and not (tmp_path / ".spool.lock").exists()


def cut_short(path: Path) -> None:
    path.write_bytes(path.read_bytes()[:-5])


def flip_a_byte(path: Path) -> None:
    data = bytearray(path.read_bytes())
    data[-3] ^= 0x01
    path.write_bytes(bytes(data))


def add_garbage(path: Path) -> None:
    path.write_bytes(path.read_bytes() + b"\x07\x00\x00garbage")


def half_a_new_segment(path: Path) -> None:
    (path.parent / f"{int(path.stem) + 1:016d}{SUFFIX}").write_bytes(SPOOL_MAGIC[:4])


# Each case: what a kill (or a bad disk) leaves at the end of the last segment, and how
# many of the 30 records written survive it.
TORN: dict[str, tuple[Callable[[Path], None], int]] = {
    "the last record cut short": (cut_short, 29),
    "a flipped byte in the last record": (flip_a_byte, 29),
    "garbage after the last record": (add_garbage, 30),
    "a new segment with half its magic": (half_a_new_segment, 30),
}


@pytest.mark.parametrize(("damage", "kept"), TORN.values(), ids=TORN.keys())
def test_a_torn_tail_is_cut_off_and_the_spool_goes_on_after_it(tmp_path: Path, caplog: pytest.LogCaptureFixture,
                                                                 damage: Callable[[Path], None], kept: int) -> None:
    directory = tmp_path / "spool"
    filled(directory, 30).close()
    damage(segment_files(directory)[-1])
    with caplog.at_level(logging.WARNING, "korvel.spool"):
        spool = Spool(directory, LIMIT)
    assert read_all(spool) == list(range(kept))
    assert len(caplog.records) == 1 and str(directory) in caplog.records[0].getMessage()
    assert spool.append([record(99)], spool.end_seq) == (1, None)
    spool.close()
    assert read_all(Spool(directory, LIMIT)) == [*range(kept), 99]  # the cut is on disk: no garbage between


def test_an_unreadable_position_sends_the_oldest_segment_again(tmp_path: Path) -> None:
    directory = tmp_path / "spool"
    spool = filled(directory, 30)
    spool.ack(25)
    spool.close()
    (directory / POSITION).write_bytes(b"\x00" * 5)  # torn
    assert read_all(Spool(directory, LIMIT)) == list(range(19, 30))  # from the second segment's first


def test_the_bound_stops_appending_and_dropping_the_oldest_makes_room(tmp_path: Path) -> None:
    spool = Spool(tmp_path / "spool", 16 * 1024)
    taken, error = spool.append([record(number) for number in range(100)], 0)
    assert error is None and 60 < taken < 100 and spool.disk_bytes <= 16 * 1024
    assert spool.drop_oldest() == (19, sum(record(number)[1] for number in range(19)))
    assert spool.append([record(number) for number in range(taken, 100)], taken)[0] > 0
    assert read_all(spool)[:3] == [19, 20, 21]
    spool.close()


def test_a_record_bigger_than_the_bound_still_goes_into_an_empty_spool(tmp_path: Path) -> None:
    spool = Spool(tmp_path / "spool", 4096)
    assert spool.append([(b"x" * 10000, 1), (b"y", 1)], 0) == (1, None)
    assert spool.read(0, 1)[1] == [(b"x" * 10000, 1)]
    spool.close()
