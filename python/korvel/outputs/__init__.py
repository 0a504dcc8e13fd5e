"""Where readings go. Every output (a recording file, an MQTT broker, and later databases)
is one module here on the small interface of :mod:`.base`: it takes :class:`Block` after
block (rows as columns, and the fleet's events in their places among them), flushes,
syncs, closes and reports its :class:`Health`. :class:`~.feed.OutputFeed` is the listener
that turns what a :class:`~korvel.notifier.Notifier` hands out into blocks."""

from .base import Block as Block
from .base import Health as Health
from .base import Output as Output
from .base import empty_columns as empty_columns
from .feed import OutputFeed as OutputFeed
from .file import FileOutput as FileOutput
from .file import Recorder as Recorder
