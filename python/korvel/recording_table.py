"""Recordings read as columns: kept for its callers; the module is
:mod:`korvel.recording.table`."""

from __future__ import annotations

from .recording.table import OPTIONAL as OPTIONAL
from .recording.table import REQUIRED as REQUIRED
from .recording.table import SCHEMA as SCHEMA
from .recording.table import TEXT as TEXT
from .recording.table import TEXT_COLUMNS as TEXT_COLUMNS
from .recording.table import read_table as read_table
from .recording.table import table_of as table_of
