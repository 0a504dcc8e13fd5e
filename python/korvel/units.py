"""Sizes and times as people write them: bytes with a unit (500k, 10MB, 1GiB) and seconds
with one (90, 15min, 1h). One reading for the command line and the config file alike."""

from __future__ import annotations

import re

BYTES = {"": 1, "b": 1, "k": 10**3, "kb": 10**3, "m": 10**6, "mb": 10**6, "g": 10**9, "gb": 10**9,
         "kib": 2**10, "mib": 2**20, "gib": 2**30}
SECONDS = {"": 1, "s": 1, "min": 60, "h": 3600, "d": 86400}
_AMOUNT = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*")


def parse_size(text: str) -> int:
    """Bytes, with an optional unit (k, M, G, KiB, MiB, GiB; B optional). Raises
    ValueError for another unit, or less than one byte."""
    match = _AMOUNT.fullmatch(text)
    unit = match and BYTES.get(match.group(2).lower())
    if not match or unit is None or float(match.group(1)) * unit < 1:
        raise ValueError(f"bad size {text!r}: expected bytes such as 500k, 10MB or 1GiB")
    return int(float(match.group(1)) * unit)


def parse_interval(text: str) -> float:
    """Seconds, with an optional unit (s, min, h, d). Raises ValueError for another unit,
    or for no time at all."""
    match = _AMOUNT.fullmatch(text)
    unit = match and SECONDS.get(match.group(2).lower())
    if not match or unit is None or not float(match.group(1)) > 0:
        raise ValueError(f"bad interval {text!r}: expected a time such as 90, 15min or 1h")
    return float(match.group(1)) * unit
