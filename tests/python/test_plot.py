"""The plot: one panel per quantity, one line per node, time on the x axis; the image file
opens, has the size asked for, and shows the lines."""

from __future__ import annotations

import argparse
import math
import re
import sys
from pathlib import Path

import pytest

pytest.importorskip("matplotlib")
import numpy as np
from PIL import Image

from conftest import run_korvel
from korvel.commands import plot as plot_command
from korvel.commands.common import CommandError
from korvel.commands.plot import plot_readings
from korvel.recording import Reading, RecordingError, open_writer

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


def test_panels_in_order_with_a_line_per_node(tmp_path: Path) -> None:
    figure = plot_readings(readings(), tmp_path / "plot.png", width=1000, height=900)
    panels = figure.get_axes()
    assert [axes.get_title(loc="left") for axes in panels] == ["Temperature", "Flow", "Pressure"]
    assert [axes.get_ylabel() for axes in panels] == ["Temperature (°C)", "Flow (L/min)", "Pressure (PSI)"]
    assert [[line.get_label() for line in axes.get_lines()] for axes in panels] == [
        ["127.0.0.1:5000", "127.0.0.1:5001"], ["127.0.0.1:5002"], ["127.0.0.1:5002"],
    ]
    assert all(len(line.get_xdata()) == 60 for axes in panels for line in axes.get_lines())
    colours = {(line.get_label(), line.get_color()) for axes in panels for line in axes.get_lines()}
    assert len(colours) == 3  # a node keeps its colour from panel to panel
    assert panels[-1].get_xlabel() == "time"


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
    (["missing.csv", "-o", "x.png"], "No such file or directory: missing.csv"),
    (["empty.csv", "-o", "x.png"], "the recording holds no readings"),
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


def test_command_without_matplotlib_names_the_extra(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    args = argparse.Namespace(files=[str(tmp_path / "rec.csv")], output=str(tmp_path / "x.png"), size="800x600",
                              title=None)
    with pytest.raises(CommandError, match=re.escape("plotting needs matplotlib: pip install 'korvel[plot]'")):
        plot_command.run(args)
