"""The interface of reading: a recording's rows back as :class:`~.schema.Reading`."""

from __future__ import annotations

import os
from abc import ABC, abstractmethod
from collections.abc import Iterator
from pathlib import Path

from .schema import Reading


class Reader(ABC):
    """Yields the rows of a recording as :class:`Reading`, in the order they were written."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = Path(path)

    @abstractmethod
    def __iter__(self) -> Iterator[Reading]: ...
