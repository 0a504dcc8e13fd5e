"""Recordings of readings: one row per value (time, node, name, unique id, model, key, value).

Every format sits behind the same two interfaces, so the command and applications pick one
by file name alone: :func:`open_writer` gives a :class:`Writer` (``.csv``; ``.csv.gz`` for
CSV compressed with gzip; ``.jsonl`` (and ``.jsonl.gz``) for JSON Lines, an object per row;
``-`` for CSV or JSON Lines on standard output; ``.parquet`` for Parquet, compressed with
zstd, which needs the ``parquet`` extra), :func:`open_reader` a :class:`Reader` that yields
the rows back as :class:`Reading`. A writer takes rows one at a time (:class:`Reading`) or
a block of them as columns (:class:`Columns`, what a fleet's reading batches give), which
costs no Python object per row.

A writer can rotate: with ``rotate_size`` (bytes) or ``rotate_interval`` (seconds of
reading time) it writes ``NAME_000.csv``, ``NAME_001.csv``, ... instead of ``NAME.csv``,
each a complete file of its own (CSV files each with their header line). A file writer
creates its first file at once, so a path that cannot be written fails before any reading;
an earlier recording under the same name is an error unless ``if_exists`` is ``"append"``
or ``"overwrite"``. One writer at a time writes a recording: a second one on the same name
gets :class:`RecordingBusyError`, naming the process that writes it.

A recording cut short by a crash, a kill, a power cut or a full disk loses at most its
last ``sync_every`` seconds: that often, what was written is forced to disk (fsync). CSV
goes out in whole lines, and a file left with a line cut short reads up to its last whole
row, with a :class:`RecordingWarning`. A Parquet file is readable only once its footer is
written, at its close, so a Parquet file in progress is a directory ``NAME.parquet.parts``
of closed Parquet files, one per sync, joined into ``NAME.parquet`` at the end. Until then
(for good, after a crash) the directory reads as the recording: :func:`open_reader` falls
back to it, and pyarrow reads it as one table; ``korvel convert`` finishes it.

The package: :mod:`.schema` (the columns, the row and block types), :mod:`.suffixes` (the
one table from a suffix to a format), a module per format (:mod:`.csv`, :mod:`.jsonl`,
:mod:`.parquet`: its writer and readers), :mod:`.rotation` (the writer that wraps a
format's files), :mod:`.files` (the output file and the rules of files on disk),
:mod:`.lock`, :mod:`.filters` (which rows to keep) and :mod:`.table` (as pyarrow tables).
"""

from ..models import QUANTITIES as QUANTITIES
from ..models import Quantity as Quantity
from .csv import HEADER as HEADER
from .csv import CsvReader as CsvReader
from .csv import CsvWriter as CsvWriter
from .files import parts_dir as parts_dir
from .filters import Moment as Moment
from .filters import RowFilter as RowFilter
from .filters import parse_time as parse_time
from .filters import time_span as time_span
from .formats import open_reader as open_reader
from .formats import open_writer as open_writer
from .formats import read_recording as read_recording
from .jsonl import JsonLinesReader as JsonLinesReader
from .jsonl import JsonLinesWriter as JsonLinesWriter
from .lock import RecordingBusyError as RecordingBusyError
from .parquet import ParquetReader as ParquetReader
from .parquet import ParquetWriter as ParquetWriter
from .reader import Reader as Reader
from .rotation import SYNC_EVERY as SYNC_EVERY
from .rotation import IfExists as IfExists
from .rotation import RecordingWriter as RecordingWriter
from .schema import COLUMNS as COLUMNS
from .schema import UNNAMED_COLUMNS as UNNAMED_COLUMNS
from .schema import Columns as Columns
from .schema import Reading as Reading
from .schema import RecordingError as RecordingError
from .schema import RecordingWarning as RecordingWarning
from .schema import Source as Source
from .schema import one_line as one_line
from .suffixes import FORMATS as FORMATS
from .writer import Writer as Writer

__all__ = [
    "COLUMNS",
    "Columns",
    "CsvReader",
    "CsvWriter",
    "FORMATS",
    "HEADER",
    "IfExists",
    "JsonLinesReader",
    "JsonLinesWriter",
    "Moment",
    "ParquetReader",
    "ParquetWriter",
    "Reader",
    "Reading",
    "RecordingBusyError",
    "RecordingError",
    "RecordingWarning",
    "RecordingWriter",
    "RowFilter",
    "SYNC_EVERY",
    "Source",
    "UNNAMED_COLUMNS",
    "Writer",
    "one_line",
    "open_reader",
    "open_writer",
    "parse_time",
    "parts_dir",
    "read_recording",
    "time_span",
]
