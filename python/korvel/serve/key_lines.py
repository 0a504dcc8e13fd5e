"""Where each table and key of a TOML text stands, for error messages: tomllib gives
values without their lines. A plain scan of the lines, not a second parser: table
headers (``[fleet]``, ``[[node]]``) and ``key =`` at the start of a line."""

from __future__ import annotations

import re

# A key's path as the config's checks name it: table and key names, with the index of an
# array of tables after its name (("node", 1, "address") is the second [[node]]'s address).
KeyPath = tuple[str | int, ...]

_PART = r'[A-Za-z0-9_-]+|"[^"]*"|\'[^\']*\''
_HEADER = re.compile(rf"\s*(\[\[?)\s*((?:{_PART})(?:\s*\.\s*(?:{_PART}))*)\s*\]\]?\s*(?:#.*)?$")
_KEY = re.compile(rf"\s*((?:{_PART})(?:\s*\.\s*(?:{_PART}))*)\s*=")


def _parts(name: str) -> list[str]:
    return [part.strip("\"'") for part in re.findall(_PART, name)]


class KeyLines:
    """The line of each table header and key of a TOML text (1-based; the first line a
    path appears on). Lines inside multi-line strings are skipped."""

    def __init__(self, text: str) -> None:
        self.lines: dict[KeyPath, int] = {}
        arrays: dict[KeyPath, int] = {}  # array of tables -> how many seen so far
        table: KeyPath = ()
        in_string = False
        for number, line in enumerate(text.splitlines(), 1):
            quotes = line.count('"""') + line.count("'''")
            if in_string:
                in_string = quotes % 2 == 0
                continue
            in_string = quotes % 2 == 1
            if header := _HEADER.match(line):
                table = self._table(header.group(1) == "[[", _parts(header.group(2)), arrays)
                for end in range(1, len(table) + 1):  # [[output.file]] also places output and output.file
                    self.lines.setdefault(table[:end], number)
            elif key := _KEY.match(line):
                path = table
                for part in _parts(key.group(1)):
                    path = (*path, part)
                    self.lines.setdefault(path, number)

    @staticmethod
    def _table(array: bool, parts: list[str], arrays: dict[KeyPath, int]) -> KeyPath:
        """The path of a header's table: a name that is an array of tables stands for its
        last element so far; a new ``[[...]]`` adds an element."""
        path: KeyPath = ()
        for part in parts[:-1]:
            path = (*path, part)
            if path in arrays:
                path = (*path, arrays[path] - 1)
        path = (*path, parts[-1])
        if array:
            arrays[path] = arrays.get(path, 0) + 1
            path = (*path, arrays[path] - 1)
        return path

    def line_of(self, path: KeyPath) -> int:
        """The line of `path`, else of the nearest table around it that has one, else 1."""
        for end in range(len(path), 0, -1):
            if path[:end] in self.lines:
                return self.lines[path[:end]]
        return 1
