"""Recordings read as columns: :func:`read_table` gives one :class:`pyarrow.Table` for one
or more recording files (any format of the suffix table, or the parts folder of a Parquet
file cut short), read one after the other. CSV and Parquet are read without a Python
object per row: a million rows of CSV in about 0.4 s and of Parquet in 0.1 s, where
:func:`korvel.read_recording` yields them in 1.4 s and 0.9 s (and each row then costs
memory and time of its own); JSON Lines is read through its row reader. Needs pyarrow
(the ``parquet`` or ``plot`` extra).

Every table has the same columns, whatever the files held::

    time       float64                 seconds since the epoch
    node       dictionary<string>      HOST:PORT
    name       dictionary<string>      the node's name; "" where the file has none
    unique_id  uint64
    model      dictionary<string>
    key        dictionary<string>
    value      float64

Files with and without a ``name`` column mix freely. A file is judged as
:func:`korvel.recording.open_reader` judges it: a header or columns of another kind, text
that is not UTF-8 or a malformed row raise :class:`~korvel.recording.RecordingError` naming
the file; a CSV file cut short is read up to its last whole row, and a Parquet file that
was never finished from its parts, each with one :class:`~korvel.recording.RecordingWarning`.
"""

from __future__ import annotations

import os
from array import array
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any

from .arrow import require_pyarrow
from .schema import COLUMNS, OPTIONAL, REQUIRED, TEXT_COLUMNS, Columns, Reading, Source, arrow_schema
from .suffixes import format_module, format_name

pa: Any = require_pyarrow()
TEXT = pa.dictionary(pa.int32(), pa.string())
SCHEMA = arrow_schema(pa, TEXT)

__all__ = ["OPTIONAL", "REQUIRED", "SCHEMA", "TEXT", "TEXT_COLUMNS", "columns_of", "read_table", "table_of",
           "tables_of"]


def read_table(*paths: str | os.PathLike[str]) -> Any:
    """The rows of every file in `paths`, one file after the other, as one pyarrow.Table of
    :data:`SCHEMA` (no rows when no file has any)."""
    tables = [table for path in paths for table in tables_of(path)]
    if not tables:
        return SCHEMA.empty_table()
    # One dictionary per column, so that a column's codes mean the same in every chunk.
    return pa.concat_tables(tables).unify_dictionaries()


def tables_of(path: str | os.PathLike[str]) -> Iterator[Any]:
    """The rows of one recording as tables of :data:`SCHEMA` (a file, or each part of a
    Parquet file not finished), read as :func:`read_table` reads them."""
    path = Path(path)
    for table in format_module(format_name(path) or "csv").tables(path, TEXT):
        yield normal(table)


def columns_of(table: Any) -> Columns:
    """The rows of a table of :data:`SCHEMA` as :class:`~.schema.Columns`, what writers
    take: a source per distinct node, name, unique id and model."""
    if not table.num_rows:
        return Columns(array("d"), array("q"), array("q"), array("d"), [], [])
    table = table.unify_dictionaries().combine_chunks()
    # A source is told by its four columns joined (the separator is in no node's text).
    parts = [table.column(name).cast(pa.string()) for name in ("node", "name", "model")]
    joined = pa.compute.binary_join_element_wise(*parts, table.column("unique_id").cast(pa.string()), "\0")
    distinct = pa.compute.unique(joined)
    sources = []
    for text in distinct.to_pylist():
        node, name, model, unique_id = text.split("\0")
        sources.append(Source(node, name, int(unique_id), model))
    key = table.column("key").chunk(0)
    return Columns(table.column("time").to_numpy(), pa.compute.index_in(joined, value_set=distinct).to_numpy(),
                   key.indices.to_numpy(), table.column("value").to_numpy(), sources, key.dictionary.to_pylist())


def table_of(readings: Iterable[Reading]) -> Any:
    """Readings (korvel.recording.Reading, with or without a name) as a table of SCHEMA."""
    columns: dict[str, list[Any]] = {name: [] for name in COLUMNS}
    for reading in readings:
        fields = reading._asdict()
        for name, values in columns.items():
            values.append(fields.get(name, ""))
    return pa.table({name: pa.array(values, SCHEMA.field(name).type.value_type if name in TEXT_COLUMNS
                                    else SCHEMA.field(name).type) for name, values in columns.items()}).cast(SCHEMA)


def normal(table: Any) -> Any:
    """`table` with the columns of SCHEMA, in its order: "name" added where missing."""
    if "name" not in table.column_names:
        indices = pa.repeat(pa.scalar(0, pa.int32()), table.num_rows)
        table = table.append_column("name", pa.DictionaryArray.from_arrays(indices, pa.array([""])))
    return table.select(SCHEMA.names).cast(SCHEMA)
