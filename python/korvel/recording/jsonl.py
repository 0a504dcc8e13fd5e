"""JSON Lines: one object per row, with the CSV's columns as its fields (``unique_id`` as
the CSV's text, 0x and 16 hex digits: a 64-bit number is more than many JSON readers keep
exactly; a value that is not finite as null, which JSON has for NaN). Compressed with gzip
when the name ends in ``.gz``. Its writer and its row reader (tables read through it)."""

from __future__ import annotations

import json
import math
import os
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, TextIO

from .lines import LineFile, read_lines
from .reader import Reader
from .rotation import RecordingWriter
from .schema import COLUMNS, Columns, Reading, RecordingError, Source, check_columns
from .writer import Writer


def _number(value: float) -> str:
    return repr(value) if math.isfinite(value) else "null"


class JsonLinesFile(LineFile):
    @staticmethod
    def line(reading: Reading) -> str:
        return (f'{{"time":{reading.time:.6f},"node":{json.dumps(reading.node)},"name":{json.dumps(reading.name)},'
                f'"unique_id":"0x{reading.unique_id:016x}","model":{json.dumps(reading.model)},'
                f'"key":{json.dumps(reading.key)},"value":{_number(reading.value)}}}\n')

    @staticmethod
    def source_text(source: Source) -> str:
        return (f',"node":{json.dumps(source.node)},"name":{json.dumps(source.name)},'
                f'"unique_id":"0x{source.unique_id:016x}","model":{json.dumps(source.model)},')

    @staticmethod
    def lines(columns: Columns, sources: Sequence[str]) -> str:
        keys = [f'"key":{json.dumps(key)},"value":' for key in columns.keys]
        return "".join([f'{{"time":{time:.6f}{sources[source]}{keys[key]}{_number(value)}}}\n'
                        for time, source, key, value in zip(columns.time.tolist(), columns.source.tolist(),
                                                            columns.key.tolist(), columns.value.tolist(),
                                                            strict=True)])

    def check_first_line(self, first: bytes) -> None:
        # An empty file holds no rows yet; anything else must start with a reading.
        if first:
            try:
                fields = json.loads(first)
                check_columns(self.path, list(fields) if isinstance(fields, dict) else [], "")
            except (ValueError, RecordingError):
                raise RecordingError(f"cannot append to {self.path}: its first line is not a reading (an object "
                                     f"with the fields {', '.join(COLUMNS)})") from None


class JsonLinesWriter(RecordingWriter):
    """JSON Lines (see the module), to a file or an open text stream (as :class:`CsvWriter`)."""

    format_file = JsonLinesFile


class JsonLinesReader(Reader):
    """Reads what :class:`JsonLinesWriter` writes (gzip when the name ends in ``.gz``): an
    object per line with the fields of the CSV's columns (``name`` may be missing). A last
    line cut short is dropped, with one :class:`RecordingWarning`; raises RecordingError
    (naming the line) for a line that is not such an object."""

    def __init__(self, source: str | os.PathLike[str] | TextIO) -> None:
        self._stream = None if isinstance(source, (str, os.PathLike)) else source
        super().__init__("-" if self._stream is not None else source)  # type: ignore[arg-type]

    def __iter__(self) -> Iterator[Reading]:
        return read_lines(self.path, self._stream, self._rows, header=False)

    def _rows(self, lines: Iterator[str]) -> Iterator[Reading]:
        for number, line in enumerate(lines, 1):
            if not line.strip():
                continue
            try:
                row = json.loads(line)
                unique_id = row["unique_id"]
                value = row["value"]
                yield Reading(float(row["time"]), str(row["node"]),
                              int(unique_id, 0) if isinstance(unique_id, str) else int(unique_id), str(row["model"]),
                              str(row["key"]), math.nan if value is None else float(value), str(row.get("name", "")))
            except (ValueError, KeyError, TypeError, AttributeError):
                raise RecordingError(f"{self.path}, line {number}: not a reading {line.strip()[:80]!r}") from None


WRITER: type[Writer] = JsonLinesWriter
READER = JsonLinesReader


def tables(path: Path, text: Any) -> Iterator[Any]:
    """The rows as a table, through the row reader: a Python object per row."""
    from .table import table_of

    yield table_of(JsonLinesReader(path))
