"""examples/monitor.py, run as a user runs it."""

from __future__ import annotations

import re
import signal
import subprocess
import sys
from collections.abc import Callable

from conftest import REPO, WAIT, Node

MONITOR = str(REPO / "examples" / "monitor.py")


def test_starts_its_own_node_when_given_none() -> None:
    result = subprocess.run([sys.executable, MONITOR, "--count", "3"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert re.fullmatch(r"Started korvel-node-sim \(pid \d+\) on port \d+", lines[0])
    assert re.fullmatch(r"Connected to 127\.0\.0\.1:\d+: model VESSIRA, identifier 0x0102030405060708", lines[1])
    assert all(re.fullmatch(r"#\d  Temperature_C=-?\d+\.\d{3}", line) for line in lines[2:5]), lines
    assert lines[5:] == ["Module cleaning up..."]


def test_count_stops_at_that_many_from_a_flooding_node(sim: Callable[..., Node]) -> None:
    # Packets delivered in one batch with the last one counted are not printed.
    node = sim("--flood")
    result = subprocess.run([sys.executable, MONITOR, "127.0.0.1", str(node.port), "--count", "3"],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert [line.split()[0] for line in result.stdout.splitlines() if line.startswith("#")] == ["#1", "#2", "#3"]


def test_watches_the_given_node_until_the_link_ends(sim: Callable[..., Node]) -> None:
    node = sim("--model", "strainor", "--id", "0xABC", "--rate", "100", "--close-after", "2")
    result = subprocess.run([sys.executable, MONITOR, "127.0.0.1", str(node.port)], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Connected to 127.0.0.1:{node.port}: model STRAINOR, identifier 0x0000000000000ABC"
    assert all(re.fullmatch(r"#\d  Flowrate_LM=-?\d+\.\d{3}  Pressure_PSI=-?\d+\.\d{3}", line)
               for line in lines[1:3]), lines
    assert lines[3].startswith("Link ended (SOCKET_FAILURE): ")
    assert lines[4:] == ["Module cleaning up..."]


def test_ctrl_c_ends_it_cleanly(sim: Callable[..., Node]) -> None:
    node = sim("--rate", "100")
    monitor = subprocess.Popen([sys.executable, MONITOR, "127.0.0.1", str(node.port)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    assert monitor.stdout is not None
    try:
        assert monitor.stdout.readline().startswith("Connected to ")
        assert monitor.stdout.readline().startswith("#1  ")
        monitor.send_signal(signal.SIGINT)
        out, err = monitor.communicate(timeout=WAIT)
    finally:
        monitor.kill()
        monitor.wait()
    assert monitor.returncode == 0, err
    assert out.splitlines()[-2:] == ["Stopped.", "Module cleaning up..."]


def test_unreachable_node() -> None:
    result = subprocess.run([sys.executable, MONITOR, "127.0.0.1", "1"], capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stderr == "Cannot reach 127.0.0.1:1: Socket: Failed to connect to device\n"
