"""The Grafana dashboard in the package (korvel/serve/grafana/korvel-dashboard.json): it
imports into any Grafana with the Prometheus data source chosen at import, its layout holds
together, and every query asks for metrics that `korvel serve` exposes, under variables the
dashboard defines."""

from __future__ import annotations

import json
import re
from importlib.resources import files
from pathlib import Path
from typing import Any

import pytest

import korvel.web

DASHBOARD = files("korvel.serve") / "grafana" / "korvel-dashboard.json"
DATA_SOURCE = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
METRIC = re.compile(r"\bkorvel_[a-zA-Z0-9_]*")
VARIABLE = re.compile(r"\$(\w+)|\$\{(\w+)(?::\w+)?\}")
GRAFANA_VARIABLES = {"__rate_interval", "__interval", "__range", "__all"}
COLUMNS = 24  # Grafana's grid
# Families the HTTP side of the collector is still being given: the names are fixed, the
# code exposing them is not here yet. Empty this once korvel.web defines them all.
NOT_YET_EXPOSED = {
    "korvel_output_up", "korvel_output_readings_total", "korvel_output_sent_total", "korvel_output_failed_total",
    "korvel_output_buffered", "korvel_output_spooled", "korvel_output_spool_bytes", "korvel_output_dropped_total",
    "korvel_fleet_nodes", "korvel_fleet_streaming", "korvel_fleet_queued_events", "korvel_fleet_queue_size",
    "korvel_fleet_queued_bytes", "korvel_fleet_queue_bytes", "korvel_build_info",
}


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
    known = exposed | NOT_YET_EXPOSED
    variables = {variable["name"] for variable in dashboard["templating"]["list"]} | GRAFANA_VARIABLES
    found = queries(dashboard)
    assert found
    for where, expr in found:
        metrics = set(METRIC.findall(expr))
        assert metrics, f"{where}: no metric of the collector in {expr!r}"
        assert metrics <= known, f"{where}: {sorted(metrics - known)} not exposed by korvel serve"
        used = {name for groups in VARIABLE.findall(expr) for name in groups if name}
        assert used <= variables, f"{where}: undefined variables {sorted(used - variables)}"
