"""A far end for the delivery tests: a list that can be made to fail, to refuse some records,
or to hold a send until released. Each block's values are encoded as text ("3,4;"), so that
what arrived reads back as the values in order."""

from __future__ import annotations

import threading
import time
from array import array
from collections.abc import Callable, Sequence

from korvel.outputs.base import Block
from korvel.outputs.sink import Sink, SinkRefused
from korvel.recording import Columns

WAIT = 10.0


def block(*values: float) -> Block:
    rows = len(values)
    return Block(Columns(array("d", [0.0] * rows), array("q", [0] * rows), array("q", [0] * rows),
                         array("d", values), (), ()))


def values_of(records: Sequence[bytes]) -> list[int]:
    return [int(float(value)) for record in records for value in record.decode().rstrip(";").split(",")]


class ListSink(Sink):
    kind = "test"

    def __init__(self) -> None:
        self.records: list[bytes] = []
        self.sends = 0
        self.down: Exception | None = None  # raised by every send while set
        self.refuse: Callable[[bytes], bool] = lambda record: False
        self.gate = threading.Event()  # a send waits for it: clear it to hold the far end back
        self.gate.set()
        self.changed = threading.Condition()

    def encode(self, block: Block) -> bytes:
        return b"".join([b",".join(b"%g" % value for value in block.columns.value.tolist()), b";"])

    def send(self, records: Sequence[bytes]) -> None:
        assert self.gate.wait(WAIT)
        with self.changed:
            self.sends += 1
            self.changed.notify_all()
            if self.down is not None:
                raise self.down
            refused = [record for record in records if self.refuse(record)]
            if refused:
                raise SinkRefused(f"bad record {refused[0]!r}")
            self.records.extend(records)
            self.changed.notify_all()

    @property
    def where(self) -> tuple[str, ...]:
        return ("http://127.0.0.1:9/write",)

    @property
    def values(self) -> list[int]:
        with self.changed:
            return values_of(self.records)

    def wait_for(self, condition: Callable[[ListSink], bool], timeout: float = WAIT) -> None:
        """Waits until condition(self) holds, checked at each send."""
        with self.changed:
            assert self.changed.wait_for(lambda: condition(self), timeout), f"not within {timeout} s"


def until(condition: Callable[[], bool], timeout: float = WAIT) -> None:
    """Waits for a condition that no event announces (a count in another thread's health)."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"not within {timeout} s"
        time.sleep(0.005)
