"""The plot: one panel per quantity (or per node and quantity), a trace per node named by
its name or model and unique id, time on the x axis in local time or UTC; long series as a
band per pixel column that holds every raw value; filters; the image file opens, has the
size asked for, and shows the traces."""

from __future__ import annotations

import argparse
import math
import os
import re
import subprocess
import sys
import time
import warnings
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
pytest.importorskip("pyarrow")
import numpy as np
from matplotlib.figure import Figure
from PIL import Image

from conftest import run_korvel
from korvel.commands import plot as plot_command
from korvel.commands.common import CommandError
from korvel.commands.plot import plot_readings, plot_table
from korvel.recording import Reading, RecordingError, open_writer
from korvel.recording_table import read_table, table_of

T0 = 1_700_000_000.0


def readings() -> list[Reading]:
    """A minute of two Vessiras and one Strainor, a packet a second each."""
    rows = []
    for second in range(60):
        t = T0 + second
        rows.append(Reading(t, "127.0.0.1:5000", 1, "VESSIRA", "Temperature_C", 21 + math.sin(second / 9)))
        rows.append(Reading(t + 0.3, "127.0.0.1:5001", 2, "VESSIRA", "Temperature_C", 24 + second / 30))
        rows.append(Reading(t + 0.6, "127.0.0.1:5002", 3, "STRAINOR", "Pressure_PSI", 14.7 - second / 100))
        rows.append(Reading(t + 0.6, "127.0.0.1:5002", 3, "STRAINOR", "Flowrate_LM", 5 + (second % 10) / 5))
    return rows


def coloured_pixels(image: Image.Image, box: tuple[int, int, int, int]) -> int:
    """Pixels in `box` that are neither grey nor white: the plotted lines (and legend marks)."""
    region = np.asarray(image.convert("RGB").crop(box), dtype=int)
    return int(np.count_nonzero(region.max(axis=2) - region.min(axis=2) > 60))


V1, V2, S3 = "VESSIRA 0x0000000000000001", "VESSIRA 0x0000000000000002", "STRAINOR 0x0000000000000003"


def legends(figure: Figure) -> list[list[str]]:
    return [[text.get_text() for text in axes.get_legend().get_texts()] for axes in figure.get_axes()]


def test_panels_in_order_with_a_line_per_node(tmp_path: Path) -> None:
    figure = plot_readings(readings(), tmp_path / "plot.png", width=1000, height=900, utc=True)
    panels = figure.get_axes()
    assert [axes.get_title(loc="left") for axes in panels] == ["Temperature", "Flow", "Pressure"]
    assert [axes.get_ylabel() for axes in panels] == ["Temperature (°C)", "Flow (L/min)", "Pressure (PSI)"]
    assert [[line.get_label() for line in axes.get_lines()] for axes in panels] == [[V1, V2], [S3], [S3]]
    assert legends(figure) == [[V1, V2], [S3], [S3]]
    assert all(len(line.get_xdata()) == 60 for axes in panels for line in axes.get_lines())
    colours = {(line.get_label(), line.get_color()) for axes in panels for line in axes.get_lines()}
    assert len(colours) == 3  # a node keeps its colour from panel to panel
    assert panels[-1].get_xlabel() == "Time (UTC)"


def test_separate_gives_each_node_a_panel_scaled_to_its_values() -> None:
    figure = plot_readings(readings(), separate=True)
    panels = figure.get_axes()
    assert [axes.get_title(loc="left") for axes in panels] == [
        f"Temperature (°C) · {V1}", f"Temperature (°C) · {V2}", f"Flow (L/min) · {S3}", f"Pressure (PSI) · {S3}"]
    for axes in panels:
        (line,) = axes.get_lines()
        low, high = axes.get_ylim()
        values = line.get_ydata()
        # The trace fills its panel: nodes 3 °C apart no longer flatten each other.
        assert low <= values.min() and values.max() <= high
        assert (values.max() - values.min()) / (high - low) > 0.85, axes.get_title(loc="left")


def test_png_opens_at_its_size_and_each_panel_shows_lines(tmp_path: Path) -> None:
    path = tmp_path / "plot.png"
    figure = plot_readings(readings(), path, width=1000, height=900)
    with Image.open(path) as image:
        assert image.format == "PNG" and image.size == (1000, 900)
        for axes in figure.get_axes():
            # The panel's drawing area in image pixels (matplotlib counts y from the bottom).
            box = axes.get_window_extent()
            area = (int(box.x0) + 2, 900 - int(box.y1) + 2, int(box.x1) - 2, 900 - int(box.y0) - 2)
            assert coloured_pixels(image, area) > 500, axes.get_title(loc="left")


def test_unknown_keys_get_panels_after_the_known_ones(tmp_path: Path) -> None:
    rows = [Reading(T0 + i, "n:1", 1, "UNKNOWN", key, float(i)) for i in range(5) for key in ("Zeta", "Alpha")]
    rows += [Reading(T0 + i, "n:2", 2, "VESSIRA", "Temperature_C", 20.0) for i in range(5)]
    figure = plot_readings(rows)
    assert [axes.get_title(loc="left") for axes in figure.get_axes()] == ["Temperature", "Alpha", "Zeta"]


def test_nothing_to_plot() -> None:
    with pytest.raises(RecordingError, match="no readings"):
        plot_readings([])
    with pytest.raises(RecordingError, match="nothing to plot: no finite values"):
        plot_readings([Reading(T0, "n:1", 1, "VESSIRA", "Temperature_C", math.nan)])


def test_command_plots_a_recording_split_over_files(tmp_path: Path) -> None:
    rows = readings()
    with open_writer(tmp_path / "rec.csv", rotate_size=4000) as writer:
        writer.write_many(rows)
    assert len(writer.files) > 1
    out = tmp_path / "plot.png"
    result = run_korvel("plot", *map(str, writer.files), "-o", str(out), "--size", "800x600")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    with Image.open(out) as image:
        assert image.size == (800, 600)


@pytest.mark.parametrize(("name", "cut", "warning"), [
    ("rec.csv", 7, "rec.csv: cut short; read up to its last whole row"),  # a full disk or a crash mid-row
    ("rec.csv.gz", 8, "rec.csv.gz: cut short; read up to its last whole row"),  # no gzip end
    ("rec.parquet", None, "rec.parquet was not finished: reading the parts in rec.parquet.parts"),
])
def test_command_plots_a_recording_cut_short_with_one_warning(tmp_path: Path, name: str, cut: int | None,
                                                             warning: str) -> None:
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    path = tmp_path / name
    writer = open_writer(path)
    try:
        writer.write_many(readings())
        writer.sync()
        if cut is not None:
            writer.close()
            path.write_bytes(path.read_bytes()[:-cut])
        # A Parquet file still being written (or killed) is its parts until it is closed.
        result = run_korvel("plot", name, "-o", "plot.png", cwd=tmp_path)
    finally:
        writer.close()
    assert result.returncode == 0 and result.stdout == ""
    assert result.stderr == f"korvel plot: warning: {warning}\n"
    assert (tmp_path / "plot.png").stat().st_size > 0


@pytest.mark.parametrize(("args", "message"), [
    (["rec.csv", "-o", "x.png", "--keys", "Temperature_C,Humidity"],
     "no key Humidity in the recording; it has Temperature_C, Flowrate_LM, Pressure_PSI"),
    (["rec.csv", "-o", "x.png", "--keys", ","], "bad --keys ','"),
    (["rec.csv", "-o", "x.png", "--node", "127.0.0.1:5000", "--node", "cellar"],
     f"no node cellar in the recording; it has {S3}, {V1}, {V2}"),
    (["rec.csv", "-o", "x.png", "--keys", "Pressure_PSI", "--node", "1"],
     "nothing to plot: no finite values of those keys and nodes"),
    (["missing.csv", "-o", "x.png"], "No such file or directory: missing.csv"),
    (["empty.csv", "-o", "x.png"], "empty.csv: the recording holds no readings"),
    (["notes.txt", "-o", "x.png"], "not a korvel recording"),
    (["binary.csv", "-o", "x.png"], "binary.csv: not a korvel recording (not UTF-8 text)"),
    (["damaged.parquet", "-o", "x.png"], "damaged.parquet: unreadable row group 0"),
    (["rec.csv", "-o", "x.png", "--size", "800"], "bad --size '800'"),
    (["rec.csv", "-o", "no/such/dir/x.png"], "No such file or directory"),
    (["rec.csv", "-o", "x.unknownformat"], "cannot write x.unknownformat"),
    (["rec.csv"], "the following arguments are required: -o/--output"),
])
def test_command_errors_are_one_line(tmp_path: Path, monkeypatch: pytest.MonkeyPatch, args: list[str],
                                     message: str) -> None:
    monkeypatch.chdir(tmp_path)
    with open_writer(tmp_path / "rec.csv") as writer:
        writer.write_many(readings()[:8])
    open_writer(tmp_path / "empty.csv").close()
    (tmp_path / "notes.txt").write_text("hello\n")
    (tmp_path / "binary.csv").write_bytes(bytes(range(256)) * 4)
    if args[0] == "damaged.parquet":
        pytest.importorskip("pyarrow")
        with open_writer(tmp_path / "damaged.parquet") as writer:
            writer.write_many(readings())
        data = bytearray((tmp_path / "damaged.parquet").read_bytes())
        data[50:114] = bytes(64)  # into the first column's pages; the footer stays whole
        (tmp_path / "damaged.parquet").write_bytes(data)
    result = run_korvel("plot", *args)
    assert result.returncode == 1
    assert result.stdout == ""
    assert len(result.stderr.splitlines()) == 1 and message in result.stderr, result.stderr
    assert result.stderr.startswith("korvel plot: error: ")


@pytest.mark.parametrize("missing", ["matplotlib", "pyarrow"])
def test_command_without_an_extra_names_it(monkeypatch: pytest.MonkeyPatch, tmp_path: Path, missing: str) -> None:
    monkeypatch.setitem(sys.modules, missing, None)
    args = argparse.Namespace(files=[str(tmp_path / "rec.csv")], output=str(tmp_path / "x.png"), size="800x600",
                              title=None)
    with pytest.raises(CommandError, match=re.escape(f"plotting needs {missing}: pip install 'korvel[plot]'")):
        plot_command.run(args)


# --- Long series: a band per pixel column ----------------------------------------------------


def long_series() -> list[Reading]:
    """Two nodes over an hour at random moments, 20,000 values each, with ten minutes in
    which the first sent nothing."""
    rng = np.random.default_rng(11)
    rows = []
    for uid, base in ((1, 18.7), (2, 22.0)):
        times = T0 + np.sort(rng.uniform(0, 3600, 20_000))
        if uid == 1:
            times = times[(times < T0 + 1200) | (times > T0 + 1800)]
        values = base + np.sin((times - T0) / 300) + rng.normal(0, 0.1, len(times))
        rows += [Reading(float(t), f"n:{uid}", uid, "VESSIRA", "Temperature_C", float(v))
                 for t, v in zip(times, values, strict=True)]
    return rows


def test_long_series_band_holds_every_value_of_its_pixel_column() -> None:
    rows = long_series()
    figure = plot_readings(rows, width=900, height=500, utc=True)
    (axes,) = figure.get_axes()
    box = axes.get_window_extent()
    columns = round(box.width)
    assert box.x0 == round(box.x0) and box.width == columns  # the panel sits on whole pixels
    means = {line.get_label(): line for line in axes.get_lines()}
    bands = axes.collections
    assert len(bands) == 2 and len(means) == 2
    for uid, (line, band) in enumerate(zip(means.values(), bands, strict=True), start=1):
        times = np.array([r.time for r in rows if r.unique_id == uid])
        values = np.array([r.value for r in rows if r.unique_id == uid])
        # Where matplotlib puts each raw value: its pixel column on the image.
        pixels = axes.transData.transform(np.column_stack([times / 86400, values]))[:, 0] - box.x0
        # The first value is on the left edge, the last on the right one: both in the band.
        column = np.clip(np.floor(pixels + 1e-6).astype(int), 0, columns - 1)
        inner = pixels[(pixels > 0.5) & (pixels < columns - 0.5)]
        assert abs(inner - np.round(inner)).min() > 1e-6  # no other value on a column's edge
        # The mean line: one point per pixel column, at its centre; NaN where the node sent nothing.
        centres = axes.transData.transform(np.column_stack([line.get_xdata(), np.zeros(columns)]))[:, 0] - box.x0
        np.testing.assert_allclose(centres, np.arange(columns) + 0.5, atol=1e-6)
        mean = np.asarray(line.get_ydata())
        counts = np.bincount(column, minlength=columns)
        assert np.array_equal(np.isnan(mean), counts == 0)
        assert ((counts == 0).sum() > columns / 7) == (uid == 1)  # the ten minutes without values: a gap
        # The band, from its outline: per column the lowest and highest value it reaches.
        outline = np.concatenate([path.vertices for path in band.get_paths()])
        at = axes.transData.transform(outline)[:, 0] - box.x0
        low, high = np.full(columns, np.inf), np.full(columns, -np.inf)
        for c in np.flatnonzero(counts):
            inside = outline[(at > c - 1e-6) & (at < c + 1 + 1e-6), 1]  # both sides of the column
            values_here = values[column == c]
            # Every raw value of the column lies in the band, and the band's ends are its extremes.
            assert values_here.min() in inside and values_here.max() in inside, c
            low[c], high[c] = values_here.min(), values_here.max()
            assert low[c] <= mean[c] <= high[c]
            np.testing.assert_allclose(mean[c], values_here.mean(), rtol=1e-12)
        assert set(outline[:, 1]) <= set(low[counts > 0]) | set(high[counts > 0])


def test_envelope_extremes_are_the_raw_extremes_of_each_bin() -> None:
    rng = np.random.default_rng(3)
    times = rng.uniform(0, 10, 5000)
    values = rng.normal(0, 1, 5000)
    codes = rng.integers(0, 3, 5000)
    series = [plot_command.Series("k", plot_command.Node("M", i, []), 0, 0.0, 0.0) for i in range(3)]
    found = plot_command.envelope(plot_command.Readings(times, values, codes, series), 0.0, 10.0, 7)
    for s in range(3):
        for b in range(7):
            # Bin b holds [b, b + 1) * 10/7, the last one closed.
            chosen = (codes == s) & (times >= b * 10 / 7) & ((times < (b + 1) * 10 / 7) | (b == 6))
            assert found.rows[s, b] == chosen.sum()
            assert found.low[s, b] == values[chosen].min() and found.high[s, b] == values[chosen].max()
            assert found.mean[s, b] == pytest.approx(values[chosen].mean())


def test_few_values_are_drawn_point_to_point_and_many_as_a_band() -> None:
    rows = long_series()
    few = [r for r in rows if r.unique_id == 2][::100]  # 200: fewer than the panel's columns
    figure = plot_readings([r for r in rows if r.unique_id == 1] + few, width=900, height=500)
    (axes,) = figure.get_axes()
    lines = {line.get_label(): line for line in axes.get_lines()}
    assert len(axes.collections) == 1  # the band of the long series only
    assert list(lines[V2].get_ydata()) == [r.value for r in few]


# --- Legends and filters -----------------------------------------------------------------------


NAMED = """time,node,name,unique_id,model,key,value
{t0},127.0.0.1:39939,kitchen,0x0000000000000001,VESSIRA,Temperature_C,18.7
{t0},127.0.0.1:39940,,0x0000000000000002,VESSIRA,Temperature_C,22.0
{t0},127.0.0.1:39941,tank,0x0102030405060709,STRAINOR,Flowrate_LM,5.0
{t0},127.0.0.1:39941,tank,0x0102030405060709,STRAINOR,Pressure_PSI,14.7
{t1},127.0.0.1:39939,kitchen,0x0000000000000001,VESSIRA,Temperature_C,18.8
{t1},127.0.0.1:39940,,0x0000000000000002,VESSIRA,Temperature_C,22.1
{t1},127.0.0.1:39941,tank,0x0102030405060709,STRAINOR,Flowrate_LM,5.5
{t1},127.0.0.1:39941,tank,0x0102030405060709,STRAINOR,Pressure_PSI,14.6
"""


@pytest.fixture
def named(tmp_path: Path) -> Path:
    path = tmp_path / "named.csv"
    path.write_text(NAMED.format(t0=T0, t1=T0 + 1))
    return path


def test_legend_shows_names_and_else_model_and_unique_id(named: Path, tmp_path: Path) -> None:
    assert legends(plot_table(read_table(named))) == [["kitchen", V2], ["tank"], ["tank"]]
    # Today's recordings have no name column; another run's ports are not another node.
    with open_writer(tmp_path / "old.csv") as writer:
        writer.write_many(readings())
        writer.write(Reading(T0 + 99, "127.0.0.1:6000", 1, "VESSIRA", "Temperature_C", 21.0))
    assert legends(plot_table(read_table(tmp_path / "old.csv"))) == [[V1, V2], [S3], [S3]]


def test_a_name_two_nodes_share_is_told_apart_by_unique_id(tmp_path: Path) -> None:
    path = tmp_path / "twins.csv"
    path.write_text("time,node,name,unique_id,model,key,value\n"
                    f"{T0},a:1,tank,0x1,VESSIRA,Temperature_C,1\n{T0},a:2,tank,0x2,VESSIRA,Temperature_C,2\n")
    assert legends(plot_table(read_table(path))) == [["tank (0x0000000000000001)", "tank (0x0000000000000002)"]]


@pytest.mark.parametrize(("keys", "nodes", "shown"), [
    (["Pressure_PSI"], None, [["tank"]]),
    (["Pressure_PSI", "Temperature_C"], None, [["kitchen", V2], ["tank"]]),  # panels keep their order
    (None, ["kitchen"], [["kitchen"]]),
    (None, ["127.0.0.1:39940"], [[V2]]),
    (None, ["0x0102030405060709"], [["tank"], ["tank"]]),
    (None, ["0X102030405060709"], [["tank"], ["tank"]]),
    (None, ["2"], [[V2]]),
    (None, ["*:3994[01]"], [[V2], ["tank"], ["tank"]]),  # a pattern of HOST:PORTs, also of unnamed nodes
    (None, ["tank", "1"], [["kitchen"], ["tank"], ["tank"]]),
    (["Flowrate_LM"], ["tank", "kitchen"], [["tank"]]),
])
def test_keys_and_nodes_choose_what_is_drawn(named: Path, keys: list[str] | None, nodes: list[str] | None,
                                            shown: list[list[str]]) -> None:
    assert legends(plot_table(read_table(named), keys=keys, nodes=nodes)) == shown


def test_command_filters_and_separates(named: Path, tmp_path: Path) -> None:
    out = tmp_path / "plot.png"
    result = run_korvel("plot", str(named), "-o", str(out), "--keys", "Temperature_C,Pressure_PSI",
                        "--node", "kitchen", "--node", "tank", "--separate", "--size", "600x400")
    assert result.returncode == 0 and result.stdout == "" and result.stderr == "", result.stderr
    with Image.open(out) as image:
        assert image.size == (600, 400)


# --- Time zone and title -------------------------------------------------------------------------


BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3"  # as a rule, so that no time zone database is needed


@pytest.mark.parametrize(("tz", "utc", "start", "seconds", "label", "title"), [
    (BERLIN, True, T0, 59.6, "Time (UTC)", "2023-11-14 22:13:20 – 22:14:19 UTC (59.6 s)"),
    (BERLIN, False, T0, 59.6, "Time (CET)", "2023-11-14 23:13:20 – 23:14:19 CET (59.6 s)"),
    (BERLIN, False, T0 + 1800, 3600, "Time (CET)", "2023-11-14 23:43:20 – 2023-11-15 00:43:20 CET (1 h 00 min)"),
    # Across the end of summer time: both names.
    (BERLIN, False, 1698537600.0, 7200, "Time (CEST/CET)", "2023-10-29 02:00:00 – 03:00:00 CEST/CET (2 h 00 min)"),
    ("<+03>-3", False, T0, 2 * 86400 + 3 * 3600, "Time (UTC+03)",
     "2023-11-15 01:13:20 – 2023-11-17 04:13:20 UTC+03 (2 d 3 h)"),
    ("UTC0", False, T0, 754, "Time (UTC)", "2023-11-14 22:13:20 – 22:25:54 UTC (12 min 34 s)"),
])
def test_time_axis_names_its_zone_and_the_title_the_span(zone: None, tz: str, utc: bool, start: float,
                                                         seconds: float, label: str, title: str) -> None:
    os.environ["TZ"] = tz
    time.tzset()
    rows = [Reading(start, "n:1", 1, "VESSIRA", "Temperature_C", 20.0),
            Reading(start + seconds, "n:1", 1, "VESSIRA", "Temperature_C", 21.0)]
    figure = plot_table(table_of(rows), utc=utc, files=["/data/rec_000.csv"])
    assert figure.get_axes()[-1].get_xlabel() == label
    assert figure.get_suptitle() == f"rec_000.csv: {title}"
    assert plot_table(table_of(rows), title="Tank 3").get_suptitle() == "Tank 3"


def test_default_title_names_the_first_and_last_of_many_files() -> None:
    rows = readings()
    files = [f"rec_{i:03d}.csv" for i in range(5)]
    figure = plot_table(table_of(rows), files=files, utc=True)
    assert figure.get_suptitle().startswith("rec_000.csv … rec_004.csv (5 files): 2023-11-14 22:13:20 – ")
    figure = plot_table(table_of(rows), files=files[:2], utc=True)
    assert figure.get_suptitle().startswith("rec_000.csv, rec_001.csv: ")


def test_command_axis_in_local_time_unless_utc(tmp_path: Path) -> None:
    # The zone the command sees comes from its environment; its child gets TZ of its own.
    with open_writer(tmp_path / "rec.csv") as writer:
        writer.write_many(readings())
    script = ("import sys; from korvel.commands import plot; from korvel.recording_table import read_table; "
              "print(plot.plot_table(read_table(sys.argv[1]), utc=sys.argv[2] == 'utc').get_axes()[-1].get_xlabel())")
    for utc, label in (("local", "Time (CET)"), ("utc", "Time (UTC)")):
        result = subprocess.run([sys.executable, "-c", script, str(tmp_path / "rec.csv"), utc], capture_output=True,
                                text=True, timeout=60, env={**os.environ, "TZ": BERLIN}, check=False)
        assert result.stdout.splitlines()[0] == label, result.stderr


# --- Hundreds of nodes ---------------------------------------------------------------------------


def fleet(count: int, seconds: int = 20) -> list[Reading]:
    """`count` nodes named tank-0, tank-1, ... reporting once a second, all at the same
    moments: Vessiras (temperature) and Strainors (flow and pressure) in turn, each node a
    little higher than the one before."""
    rows = []
    for second in range(seconds):
        for i in range(count):
            address, uid, phase = f"127.0.0.1:{40000 + i}", 0x100 + i, math.sin(second / 5 + i)
            if i % 2:
                rows.append(Reading(T0 + second, address, uid, "STRAINOR", "Flowrate_LM", 5 + i / 30 + phase / 10,
                                    f"tank-{i}"))
                rows.append(Reading(T0 + second, address, uid, "STRAINOR", "Pressure_PSI", 14 + i / 50 + phase / 10,
                                    f"tank-{i}"))
            else:
                rows.append(Reading(T0 + second, address, uid, "VESSIRA", "Temperature_C", 18 + i / 40 + phase / 10,
                                    f"tank-{i}"))
    return rows


@pytest.fixture(scope="module")
def fleet_of_300() -> object:
    return table_of(fleet(300))


@pytest.mark.parametrize(("separate", "size", "nodes", "panels"), [
    (True, (1200, 900), None, None),  # 450 panels: refused
    (True, (1200, 900), ["tank-1*"], None),  # tank-1, tank-10 ... tank-199: 111 nodes, 166 panels
    (True, (1200, 900), ["tank-?", "tank-1?"], 30),  # 20 nodes: 30 panels in 4 columns of 8
    (True, (600, 400), ["tank-[0-4]"], 7),  # 2 columns of 4 at most
    (True, (600, 400), ["tank-[0-5]"], None),  # 9
    (False, (1200, 900), None, 3),  # a panel per quantity, however many nodes
])
def test_panels_are_drawn_while_they_fit(fleet_of_300: object, separate: bool, size: tuple[int, int],
                                         nodes: list[str] | None, panels: int | None) -> None:
    width, height = size
    if panels is None:
        with pytest.raises(plot_command.TooManyPanels, match=r"^\d+ panels for \d+ nodes are too many to read in "
                           rf"{width}x{height} pixels \(at most \d+\)$") as error:
            plot_table(fleet_of_300, separate=separate, nodes=nodes, width=width, height=height)
        assert error.value.panels > error.value.most
        return
    figure = plot_table(fleet_of_300, separate=separate, nodes=nodes, width=width, height=height)
    assert len(figure.get_axes()) == panels
    for axes in figure.get_axes():
        box = axes.get_window_extent()
        assert box.width >= 150 and box.height >= 40, axes.get_title(loc="left")


def text_boxes(figure: Figure) -> list[tuple[str, object]]:
    """Every visible text of the figure with its box in pixels: titles, tick labels, axis labels."""
    renderer = figure._get_renderer()  # type: ignore[attr-defined]
    texts = [text for text in figure.findobj(lambda artist: hasattr(artist, "get_text"))
             if text.get_visible() and text.get_text() and text.get_window_extent(renderer).width > 0]
    return [(text.get_text(), text.get_window_extent(renderer)) for text in texts]


def test_separate_panels_of_twenty_nodes_keep_their_titles_clear(fleet_of_300: object, tmp_path: Path) -> None:
    figure = plot_table(fleet_of_300, tmp_path / "plot.png", separate=True, nodes=[f"tank-{i}" for i in range(20)])
    panels = figure.get_axes()
    titles = [axes.title for axes in panels] + [axes._left_title for axes in panels]  # type: ignore[attr-defined]
    titles = [title for title in titles if title.get_text()]
    assert len(titles) == 30 and titles[0].get_text() == "Temperature (°C) · tank-0"
    # Every panel title: inside its own panel's width, clear of every other text.
    boxes = text_boxes(figure)
    for title, axes in zip(titles, panels, strict=True):
        box, panel = title.get_window_extent(), axes.get_window_extent()
        assert panel.x0 - 1 <= box.x0 and box.x1 <= panel.x1 + 1, title.get_text()
        crossing = [text for text, other in boxes if other is not box and text != title.get_text()
                    and box.overlaps(other)]
        assert not crossing, (title.get_text(), crossing)


def test_a_crowded_panel_shows_the_band_of_all_and_names_three() -> None:
    rows = fleet(40, seconds=30)
    figure = plot_table(table_of(rows), keys=["Temperature_C"], width=900, height=500)
    (axes,) = figure.get_axes()
    temperatures = [r for r in rows if r.key == "Temperature_C"]
    by_node: dict[str, list[float]] = {}
    for r in temperatures:
        by_node.setdefault(r.name, []).append(r.value)
    highest = max(by_node, key=lambda name: max(by_node[name]))
    lowest = min(by_node, key=lambda name: min(by_node[name]))
    median = sorted(by_node, key=lambda name: float(np.mean(by_node[name])))[len(by_node) // 2]
    assert legends(figure) == [["all 20 nodes: lowest to highest", f"{highest} (highest)", f"{median} (median)",
                                f"{lowest} (lowest)"]]
    assert [line.get_label() for line in axes.get_lines()] == [f"{highest} (highest)", f"{median} (median)",
                                                               f"{lowest} (lowest)"]
    # The band: no gap between the moments the nodes report together, and every value inside.
    (band,) = axes.collections
    outline = np.concatenate([path.vertices for path in band.get_paths()])
    assert len(band.get_paths()) == 1
    for r in temperatures:
        near = outline[np.abs(outline[:, 0] - r.time / 86400) * 86400 < 30 / 900 * 3]
        assert near[:, 1].min() <= r.value <= near[:, 1].max()


@pytest.mark.parametrize(("count", "traces"), [(24, 12), (26, 3)])  # a Vessira every other node
def test_twelve_nodes_a_panel_are_traces_more_a_band(count: int, traces: int) -> None:
    figure = plot_table(table_of(fleet(count, seconds=3)), keys=["Temperature_C"])
    (axes,) = figure.get_axes()
    assert len(axes.get_lines()) == traces
    assert len(axes.collections) == (traces == 3)


def test_legends_count_as_a_reader_does(tmp_path: Path) -> None:
    names = ["line10", "line2", "Line3", "line1", "line2b"]
    rows = [Reading(T0 + s, f"n:{i}", i, "VESSIRA", "Temperature_C", 20.0 + i, name)
            for i, name in enumerate(names) for s in range(2)]
    assert legends(plot_table(table_of(rows))) == [["line1", "line2", "line2b", "Line3", "line10"]]


def test_matplotlib_layout_advice_is_not_shown(tmp_path: Path) -> None:
    # Legends of twelve long names each on a small image leave the panels no room.
    rows = [Reading(T0 + s, f"n:{i}", i, model, key, float(i), f"a rather long node name number {i}")
            for i in range(24) for s in range(2)
            for model, key in ((("VESSIRA", "Temperature_C"),) if i % 2 else
                               (("STRAINOR", "Flowrate_LM"), ("STRAINOR", "Pressure_PSI")))]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plot_table(table_of(rows), width=400, height=300)
    path = tmp_path / "rec.csv"
    with open_writer(path) as writer:
        writer.write_many(rows)
    result = run_korvel("plot", str(path), "-o", str(tmp_path / "plot.png"), "--size", "400x300")
    assert (result.returncode, result.stderr) == (0, "")


def test_a_node_not_there_among_hundreds_names_a_few(fleet_of_300: object) -> None:
    with pytest.raises(plot_command.PlotError) as error:
        plot_table(fleet_of_300, nodes=["pump-*"])
    assert str(error.value) == ("no node pump-* in the recording; it has tank-0 (VESSIRA 0x0000000000000100), "
                                "tank-1 (STRAINOR 0x0000000000000101), tank-2 (VESSIRA 0x0000000000000102), "
                                "tank-3 (STRAINOR 0x0000000000000103), tank-4 (VESSIRA 0x0000000000000104), "
                                "tank-5 (STRAINOR 0x0000000000000105), tank-6 (VESSIRA 0x0000000000000106), "
                                "tank-7 (STRAINOR 0x0000000000000107), and 292 more")


def test_command_refuses_too_many_panels_and_says_how_to_narrow(tmp_path: Path) -> None:
    path = tmp_path / "fleet.csv"
    with open_writer(path) as writer:
        writer.write_many(fleet(300, seconds=2))
    result = run_korvel("plot", str(path), "-o", str(tmp_path / "plot.png"), "--separate")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr == ("korvel plot: error: 450 panels for 300 nodes are too many to read in 1200x900 pixels "
                             "(at most 36): choose nodes with --node (a name, or a pattern such as 'tank-1*'), "
                             "values with --keys, or give a larger --size\n")
    assert not (tmp_path / "plot.png").exists()


# --- A span of time ---------------------------------------------------------------------------------


def test_since_and_until_bound_what_is_drawn() -> None:
    figure = plot_table(table_of(readings()), since=T0 + 10, until=T0 + 20.3, keys=["Temperature_C"])
    (axes,) = figure.get_axes()
    lines = {line.get_label(): line.get_xdata() * 86400 for line in axes.get_lines()}
    np.testing.assert_allclose(lines[V1], [T0 + s for s in range(10, 21)], rtol=0, atol=1e-3)
    np.testing.assert_allclose(lines[V2], [T0 + s + 0.3 for s in range(10, 21)], rtol=0, atol=1e-3)
    assert axes.get_xlim() == pytest.approx(((T0 + 10) / 86400, (T0 + 20.3) / 86400))


@pytest.mark.parametrize(("args", "message"), [
    (["--since", str(T0 + 100)], "nothing to plot: no finite values in that time"),
    (["--until", str(T0 - 1), "--keys", "Flowrate_LM"], "nothing to plot: no finite values of those keys in that time"),
    (["--since", str(T0 + 9), "--until", str(T0 + 8)], f"--since {T0 + 9} is after --until {T0 + 8}"),
    (["--since", "noon"], "argument --since: bad time 'noon'"),
    (["--until", "23:13:21", "--since", "23:13:22"], "--since 23:13:22 is after --until 23:13:21"),
])
def test_command_time_errors_are_one_line(tmp_path: Path, args: list[str], message: str) -> None:
    with open_writer(tmp_path / "rec.csv") as writer:
        writer.write_many(readings())
    result = run_korvel("plot", str(tmp_path / "rec.csv"), "-o", str(tmp_path / "x.png"), *args)
    assert result.returncode == 1 and len(result.stderr.splitlines()) == 1, result.stderr
    assert result.stderr.startswith("korvel plot: error: ") and message in result.stderr
