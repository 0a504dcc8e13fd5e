"""A real Prometheus (Debian's ``prometheus``) for the tests: started on loopback in a
temporary directory with the scrape jobs a test gives, stopped at the end, and asked
through its HTTP API what it scraped."""

from __future__ import annotations

import json
import shutil
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TypeVar

import pytest

START_TIMEOUT = 30.0
T = TypeVar("T")


@dataclass(frozen=True)
class Job:
    """A scrape job: its name, the HOST:PORT it scrapes, and how."""

    name: str
    target: str
    credentials_file: Path | None = None  # sent as a bearer token
    scheme: str = "http"


def binary() -> str:
    found = shutil.which("prometheus")
    if found is None:
        pytest.fail("prometheus is not installed: run scripts/setup.sh (it installs Debian's prometheus)")
    return found


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def config(jobs: Sequence[Job]) -> dict[str, Any]:
    """The config file's contents (JSON is YAML too): every job scraped each second."""
    scrape_configs = []
    for job in jobs:
        entry: dict[str, Any] = {"job_name": job.name, "scheme": job.scheme,
                                 "static_configs": [{"targets": [job.target]}]}
        if job.credentials_file is not None:
            entry["authorization"] = {"type": "Bearer", "credentials_file": str(job.credentials_file)}
        scrape_configs.append(entry)
    return {"global": {"scrape_interval": "1s", "scrape_timeout": "1s"}, "scrape_configs": scrape_configs}


def wait_for(check: Callable[[], T | None], timeout: float, what: str, interval: float = 0.2) -> T:
    """check()'s first answer that is not None, asked every `interval` until `timeout`;
    fails naming `what` and the last answer."""
    deadline = time.monotonic() + timeout
    pause = threading.Event()
    while True:
        found = check()
        if found is not None:
            return found
        if time.monotonic() > deadline:
            pytest.fail(f"{what}: not within {timeout} s")
        pause.wait(interval)


class Prometheus:
    def __init__(self, port: int, process: subprocess.Popen[bytes], log: Path) -> None:
        self.url = f"http://127.0.0.1:{port}"
        self.process = process
        self.log = log

    def get(self, path: str) -> tuple[int, bytes]:
        try:
            with urllib.request.urlopen(self.url + path, timeout=5) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()
        except OSError:
            return 0, b""

    def query(self, expression: str) -> list[dict[str, Any]]:
        """The instant vector of a PromQL expression: [{"metric": labels, "value": [t, "v"]}]."""
        status, body = self.get("/api/v1/query?" + urllib.parse.urlencode({"query": expression}))
        assert status == 200, f"query {expression!r} answered {status}: {body[:500]!r}"
        reply = json.loads(body)
        assert reply["status"] == "success", reply
        result: list[dict[str, Any]] = reply["data"]["result"]
        return result

    def ready(self) -> bool:
        if self.process.poll() is not None:
            pytest.fail(f"prometheus exited ({self.process.returncode}):\n{self.log.read_text()[-3000:]}")
        return self.get("/-/ready")[0] == 200


@contextmanager
def prometheus(directory: Path, jobs: Sequence[Job]) -> Iterator[Prometheus]:
    """Prometheus scraping `jobs`, its config, data and log in `directory`; stopped at the end."""
    program = binary()
    (directory / "prometheus.yml").write_text(json.dumps(config(jobs)))
    port = free_port()
    log = directory / "prometheus.log"
    with open(log, "wb") as log_stream:
        process = subprocess.Popen(
            [program, f"--config.file={directory / 'prometheus.yml'}", f"--storage.tsdb.path={directory / 'data'}",
             f"--web.listen-address=127.0.0.1:{port}", "--log.level=warn"],
            stdout=log_stream, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    server = Prometheus(port, process, log)
    try:
        wait_for(lambda: True if server.ready() else None, START_TIMEOUT, "prometheus ready")
        yield server
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
