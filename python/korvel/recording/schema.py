"""What a recording holds, whatever its format: one row per value, with the columns of
:data:`COLUMNS`, and the types they have in files and in tables. The one home of the
column list: the CSV header, the JSON Lines fields, the Parquet schema and the tables of
:mod:`korvel.recording.table` are all made from it."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any, NamedTuple

COLUMNS = ("time", "node", "name", "unique_id", "model", "key", "value")
# What recordings made before nodes had names hold: read as rows without a name.
UNNAMED_COLUMNS = ("time", "node", "unique_id", "model", "key", "value")
REQUIRED = UNNAMED_COLUMNS  # every recording has these; "name" may be missing
OPTIONAL = ("name",)
TEXT_COLUMNS = ("node", "name", "model", "key")  # the columns that repeat: dictionaries in tables


class Reading(NamedTuple):
    """One value of one packet of one node."""

    time: float  # seconds since the epoch when the packet was received (CSV keeps microseconds)
    node: str  # HOST:PORT
    unique_id: int
    model: str  # a name of the model table (korvel.models.model_name), or "UNKNOWN"
    key: str  # e.g. "Temperature_C"
    value: float
    name: str = ""  # the node's name, from a nodes file; "" when it has none


class Source(NamedTuple):
    """Who a block of rows came from: the columns of a row that name its node."""

    node: str  # HOST:PORT
    name: str
    unique_id: int
    model: str


class Columns(NamedTuple):
    """Rows as columns: row i is the value ``value[i]`` of key ``keys[key[i]]``, read at
    ``time[i]`` from ``sources[source[i]]``. The four columns are sequences of one length
    that support ``tolist()`` and slicing: numpy arrays, or memoryviews of a
    :class:`Korvel.ReadingBatch`'s columns."""

    time: Any  # float64
    source: Any  # an integer index into sources
    key: Any  # an integer index into keys
    value: Any  # float64
    sources: Sequence[Source]
    keys: Sequence[str]

    @property
    def rows(self) -> int:
        return len(self.time)

    def slice(self, start: int, stop: int) -> Columns:
        return self._replace(time=self.time[start:stop], source=self.source[start:stop], key=self.key[start:stop],
                             value=self.value[start:stop])

    def readings(self) -> Iterator[Reading]:
        """The rows one by one (slow: for formats without a way of their own)."""
        sources, keys = self.sources, self.keys
        for time, source, key, value in zip(self.time.tolist(), self.source.tolist(), self.key.tolist(),
                                            self.value.tolist(), strict=True):
            node = sources[source]
            yield Reading(time, node.node, node.unique_id, node.model, keys[key], value, node.name)


class RecordingError(ValueError):
    """A file that is not a recording, or a recording that is damaged."""


class RecordingWarning(UserWarning):
    """A recording cut short (a crash, a kill, a full disk): it reads up to its last whole row."""


def check_columns(path: Path | str, names: Sequence[str], what: str) -> bool:
    """Whether `names` (a CSV header, a Parquet file's columns, a JSON object's fields) are
    a recording's columns, each once: True with a name column, False without; raises
    RecordingError naming `path` and saying `what` it found otherwise."""
    columns = set(names)
    if len(columns) != len(names) or columns - set(OPTIONAL) != set(REQUIRED):
        raise RecordingError(f"{path}: not a korvel recording ({what})")
    return "name" in columns


def arrow_schema(pa: Any, text: Any = None) -> Any:
    """The columns as a pyarrow schema, in file order; text columns of type `text`
    (strings unless given: a dictionary type for tables)."""
    text = text or pa.string()
    types = {"time": pa.float64(), "unique_id": pa.uint64(), "value": pa.float64()}
    return pa.schema([(name, types.get(name, text)) for name in COLUMNS])


def one_line(error: BaseException) -> str:
    """pyarrow's messages may span lines; errors are reported as one."""
    return " ".join(str(error).split())
