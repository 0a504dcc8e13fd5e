"""The Grafana dashboard in the package (korvel/serve/grafana/korvel-dashboard.json): it
imports into any Grafana with the Prometheus data source chosen at import, its layout holds
together, every query asks for metrics that `korvel serve` exposes, under variables the
dashboard defines, and a real Prometheus scraping a running `korvel serve` answers every
query without an error, with each metric it names there."""

from __future__ import annotations

import json
import re
from collections.abc import Callable
from importlib.resources import files
from pathlib import Path
from typing import Any

import pytest

import korvel.web
from conftest import Node
from servers.prometheus import Job, free_port, prometheus, wait_for

DASHBOARD = files("korvel.serve") / "grafana" / "korvel-dashboard.json"
DATA_SOURCE = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
METRIC = re.compile(r"\bkorvel_[a-zA-Z0-9_]*")
VARIABLE = re.compile(r"\$(\w+)|\$\{(\w+)(?::\w+)?\}")
GRAFANA_VARIABLES = {"__rate_interval", "__interval", "__range", "__all"}
COLUMNS = 24  # Grafana's grid
def exposed_metrics() -> set[str]:
    """Every metric name the collector's HTTP side defines: the names in the source of
    korvel.web, where each family is made."""
    names: set[str] = set()
    for path in Path(korvel.web.__file__).parent.rglob("*.py"):
        names.update(re.findall(r"""["'](korvel_[a-zA-Z0-9_]*)["']""", path.read_text(encoding="utf-8")))
    return names


@pytest.fixture(scope="module")
def dashboard() -> dict[str, Any]:
    return json.loads(DASHBOARD.read_text(encoding="utf-8"))


def all_panels(dashboard: dict[str, Any]) -> list[dict[str, Any]]:
    """The panels, with those inside collapsed rows."""
    return [inner for panel in dashboard["panels"] for inner in (panel, *panel.get("panels", ()))]


def queries(dashboard: dict[str, Any]) -> list[tuple[str, str]]:
    """(where, PromQL) of every panel's target and every query variable."""
    found = [(f"panel {panel['title']!r} target {target['refId']}", target["expr"])
             for panel in all_panels(dashboard) for target in panel.get("targets", ())]
    found += [(f"variable {variable['name']}", variable["query"]["query"])
              for variable in dashboard["templating"]["list"] if variable["type"] == "query"]
    return found


def test_the_data_source_is_chosen_at_import(dashboard: dict[str, Any]) -> None:
    assert [(entry["name"], entry["type"], entry["pluginId"]) for entry in dashboard["__inputs"]] == [
        ("DS_PROMETHEUS", "datasource", "prometheus")]
    users = [panel for panel in all_panels(dashboard) if panel["type"] != "row"]
    users += [target for panel in users for target in panel["targets"]]
    users += [variable for variable in dashboard["templating"]["list"] if variable["type"] == "query"]
    assert [user["datasource"] for user in users] == [DATA_SOURCE] * len(users)
    # Nothing names a data source of the machine it was made on.
    assert set(re.findall(r'"uid":\s*"([^"]*)"', DASHBOARD.read_text())) == {"${DS_PROMETHEUS}", dashboard["uid"]}


def test_panels_have_unique_ids_and_targets_with_queries(dashboard: dict[str, Any]) -> None:
    panels = all_panels(dashboard)
    ids = [panel["id"] for panel in panels]
    assert len(ids) == len(set(ids))
    for panel in panels:
        if panel["type"] == "row":
            continue
        assert panel["targets"], panel["title"]
        assert all(target.get("expr", "").strip() for target in panel["targets"]), panel["title"]
        refs = [target["refId"] for target in panel["targets"]]
        assert len(refs) == len(set(refs)), panel["title"]


def test_panels_fit_the_grid_without_overlapping(dashboard: dict[str, Any]) -> None:
    cells: dict[tuple[int, int], str] = {}
    for panel in dashboard["panels"]:  # the top level: a collapsed row's panels are placed when it opens
        place = panel["gridPos"]
        assert place["w"] > 0 and place["h"] > 0 and place["x"] + place["w"] <= COLUMNS, panel["title"]
        for x in range(place["x"], place["x"] + place["w"]):
            for y in range(place["y"], place["y"] + place["h"]):
                assert (x, y) not in cells, f"{panel['title']!r} overlaps {cells[(x, y)]!r}"
                cells[(x, y)] = panel["title"]


def test_every_query_asks_for_exposed_metrics_under_defined_variables(dashboard: dict[str, Any]) -> None:
    exposed = exposed_metrics()
    assert {"korvel_node_up", "korvel_reading", "korvel_packets_total"} <= exposed  # the scan finds them at all
    variables = {variable["name"] for variable in dashboard["templating"]["list"]} | GRAFANA_VARIABLES
    found = queries(dashboard)
    assert found
    for where, expr in found:
        metrics = set(METRIC.findall(expr))
        assert metrics, f"{where}: no metric of the collector in {expr!r}"
        assert metrics <= exposed, f"{where}: {sorted(metrics - exposed)} not exposed by korvel serve"
        used = {name for groups in VARIABLE.findall(expr) for name in groups if name}
        assert used <= variables, f"{where}: undefined variables {sorted(used - variables)}"


# --- Against a real Prometheus scraping a running collector ------------------------------

LABEL_VALUES = re.compile(r"label_values\((?P<selector>.+),\s*(?P<label>\w+)\)")


def as_sent(expr: str) -> str:
    """A panel's expression as Grafana sends it with every variable at "All"."""
    expr = expr.replace("$__rate_interval", "1m").replace("$__interval", "15s").replace("$__range", "5m")
    return VARIABLE.sub(".*", expr)


def test_every_query_runs_against_a_prometheus_scraping_the_collector(
        dashboard: dict[str, Any], sim: Callable[..., Node], korvel_process: Callable[..., Any],
        tmp_path: Path) -> None:
    nodes = [sim("--model", "vessira"), sim("--model", "strainor")]
    port = free_port()
    config = tmp_path / "serve.toml"
    config.write_text("".join(f'[[node]]\naddress = "127.0.0.1:{node.port}"\nname = "n{index}"\n'
                              f'tags = {{ site = "lab" }}\n' for index, node in enumerate(nodes))
                      + f'[[output.file]]\npath = "readings.csv"\n[http]\nlisten = "127.0.0.1:{port}"\n')
    service = korvel_process("serve", str(config))
    (tmp_path / "prometheus").mkdir()
    with prometheus(tmp_path / "prometheus", [Job("korvel", f"127.0.0.1:{port}")]) as server:
        def scraped() -> bool | None:
            assert service.poll() is None, "korvel serve ended"
            return True if len(server.query("korvel_reading")) == 3 else None  # a Vessira's key, a Strainor's two

        wait_for(scraped, 30, "both nodes' readings in Prometheus")
        for where, expr in queries(dashboard):
            found = LABEL_VALUES.fullmatch(expr)
            if found:  # a variable: the values of a label of the series it selects
                values = server.query(f"count by ({found['label']}) ({as_sent(found['selector'])})")
                assert all(found["label"] in value["metric"] for value in values) and values, where
            else:
                server.query(as_sent(expr))  # fails on a query Prometheus refuses
            for metric in set(METRIC.findall(expr)):
                assert server.query(metric), f"{where}: the collector exposes no {metric}"
