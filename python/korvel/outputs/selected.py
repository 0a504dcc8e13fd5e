"""An output that takes only some of the rows: those of some keys (an output's ``keys``),
or of some nodes (an MQTT output's shard). Many outputs then share one
:class:`~.feed.OutputFeed`, which alone hears every event and knows every node."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Sequence
from itertools import accumulate

from ..recording import Source
from .base import Block, Health, Output
from .feed import rows_where


class Selected(Output):
    """Hands `output` the rows of `keys` (None: every key) from the nodes `wants_node`
    accepts (given a source's HOST:PORT; None: every node), and every event, each in its
    place among the rows that remain. Closing it closes `output`."""

    def __init__(self, output: Output, keys: Iterable[str] | None = None,
                 wants_node: Callable[[str], bool] | None = None) -> None:
        self.output = output
        self.keys = None if keys is None else frozenset(keys)
        self.wants_node = wants_node
        self._sources: Sequence[Source] | None = None  # the sources list the verdicts below are of
        self._node_verdicts: list[bool] = []
        self._key_verdicts: tuple[Sequence[str] | None, list[bool]] = (None, [])

    def write(self, block: Block) -> None:
        columns = block.columns
        if not columns.rows:
            self.output.write(block)
            return
        keys, sources = self._wanted_keys(columns.keys), self._wanted_sources(columns.sources)
        keep = [keys[key] and sources[source] for key, source in zip(columns.key.tolist(), columns.source.tolist(),
                                                                     strict=True)]
        if all(keep):
            self.output.write(block)
            return
        before = [0, *accumulate(keep)]  # rows kept before each row
        kept = Block(rows_where(columns, keep), [(before[row], event) for row, event in block.events])
        if kept.rows or kept.events:
            self.output.write(kept)

    def _wanted_keys(self, keys: Sequence[str]) -> list[bool]:
        known, verdicts = self._key_verdicts
        if keys is not known:
            verdicts = [self.keys is None or key in self.keys for key in keys]
            self._key_verdicts = (keys, verdicts)
        return verdicts

    def _wanted_sources(self, sources: Sequence[Source]) -> list[bool]:
        # The feed's sources list only grows: verdicts are added for its new entries.
        if sources is not self._sources:
            self._sources, self._node_verdicts = sources, []
        verdicts = self._node_verdicts
        for source in sources[len(verdicts):]:
            verdicts.append(self.wants_node is None or self.wants_node(source.node))
        return verdicts

    def flush(self) -> None:
        self.output.flush()

    def sync(self) -> None:
        self.output.sync()

    def close(self) -> None:
        self.output.close()

    def has_room(self) -> bool:
        return self.output.has_room()

    def health(self) -> Health:
        return self.output.health()
