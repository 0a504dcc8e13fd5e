"""A running config: one fleet, its nodes with names and tags, every output, the HTTP
listener, all followed from the main thread, which also reloads the config on request and
stops cleanly (see :class:`Service`)."""

from __future__ import annotations

import logging
import threading
import time
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any

import Korvel

from ..log import EventLogger
from ..nodes import NamedNode, NodeInfo
from ..notifier import Listener, Notifier
from ..outputs.base import Health
from ..outputs.feed import OutputFeed
from . import config as cfg
from .outputs import Guarded, OutputError, Running, open_output
from .secrets import SecretError, read_secret
from .systemd import SystemdNotifier

log = logging.getLogger("korvel.serve")

BATCH = 4096  # rows and events taken from the fleet at a time
FLUSH_EVERY = 0.25  # seconds: outputs hand on what they took, so that readers keep up
HELD_BACK = 0.05  # seconds between looks at an output that has no room
STATUS_EVERY = 5.0  # seconds between status lines to systemd
# Outputs close side by side, each flushing and letting go (a delivery tries its far end,
# then spools; the MQTT output waits for the broker's acknowledgements; a Parquet file joins
# its parts): an output that has not closed by then is left, and said so.
CLOSE_GRACE = 20.0  # seconds
NO_TAGS: Mapping[str, str] = MappingProxyType({})


class StartError(Exception):
    """The service cannot start: one line saying why."""


class Service:
    """Runs `config`: :meth:`start`, then :meth:`run` until :meth:`request_stop`, then
    :meth:`close`. :meth:`request_reload` (SIGHUP) reads the config file again and applies
    what changed, at the next turn of the loop: nodes added, removed, renamed or retagged
    and outputs added, removed or changed, without touching the others. Both requests are
    safe from a signal handler. What it says to systemd goes to `systemd`."""

    def __init__(self, config: cfg.ServeConfig, systemd: SystemdNotifier | None = None) -> None:
        self.config = config
        self.systemd = systemd if systemd is not None else SystemdNotifier({})
        self.nodes: dict[int, NodeInfo] = {}  # fleet handle -> address and name: the feed's table
        self.tags: dict[str, Mapping[str, str]] = {}  # a node's HOST:PORT -> its tags
        self.outputs: dict[str, Running] = {}
        self.fleet: Any = None
        self.feed = OutputFeed(self.nodes, [])
        self.events: EventLogger | None = None
        self.notifier: Notifier | None = None
        self.book: Any = None  # korvel.web's NodeBook, with the HTTP listener
        self.http: Any = None
        self._stop = threading.Event()
        self._reload = False

    # --- start --------------------------------------------------------------------------

    def start(self) -> None:
        """Makes the fleet, opens every output and the HTTP listener, starts the fleet and
        tells systemd it is ready. Raises StartError (after closing what it opened)."""
        options: dict[str, Any] = dict(self.config.fleet)  # each of its keyword's type, as the config checked
        try:
            self.fleet = Korvel.Fleet(**options)
        except (ValueError, TypeError) as error:
            raise StartError(f"{self.config.path}: [fleet]: {str(error).removeprefix('Fleet: ')}") from None
        try:
            for node in self.config.nodes:
                handle = self.fleet.add(node.address.host, node.address.port)
                self.nodes[handle] = NodeInfo(node.address, node.name)
                self.tags[str(node.address)] = node.tags
            self.events = EventLogger(self.fleet, {handle: info.address for handle, info in self.nodes.items()},
                                      packets=False)
            for running in self._open_all(self.config.outputs):
                self.outputs[running.name] = running
            self._feed_outputs()
            listeners: list[Listener] = [self.events, self.feed]
            self._start_http(listeners)
            self.notifier = Notifier(self.fleet, listeners)
            self.fleet.start()
        except BaseException:
            self.close()
            raise
        log.info("serving %d nodes into %d outputs", len(self.nodes), len(self.outputs))
        self.systemd.ready()
        self.systemd.status(self.status_text())

    def _open_all(self, configs: tuple[cfg.Output, ...]) -> list[Running]:
        opened: list[Running] = []
        try:
            for config in configs:
                opened.append(self._open(config, config.name))
        except OutputError as error:
            for running in opened:
                running.output.close()
            raise StartError(str(error)) from None
        return opened

    def _open(self, config: cfg.Output, name: str) -> Running:
        return open_output(config, name, self.nodes, self.tags_of, float(self.config.fleet["connect_timeout"]),
                           self._stop)

    def tags_of(self, address: str) -> Mapping[str, str]:
        """A node's tags from the config (address: HOST:PORT, as a Source names it)."""
        return self.tags.get(address, NO_TAGS)

    def _feed_outputs(self) -> None:
        self.feed.outputs = [Guarded(running) for running in self.outputs.values()]

    def _start_http(self, listeners: list[Listener]) -> None:
        """The listener of the dashboard, /metrics and /api/nodes, the book of the nodes it
        shows and the history its charts draw."""
        from ..web.history import History
        from ..web.node_book import NodeBook
        from ..web.server import HttpService
        from ..web.state import ServiceState

        http = self.config.http
        try:
            token = None if http.token is None else read_secret(http.token)
        except SecretError as error:
            raise StartError(f"[http]: {error}") from None
        self.book = NodeBook()
        self._book_nodes(self.config)
        history = History(http.history_bytes)
        listeners += [self.book, history]
        try:
            self.http = HttpService(http, ServiceState(self.fleet, self.book, self.output_health), token, history)
            self.http.start()
        except ValueError as error:  # a token it cannot use
            self.http = None
            raise StartError(f"[http]: {error}") from None
        except OSError as error:  # the address taken, or not ours; a certificate it cannot load
            self.http = None
            raise StartError(f"cannot listen on {http.listen}: {error.strerror or error}") from None

    def _book_nodes(self, config: cfg.ServeConfig) -> None:
        """Gives the book the nodes, in `config`'s order (the pages show them so)."""
        if self.book is not None:
            from ..web.node_book import BookEntry

            place = {node.address: number for number, node in enumerate(config.nodes)}
            ordered = sorted(self.nodes.items(), key=lambda item: place.get(item[1].address, len(place)))
            self.book.set_nodes({handle: BookEntry(info.address, info.name, self.tags_of(str(info.address)))
                                 for handle, info in ordered})

    def output_health(self) -> list[tuple[str, str, Health]]:
        """Each output's name, kind and health, for /metrics and the status line."""
        return [(running.name, running.kind, running.health()) for running in list(self.outputs.values())]

    # --- run ----------------------------------------------------------------------------

    def request_stop(self) -> None:
        self._stop.set()

    def request_reload(self) -> None:
        self._reload = True

    @property
    def stopping(self) -> bool:
        return self._stop.is_set()

    def run(self) -> None:
        """Follows the fleet until :meth:`request_stop`: readings to the outputs, which are
        flushed every FLUSH_EVERY; a reload when asked; the watchdog's ping every turn."""
        assert self.notifier is not None
        every = self.systemd.watchdog_every
        timeout = FLUSH_EVERY if every is None else min(FLUSH_EVERY, every / 2)
        next_flush = next_status = time.monotonic()
        while not self._stop.is_set():
            if self._has_room():
                self.notifier.poll_readings(timeout, BATCH)
            else:  # held back: the fleet's queue fills, and TCP holds the nodes back
                self._stop.wait(HELD_BACK)
            now = time.monotonic()
            if self._reload:
                self._reload = False
                self.reload()
            if now >= next_flush:
                self.flush()
                next_flush = now + FLUSH_EVERY
            if now >= next_status:
                self.systemd.status(self.status_text())
                next_status = now + STATUS_EVERY
            self.systemd.ping(now)

    def _has_room(self) -> bool:
        return all(running.has_room() for running in self.outputs.values())

    def flush(self) -> None:
        for output in self.feed.outputs:
            output.flush()

    def status_text(self) -> str:
        health = self.output_health()
        stats = self.fleet.stats()
        failing = [f"{name}: {state.problem}" for name, _, state in health if not state.ok]
        return (f"{stats.streaming}/{stats.nodes} nodes streaming, {len(health) - len(failing)}/{len(health)} "
                "outputs ok" + "".join(f"; {text}" for text in failing))

    # --- reload -------------------------------------------------------------------------

    def reload(self) -> None:
        """Reads the config file again: one that does not check leaves everything as it
        is, with one log line; otherwise what changed is applied (see :meth:`apply`)."""
        self.systemd.reloading()
        try:
            new = cfg.load(self.config.path)
        except OSError as error:
            log.error("reload: cannot read %s: %s; the running config stays", self.config.path,
                      error.strerror or error)
        except cfg.ConfigError as error:
            more = len(error.problems) - 1
            log.error("reload: %s%s; the running config stays", error.problems[0],
                      f" (and {more} more problem{'s' if more > 1 else ''})" if more else "")
        else:
            try:
                self.apply(new)
            except Exception as error:  # the service goes on with what was applied: never a reload that kills it
                log.error("reload: failed: %s: %s; the service goes on", type(error).__name__,
                          " ".join(str(error).split()))
        self.systemd.ready()
        self.systemd.status(self.status_text())

    def apply(self, new: cfg.ServeConfig) -> None:
        """Makes the running service follow `new`: its nodes, then its outputs. The fleet's
        keywords and [http] take effect at the next start: the fleet cannot change them
        without dropping every node's connection, and the listener is what watches the
        service (a new address that cannot be bound would leave none)."""
        nodes = self._apply_nodes(new)
        outputs = self._apply_outputs(new)
        later = [name for name, changed in (("[fleet]", new.fleet != self.config.fleet),
                                            ("[http]", new.http != self.config.http)) if changed]
        self.config = new
        log.info("reload: nodes %s; outputs %s%s", nodes, outputs,
                 f"; {' and '.join(later)} changed: {'they take' if len(later) > 1 else 'it takes'} effect at restart"
                 if later else "")

    def _apply_nodes(self, new: cfg.ServeConfig) -> str:
        old_tags = dict(self.tags)
        self.tags.clear()
        self.tags.update({str(node.address): node.tags for node in new.nodes})
        wanted = [NamedNode(node.address, node.name) for node in new.nodes]
        added, removed, renamed = self.feed.follow(self.fleet, self.nodes, wanted)
        retagged = [handle for handle, info in self.nodes.items() if handle not in added and handle not in renamed
                    and old_tags.get(str(info.address), NO_TAGS) != self.tags_of(str(info.address))]
        for handle in retagged:  # its next rows come from a source of its own, read with the new tags
            self.feed.renamed(handle)
        assert self.events is not None
        for handle in removed:
            self.events.forget(handle)
        for handle in added:
            self.events.name_node(handle, self.nodes[handle].address)
        for running in self.outputs.values():
            if running.mqtt is not None:
                running.mqtt.follow({handle: self.nodes[handle] for handle in added}, removed,
                                    {handle: self.nodes[handle].name for handle in renamed}, running.wants_node)
        self._book_nodes(new)
        return f"{len(added)} added, {len(removed)} removed, {len(renamed) + len(retagged)} renamed or retagged"

    def _apply_outputs(self, new: cfg.ServeConfig) -> str:
        wanted = {config.name: config for config in new.outputs}
        kept: dict[str, Running] = {}
        closed = opened = 0
        for name, running in self.outputs.items():
            if wanted.get(name) == running.config and running.health().ok and not running.secrets_changed():
                kept[name] = running
            else:  # removed, changed (a secret too), or failed: a failed one is opened anew
                self._close_one(running)
                closed += 1
        outputs: dict[str, Running] = {}  # in the config's order; put in place at once, as /metrics reads it
        for name, config in wanted.items():
            if name in kept:
                outputs[name] = kept[name]
                continue
            try:
                outputs[name] = self._open(config, name)
                opened += 1
            except OutputError as error:
                log.error("reload: %s; the other outputs go on", error)
        self.outputs = outputs
        self._feed_outputs()
        return f"{len(kept)} kept, {closed} closed, {opened} opened"

    def _close_one(self, running: Running) -> None:
        try:
            running.output.close()
        except Exception as error:
            log.error("output %s: closing failed: %s", running.name, " ".join(str(error).split()))

    # --- stop ---------------------------------------------------------------------------

    def close(self, grace: float = CLOSE_GRACE) -> None:
        """Stops the fleet, hands the outputs what it still held, closes them side by side
        (each flushed and synced), then the HTTP listener. An output that has not closed
        within `grace` seconds is left behind, and said so."""
        self.systemd.stopping()
        if self.fleet is not None:
            self.fleet.stop()
            if self.notifier is not None:  # what the fleet took before it stopped, as far as the outputs take it
                while self._has_room() and self.notifier.poll_readings(0, BATCH):
                    pass
                if left := self.fleet.stats().queued:
                    log.warning("%d events left in the fleet's queue at the stop: an output was holding it back", left)
        closers = [threading.Thread(target=self._close_one, args=(running,), name=f"korvel close {running.name}",
                                    daemon=True) for running in self.outputs.values()]
        for closer in closers:
            closer.start()
        deadline = time.monotonic() + grace
        for closer, name in zip(closers, list(self.outputs), strict=True):
            closer.join(max(deadline - time.monotonic(), 0.0))
            if closer.is_alive():
                log.error("output %s did not close within %g s; left as it is", name, grace)
        self.outputs.clear()
        self.feed.outputs = []
        if self.http is not None:
            self.http.close()
            self.http = None
        if self.fleet is not None:
            self.fleet.close()
        self.systemd.close()

