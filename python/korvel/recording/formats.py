"""Writers and readers chosen by a file's name, through the one suffix table
(:mod:`.suffixes`)."""

from __future__ import annotations

import os
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Literal, TextIO

from .reader import Reader
from .rotation import SYNC_EVERY, IfExists
from .schema import Reading, RecordingError
from .suffixes import FORMATS_TEXT, format_module, format_name
from .writer import Writer


def open_writer(target: str | os.PathLike[str], *, rotate_size: int | None = None,
                rotate_interval: float | None = None, sync_every: float | None = SYNC_EVERY,
                if_exists: IfExists = "error", stdout: TextIO | None = None,
                stdout_format: Literal["csv", "jsonl"] = "csv") -> Writer:
    """A writer chosen by the name: ``-`` writes CSV (or JSON Lines, by ``stdout_format``)
    to ``stdout`` (``sys.stdout`` unless given), ``*.csv`` CSV, ``*.csv.gz`` CSV compressed
    with gzip, ``*.jsonl`` JSON Lines (``*.jsonl.gz`` compressed), ``*.parquet`` Parquet.
    Raises RecordingError for another name, or Parquet without pyarrow, and
    :class:`~.lock.RecordingBusyError` while another writer writes the recording;
    FileExistsError for an earlier recording under the name (see ``if_exists``); OSError
    when the file cannot be created."""
    if os.fspath(target) == "-":
        kind: type[Writer] = format_module(stdout_format).WRITER
        return kind(stdout or sys.stdout, rotate_size=rotate_size, rotate_interval=rotate_interval)  # type: ignore[call-arg]
    name = format_name(Path(target)) if not Path(target).is_dir() else None
    if name is None:
        raise RecordingError(f"cannot tell the format of {target}: the formats are {FORMATS_TEXT}")
    kind = format_module(name).WRITER
    return kind(target, rotate_size=rotate_size, rotate_interval=rotate_interval,  # type: ignore[call-arg]
                sync_every=sync_every, if_exists=if_exists)


def open_reader(path: str | os.PathLike[str]) -> Reader:
    """A reader chosen by the name, as :func:`open_writer` chooses writers (CSV for a name
    of none of the formats). A directory is read as the parts of a Parquet file; a
    ``.parquet`` file that is missing while its parts are there (a recording cut short) is
    read from them, with a :class:`RecordingWarning`."""
    path = Path(path)
    reader: type[Reader] = format_module(format_name(path) or "csv").READER
    return reader(path)


def read_recording(*paths: str | os.PathLike[str]) -> Iterator[Reading]:
    """The rows of one or more recording files (the parts of a rotated recording, say), one
    file after the other."""
    for path in paths:
        yield from open_reader(path)
