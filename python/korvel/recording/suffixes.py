"""The one table from a file's suffix to its format: writers, readers and tables all
choose by it. A format is a module of this package (``csv``, ``jsonl``, ``parquet``) that
holds its writer and its readers."""

from __future__ import annotations

import importlib
from pathlib import Path
from types import ModuleType

# Suffix -> the module of its format. gzip is CSV's and JSON Lines' own business.
SUFFIXES = {".csv": "csv", ".csv.gz": "csv", ".jsonl": "jsonl", ".jsonl.gz": "jsonl", ".parquet": "parquet"}
FORMATS = tuple(SUFFIXES)
FORMATS_TEXT = ".csv, .csv.gz (CSV compressed with gzip), .jsonl, .jsonl.gz (JSON Lines) and .parquet"


def split(path: Path) -> tuple[str, str]:
    """The name without its format's suffix, and that suffix: ("rec", ".csv.gz")."""
    lower = path.name.lower()
    for suffix in FORMATS:
        if lower.endswith(suffix) and len(lower) > len(suffix):
            return path.name[:-len(suffix)], path.name[-len(suffix):]
    return path.stem, path.suffix


def format_name(path: Path) -> str | None:
    """The format of a file named `path` ("csv", "jsonl", "parquet"), or None when its
    suffix is none of the table's. A directory is the parts of a Parquet file."""
    if path.is_dir():
        return "parquet"
    return SUFFIXES.get(split(path)[1].lower())


def format_module(name: str) -> ModuleType:
    return importlib.import_module(f"{__package__}.{name}")
