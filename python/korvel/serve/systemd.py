"""What a service says to systemd, with the standard library only: the notify protocol
(datagrams of ``KEY=VALUE`` lines to the socket named by ``NOTIFY_SOCKET``: ready,
reloading, stopping, a status line, the watchdog's ping), log lines fit for the journal
when standard error goes to it (``JOURNAL_STREAM``), and the unit file in the package.

Without ``NOTIFY_SOCKET`` (not started by systemd, or not as ``Type=notify``) every
message goes nowhere, so the service has one path whoever starts it."""

from __future__ import annotations

import logging
import os
import socket
import sys
import time
from collections.abc import Mapping
from importlib import resources
from pathlib import Path
from typing import Self

UNIT_NAME = "korvel.service"
# Syslog priorities by logging level: the journal shows and filters by them.
PRIORITIES = ((logging.ERROR, 3), (logging.WARNING, 4), (logging.INFO, 6))
DEBUG_PRIORITY = 7
# A state change (ready, reloading, stopping) waits this long for room in a listener's full
# queue, a status line or a ping not at all: the next one says the same.
PATIENCE = 1.0  # seconds
RETRY = 0.01  # seconds between tries


class SystemdNotifier:
    """Sends the notify protocol's messages to ``NOTIFY_SOCKET`` (a path, or a name in the
    abstract namespace when it starts with '@'). A message that cannot be sent at once is
    dropped: a listener that is away or behind must not stop the service."""

    def __init__(self, environ: Mapping[str, str] | None = None) -> None:
        environ = os.environ if environ is None else environ
        name = environ.get("NOTIFY_SOCKET", "")
        self.address = "\0" + name[1:] if name.startswith("@") else name
        self.socket: socket.socket | None = None
        if self.address:
            # Never blocking: a listener that does not read (its queue full) must not stop the
            # service's loop; a message is dropped instead, after PATIENCE for a state change.
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK)
        self.watchdog_every = watchdog_interval(environ)
        self._next_ping = 0.0
        self._status = ""

    def send(self, *lines: str, patience: float = 0.0) -> None:
        """Sends one message; while the listener's queue is full, tries again for up to
        `patience` seconds, then drops it."""
        if self.socket is None:
            return
        data, deadline = "\n".join(lines).encode(), time.monotonic() + patience
        while True:
            try:
                self.socket.sendto(data, self.address)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    return
                time.sleep(RETRY)
            except OSError:  # nobody listening there
                return

    def ready(self) -> None:
        self.send("READY=1", patience=PATIENCE)

    def reloading(self) -> None:
        # The time tells systemd which READY=1 ends this reload and not an earlier one.
        self.send("RELOADING=1", f"MONOTONIC_USEC={time.clock_gettime_ns(time.CLOCK_MONOTONIC) // 1000}",
                  patience=PATIENCE)

    def stopping(self) -> None:
        self.send("STOPPING=1", patience=PATIENCE)

    def status(self, text: str) -> None:
        """The service's state in one line (``systemctl status`` shows it); sent when it changes."""
        if text != self._status:
            self._status = text
            self.send(f"STATUS={text}")

    def ping(self, now: float) -> None:
        """The watchdog's ping, when one is due: called from the main loop, so that a loop
        that stops turning stops the pings and systemd restarts the service."""
        if self.watchdog_every is not None and now >= self._next_ping:
            self._next_ping = now + self.watchdog_every
            self.send("WATCHDOG=1")

    def close(self) -> None:
        if self.socket is not None:
            self.socket.close()
            self.socket = None

    def __enter__(self) -> Self:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def watchdog_interval(environ: Mapping[str, str]) -> float | None:
    """Seconds between the watchdog's pings: half of ``WATCHDOG_USEC``; None when there is no
    watchdog, or it watches another process (``WATCHDOG_PID`` not ours)."""
    pid = environ.get("WATCHDOG_PID")
    if pid is not None and pid != str(os.getpid()):
        return None
    try:
        usec = int(environ.get("WATCHDOG_USEC", ""))
    except ValueError:
        return None
    return usec / 2e6 if usec > 0 else None


def logs_to_journal(environ: Mapping[str, str] | None = None, fd: int | None = None) -> bool:
    """Whether standard error (or `fd`) is the journal's stream: ``JOURNAL_STREAM`` names
    its device and inode. A child that inherited the variable but writes elsewhere is not."""
    environ = os.environ if environ is None else environ
    device, _, inode = environ.get("JOURNAL_STREAM", "").partition(":")
    try:
        status = os.fstat(sys.stderr.fileno() if fd is None else fd)
        return (status.st_dev, status.st_ino) == (int(device), int(inode))
    except (OSError, ValueError):
        return False


class JournalFormatter(logging.Formatter):
    """``<PRIORITY>logger: message``: the journal stamps each line with its own time, and
    reads the syslog priority from the prefix."""

    def __init__(self) -> None:
        super().__init__("%(name)s: %(message)s")

    def format(self, record: logging.LogRecord) -> str:
        priority = next((value for level, value in PRIORITIES if record.levelno >= level), DEBUG_PRIORITY)
        # One entry per line: a message of several lines is joined, so no line goes without its prefix.
        return f"<{priority}>" + " ".join(super().format(record).splitlines())


def unit_text(command: str | None = None) -> str:
    """The unit file in the package; with `command` (the absolute path of the running
    ``korvel``), its ExecStart names that, so that a korvel installed in a virtual
    environment is found by systemd."""
    text = resources.files(__package__).joinpath(UNIT_NAME).read_text(encoding="utf-8")
    if command is not None:
        text = text.replace("ExecStart=korvel ", f"ExecStart={command} ")
    return text


def running_command() -> str | None:
    """The absolute path of the ``korvel`` script that runs, when it is one."""
    path = Path(sys.argv[0])
    return os.path.abspath(path) if path.name == "korvel" and path.is_file() else None
