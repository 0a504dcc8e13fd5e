"""What CSV and JSON Lines share: text files of one row per line, compressed with gzip
when the name ends in ``.gz``, written in whole lines and read up to the last whole line
(a recording cut short), and added to only after a check of what the file holds."""

from __future__ import annotations

import gzip
import io
import os
import warnings
import zlib
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import Any, ClassVar, TextIO

from .files import OutputFile, fsync_dir, warn_cut_short, whole_lines_end
from .schema import Columns, Reading, RecordingError, RecordingWarning, Source
from .writer import FormatFile

# zlib's own default: as small as 9 within a few percent, at a fifth of its CPU.
GZIP_LEVEL = 6
GZIP_MAGIC = b"\x1f\x8b"


class PerSource:
    """What a format writes for each source of a block, made once per source: a writer
    is given the same growing list of sources block after block."""

    def __init__(self, make: Callable[[Source], Any]) -> None:
        self.make = make
        self.sources: Sequence[Source] = ()
        self.made: list[Any] = []

    def __call__(self, sources: Sequence[Source]) -> list[Any]:
        if sources is not self.sources or len(self.made) > len(sources):
            self.sources, self.made = sources, []
        if len(self.made) < len(sources):
            self.made += [self.make(source) for source in sources[len(self.made):]]
        return self.made


class LineFile(FormatFile):
    """A file of lines, or of a text `stream` (left open). A format gives its header
    (CSV's column names; none for JSON Lines), its lines and the check of a file's first
    line before it is added to. Appending drops a last line cut short first (with a
    :class:`RecordingWarning`), so that it does not run into the rows added."""

    header: ClassVar[str] = ""

    def __init__(self, path: Path, append: bool = False, *, stream: TextIO | None = None) -> None:
        super().__init__(path)
        self.compressed = stream is None and path.name.lower().endswith(".gz")
        self._stream = stream
        self._out: OutputFile | None = None
        self._gzip: gzip.GzipFile | None = None
        self._plain = 0  # bytes given to gzip
        self._ratio: float | None = None  # compressed / plain bytes, as of the last sync
        self._sources = PerSource(self.source_text)
        self._created = not append
        if stream is not None:
            stream.write(self.header)
            return
        if append:
            self._check_append()
        self._out = OutputFile(path, append=append, lines=not self.compressed)
        if self.compressed:  # appending adds a gzip member, which readers take as more of the same
            self._gzip = gzip.GzipFile(filename="", mode="wb", fileobj=self._out, compresslevel=GZIP_LEVEL)
        if not append and self.header:
            self._put(self.header.encode())
        self.sync()
        if not append:
            fsync_dir(path.parent)

    # A format supplies these.
    @staticmethod
    def line(reading: Reading) -> str:
        raise NotImplementedError

    @staticmethod
    def lines(columns: Columns, sources: Sequence[str]) -> str:
        """The rows of `columns`; `sources` holds each source's text (of :meth:`source_text`)."""
        raise NotImplementedError

    @staticmethod
    def source_text(source: Source) -> str:
        raise NotImplementedError

    def check_first_line(self, first: bytes) -> None:
        """Raises RecordingError when a file whose first line is `first` is no recording of
        the format, and cannot be added to."""

    def _check_append(self) -> None:
        path = self.path
        try:
            if self.compressed:
                with gzip.open(path, "rb") as source:  # read to its end: a member cut short would swallow the next
                    first = source.readline()
                    while source.read(1 << 20):
                        pass
            else:
                with open(path, "rb") as source:
                    first = source.readline()
        except (EOFError, zlib.error, gzip.BadGzipFile) as error:
            raise RecordingError(f"cannot append to {path}: it is cut short or damaged ({error})") from None
        self.check_first_line(first)
        if not self.compressed and (end := whole_lines_end(path)) < path.stat().st_size:
            os.truncate(path, end)
            warnings.warn(f"{path}: its last line was cut short; dropped it before appending", RecordingWarning,
                          stacklevel=2)

    def write(self, reading: Reading) -> None:
        self._put_text(self.line(reading))

    def write_columns(self, columns: Columns) -> None:
        self._put_text(self.lines(columns, self._sources(columns.sources)))

    def _put_text(self, text: str) -> None:
        if self._stream is not None:
            self._stream.write(text)
        else:
            self._put(text.encode())

    def _put(self, data: bytes) -> None:
        if self._gzip is not None:
            self._gzip.write(data)
            self._plain += len(data)
        else:
            assert self._out is not None
            self._out.write(data)

    def size(self) -> int:
        if self._out is None:
            return 0
        if self._gzip is None:
            return self._out.length
        # Compressed: the compressor holds back what it has not emitted yet, so count the rows
        # at the ratio of the last sync (uncompressed before the first).
        return max(self._out.length, int(self._plain * (self._ratio or 1.0)))

    def flush(self) -> None:
        if self._stream is not None:
            self._stream.flush()
        elif self._out is not None:
            self._out.drain()

    def sync(self) -> None:
        if self._stream is not None:
            self._stream.flush()
            return
        assert self._out is not None
        if self._gzip is not None:
            self._gzip.flush(zlib.Z_SYNC_FLUSH)  # everything so far decompresses from the file alone
        self._out.sync()
        if self._gzip is not None and self._plain >= 1 << 16 and not self._out.appended:  # more than a header
            self._ratio = self._out.size / self._plain

    def close(self) -> None:
        if self._stream is not None:
            self._stream.flush()
            return
        assert self._out is not None
        if self._gzip is not None:
            self._gzip.close()
            self._gzip = None
        self._out.sync()
        self._out.close()

    def abandon(self) -> bool:
        out, self._out = self._out, None
        if out is None:
            return False
        out.abandon()
        if self._gzip is not None:
            self._gzip.close()  # into the void: the file is closed already
            self._gzip = None
        if self._created and out.size == 0:  # not even its header: no file is better than that
            out.path.unlink(missing_ok=True)
            return True
        return False


def not_text(path: Path | str) -> RecordingError:
    """The error for a file that is not UTF-8 text; a gzip file says so, for a .csv or
    .jsonl that should have been named .gz (Python's own text would not name the file)."""
    hint = ""
    if path != "-":
        try:
            with open(path, "rb") as source:
                if source.read(2) == GZIP_MAGIC:
                    hint = f"; it is compressed with gzip: name it {Path(path).name}.gz"
        except OSError:
            pass
    return RecordingError(f"{path}: not a korvel recording (not UTF-8 text{hint})")


def read_lines(path: Path, stream: TextIO | None, rows: Callable[[Iterator[str]], Iterator[Reading]],
               header: bool) -> Iterator[Reading]:
    """The rows `rows` reads from the whole lines of the file `path` (gzip when its name
    ends in ``.gz``) or of `stream`. A last line without its newline was cut short: it is
    dropped with one :class:`RecordingWarning` (a `header`, the first line, aside: the
    check of the header judges it)."""
    try:
        if stream is not None:
            yield from rows(_whole(stream, path, header))
        elif path.name.lower().endswith(".gz"):
            try:
                with gzip.open(path, "rt", encoding="utf-8", newline="") as source:
                    yield from rows(_whole(source, path, header))
            except (gzip.BadGzipFile, zlib.error) as error:
                raise RecordingError(f"{path}: not a gzip file, or a damaged one ({error})") from None
        else:
            with open(path, encoding="utf-8", newline="") as source:
                yield from rows(_whole(source, path, header))
    except UnicodeDecodeError:
        raise not_text(path) from None


def _whole(stream: TextIO | io.TextIOBase, path: Path, header: bool) -> Iterator[str]:
    first = header
    try:
        for line in stream:
            if not line.endswith("\n") and not first:
                warn_cut_short(path, stacklevel=6)
                return
            first = False
            yield line
    except EOFError:  # a gzip stream without its end
        warn_cut_short(path, stacklevel=6)
