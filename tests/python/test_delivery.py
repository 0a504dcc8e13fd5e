"""Delivery: every record reaches the far end once and in order, through memory while it
keeps up and through the spool on disk while it is away or slow, after a close and after a
kill too; a full spool holds the writer back or drops the oldest, counted."""

from __future__ import annotations

import signal
import subprocess
import sys
import threading
from collections.abc import Iterator
from pathlib import Path

import pytest
from delivery_sink import ListSink, block, until

from conftest import WAIT, read_lines
from korvel.outputs.delivery import Delivery, DeliveryOptions
from korvel.outputs.spool import SUFFIX, Spool

HERE = Path(__file__).resolve().parent
QUICK = {"retry_min": 0.01, "retry_max": 0.05, "flush_every": 0.05, "sync_every": 0.05}


def options(spool_dir: Path, **changes: object) -> DeliveryOptions:
    return DeliveryOptions(spool_dir=spool_dir, **{**QUICK, **changes})  # type: ignore[arg-type]


def segments(spool_dir: Path) -> list[Path]:
    return sorted(spool_dir.glob(f"*{SUFFIX}")) if spool_dir.exists() else []


@pytest.fixture
def spool_dir(tmp_path: Path) -> Path:
    return tmp_path / "state" / "spool" / "out"


@pytest.fixture
def sink() -> ListSink:
    return ListSink()


@pytest.fixture
def delivery(sink: ListSink, spool_dir: Path) -> Iterator[Delivery]:
    with Delivery(sink, options(spool_dir), "out") as opened:
        yield opened


def test_a_far_end_away_then_back_gets_every_record_once_in_order(sink: ListSink, delivery: Delivery,
                                                                   spool_dir: Path) -> None:
    sink.down = ConnectionRefusedError("connection refused")
    for value in range(500):
        delivery.write(block(value) if value % 2 else block(value, value + 0.5))  # 1 or 2 readings a record
    until(lambda: delivery.health().spooled == 750)
    health = delivery.health()
    assert (health.ok, health.problem) == (False, "cannot reach http://127.0.0.1:9/write: connection refused")
    assert (health.taken, health.held, health.sent, health.dropped) == (750, 0, 0, 0) and health.failed >= 1
    assert segments(spool_dir) and health.spooled_bytes == sum(path.stat().st_size for path in segments(spool_dir))
    sink.down = None
    for value in range(500, 1000):  # taken while the spool drains: they go behind it
        delivery.write(block(value))
    sink.wait_for(lambda sink: len(sink.records) == 1000)
    expected = [int(v) for value in range(1000) for v in ((value,) if value % 2 or value >= 500 else (value, value))]
    assert sink.values == expected
    until(lambda: delivery.health().sent == 1250)
    health = delivery.health()
    assert (health.ok, health.spooled, health.spooled_bytes, health.held) == (True, 0, 0, 0)
    assert segments(spool_dir) == []
    delivery.close()
    assert not spool_dir.exists()


def test_a_far_end_that_keeps_up_gets_records_from_memory_only(sink: ListSink, spool_dir: Path,
                                                                monkeypatch: pytest.MonkeyPatch) -> None:
    spilled: list[int] = []
    append = Spool.append
    monkeypatch.setattr(Spool, "append", lambda self, records, *args, **kwargs: (
        spilled.append(len(records)), append(self, records, *args, **kwargs))[1])
    with Delivery(sink, options(spool_dir, flush_every=0.01, sync_every=60), "out") as delivery:
        for value in range(2000):
            delivery.write(block(value))
        sink.wait_for(lambda sink: len(sink.records) == 2000)
    assert sink.values == list(range(2000)) and spilled == []


def test_a_slow_far_end_spills_to_the_spool_within_the_memory_bound(sink: ListSink, spool_dir: Path) -> None:
    record = len(sink.encode(block(1000)))
    with Delivery(sink, options(spool_dir, buffer_size=20 * record, batch_size=5 * record), "out") as delivery:
        sink.gate.clear()  # the far end takes one send and then holds
        for value in range(1000, 1300):
            delivery.write(block(value))
            assert delivery.health().held <= 20
        assert delivery.health().spooled > 0
        sink.gate.set()
        sink.wait_for(lambda sink: len(sink.records) == 300)
    assert sink.values == list(range(1000, 1300))


def test_refused_records_are_dropped_counted_and_logged_once_per_kind(sink: ListSink, delivery: Delivery,
                                                                       caplog: pytest.LogCaptureFixture) -> None:
    sink.refuse = lambda record: record.startswith(b"13")
    for value in (1, 13, 2, 130, 3):
        delivery.write(block(value, value))
    delivery.flush()
    sink.wait_for(lambda sink: len(sink.records) == 3)
    until(lambda: delivery.health().dropped == 4)
    assert sink.values == [1, 1, 2, 2, 3, 3]
    health = delivery.health()
    assert (health.ok, health.sent, health.dropped, health.taken) == (True, 6, 4, 10)
    refusals = [entry.getMessage() for entry in caplog.records if "refused" in entry.getMessage()]
    assert refusals == ["out: http://127.0.0.1:9/write refused 2 readings for good, dropped: bad record b'13,13;' "
                        "(more of this kind are only counted)",
                        "out: http://127.0.0.1:9/write refused 2 readings for good, dropped: bad record "
                        "b'130,130;' (more of this kind are only counted)"]


@pytest.mark.parametrize("far_end_back", [True, False], ids=["far end back", "far end still away"])
def test_close_sends_what_it_can_and_spools_the_rest_for_the_next_run(sink: ListSink, spool_dir: Path,
                                                                       far_end_back: bool) -> None:
    delivery = Delivery(sink, options(spool_dir, flush_every=60, sync_every=60), "out")
    if not far_end_back:
        sink.down = ConnectionRefusedError("connection refused")
        delivery.write(block(-1))
        delivery.flush()
        until(lambda: delivery.health().failed > 0)
    for value in range(100):
        delivery.write(block(value))
    delivery.close()
    if far_end_back:
        assert sink.values == list(range(100)) and not spool_dir.exists()
        return
    assert sink.values == [] and segments(spool_dir)
    sink.down = None
    with Delivery(sink, options(spool_dir), "out") as again:  # drains the spool first
        again.write(block(100))
        sink.wait_for(lambda sink: len(sink.records) == 102)
    assert sink.values == list(range(-1, 101)) and not spool_dir.exists()


# --- A full spool ------------------------------------------------------------------------


def fill(delivery: Delivery, count: int) -> threading.Thread:
    """Writes blocks 0..count-1 from a thread of their own, as the fleet's listener would."""
    writer = threading.Thread(target=lambda: [delivery.write(block(value)) for value in range(count)], daemon=True)
    writer.start()
    return writer


@pytest.mark.parametrize("release", ["far end back", "close"])
def test_a_full_spool_makes_the_writer_wait_until_there_is_room(sink: ListSink, spool_dir: Path,
                                                                 release: str) -> None:
    sink.down = ConnectionRefusedError("connection refused")
    delivery = Delivery(sink, options(spool_dir, buffer_size=200, spool_size=2000), "out")
    writer = fill(delivery, 2000)  # far more than memory and spool hold
    until(lambda: "spool full" in delivery.health().problem)
    assert writer.is_alive()
    held = delivery.health()
    assert held.spooled_bytes <= 2000 + 200 and held.dropped == 0
    if release == "far end back":
        sink.down = None
        writer.join(WAIT)
        assert not writer.is_alive()
        sink.wait_for(lambda sink: len(sink.records) == 2000)
        delivery.close()
        assert sink.values == list(range(2000))
        return
    delivery.close()  # ends the wait
    writer.join(WAIT)
    assert not writer.is_alive()
    taken = delivery.health().taken
    sink.down = None
    with Delivery(sink, options(spool_dir), "out"):
        sink.wait_for(lambda sink: len(sink.records) == taken)
    assert sink.values == list(range(taken))


def test_drop_oldest_drops_whole_segments_counted_and_logged(sink: ListSink, spool_dir: Path,
                                                             caplog: pytest.LogCaptureFixture) -> None:
    sink.down = ConnectionRefusedError("connection refused")
    with Delivery(sink, options(spool_dir, buffer_size=200, spool_size=5000, when_full="drop_oldest"),
                  "out") as delivery:
        writer = fill(delivery, 3000)
        writer.join(WAIT)
        assert not writer.is_alive()
        until(lambda: delivery.health().held == 0)
        health = delivery.health()
        assert health.dropped > 0 and health.spooled + health.dropped == 3000
        assert health.spooled_bytes <= 5000
        sink.down = None
        sink.wait_for(lambda sink: len(sink.records) == health.spooled)
    assert sink.values == list(range(health.dropped, 3000))  # the newest, in order
    drops = [entry.getMessage() for entry in caplog.records if "dropped the oldest" in entry.getMessage()]
    assert drops and drops[-1].endswith(f"({health.dropped} in all)")


# --- Crashes, signals, a full disk: each in a process of its own --------------------------

CHILD = f"""
import logging, os, resource, signal, sys, threading, time
sys.path.insert(0, {str(HERE)!r})
from pathlib import Path
from delivery_sink import ListSink, block, until
from korvel.outputs.delivery import Delivery, DeliveryOptions
logging.basicConfig(level=logging.WARNING, format="%(message)s")
spool_dir = Path(sys.argv[1])
sink = ListSink()
sink.down = ConnectionRefusedError("connection refused")
"""

# Once a send has failed, writes records as fast as it can, says how many, then goes on
# slowly for three sync intervals and says so: a kill after that may lose only the records
# written in the last interval.
KILLED = CHILD + """
delivery = Delivery(sink, DeliveryOptions(spool_dir=spool_dir, sync_every=0.2, retry_min=0.05), "out")
delivery.write(block(0))
delivery.flush()
until(lambda: delivery.health().failed > 0)
for value in range(1, 3000):
    delivery.write(block(value))
print(3000, flush=True)
value, start = 3000, time.monotonic()
while True:
    delivery.write(block(value))
    value += 1
    if time.monotonic() - start > 0.6 and start:
        print("past", flush=True)
        start = 0
    time.sleep(0.002)  # a steady trickle, as a fleet gives
"""


@pytest.mark.parametrize("run", range(3))
def test_after_a_kill_the_spool_is_drained_losing_at_most_the_sync_interval(tmp_path: Path, sink: ListSink,
                                                                             run: int) -> None:
    spool_dir = tmp_path / "spool" / "out"
    child = subprocess.Popen([sys.executable, "-c", KILLED, str(spool_dir)], stdout=subprocess.PIPE, text=True)
    try:
        assert read_lines(child, 2, timeout=30) == ["3000", "past"]
    finally:
        child.kill()
        child.communicate(timeout=WAIT)
    sink.gate.clear()  # nothing acknowledged before the spool is counted
    with Delivery(sink, options(spool_dir), "out") as delivery:
        kept = delivery.health().spooled
        sink.gate.set()
        assert kept > 3000
        sink.wait_for(lambda sink: len(sink.records) == kept)
    assert sink.values == list(range(kept))  # a whole prefix, in order, once


# Fills a small spool while the far end is away, so that write() waits; SIGTERM's handler
# closes the delivery, which must end that wait.
TERMINATED = CHILD + """
delivery = Delivery(sink, DeliveryOptions(spool_dir=spool_dir, buffer_size=200, spool_size=2000, retry_min=0.05,
                                          sync_every=0.05), "out")
stop = threading.Event()
signal.signal(signal.SIGTERM, lambda *_: (stop.set(), delivery.close()))
threading.Thread(target=lambda: (until(lambda: "spool full" in delivery.health().problem),
                                 print("full", flush=True)), daemon=True).start()
value = 0
while not stop.is_set():
    delivery.write(block(value))
    value += 1
print("stopped", delivery.health().taken, flush=True)
"""


def test_sigterm_ends_a_write_that_waits_for_room(tmp_path: Path, sink: ListSink) -> None:
    spool_dir = tmp_path / "spool" / "out"
    child = subprocess.Popen([sys.executable, "-c", TERMINATED, str(spool_dir)], stdout=subprocess.PIPE, text=True)
    try:
        assert read_lines(child, 1) == ["full"]
        child.send_signal(signal.SIGTERM)
        out, _ = child.communicate(timeout=WAIT)
    finally:
        child.kill()
    assert child.returncode == 0
    taken = next(line.split()[1] for line in out.splitlines() if line.startswith("stopped "))
    with Delivery(sink, options(spool_dir), "out"):
        sink.wait_for(lambda sink: len(sink.records) == int(taken))
    assert sink.values == list(range(int(taken)))


# The spool's files may not grow past 4 KB (as on a full disk: EFBIG); once the writer waits,
# the limit is lifted, and everything gets through in order.
FULL_DISK = CHILD + """
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
delivery = Delivery(sink, DeliveryOptions(spool_dir=spool_dir, buffer_size=500, sync_every=0.05, retry_min=0.05),
                    "out")
resource.setrlimit(resource.RLIMIT_FSIZE, (4000, hard))
writer = threading.Thread(target=lambda: [delivery.write(block(value)) for value in range(2000)])
writer.start()
until(lambda: "File too large" in delivery.health().problem)
print("full", writer.is_alive(), flush=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
writer.join()
until(lambda: delivery.health().held == 0)
sink.down = None
sink.wait_for(lambda sink: len(sink.records) == 2000)
delivery.close()
print("got", sink.values == list(range(2000)), delivery.health().ok, flush=True)
"""


def test_a_full_disk_holds_the_writer_back_until_there_is_room(tmp_path: Path) -> None:
    result = subprocess.run([sys.executable, "-c", FULL_DISK, str(tmp_path / "spool" / "out")], capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    said = [line for line in result.stdout.splitlines() if line.startswith(("full", "got"))]
    assert said == ["full True", "got True True"]
    errors = [line for line in result.stderr.splitlines() if "cannot spool" in line]
    assert errors == [f"out: cannot spool to {tmp_path}/spool/out: File too large; holding the fleet back until "
                      "there is room"]
    assert "out: spooling again" in result.stderr


def test_a_second_process_on_the_same_spool_is_refused(spool_dir: Path, sink: ListSink) -> None:
    holder = subprocess.Popen([sys.executable, "-c", CHILD + """
delivery = Delivery(sink, DeliveryOptions(spool_dir=spool_dir), "out")
print("ready", flush=True)
sys.stdin.readline()
delivery.close()
""", str(spool_dir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert read_lines(holder, 1) == ["ready"]
        with pytest.raises(OSError) as refused:
            Delivery(sink, options(spool_dir), "out")
        assert str(refused.value) == f"{spool_dir}: the spool is in use by another process (process {holder.pid})"
        holder.communicate("\n", timeout=WAIT)
    finally:
        holder.kill()
    Delivery(sink, options(spool_dir), "out").close()  # free again once the holder is gone
