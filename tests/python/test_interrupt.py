"""Ctrl-C and SIGTERM end every command within a second, also one stuck in compiled code
that holds the interpreter lock (a layout of hundreds of panels, a reader that never
returns). Each command runs in a child interpreter whose `korvel plot` is replaced by a
stand-in that says when it works, so that the signal lands mid-work without a sleep."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import WAIT

# The command ends within a second of the signal; the rest is room for a loaded machine.
DEADLINE = 5.0

COMMAND = """
import itertools, sys, time
from korvel import cli, plotting
def stuck(*args, **kwargs):
    # A loop in compiled code that holds the interpreter lock and looks at no signal: no
    # handler and no other thread of this process runs until it returns, in hours. A
    # signal that lands before the loop starts is shrugged off: the command stays stuck.
    announce = True
    while True:
        try:
            if announce:
                announce = False
                print("drawing", file=sys.stderr, flush=True)
            sum(itertools.repeat(1, 10**13))
        except KeyboardInterrupt:
            pass
def busy(*args, **kwargs):
    print("drawing", file=sys.stderr, flush=True)
    while True:
        time.sleep(0.01)
plotting.plot_table = stuck if sys.argv[1] == "stuck" else busy
sys.exit(cli.main(["plot", *sys.argv[2:]]))
"""


def start(kind: str, recording: Path, tag: str) -> subprocess.Popen[str]:
    process = subprocess.Popen([sys.executable, "-c", COMMAND, kind, str(recording), "-o", "plot.png", "--title",
                                tag], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, cwd=recording.parent)
    assert process.stderr is not None
    assert process.stderr.readline() == "drawing\n"
    return process


def ended_within(process: subprocess.Popen[str], seconds: float) -> tuple[float, str]:
    """Seconds the process took to end (failing past `seconds`), and its standard error."""
    started = time.monotonic()
    try:
        _, err = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail(f"still running {seconds} s after the signal")
    return time.monotonic() - started, err


@pytest.fixture
def recording(tmp_path: Path) -> Path:
    path = tmp_path / "rec.csv"
    path.write_text("time,node,name,unique_id,model,key,value\n"
                    "1700000000.0,127.0.0.1:5000,tank,0x1,VESSIRA,Temperature_C,21.5\n")
    return path


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_command_stuck_in_compiled_code_is_killed(recording: Path, stop: signal.Signals) -> None:
    process = start("stuck", recording, "stuck")
    process.send_signal(stop)
    _, err = ended_within(process, DEADLINE)
    assert process.returncode == -signal.SIGKILL
    assert err == "korvel plot: killed: it did not end within 1 s of the signal\n"


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_command_that_ends_on_the_signal_is_not_killed(recording: Path, stop: signal.Signals) -> None:
    process = start("busy", recording, "busy")
    process.send_signal(stop)
    _, err = ended_within(process, WAIT)
    assert (process.returncode, err) == (130, "")


def watchdogs(tag: str) -> list[int]:
    """The processes still running with `tag` in their command line."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit() and int(entry.name) != os.getpid():
            try:
                if tag.encode() in (entry / "cmdline").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass  # ended meanwhile
    return found


def test_the_watchdog_ends_with_the_command(recording: Path) -> None:
    tag = f"watched-{os.getpid()}-{time.monotonic_ns()}"
    process = start("busy", recording, tag)
    assert len(watchdogs(tag)) == 2  # the command and its watchdog
    process.send_signal(signal.SIGTERM)
    ended_within(process, WAIT)
    deadline = time.monotonic() + WAIT
    while watchdogs(tag):  # the watchdog sees the end of its pipe at once
        assert time.monotonic() < deadline, "the watchdog outlived its command"
        time.sleep(0.01)  # polling /proc: nothing to wait on for another process's end
