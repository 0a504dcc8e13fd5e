"""A server program run by the tests: started on a free loopback port, ready once its
health url answers, stopped by its own handle; `restart` comes back on the same port with
the same data."""

from __future__ import annotations

import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request
from collections.abc import Callable
from pathlib import Path

import pytest

START = 60.0  # seconds a server may take to answer its health url on a loaded machine
STOP = 20.0


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def program(name: str) -> str:
    """The path of an installed program; a test fails (is not skipped) without it."""
    found = shutil.which(name) or next((str(Path(d) / name) for d in ("/usr/sbin", "/usr/bin")
                                        if (Path(d) / name).exists()), None)
    if found is None:
        pytest.fail(f"{name} is not installed: run scripts/setup.sh (it installs the servers the tests start)")
    return found


class ServerProcess:
    """`command(port)` run in `directory`, its output in `directory/NAME.log`, ready when
    GET `health` on the port answers 2xx."""

    def __init__(self, name: str, directory: Path, command: Callable[[int], list[str]], health: str) -> None:
        self.name = name
        self.directory = directory
        self.command = command
        self.health = health
        self.port = 0
        self.log = directory / f"{name}.log"
        self.process: subprocess.Popen[bytes] | None = None

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def start(self) -> None:
        fixed = self.port != 0
        for _ in range(1 if fixed else 3):  # a free port taken by someone else in between: another
            if not fixed:
                self.port = free_port()
            with open(self.log, "ab") as log:
                self.process = subprocess.Popen(self.command(self.port), cwd=self.directory, stdout=log,
                                                stderr=subprocess.STDOUT)
            if self._wait_ready():
                return
            self.stop()
        pytest.fail(f"{self.name} did not start: {self.log.read_text(errors='replace')[-2000:]}")

    def _wait_ready(self) -> bool:
        assert self.process is not None
        deadline = time.monotonic() + START
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                with urllib.request.urlopen(self.url + self.health, timeout=2) as answer:
                    if 200 <= answer.status < 300:
                        return True
            except (OSError, urllib.error.URLError):
                time.sleep(0.05)  # polling a port that is not open yet
        return False

    def stop(self) -> None:
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=STOP)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def restart(self) -> None:
        self.stop()
        self.start()
