"""korvel replay: a recording served again as simulated nodes, recorded back as it was, at
its pace or faster, looped; bad recordings refused in one line."""

from __future__ import annotations

import re
import subprocess
import time
from collections import defaultdict
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import NamedTuple

import pytest

from conftest import WAIT, read_lines, run_korvel, sim_path
from korvel.commands import replay
from korvel.commands.common import CommandError
from korvel.fleet import make_fleet
from korvel.nodes import NodeAddress, parse_node_line
from korvel.notifier import Notifier
from korvel.outputs import Recorder
from korvel.recording import FORMATS, Reading, Writer, open_writer, read_recording
from korvel.tracker import FleetTracker

Start = Callable[..., subprocess.Popen[str]]
VESSIRA = "0x0000000000000001,VESSIRA"
STRAINOR = "0x0000000000000002,STRAINOR"


@pytest.fixture(autouse=True)
def node_sim_on_path(monkeypatch: pytest.MonkeyPatch) -> None:
    """The commands run the korvel-node-sim on PATH (a build being tested), not the installed one."""
    monkeypatch.setenv("KORVEL_NODE_SIM", sim_path())


def recording(tmp_path: Path, rows: str, name: str = "rec.csv") -> Path:
    """A CSV recording of `rows` ("time,node,unique_id,model,key,value" lines)."""
    path = tmp_path / name
    path.write_text("time,node,unique_id,model,key,value\n" + rows)  # as recordings before names were
    return path


class Kept(Writer):
    """A writer that keeps the readings."""

    def __init__(self) -> None:
        super().__init__()
        self.readings: list[Reading] = []

    def write(self, reading: Reading) -> None:
        self.readings.append(reading)

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass


def record_back(lines: list[str], until: Callable[[list[Reading]], bool]) -> tuple[float, list[Reading]]:
    """Follows the nodes of `lines` as korvel record does until `until(readings)`; returns
    when the fleet started (wall clock) and the readings."""
    fleet = make_fleet()
    tracker = FleetTracker(fleet, [parse_node_line(line) for line in lines])
    kept = Kept()
    notifier = Notifier(fleet, [tracker, Recorder(tracker, kept)])
    deadline = time.monotonic() + 3 * WAIT
    with fleet:
        started = time.time()
        while not until(kept.readings):
            assert time.monotonic() < deadline, f"only {len(kept.readings)} readings"
            notifier.poll_readings(0.1)
    return started, kept.readings


def per_node(readings: list[Reading]) -> dict[int, list[tuple[str, str, float]]]:
    """Each identifier's model, keys and values, in order."""
    series: dict[int, list[tuple[str, str, float]]] = defaultdict(list)
    for reading in readings:
        series[reading.unique_id].append((reading.model, reading.key, reading.value))
    return dict(series)


def served(start: Start, *args: str, nodes: int) -> tuple[subprocess.Popen[str], list[str]]:
    process = start("replay", *args)
    return process, read_lines(process, nodes)


# --- Round trip and pace ------------------------------------------------------------------


def test_a_replay_records_back_as_recorded(tmp_path: Path, korvel_process: Start) -> None:
    sim = korvel_process("sim", "--nodes", "2", "--models", "vessira,strainor", "--rate", "50")
    nodes = tmp_path / "nodes.txt"
    nodes.write_text("\n".join(read_lines(sim, 2)) + "\n")
    result = run_korvel("record", "--nodes", str(nodes), "-o", str(tmp_path / "first.csv"), "--duration", "1.5",
                        "--quiet")
    assert result.returncode == 0, result.stderr
    first = list(read_recording(tmp_path / "first.csv"))
    expected = per_node(first)
    assert [model for model, *_ in (series[0] for series in expected.values())] == ["VESSIRA", "STRAINOR"]

    _, lines = served(korvel_process, str(tmp_path / "first.csv"), "--speed", "0", nodes=2)
    _, again = record_back(lines, lambda readings: len(readings) >= len(first))
    assert per_node(again) == expected
    # A line per node, in the order the recording first names them, each on a port of its own.
    assert all(re.fullmatch(r"127\.0\.0\.1:\d+", line) for line in lines) and len(set(lines)) == 2
    assert {r.unique_id: r.node for r in again} == dict(zip(expected, lines, strict=True))


PACED = (f"100.0,n:1,{VESSIRA},Temperature_C,20.5\n"
         f"100.3,n:2,{STRAINOR},Flowrate_LM,12.25\n"
         f"100.3,n:2,{STRAINOR},Pressure_PSI,14.696\n"
         f"100.6,n:1,{VESSIRA},Temperature_C,20.75\n"
         f"100.9,n:2,{STRAINOR},Flowrate_LM,-3.5\n"
         f"100.9,n:2,{STRAINOR},Pressure_PSI,32.767\n"
         f"101.2,n:1,{VESSIRA},Temperature_C,-327.68\n")


@pytest.mark.parametrize(("speed", "at_least", "below"), [("1", 1.2, 3 * WAIT), ("4", 0.3, 1.2)])
def test_a_replay_keeps_the_recorded_pace_divided_by_the_speed(tmp_path: Path, korvel_process: Start, speed: str,
                                                               at_least: float, below: float) -> None:
    _, lines = served(korvel_process, str(recording(tmp_path, PACED)), "--speed", speed, nodes=2)
    started, readings = record_back(lines, lambda readings: len(readings) >= 7)
    original = list(read_recording(tmp_path / "rec.csv"))
    assert per_node(readings) == per_node(original)
    if speed == "1":  # 0.3 s between the nodes' packets keeps them in the recorded order across nodes too
        assert [(r.unique_id, r.key) for r in readings] == [(r.unique_id, r.key) for r in original]
    # Never early (the fleet started before the nodes' streams); the upper bound tells the speeds apart.
    assert at_least <= readings[-1].time - started < below


@pytest.mark.parametrize("suffix", [".csv.gz", ".parquet"])
def test_every_recording_format_replays(tmp_path: Path, korvel_process: Start, suffix: str) -> None:
    if suffix == ".parquet":
        pytest.importorskip("pyarrow")
    original = list(read_recording(recording(tmp_path, PACED)))
    with open_writer(tmp_path / f"again{suffix}") as writer:
        writer.write_many(original)
    _, lines = served(korvel_process, str(tmp_path / f"again{suffix}"), "--speed", "0", nodes=2)
    _, readings = record_back(lines, lambda readings: len(readings) >= len(original))
    assert per_node(readings) == per_node(original)


def test_a_looped_replay_starts_again(tmp_path: Path, korvel_process: Start) -> None:
    rows = f"5.0,n:1,{VESSIRA},Temperature_C,1.5\n5.5,n:1,{VESSIRA},Temperature_C,2.5\n"
    _, lines = served(korvel_process, str(recording(tmp_path, rows)), "--speed", "0", "--loop", nodes=1)
    _, readings = record_back(lines, lambda readings: len(readings) >= 6)
    assert [r.value for r in readings[:6]] == [1.5, 2.5] * 3


def test_a_clock_set_back_is_served_in_the_recorded_order(tmp_path: Path, korvel_process: Start) -> None:
    rows = "".join(f"{time},n:1,{VESSIRA},Temperature_C,{value}\n"
                   for time, value in [(100, 1.0), (101, 2.0), (102, 3.0), (50, 4.0)])
    _, lines = served(korvel_process, str(recording(tmp_path, rows)), "--speed", "0", nodes=1)
    _, readings = record_back(lines, lambda readings: len(readings) >= 4)
    assert [r.value for r in readings[:4]] == [1.0, 2.0, 3.0, 4.0]


FINER = (f"1.0,n:1,{VESSIRA},Temperature_C,21.525\n"
         f"2.0,n:1,{VESSIRA},Temperature_C,21.5\n"
         f"3.0,n:1,{VESSIRA},Temperature_C,21.535\n")


def test_values_finer_than_the_scale_are_rounded_with_a_warning_per_file(tmp_path: Path,
                                                                          korvel_process: Start) -> None:
    first, second = recording(tmp_path, FINER), recording(tmp_path, f"4.0,n:1,{VESSIRA},Temperature_C,0.001\n",
                                                          "second.csv")
    process, lines = served(korvel_process, str(first), str(second), "--speed", "0", nodes=1)
    assert read_lines(process, 2, stderr=True) == [
        f"korvel replay: warning: {first}: 2 values were finer than the model's scale and rounded to the nearest "
        "step (first: reading 1: Temperature_C 21.525 served as 21.52); --strict refuses them",
        f"korvel replay: warning: {second}: 1 value was finer than the model's scale and rounded to the nearest "
        "step (first: reading 1: Temperature_C 0.001 served as 0.00); --strict refuses them"]
    _, readings = record_back(lines, lambda readings: len(readings) >= 4)
    assert [r.value for r in readings[:4]] == [21.52, 21.5, 21.54, 0.0]


def test_the_lines_go_to_a_file_whole_and_unknown_models_are_skipped(tmp_path: Path, korvel_process: Start) -> None:
    rows = (f"1.0,n:9,0x0000000000000009,UNKNOWN,Temperature_C,1.0\n"
            f"1.0,n:1,{VESSIRA},Temperature_C,21.0\n")
    output = tmp_path / "nodes.txt"
    process = korvel_process("replay", str(recording(tmp_path, rows)), "--speed", "0", "-o", str(output))
    assert read_lines(process, 1, stderr=True) == [
        "korvel replay: warning: skipping node n:9 (0x0000000000000009): its model UNKNOWN is none korvel knows"]
    deadline = time.monotonic() + WAIT
    while not output.exists():
        assert time.monotonic() < deadline and process.poll() is None, "no nodes file"
        time.sleep(0.05)  # polls for the file with a deadline; nothing to wait on
    lines = output.read_text().splitlines()
    assert len(lines) == 1 and sorted(path.name for path in tmp_path.iterdir()) == ["nodes.txt", "rec.csv"]
    _, readings = record_back(lines, lambda readings: len(readings) >= 1)
    assert (readings[0].unique_id, readings[0].value) == (1, 21.0)
    process.terminate()
    stdout, _ = process.communicate(timeout=WAIT)
    assert stdout == ""


# --- Bad recordings -------------------------------------------------------------------------


@pytest.mark.parametrize(("rows", "message"), [
    ("", "no readings to replay in"),
    (f"1.0,n:1,{VESSIRA},Pressure_PSI,14.7\n", "rec.csv, reading 1: a VESSIRA has no key 'Pressure_PSI'"),
    (f"1.0,n:1,{VESSIRA},Temperature_C,20\n1.1,n:1,{VESSIRA},Temperature_C,327.68\n",
     "rec.csv, reading 2: Temperature_C 327.68 does not fit a 16-bit reading (-32768 to 32767 times 1/100)"),
    (f"1.0,n:2,{STRAINOR},Pressure_PSI,-32.769\n", "Pressure_PSI -32.769 does not fit a 16-bit reading"),
    (f"1.0,n:1,{VESSIRA},Temperature_C,nan\n", "Temperature_C nan does not fit a 16-bit reading"),
    (f"1.0,n:1,{VESSIRA},Temperature_C,20\n2.0,n:1,0x0000000000000001,STRAINOR,Flowrate_LM,1\n",
     "rec.csv, reading 2: node n:1 was a VESSIRA before, now a STRAINOR"),
    ("1.0,n:9,0x0000000000000009,UNKNOWN,Temperature_C,1.0\n", "no readings to replay in"),
    (FINER, "rec.csv, reading 1: Temperature_C 21.525 is finer than a VESSIRA sends (steps of 1/100); "
            "without --strict it is rounded"),
    (f"1.0,n:2,{STRAINOR},Pressure_PSI,14.6961\n", "Pressure_PSI 14.6961 is finer than a STRAINOR sends "
                                                    "(steps of 1/1000)"),
], ids=["empty", "key-not-of-the-model", "too-large", "too-small", "not-a-number", "model-changes", "only-unknown",
        "finer-strict", "finer-strict-thousandths"])
def test_a_bad_recording_is_one_line(tmp_path: Path, rows: str, message: str) -> None:
    # --strict changes nothing for a recording of whole steps.
    result = run_korvel("replay", str(recording(tmp_path, rows)), "--strict")
    assert result.returncode == 1 and result.stdout == ""
    error = result.stderr.splitlines()[-1]
    assert error.startswith("korvel replay: error: ") and message in error, result.stderr
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(("content", "message"), [
    (None, "cannot read"),
    ("time,node,value\n1,2,3\n", "not a korvel recording"),
])
def test_a_file_that_is_no_recording_is_one_line(tmp_path: Path, content: str | None, message: str) -> None:
    path = tmp_path / "rec.csv"
    if content is not None:
        path.write_text(content)
    result = run_korvel("replay", str(path))
    assert result.returncode == 1 and result.stderr.count("\n") == 1, result.stderr
    assert result.stderr.startswith("korvel replay: error: ") and message in result.stderr


def test_the_help_names_every_format_a_recording_may_have() -> None:
    result = run_korvel("replay", "--help")
    text = " ".join(result.stdout.split())  # as wrapped at any width
    assert result.returncode == 0 and "JSON Lines" in text
    assert all(f"{suffix}," in text or f"{suffix}:" in text for suffix in FORMATS), text


# --- From readings to packets ---------------------------------------------------------------


class NamedReading(NamedTuple):
    """A row of a recording that names its nodes."""

    time: float
    node: str
    name: str
    unique_id: int
    model: str
    key: str
    value: float


def rows(*readings: NamedReading) -> Iterator[tuple[replay.Where, NamedReading]]:
    return ((replay.Where("", i), reading) for i, reading in enumerate(readings, 1))


def test_rows_become_packets_and_a_script() -> None:
    vessira = ("n:1", "", 1, "VESSIRA")
    strainor = ("n:2", "tank  3", 2, "STRAINOR")
    nodes = replay.collect(rows(
        NamedReading(10.0, *vessira, "Temperature_C", 20.0),
        NamedReading(10.0, *vessira, "Temperature_C", 21.0),  # the same time: a packet of its own all the same
        NamedReading(10.5, *strainor, "Flowrate_LM", 1.5),
        NamedReading(10.5, *strainor, "Pressure_PSI", 14.696),
        NamedReading(9.5, *vessira, "Temperature_C", -0.01),  # a clock set back: sent at once after the last
        NamedReading(11.0, *strainor, "Pressure_PSI", 1.0),
    ))
    assert [(node.node, node.name) for node in nodes] == [("n:1", ""), ("n:2", "tank 3")]
    assert replay.script_text(nodes).splitlines() == [
        "length 1.5",  # the span (10.0 to 11.0) and one interval of the fastest node (0.5 s)
        "node 255 0x1",
        "0.0 255:2000",
        "0.0 255:2100",
        "0.0 255:-1",
        "node 254 0x2",
        "0.5 255:150 254:14696",
        "1.0 254:1000",
    ]
    lines = replay.address_lines([NodeAddress("127.0.0.1", 5000), NodeAddress("127.0.0.1", 5001)], nodes)
    assert lines == "127.0.0.1:5000\n127.0.0.1:5001 tank 3\n"
    assert [parse_node_line(line).name for line in lines.splitlines()] == ["", "tank 3"]


def test_a_key_the_model_lacks_names_its_reading() -> None:
    with pytest.raises(CommandError, match=r"^reading 2: a STRAINOR has no key 'Temperature_C'$"):
        replay.collect(rows(NamedReading(1.0, "n:2", "", 2, "STRAINOR", "Flowrate_LM", 1.0),
                            NamedReading(1.0, "n:2", "", 2, "STRAINOR", "Temperature_C", 1.0)))
