"""InfluxDB 1.6 (Debian's `influxdb`, the program `influxd`) on loopback, for the influx
output: its own config in a temporary directory, HTTP only, no reporting."""

from __future__ import annotations

import json
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from .process import ServerProcess, free_port, program

CONFIG = """\
reporting-enabled = false
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{directory}/meta"
[data]
  dir = "{directory}/data"
  wal-dir = "{directory}/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[continuous_queries]
  enabled = false
[http]
  enabled = true
  bind-address = "127.0.0.1:{port}"
  log-enabled = false
[ifql]
  enabled = false
[logging]
  level = "warn"
"""


class InfluxDB(ServerProcess):
    """One `influxd` with its data in `directory`, on its own HTTP and backup ports."""

    def __init__(self, directory: Path) -> None:
        binary = program("influxd")
        self.rpc = free_port()
        super().__init__("influxd", directory, lambda port: [binary, "run", "-config", str(self._config(port))],
                         "/ping")

    def _config(self, port: int) -> Path:
        path = self.directory / "influxdb.conf"
        path.write_text(CONFIG.format(rpc=self.rpc, directory=self.directory, port=port))
        return path

    def query(self, text: str, database: str = "") -> list[dict[str, Any]]:
        """The series of the first statement's answer (InfluxQL), times in nanoseconds."""
        body = urllib.parse.urlencode({"q": text, "db": database, "epoch": "ns"}).encode()
        with urllib.request.urlopen(self.url + "/query", body, timeout=30) as answer:
            result = json.load(answer)["results"][0]
        if "error" in result:
            raise AssertionError(result["error"])
        return list(result.get("series", []))

    def create_database(self, name: str) -> None:
        self.query(f'CREATE DATABASE "{name}"')


@pytest.fixture(scope="session")
def influxdb(tmp_path_factory: pytest.TempPathFactory) -> Iterator[InfluxDB]:
    server = InfluxDB(tmp_path_factory.mktemp("influxdb"))
    server.start()
    try:
        yield server
    finally:
        server.stop()
