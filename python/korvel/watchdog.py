"""Ctrl-C and SIGTERM end a command within a grace period, whatever it is doing.

Python runs a signal handler only between two steps of Python code. A command inside one
long call of compiled code (matplotlib laying out hundreds of panels, Arrow reading a
pipe that stays open) may not come back for minutes, and holds the interpreter lock
meanwhile, so no thread of the process can act either. The watchdog is therefore a
process of its own: the interpreter's C-level handler writes each signal's number to a
pipe (:func:`signal.set_wakeup_fd`), at once, even while Python code cannot run. The
watchdog reads that pipe; after SIGINT or SIGTERM it gives the command `grace` seconds
to end on its own (a recorder closes its file), then kills it. The end of the command's
work closes the pipe, which ends the watchdog.

The watchdog is a grandchild, not a child: nothing that counts or waits for a command's
children (``korvel sim`` and its node process) sees it.
"""

from __future__ import annotations

import contextlib
import os
import select
import signal
import time
from collections.abc import Iterator

STOP_GRACE = 1.0  # seconds a command has to end after Ctrl-C or SIGTERM
STOPPING = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def watching(grace: float, prog: str) -> Iterator[None]:
    """Watches this process for SIGINT and SIGTERM while the block runs (see the module):
    the command's work, not the interpreter's exit after it, which may take a while
    (matplotlib's) but is not stuck. Enter it from the main thread before any other thread
    starts: it forks. Without a pipe or a process to spare, the block runs unwatched."""
    try:
        write_end = _start(grace, prog)
    except OSError:
        yield
        return
    try:
        yield
    finally:
        signal.set_wakeup_fd(-1)
        os.close(write_end)  # the watchdog sees the pipe's end and ends


def _start(grace: float, prog: str) -> int:
    """Starts the watchdog; returns the pipe's end that the signals are written to."""
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)  # a full pipe drops the byte instead of blocking a handler
    command = os.getpid()
    child = os.fork()
    if child == 0:
        try:
            os.close(write_end)
            if os.fork() == 0:
                _watch(read_end, command, grace, prog)
        finally:
            os._exit(0)
    os.close(read_end)
    os.waitpid(child, 0)
    signal.set_wakeup_fd(write_end, warn_on_full_buffer=False)
    return write_end


def _watch(pipe: int, command: int, grace: float, prog: str) -> None:
    # Ctrl-C reaches the whole process group: it is the command's to act on, not ours.
    for signum in STOPPING:
        signal.signal(signum, signal.SIG_IGN)
    _quiet(pipe)
    while True:
        data = os.read(pipe, 64)
        if not data:
            return  # the command ended
        if any(byte in STOPPING for byte in data):
            break
    deadline = time.monotonic() + grace
    while (left := deadline - time.monotonic()) > 0:
        if select.select([pipe], [], [], left)[0] and not os.read(pipe, 64):
            return
    with contextlib.suppress(OSError):
        os.write(2, f"{prog}: killed: it did not end within {grace:g} s of the signal\n".encode())
        os.kill(command, signal.SIGKILL)


def _quiet(pipe: int) -> None:
    """Closes every descriptor but standard error and `pipe`, and points standard input and
    output at /dev/null: a reader of the command's output sees its end when the command does."""
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1):
        os.dup2(null, fd)
    os.closerange(3, pipe)
    os.closerange(pipe + 1, os.sysconf("SC_OPEN_MAX"))
