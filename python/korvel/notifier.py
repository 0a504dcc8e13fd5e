"""One way to follow a fleet: a :class:`Notifier` takes the fleet's events and hands each
to the :class:`Listener` objects that follow it (the event logger, a node tracker, a
recorder, the watch view, the bridge's publisher), by the event's class::

    notifier = Notifier(fleet, [EventLogger(fleet), tracker, recorder])
    while running:
        notifier.poll(0.25)
"""

from __future__ import annotations

from collections.abc import Callable, Iterable
from typing import Any

import Korvel

Handler = Callable[[Any], None]


class Listener:
    """Follows a fleet's events; override the kinds it wants. Events of the other kinds
    are not handed to it."""

    def on_packet(self, event: Korvel.NodePacket) -> None:
        pass

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        pass

    def on_warning(self, event: Korvel.NodeWarning) -> None:
        pass

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        pass

    def on_readings(self, batch: Korvel.ReadingBatch, start: int, stop: int) -> None:
        """Rows start to stop of a batch's columns (see :meth:`Notifier.poll_readings`):
        the values of data packets, between the events handed out before and after."""


# Event class -> the listener method that takes it.
METHODS: tuple[tuple[type, str], ...] = (
    (Korvel.NodePacket, "on_packet"),
    (Korvel.NodeConnected, "on_connected"),
    (Korvel.NodeWarning, "on_warning"),
    (Korvel.NodeDisconnected, "on_disconnected"),
)


def handler_of(listener: Listener, event: Any) -> Handler | None:
    """The bound method of `listener` for `event`'s class, or None when the listener
    leaves that kind alone (does not override it) or the kind is not a fleet event."""
    for kind, name in METHODS:
        if isinstance(event, kind):
            if getattr(type(listener), name) is getattr(Listener, name):
                return None
            method: Handler = getattr(listener, name)
            return method
    return None


class Notifier:
    """Takes events from `fleet` (a Korvel.Fleet, or anything with its poll) and hands
    each to every listener that wants it, in the order the listeners were given. The
    class test is made once per event class, not per event: a stream of packets costs
    one dictionary look-up each."""

    def __init__(self, fleet: Any, listeners: Iterable[Listener] = ()) -> None:
        self.fleet = fleet
        self.listeners: list[Listener] = list(listeners)
        self._handlers: dict[type, list[Handler]] = {}

    def add_listener(self, listener: Listener) -> None:
        self.listeners.append(listener)
        self._handlers.clear()

    def remove_listener(self, listener: Listener) -> None:
        self.listeners.remove(listener)
        self._handlers.clear()

    def dispatch(self, events: Iterable[Any]) -> None:
        handlers = self._handlers
        for event in events:
            found = handlers.get(type(event))
            if found is None:
                found = handlers[type(event)] = self._resolve(event)
            for handler in found:
                handler(event)

    def poll(self, timeout: float | None = None, max_events: int = 4096) -> int:
        """Waits up to `timeout` seconds for events (as the fleet's poll does), hands them
        out, and returns how many there were."""
        events = self.fleet.poll(timeout, max_events)
        self.dispatch(events)
        return len(events)

    def poll_readings(self, timeout: float | None = None, max_events: int = 4096) -> int:
        """As :meth:`poll`, through the fleet's ``poll_readings``: the values of the data
        packets go as columns to the listeners that take readings (``on_readings``), the
        other events one by one as ever, each in its place among the rows. Returns how
        many rows and events there were."""
        batch = self.fleet.poll_readings(timeout, max_events)
        takers = [listener for listener in self.listeners
                  if type(listener).on_readings is not Listener.on_readings]
        start = 0
        for index, event in batch.events:
            if index > start:
                for listener in takers:
                    listener.on_readings(batch, start, index)
                start = index
            self.dispatch((event,))
        if len(batch) > start:
            for listener in takers:
                listener.on_readings(batch, start, len(batch))
        return len(batch) + len(batch.events)

    def _resolve(self, event: Any) -> list[Handler]:
        return [handler for listener in self.listeners if (handler := handler_of(listener, event)) is not None]
