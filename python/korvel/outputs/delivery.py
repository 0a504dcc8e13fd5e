"""Delivery of a network output: nothing lost while its far end is away or slow.

:class:`Delivery` is the :class:`~.base.Output` of a :class:`~.sink.Sink`. ``write`` encodes
each block into a record in the caller's thread (the fleet's listener) and keeps it in a
bounded memory buffer; a sending thread takes records in order, in batches, and sends them;
a spooling thread moves records to the :class:`~.spool.Spool` on disk when they cannot be
sent soon: the far end failed (every sync interval, fsynced, so that a kill loses at most
that), the buffer is half full (the far end is slower than the fleet), or a record waited
past its flush and a sync interval. While the far end keeps up, records never touch the
disk.

Records are numbered in the order taken. Everything taken and not yet done is the spool's
records, then those on their way to it, then the buffer's: the sender always sends from the
lowest number not done (``_acked``), from wherever that record is, so order holds whichever
thread moves what. Counts go by numbers too: a record is counted sent or dropped once.

When the spool is full, ``when_full = "block"`` makes ``write`` wait for room (which holds
the fleet back through its queue and TCP), and ``"drop_oldest"`` drops the spool's oldest
segment, counted and logged. A full disk counts as a full spool until it has room again."""

from __future__ import annotations

import logging
import threading
import time
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import Korvel

from .base import Block, Health, Output
from .sink import Sink, SinkRefused
from .spool import FULL_DISK, Spool

WHEN_FULL = ("block", "drop_oldest")
BUFFER_SIZE = 16 * 10**6
SPOOL_SIZE = 10**9
BATCH_SIZE = 10**6
SYNC_EVERY = 1.0
FLUSH_EVERY = 1.0
GRACE = 2.0  # seconds close() keeps sending before it spools the rest
KINDS_LOGGED = 100  # refusals logged by their message, up to this many kinds


@dataclass(frozen=True, kw_only=True)
class DeliveryOptions:
    """How an output delivers: sizes in bytes, times in seconds."""

    spool_dir: Path
    buffer_size: int = BUFFER_SIZE  # records held in memory, at most
    spool_size: int = SPOOL_SIZE  # the spool on disk, at most (about: a record bigger than it still goes)
    when_full: str = "block"  # or "drop_oldest"
    sync_every: float = SYNC_EVERY  # the spool is fsynced this often: what a kill may lose
    batch_size: int = BATCH_SIZE  # bytes of records per send, about
    flush_every: float = FLUSH_EVERY  # the longest a record waits for a batch to fill
    # A far end that failed is tried again as the fleet tries its nodes (Korvel.backoff_delay).
    retry_min: float = float(Korvel.FLEET_DEFAULTS["backoff_min"])
    retry_max: float = float(Korvel.FLEET_DEFAULTS["backoff_max"])
    grace: float = GRACE

    def __post_init__(self) -> None:
        if self.when_full not in WHEN_FULL:
            raise ValueError(f"when_full must be one of {', '.join(WHEN_FULL)}, not {self.when_full!r}")


def one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


class Delivery(Output):
    """Delivers the records `sink` encodes, in order, through a memory buffer and a spool
    (see the module's text). Opening drains what the spool holds from a run before, first.
    Raises SpoolBusyError when another process has the spool, OSError when it cannot be
    made or read."""

    def __init__(self, sink: Sink, options: DeliveryOptions, name: str) -> None:
        self.sink = sink
        self.options = options
        self.name = name
        self.log = logging.getLogger(f"korvel.output.{name}")
        self._spool = Spool(options.spool_dir, options.spool_size)
        self._where = ", ".join(sink.where) or sink.kind
        # One lock guards everything below; the spool has its own, taken inside this one
        # or alone, never the other way round.
        self._lock = threading.Lock()
        self._to_send = threading.Condition(self._lock)  # the sender waits for records
        self._to_spool = threading.Condition(self._lock)  # the spooler waits for work
        self._room = threading.Condition(self._lock)  # writers wait for room in memory
        self._memory: deque[tuple[int, bytes, int, float]] = deque()  # number, record, readings, taken at
        self._memory_bytes = 0  # of the buffer and of the records on their way to the spool
        self._memory_readings = 0
        self._next = self._spool.end_seq  # the number of the next record taken
        self._acked = self._spool.first_seq  # records before this number are done
        self._flush_to = 0  # records before this number are sent without waiting for a batch
        self._single_to = 0  # records before this number go one a send (a batch was refused)
        self._spool_stuck = False  # the spool took no more: retried at the next tick or ack
        self._away = False  # the last send failed
        self._problem = ""
        self._disk_problem = ""
        self._refusals: set[str] = set()
        self._dropped_after_close = 0
        self._closing = False
        self._closed = False  # the last records were spooled: nothing more is taken
        self._sender_done = False
        self._deadline = 0.0
        self._taken = self._sent = self._failed = self._dropped = 0
        self._sender = threading.Thread(target=self._send_loop, name=f"korvel-send-{name}", daemon=True)
        self._spooler = threading.Thread(target=self._spool_loop, name=f"korvel-spool-{name}", daemon=True)
        self._sender.start()
        self._spooler.start()

    # --- The caller's side ---------------------------------------------------------------

    def write(self, block: Block) -> None:
        record = self.sink.encode(block)
        if not record:
            return
        readings = block.rows
        with self._lock:
            if self._closed:
                if not self._dropped_after_close:
                    self.log.warning("%s: closed: readings written after the close are not taken", self.name)
                self._dropped_after_close += readings
                self._dropped += readings
                return
            self._memory.append((self._next, record, readings, time.monotonic()))
            self._next += 1
            self._taken += readings
            self._memory_bytes += len(record)
            self._memory_readings += readings
            # The sender waits for a first record (to time its flush) or a full batch.
            if len(self._memory) == 1 or self._memory_bytes >= self.options.batch_size:
                self._to_send.notify()
            if self._memory_bytes >= self.options.buffer_size // 2:
                self._to_spool.notify()
            # Taken first, then waited for: a close during the wait still spools it. Memory
            # holds at most one record more than its bound.
            while (self._memory_bytes > self.options.buffer_size and self._memory_bytes > len(record)
                   and not self._closing):
                self._room.wait(1.0)

    def has_room(self) -> bool:
        # Half the buffer: a poll's blocks then fit without waiting.
        with self._lock:
            return self._memory_bytes <= self.options.buffer_size // 2

    def flush(self) -> None:
        with self._lock:
            self._flush_to = self._next
            self._to_send.notify()

    def sync(self) -> None:
        self._spool.sync()

    def close(self) -> None:
        with self._lock:
            if self._closing:
                return
            self._closing = True
            self._deadline = time.monotonic() + self.options.grace
            for condition in (self._to_send, self._to_spool, self._room):
                condition.notify_all()
        self._sender.join()
        with self._lock:
            self._sender_done = True
            self._to_spool.notify()
        self._spooler.join()
        self.sink.close()

    def health(self) -> Health:
        with self._lock:
            problems = [self._disk_problem, self._problem if self._away else ""]
            if self._spool_stuck and not self._disk_problem and self.options.when_full == "block":
                problems.append(f"spool full ({self._spool.disk_bytes} bytes): holding the fleet back")
            problem = "; ".join(part for part in problems if part)
            return Health(not problem, problem, self._taken, self._memory_readings, tuple(self.sink.where),
                          self._sent, self._failed, self._spool.readings, self._spool.disk_bytes, self._dropped)

    # --- The sending thread --------------------------------------------------------------

    def _send_loop(self) -> None:
        failures = 0
        while True:
            try:
                batch = self._next_batch()
            except OSError as error:  # the spool cannot be read: as if the far end failed, retried
                failures += 1
                self._disk_failed(error, "")
                self._wait_to_retry(Korvel.backoff_delay(failures, self.options.retry_min, self.options.retry_max))
                continue
            if batch is None:
                return
            first, records = batch
            if not records:
                continue
            try:
                self.sink.send([record for record, _ in records])
            except SinkRefused as error:
                if len(records) > 1:  # find the one it refuses: send these one at a time
                    with self._lock:
                        self._single_to = first + len(records)
                    continue
                self._done(first, records, refused=error)
            except Exception as error:
                failures += 1
                self._send_failed(error, failures)
                self._wait_to_retry(Korvel.backoff_delay(failures, self.options.retry_min, self.options.retry_max))
            else:
                if failures:
                    self.log.warning("%s: sending to %s again after %d failed tries", self.name, self._where,
                                     failures)
                    failures = 0
                self._done(first, records)

    def _next_batch(self) -> tuple[int, list[tuple[bytes, int]]] | None:
        """The records to send next, the number of the first; None when it is time to stop."""
        with self._lock:
            while True:
                # At a close, a far end that is away is not waited for: the rest is spooled.
                if self._closing and (self._acked >= self._next or self._away
                                      or time.monotonic() >= self._deadline):
                    return None
                seq = self._acked
                if seq < self._spool.end_seq:
                    break  # read outside the lock
                timeout: float | None
                if self._memory and self._memory[0][0] == seq:
                    timeout = self._memory_ready()
                    if timeout <= 0:
                        return seq, self._from_memory()
                else:  # nothing taken, or on its way to the spool
                    timeout = None if not self._closing else self._deadline - time.monotonic()
                self._to_send.wait(timeout)
            limit = 1 if seq < self._single_to else self.options.batch_size
        first, records = self._spool.read(seq, limit)
        return first, records[:1] if seq < self._single_to else records

    def _memory_ready(self) -> float:
        """0 when the buffer's records are to be sent now, else how long they may wait."""
        first, _, _, taken_at = self._memory[0]
        if (self._closing or self._memory_bytes >= self.options.batch_size or first < self._flush_to
                or first < self._single_to):
            return 0.0
        return taken_at + self.options.flush_every - time.monotonic()

    def _from_memory(self) -> list[tuple[bytes, int]]:
        if self._memory[0][0] < self._single_to:
            return [self._memory[0][1:3]]
        records: list[tuple[bytes, int]] = []
        size = 0
        for _, record, readings, _ in self._memory:
            if records and size + len(record) > self.options.batch_size:
                break
            records.append((record, readings))
            size += len(record)
        return records

    def _done(self, first: int, records: Sequence[tuple[bytes, int]], refused: SinkRefused | None = None) -> None:
        """Records sent, or refused for good: done either way; counted unless done before
        (dropped from a full spool while on their way)."""
        with self._lock:
            readings = sum(count for _, count in records[max(0, self._acked - first):])
            if refused is None:
                self._sent += readings
                self._away = False
            else:
                self._failed += 1
                self._dropped += readings
                self._refused(refused, readings)
            self._advance(first + len(records))

    def _advance(self, seq: int) -> None:
        """Records before `seq` are done (lock held)."""
        if seq <= self._acked:
            return
        self._acked = seq
        while self._memory and self._memory[0][0] < seq:
            _, record, readings, _ = self._memory.popleft()
            self._memory_bytes -= len(record)
            self._memory_readings -= readings
        before = self._spool.disk_bytes
        self._spool.ack(seq)
        if self._spool.disk_bytes < before and self._spool_stuck:
            self._spool_stuck = False
            self._to_spool.notify()
        self._room.notify_all()

    def _refused(self, error: SinkRefused, readings: int) -> None:
        kind = one_line(error)
        if kind not in self._refusals and len(self._refusals) < KINDS_LOGGED:
            self._refusals.add(kind)
            self.log.warning("%s: %s refused %d readings for good, dropped: %s (more of this kind are only "
                             "counted)", self.name, self._where, readings, kind)

    def _send_failed(self, error: Exception, failures: int) -> None:
        with self._lock:
            self._failed += 1
            self._problem = f"cannot reach {self._where}: {one_line(error)}"
            if not self._away:
                self.log.warning("%s: %s; keeping readings in the spool at %s until it is back", self.name,
                                 self._problem, self.options.spool_dir)
            self._away = True
            self._to_spool.notify()  # what memory holds goes to disk now

    def _wait_to_retry(self, delay: float) -> None:
        with self._lock:
            until = time.monotonic() + delay
            while not self._closing and (left := until - time.monotonic()) > 0:
                self._to_send.wait(left)

    # --- The spooling thread -------------------------------------------------------------

    def _spool_loop(self) -> None:
        next_sync = time.monotonic() + self.options.sync_every
        while True:
            with self._lock:
                final = self._wait_for_spooling(next_sync)
                first, records = self._take_memory() if final or self._spill_due() else (0, [])
            try:
                if records:
                    self._spill(first, records, final)
                if final or time.monotonic() >= next_sync:
                    self._spool.sync()
                    next_sync = time.monotonic() + self.options.sync_every
                if final:
                    self._close_spool()
                    return
            except OSError as error:  # never ends the thread: the writers would wait for ever
                self._disk_failed(error, "")
                next_sync = time.monotonic() + self.options.sync_every
                if final:
                    self._close_spool()
                    return

    def _close_spool(self) -> None:
        with self._lock:
            lost = self._memory_readings
        if lost:
            self.log.error("%s: %d readings could not be spooled at the close and are lost", self.name, lost)
        try:
            self._spool.close()
        except OSError as error:
            self._disk_failed(error, "")

    def _wait_for_spooling(self, next_sync: float) -> bool:
        """Waits (lock held) for a spill or a sync to be due; True at the end."""
        while True:
            if self._sender_done:
                self._closed = True
                self._room.notify_all()
                return True
            now = time.monotonic()
            if now >= next_sync:
                self._spool_stuck = False  # try again: the far end or the disk may have made room
                return False
            if self._spill_due():
                return False
            wake = next_sync
            if self._memory:
                wake = min(wake, self._memory[0][3] + self.options.flush_every + self.options.sync_every)
            self._to_spool.wait(max(0.0, wake - now))

    def _spill_due(self) -> bool:
        """Whether the buffer goes to the spool now (lock held)."""
        if not self._memory or self._spool_stuck:
            return False
        if self._away or self._memory_bytes >= self.options.buffer_size // 2:
            return True
        return time.monotonic() - self._memory[0][3] >= self.options.flush_every + self.options.sync_every

    def _take_memory(self) -> tuple[int, list[tuple[bytes, int]]]:
        """The buffer's records, on their way to the spool (still counted in memory)."""
        if not self._memory:
            return 0, []
        first = self._memory[0][0]
        records = [(record, readings) for _, record, readings, _ in self._memory]
        self._memory.clear()
        return first, records

    def _spill(self, first: int, records: list[tuple[bytes, int]], final: bool) -> None:
        """Appends records to the spool; what it cannot take goes back to the front of the
        buffer (block) or makes room by dropping the oldest (drop_oldest)."""
        done = 0
        while done < len(records):
            taken, error = self._spool.append(records[done:], first + done, bounded=not final)
            done += taken
            if done == len(records):
                break
            if error is not None and error.errno not in FULL_DISK:
                self._disk_failed(error, "")
                break
            if self.options.when_full == "block":
                if error is not None:
                    self._disk_failed(error, "holding the fleet back until there is room")
                break
            if error is not None:
                self._disk_failed(error, "dropping the oldest readings")
            if not self._drop_oldest(first + done, records[done:]):
                done = len(records)  # nothing older left: these were dropped
        self._end_transit(first, records, done, stuck=done < len(records))

    def _drop_oldest(self, first: int, records: list[tuple[bytes, int]]) -> bool:
        """Drops the spool's oldest segment, or when it holds none the oldest of `records`
        (which the disk cannot take); False then."""
        dropped_records, readings = self._spool.drop_oldest()
        with self._lock:
            if dropped_records:
                self._acked = max(self._acked, self._spool.first_seq)
            else:
                readings = sum(count for _, count in records[max(0, self._acked - first):])
                self._advance_transit(first + len(records))
            self._dropped += readings
            total = self._dropped
        self.log.warning("%s: spool full (%d bytes at most): dropped the oldest %d readings (%d in all)", self.name,
                         self.options.spool_size, readings, total)
        return dropped_records > 0

    def _advance_transit(self, seq: int) -> None:
        """Records in transit before `seq` are done (lock held)."""
        self._acked = max(self._acked, seq)
        self._spool.ack(self._acked)

    def _end_transit(self, first: int, records: list[tuple[bytes, int]], done: int, stuck: bool) -> None:
        with self._lock:
            for record, readings in records[:done]:
                self._memory_bytes -= len(record)
                self._memory_readings -= readings
            rest = records[done:]
            if rest:  # back to the front, unless done meanwhile
                start = first + done
                self._memory.extendleft((start + i, record, readings, 0.0)
                                        for i, (record, readings) in reversed(list(enumerate(rest)))
                                        if start + i >= self._acked)
                for i, (record, readings) in enumerate(rest):
                    if start + i < self._acked:
                        self._memory_bytes -= len(record)
                        self._memory_readings -= readings
            self._spool_stuck = stuck
            if not stuck and self._disk_problem:
                self.log.warning("%s: spooling again", self.name)
                self._disk_problem = ""
            self._to_send.notify()
            self._room.notify_all()

    def _disk_failed(self, error: OSError, then: str) -> None:
        with self._lock:
            problem = f"cannot spool to {self.options.spool_dir}: {error.strerror or one_line(error)}"
            if problem != self._disk_problem:
                self.log.error("%s: %s%s", self.name, problem, f"; {then}" if then else "")
            self._disk_problem = problem

    # --- Counts --------------------------------------------------------------------------

    @property
    def pending(self) -> int:
        """Records taken and not yet done (sent, refused or dropped)."""
        with self._lock:
            return self._next - self._acked
