"""VictoriaMetrics (Debian's `victoria-metrics`) on loopback, for the influx output: it
takes line protocol at /write and /api/v2/write and gives every sample back at
/api/v1/export."""

from __future__ import annotations

import json
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from .process import ServerProcess, program


class Victoria(ServerProcess):
    """One VictoriaMetrics with its data in `directory`. Samples of one series and one
    millisecond are kept once (deduplication at 1 ms), so that a point written again
    replaces itself, as it does in InfluxDB."""

    def __init__(self, directory: Path) -> None:
        binary = program("victoria-metrics")
        super().__init__("victoria-metrics", directory, lambda port: [
            binary, f"-storageDataPath={directory / 'data'}", f"-httpListenAddr=127.0.0.1:{port}",
            "-dedup.minScrapeInterval=1ms", "-loggerLevel=WARN", "-retentionPeriod=100y"], "/health")

    def export(self, match: str) -> list[dict[str, Any]]:
        """The series matching `match` (a series selector), each with its labels
        (``metric``), ``values`` and ``timestamps`` (milliseconds), after making what was
        written searchable."""
        urllib.request.urlopen(self.url + "/internal/force_flush", timeout=30).close()
        query = urllib.parse.urlencode({"match[]": match})
        with urllib.request.urlopen(f"{self.url}/api/v1/export?{query}", timeout=30) as answer:
            return [json.loads(line) for line in answer.read().splitlines() if line.strip()]


@pytest.fixture(scope="session")
def victoria(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Victoria]:
    server = Victoria(tmp_path_factory.mktemp("victoria"))
    server.start()
    try:
        yield server
    finally:
        server.stop()
