"""pyarrow, imported when a format needs it (Parquet, tables): an optional package."""

from __future__ import annotations

from typing import Any

from ..optional import import_optional
from .schema import RecordingError


def require_pyarrow() -> Any:
    """The pyarrow module, with its parquet, csv and compute modules loaded (untyped: no
    stubs for it). Raises RecordingError saying what to install when it is missing."""
    for module in ("parquet", "csv", "compute"):
        import_optional(f"pyarrow.{module}", "Parquet", "parquet", error=RecordingError)
    return import_optional("pyarrow", "Parquet", "parquet", error=RecordingError)
