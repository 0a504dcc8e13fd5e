"""pyarrow, imported when a format needs it (Parquet, tables): an optional package."""

from __future__ import annotations

import importlib
from typing import Any

from .schema import RecordingError


def require_pyarrow() -> Any:
    """The pyarrow module, with its parquet, csv and compute modules loaded (untyped: no
    stubs for it). Raises RecordingError saying what to install when it is missing."""
    try:
        pyarrow = importlib.import_module("pyarrow")
        for module in ("parquet", "csv", "compute"):
            importlib.import_module(f"pyarrow.{module}")
    except ImportError:
        raise RecordingError("Parquet needs pyarrow: pip install 'korvel[parquet]'") from None
    return pyarrow
