"""The spool of an output: records kept on disk, in order, while the far end is away or
slower than the fleet, and after a restart.

A spool is a directory of segment files ``0000000000000001.seg``, ... each the magic
``SPOOL_MAGIC`` and then frames: a header (payload length, the record's readings, a CRC-32
over the header's first two fields and the payload) and the record. Records carry
sequence numbers that are not written: the spool's first record is 0 when it is opened,
and a caller appends record ``end_seq`` next. The file ``position`` says how many records
of which segment were acknowledged, so that a restart resends little; it is written at
each sync, and a torn or stale one only means resending part of a segment (sinks make a
duplicate harmless).

A kill can tear the last frames written: opening cuts a segment at its first frame that is
short or fails its CRC, and says so in the log. The directory's lock file (beside it)
keeps a second process out."""

from __future__ import annotations

import errno
import logging
import os
import struct
import threading
import zlib
from array import array
from collections.abc import Sequence
from contextlib import suppress
from dataclasses import dataclass, field
from pathlib import Path

from ..recording.lock import RecordingBusyError, RecordingLock

SPOOL_MAGIC = b"KVSPOOL1"
SUFFIX = ".seg"
POSITION = "position"
HEADER = struct.Struct("<III")  # payload length, readings, CRC-32 (of length, readings and payload)
POSITION_RECORD = struct.Struct("<QQI")  # segment number, records acknowledged in it, CRC-32 of the two
# A segment is a fraction of the spool, so that dropping the oldest gives back a little at a
# time; small enough to resend after a kill, big enough that files stay few.
SEGMENTS_PER_SPOOL = 16
SEGMENT_MIN = 4096
SEGMENT_MAX = 16 * 2**20
# The errors of a disk (or a file size limit) that is full: the spool is full until they pass.
FULL_DISK = frozenset({errno.ENOSPC, errno.EFBIG, errno.EDQUOT})

log = logging.getLogger("korvel.spool")


class SpoolBusyError(OSError):
    """Another process holds the spool's lock."""

    def __init__(self, directory: Path, pid: int | None) -> None:
        holder = f" (process {pid})" if pid else ""
        super().__init__(errno.EBUSY, f"{directory}: the spool is in use by another process{holder}")
        self.directory = directory
        self.pid = pid

    def __str__(self) -> str:
        return str(self.strerror)


def frame(record: bytes, readings: int) -> bytes:
    head = struct.pack("<II", len(record), readings)
    return head + struct.pack("<I", zlib.crc32(record, zlib.crc32(head))) + record


@dataclass
class Segment:
    """One segment file and where its frames start; record i has sequence number first + i."""

    number: int
    path: Path
    first: int
    offsets: array = field(default_factory=lambda: array("Q"))  # each frame's start
    readings: array = field(default_factory=lambda: array("I"))  # each record's readings
    size: int = 0  # bytes in the file (the end of its last whole frame)

    @property
    def end(self) -> int:
        return self.first + len(self.offsets)


def segment_size(spool_size: int) -> int:
    return max(SEGMENT_MIN, min(SEGMENT_MAX, spool_size // SEGMENTS_PER_SPOOL))


class Spool:
    """The records of one output on disk. Thread-safe: one thread appends and syncs, another
    reads and acknowledges. Raises SpoolBusyError when another process has the directory,
    OSError when it cannot be made or read."""

    def __init__(self, directory: Path, size_limit: int) -> None:
        self.directory = directory
        self.size_limit = size_limit
        self.segment_limit = segment_size(size_limit)
        self._lock = threading.Lock()
        self._segments: list[Segment] = []
        self._tail_fd: int | None = None
        self._acked = 0  # records before this sequence number are done
        self._unacked_readings = 0
        self._bytes = 0
        self._dirty = False  # written since the last sync
        self._dir_dirty = False  # files made or removed since the last sync
        self._written_position: tuple[int, int] | None = None
        self._next_number = 1  # segment numbers only grow, so that a position names one segment
        directory.parent.mkdir(parents=True, exist_ok=True)
        self._file_lock = RecordingLock(directory)
        try:
            self._file_lock.acquire()
        except RecordingBusyError as error:
            raise SpoolBusyError(directory, error.pid) from None
        try:
            directory.mkdir(exist_ok=True)
            self._open()
        except BaseException:
            self._file_lock.release()
            raise

    # --- What it holds -------------------------------------------------------------------

    @property
    def first_seq(self) -> int:
        return self._acked

    @property
    def end_seq(self) -> int:
        """The sequence number the next record appended takes."""
        return self._segments[-1].end if self._segments else self._acked

    @property
    def readings(self) -> int:
        """Readings in records not yet acknowledged."""
        return self._unacked_readings

    @property
    def disk_bytes(self) -> int:
        """The spool's size on disk."""
        return self._bytes

    def full_for(self, size: int) -> bool:
        """Whether `size` more bytes would pass the bound (an empty spool takes anything, so
        that a record bigger than the bound still goes somewhere)."""
        return self._bytes > 0 and self._bytes + size > self.size_limit

    # --- Opening: what a run before left -------------------------------------------------

    def _open(self) -> None:
        numbers = sorted(int(path.name[:-len(SUFFIX)]) for path in self.directory.iterdir()
                         if path.name.endswith(SUFFIX) and path.name[:-len(SUFFIX)].isdigit())
        seq = 0
        self._next_number = numbers[-1] + 1 if numbers else 1
        for number in numbers:
            segment = self._scan(number, seq)
            if segment is None:
                continue
            self._segments.append(segment)
            self._bytes += segment.size
            self._unacked_readings += sum(segment.readings)
            seq = segment.end
        self._skip_acknowledged()
        if self._segments:
            tail = self._segments[-1]
            self._tail_fd = os.open(tail.path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
            log.info("%s: %d readings in %d records left by the last run, to send first", self.directory,
                     self._unacked_readings, self.end_seq - self._acked)

    def _scan(self, number: int, first: int) -> Segment | None:
        """The segment file `number`, cut after its last whole frame; None (and removed)
        when it holds none."""
        path = self.directory / f"{number:016d}{SUFFIX}"
        data = path.read_bytes()
        segment = Segment(number, path, first)
        offset = len(SPOOL_MAGIC) if data.startswith(SPOOL_MAGIC) else 0
        while offset and offset + HEADER.size <= len(data):
            length, readings, crc = HEADER.unpack_from(data, offset)
            end = offset + HEADER.size + length
            if end > len(data) or crc != zlib.crc32(data[offset + HEADER.size:end],
                                                    zlib.crc32(data[offset:offset + 8])):
                break
            segment.offsets.append(offset)
            segment.readings.append(readings)
            offset = end
        if not segment.offsets:
            log.warning("%s: no whole record in it: removed", path)
            path.unlink()
            self._dir_dirty = True
            return None
        if offset < len(data):
            log.warning("%s: cut a torn or corrupt record at byte %d (%d bytes dropped)", path, offset,
                        len(data) - offset)
            os.truncate(path, offset)
        segment.size = offset
        return segment

    def _skip_acknowledged(self) -> None:
        """Records before the position are done: those of older segments (removed but
        perhaps not for good when the run before ended), and the first ones of its own."""
        position = self._read_position()
        if position is None:
            return
        number, count = position
        self._written_position = position
        self._next_number = max(self._next_number, number + 1)
        later = [segment for segment in self._segments if segment.number >= number]
        if not later:
            self._ack(self.end_seq)
            return
        head = later[0]
        self._ack(head.first + (min(count, len(head.offsets)) if head.number == number else 0))

    def _read_position(self) -> tuple[int, int] | None:
        with suppress(FileNotFoundError):
            data = (self.directory / POSITION).read_bytes()
            if len(data) == POSITION_RECORD.size:
                number, count, crc = POSITION_RECORD.unpack(data)
                if zlib.crc32(data[:16]) == crc:
                    return number, count
            log.warning("%s: unreadable position: the oldest segment is sent again", self.directory / POSITION)
        return None

    # --- Appending (one thread) ----------------------------------------------------------

    def append(self, records: Sequence[tuple[bytes, int]], first_seq: int,
               bounded: bool = True) -> tuple[int, OSError | None]:
        """Appends records (bytes, readings), the first of them numbered `first_seq`, up to
        the bound (unless not `bounded`: what is left at a stop). Returns how many it took
        (records acknowledged already count as taken) and the error that stopped it, if the
        disk refused (what it began then is cut; the errno is in FULL_DISK when it is full)."""
        with self._lock:
            if not self._segments and first_seq > self._acked:
                self._acked = first_seq
            taken = max(0, self.end_seq - first_seq)  # acknowledged while on their way here
            pending: list[bytes] = []
            pending_readings: list[int] = []
            pending_bytes = 0
            try:
                for record, readings in records[taken:]:
                    framed = frame(record, readings)
                    if bounded and self.full_for(pending_bytes + len(framed)):
                        break
                    tail = self._segments[-1] if self._segments else None
                    if tail is None or (tail.size + pending_bytes + len(framed) > self.segment_limit
                                        and (tail.offsets or pending)):
                        self._write(pending, pending_readings)
                        taken += len(pending)
                        pending, pending_readings, pending_bytes = [], [], 0
                        self._new_segment(first_seq + taken)
                    pending.append(framed)
                    pending_readings.append(readings)
                    pending_bytes += len(framed)
                self._write(pending, pending_readings)
            except OSError as error:
                return taken, error
            return taken + len(pending), None

    def _write(self, frames: list[bytes], readings: list[int]) -> None:
        if not frames:
            return
        tail = self._segments[-1]
        if self._tail_fd is None:  # a new segment failed to start: the last one goes on
            self._tail_fd = os.open(tail.path, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        data = b"".join(frames)
        try:
            written = 0
            while written < len(data):
                written += os.write(self._tail_fd, memoryview(data)[written:])
        except OSError:
            with suppress(OSError):
                os.ftruncate(self._tail_fd, tail.size)
            raise
        offset = tail.size
        for framed, count in zip(frames, readings, strict=True):
            tail.offsets.append(offset)
            tail.readings.append(count)
            if tail.end - 1 >= self._acked:
                self._unacked_readings += count
            offset += len(framed)
        tail.size = offset
        self._bytes += len(data)
        self._dirty = True

    def _new_segment(self, first: int) -> None:
        if self._tail_fd is not None:  # the segment before is whole: only the last can be torn
            os.fsync(self._tail_fd)
            os.close(self._tail_fd)
            self._tail_fd = None
        number = self._next_number
        self._next_number += 1
        path = self.directory / f"{number:016d}{SUFFIX}"
        self.directory.mkdir(exist_ok=True)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND | os.O_CLOEXEC, 0o644)
        try:
            os.write(fd, SPOOL_MAGIC)
        except OSError:
            os.close(fd)
            path.unlink()
            raise
        self._tail_fd = fd
        self._segments.append(Segment(number, path, first, size=len(SPOOL_MAGIC)))
        self._bytes += len(SPOOL_MAGIC)
        self._dir_dirty = self._dirty = True

    def drop_oldest(self) -> tuple[int, int]:
        """Removes the oldest segment; returns the records and readings in it that were not
        yet acknowledged, which are now done."""
        with self._lock:
            if not self._segments:
                return 0, 0
            segment = self._segments[0]
            start = max(self._acked, segment.first) - segment.first
            records, readings = len(segment.offsets) - start, sum(segment.readings[start:])
            self._ack(segment.end)
            return records, readings

    # --- Reading and acknowledging (the sending thread) ----------------------------------

    def read(self, seq: int, max_bytes: int) -> tuple[int, list[tuple[bytes, int]]]:
        """Records from `seq` (or the oldest still here, if later) on, up to about
        `max_bytes` (at least one), not past the end of the segment they begin in; and the
        sequence number of the first."""
        with self._lock:
            for segment in self._segments:
                if seq < segment.end:
                    break
            else:
                return seq, []
            index = max(0, seq - segment.first)
            stop = index + 1
            while stop < len(segment.offsets) and segment.offsets[stop] - segment.offsets[index] < max_bytes:
                stop += 1
            start = segment.offsets[index]
            end = segment.offsets[stop] if stop < len(segment.offsets) else segment.size
            fd = os.open(segment.path, os.O_RDONLY | os.O_CLOEXEC)
            try:
                data = os.pread(fd, end - start, start)
            finally:
                os.close(fd)
            records = []
            for i in range(index, stop):
                at = segment.offsets[i] - start
                length = HEADER.unpack_from(data, at)[0]
                records.append((data[at + HEADER.size:at + HEADER.size + length], segment.readings[i]))
            return segment.first + index, records

    def ack(self, seq: int) -> None:
        """Records before `seq` are done: whole segments of them are removed."""
        with self._lock:
            self._ack(seq)

    def _ack(self, seq: int) -> None:
        if seq <= self._acked:
            return
        for segment in self._segments:
            if segment.first >= seq:
                break
            start, stop = max(self._acked, segment.first), min(seq, segment.end)
            if stop > start:
                self._unacked_readings -= sum(segment.readings[start - segment.first:stop - segment.first])
        self._acked = seq
        while self._segments and self._segments[0].end <= seq:
            self._remove(self._segments[0])

    def _remove(self, segment: Segment) -> None:
        self._segments.remove(segment)
        if not self._segments and self._tail_fd is not None:
            os.close(self._tail_fd)
            self._tail_fd = None
        with suppress(FileNotFoundError):
            segment.path.unlink()
        self._bytes -= segment.size
        self._dir_dirty = True

    # --- Making it safe --------------------------------------------------------------------

    def sync(self) -> None:
        """Makes what was appended, the files made and removed, and the acknowledged
        position safe from a crash."""
        with self._lock:
            if self._dirty and self._tail_fd is not None:
                os.fsync(self._tail_fd)
            self._dirty = False
            self._write_position()
            if self._dir_dirty and self.directory.exists():
                fd = os.open(self.directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                self._dir_dirty = False

    def _write_position(self) -> None:
        path = self.directory / POSITION
        if not self._segments:
            if self._written_position is not None:
                with suppress(FileNotFoundError):
                    path.unlink()
                self._written_position = None
                self._dir_dirty = True
            return
        head = self._segments[0]
        position = (head.number, max(0, self._acked - head.first))
        if position == self._written_position:
            return
        data = struct.pack("<QQ", *position)
        data += struct.pack("<I", zlib.crc32(data))
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            os.pwrite(fd, data, 0)  # one small write in place: a torn one fails its CRC
            os.fsync(fd)
        finally:
            os.close(fd)
        if self._written_position is None:
            self._dir_dirty = True
        self._written_position = position

    def close(self) -> None:
        """Syncs, removes the directory when it holds nothing, and lets go of the lock."""
        try:
            self.sync()
            with self._lock:
                if self._tail_fd is not None:
                    os.close(self._tail_fd)
                    self._tail_fd = None
                if not self._segments:
                    with suppress(OSError):
                        self.directory.rmdir()  # anything left that is not ours stays
        finally:
            self._file_lock.release()
