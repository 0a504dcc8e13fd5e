"""Logging: the logger ``korvel``, with a child per node (``korvel.node.<host>:<port>``).

The package never prints; what it has to say goes to these loggers, which have no handler
until the application gives them one, for example with :func:`setup_logging`. Fleet
events reach them through :class:`EventLogger` at these levels:

========================  ========  ================================================
event                     level     message
========================  ========  ================================================
node connected            INFO      ``connected: VESSIRA 0x0102030405060708``
warning                   WARNING   ``warning 200: <message>``
node disconnected         WARNING   ``disconnected (code 101: <message>); retrying in 0.5 s``
an unexpected failure     ERROR     ``failed (code 999: <message>); retrying in 0.5 s``
data packet               DEBUG     ``packet 0xfd: {'Temperature_C': 21.5}``
========================  ========  ================================================

Operations that fail (a send, say) are logged at ERROR with :func:`log_failure`.
"""

from __future__ import annotations

import logging
from typing import Any, TextIO

import Korvel

from .models import model_name
from .nodes import NodeAddress, format_id
from .notifier import Listener, handler_of

logger = logging.getLogger("korvel")
# Without a configured handler Python would print WARNING and above to stderr on its own.
logger.addHandler(logging.NullHandler())

FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"

# Disconnect codes that are part of a node's ordinary life: silence, a broken link, bad packets.
ROUTINE_CODES = frozenset(int(code) for code in (Korvel.AsyncErrorCode.TIMEOUT_OR_INACTIVITY,
                                                 Korvel.AsyncErrorCode.SOCKET_FAILURE,
                                                 Korvel.AsyncErrorCode.LIBRARY_FATAL))


def node_logger(address: NodeAddress | tuple[str, int]) -> logging.Logger:
    """The logger of one node: ``korvel.node.127.0.0.1:5000``, ``korvel.node.[::1]:5000``."""
    return logging.getLogger(f"korvel.node.{NodeAddress(*address)}")


def setup_logging(level: int | str = logging.INFO, *, stream: TextIO | None = None,
                  handler: logging.Handler | None = None, fmt: str = FORMAT) -> logging.Handler:
    """The one set-up call: sends the ``korvel`` loggers' records at ``level`` and above to
    ``stream`` (standard error unless given), or to ``handler``. Calling it again replaces
    the handler it installed before instead of adding a second one. Returns the handler."""
    for old in list(logger.handlers):
        if getattr(old, "_korvel_setup", False):
            logger.removeHandler(old)
            old.close()
    if handler is None:
        handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter(fmt))
    handler._korvel_setup = True  # type: ignore[attr-defined]
    logger.addHandler(handler)
    logger.setLevel(level.upper() if isinstance(level, str) else level)
    return handler


def log_failure(message: str, node: NodeAddress | tuple[str, int] | None = None) -> None:
    """Logs a failed operation at ERROR, on the node's logger when it concerns one node."""
    (node_logger(node) if node is not None else logger).error(message)


class EventLogger(Listener):
    """Logs fleet events on their nodes' loggers: a listener of a
    :class:`~korvel.notifier.Notifier`, or fed one event at a time with :meth:`log`.
    ``addresses`` maps node handles to addresses; a node not in it is looked up once with
    ``fleet.status(node)``. With ``packets=False`` packets are not logged at all."""

    def __init__(self, fleet: Any = None, addresses: dict[int, NodeAddress] | None = None, *,
                 packets: bool = True) -> None:
        self.fleet = fleet
        self.packets = packets
        self.loggers: dict[int, logging.Logger] = {}
        for node, address in (addresses or {}).items():
            self.name_node(node, address)

    def name_node(self, node: int, address: NodeAddress | tuple[str, int]) -> None:
        self.loggers[node] = node_logger(address)

    def forget(self, node: int) -> None:
        self.loggers.pop(node, None)

    def _logger(self, node: int) -> logging.Logger:
        found = self.loggers.get(node)
        if found is None:
            if self.fleet is None:
                return logger
            try:
                status = self.fleet.status(node)
            except KeyError:  # removed since the event was made: its events still drain
                return logger
            found = self.loggers[node] = node_logger((status.address, status.port))
        return found

    def log(self, event: Any) -> None:
        """Logs one event at its level (see the table above)."""
        handler = handler_of(self, event)
        if handler is not None:
            handler(event)

    def on_packet(self, event: Korvel.NodePacket) -> None:
        # Only when DEBUG is enabled, so that the stream of packets costs one check each.
        if not self.packets:
            return
        log = self._logger(event.node)
        if log.isEnabledFor(logging.DEBUG):
            try:
                values: Any = event.values()
            except Korvel.LibraryError as error:  # a packet the model cannot read is still worth a line
                values = f"unreadable ({error})"
            log.debug("packet 0x%02x: %s", event.header, values)

    def on_connected(self, event: Korvel.NodeConnected) -> None:
        self._logger(event.node).info("connected: %s %s", model_name(event.device_type), format_id(event.unique_id))

    def on_warning(self, event: Korvel.NodeWarning) -> None:
        self._logger(event.node).warning("warning %d: %s", event.code, event.message)

    def on_disconnected(self, event: Korvel.NodeDisconnected) -> None:
        routine = event.code in ROUTINE_CODES
        self._logger(event.node).log(
            logging.WARNING if routine else logging.ERROR, "%s (code %d: %s); retrying in %.1f s",
            "disconnected" if routine else "failed", event.code, event.message, event.retry_in)
