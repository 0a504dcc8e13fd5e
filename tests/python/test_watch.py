"""korvel watch: the table's layout at a terminal's width, why a node is down, the
sparklines, --keys; and the command on a real pseudo-terminal of 80 columns against
simulated nodes and a closed port."""

from __future__ import annotations

import fcntl
import os
import re
import selectors
import socket
import struct
import subprocess
import termios
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from types import SimpleNamespace

import pytest

import Korvel
from conftest import WAIT, Node, korvel_command, read_lines, run_korvel, sim_path
from fake_fleet import VESSIRA, FakeFleet, NodeConnected, NodeDisconnected, NodePacket
from korvel.commands.watch import (
    OPTIONAL,
    Readings,
    Row,
    Scroll,
    Series,
    Table,
    Value,
    Widths,
    follow,
    key_moves,
    render,
    screen,
    sparkline,
    value_range,
    why_down,
)
from korvel.models import QUANTITIES
from korvel.nodes import NamedNode, NodeAddress
from korvel.tracker import FleetTracker


def closed_port() -> int:
    """A loopback port where nothing listens: bound, then closed."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


# --- Layout --------------------------------------------------------------------------------


BLOCK = re.compile("[▁▂▃▄▅▆▇█]{5}")
NOW = 1060.0


def ramp(value: float) -> Series:
    """A minute of readings up to `value`, ending at NOW."""
    series = Series()
    for second in range(60):
        series.add(NOW - 60 + second, value - 60 + second)
    return series


def fleet_rows(first_name: str = "127.0.0.1:40001") -> list[Row]:
    """Two streaming STRAINOR nodes, a VESSIRA one and one that is refused."""
    def strainor(name: str, flow: float, pressure: float) -> Row:
        return Row(name, name, "streaming", model="STRAINOR", unique_id="0x0000000000000009", rate="10.0",
                   values=[Value("Flowrate_LM", flow, ramp(flow)), Value("Pressure_PSI", pressure, ramp(pressure))])

    return [strainor(first_name, 15.29, 22.008), strainor("127.0.0.1:40002", 8.5, 21.125),
            Row("127.0.0.1:40003", "127.0.0.1:40003", "streaming", model="VESSIRA",
                unique_id="0x0102030405060708", rate="9.9", values=[Value("Temperature_C", -3.25, ramp(-3.25))]),
            Row("127.0.0.1:40004", "127.0.0.1:40004", "waiting", why="refused", retry_in=3.2, reconnects="4")]


def columns(lines: list[str]) -> list[str]:
    return lines[0].split()


def assert_values_whole(lines: list[str]) -> None:
    assert "15.29 L/min" in lines[1] and "22.008 PSI" in lines[1], lines
    assert "8.50 L/min" in lines[2] and "21.125 PSI" in lines[2], lines
    assert "-3.25 °C" in lines[3], lines
    assert re.search(r"refused +retry in 4 s", lines[4]), lines


@pytest.mark.parametrize(("width", "optional", "sparklines"), [
    (40, [], False),
    (80, [], True),  # the sparklines and their ranges come before the model
    (120, list(OPTIONAL[:-1]), True),
    (200, list(OPTIONAL), True),
])
def test_columns_at_a_width(width: int, optional: list[str], sparklines: bool) -> None:
    lines = render(fleet_rows(), width, now=NOW)
    assert columns(lines) == ["NODE", "STATE", "VALUES", *optional]
    assert max(map(len, lines)) <= width
    assert_values_whole(lines)
    assert bool(BLOCK.search(lines[1]) and BLOCK.search(lines[3])) == sparklines


def test_sparklines_take_the_room_left() -> None:
    narrow, wide = (render(fleet_rows(), width, now=NOW) for width in (120, 200))
    assert len(wide[1]) > len(narrow[1]) + 60  # two sparklines, each much wider


def test_a_long_name_is_cut_only_where_the_values_would_not_fit() -> None:
    name = "boiler room east wall temperature"
    lines = render(fleet_rows(name), 80, now=NOW)
    assert max(map(len, lines)) <= 80
    assert_values_whole(lines)
    assert lines[1].startswith(name[:21] + "… "), lines[1]  # cut to make room for the sparklines
    assert BLOCK.search(lines[1])
    assert render(fleet_rows(name), 200, now=NOW)[1].startswith(name + " ")


def test_a_terminal_narrower_than_any_table_still_gets_lines_that_fit() -> None:
    lines = render(fleet_rows(), 20, now=NOW)
    assert max(map(len, lines)) <= 20


def test_a_summary_counts_the_states_and_rows_beyond_the_screen_are_scrolled_to() -> None:
    rows = fleet_rows() * 10  # 40 nodes
    scroll = Scroll()
    lines = screen(rows, 80, 24, now=NOW, scroll=scroll, keys=True)
    assert len(lines) == 23  # a 24th line feed would scroll the screen
    assert lines[0] == "40 nodes: 30 streaming, 10 refused"
    assert columns(lines[1:]) == ["NODE", "STATE", "VALUES"]
    assert lines[-1] == "1–20 of 40 nodes  ↑↓ PgUp PgDn Home End, q quits"
    shown = []
    for move in ["page down", "down", "end", "page up", "up", "home", "up"]:
        scroll.move(move, len(rows))
        lines = screen(rows, 80, 24, now=NOW, scroll=scroll, keys=False)
        shown.append(lines[-1])
    assert shown == ["21–40 of 40 nodes"] * 3 + ["1–20 of 40 nodes", "1–20 of 40 nodes", "1–20 of 40 nodes",
                                                  "1–20 of 40 nodes"]
    assert screen(rows[:4], 80, 24, now=NOW)[-1].startswith("127.0.0.1:40004 ")  # all fit: no such line


@pytest.mark.parametrize(("data", "moves"), [
    (b"j\033[B\033OB", ["down"] * 3),
    (b"k\033[A\033OA", ["up"] * 3),
    (b" f\033[6~b\033[5~", ["page down"] * 3 + ["page up"] * 2),
    (b"g\033[H\033[1~\033OH", ["home"] * 4),
    (b"G\033[F\033[4~\033OF", ["end"] * 4),
    (b"x\033[15~\033[1;5Cq", ["quit"]),  # unknown keys (F5, Ctrl-Right) whole, then q
])
def test_keys_that_scroll(data: bytes, moves: list[str]) -> None:
    assert key_moves(data) == moves


def test_columns_do_not_move_when_a_number_loses_a_digit() -> None:
    remembered = Widths()
    wide, narrow = fleet_rows(), fleet_rows()
    wide[0].rate, wide[0].values[0].value, wide[0].reconnects = "10.0", 15.29, "12"
    narrow[0].rate, narrow[0].values[0].value, narrow[0].reconnects = "9.9", 5.29, "2"
    first = render(wide, 200, now=NOW, remembered=remembered)
    again = render(narrow, 200, now=NOW, remembered=remembered)
    assert [len(line) for line in again] == [len(line) for line in first]
    assert again[1].index("L/min") == first[1].index("L/min")  # numbers right-aligned
    assert again[1].endswith("   9.9    0       2") and first[1].endswith("  10.0    0      12")


def test_a_sparkline_shows_the_range_it_spans() -> None:
    noise = Series()
    for second in range(60):
        noise.add(NOW - 60 + second, 21.50 + 0.03 * (second % 2))
    row = Row("n", "n", "streaming", values=[Value("Temperature_C", 21.53, noise),
                                             Value("Pressure_PSI", 14.7, ramp(14.7))])
    assert value_range(noise, NOW) == (21.50, 21.53)
    cell = render([row], 120, now=NOW)[1]
    assert re.search(r" 21\.53 °C [▁-█]+ +Δ0\.03  14\.700 PSI [▁-█]+ +Δ58 ", cell), cell
    assert sparkline([1.0, 2.0], (0.0, 2.0)) == "▅█"  # scaled to the range given, not to its own


def test_without_unicode_there_are_no_blocks_and_names_end_in_a_tilde() -> None:
    lines = render(fleet_rows("boiler room east wall temperature"), 60, now=NOW, unicode=False)
    assert not any(BLOCK.search(line) or "…" in line for line in lines) and "~" in lines[1]


# --- Why a node is down --------------------------------------------------------------------


R = Korvel.DisconnectReason


@pytest.mark.parametrize(("reason", "message", "word"), [
    (R.REFUSED, "Socket: Failed to connect to device (Connection refused)", "refused"),
    (R.CONNECT_TIMED_OUT, "Socket: Failed to connect to device (timed out)", "timed out"),
    (R.CONNECT_FAILED, "Socket: Failed to connect to device (No route to host)", "no route to host"),
    (R.CONNECT_FAILED, "Socket: Failed to connect to device", "connect failed"),
    (R.LOOKUP_FAILED, "Socket: Failed to look up host name (Name or service not known)", "unknown host"),
    (R.LOOKUP_TIMED_OUT, "Socket: Failed to look up host name (timed out)", "lookup timed out"),
    (R.NO_REPLY, "Protocol: Device failed to send its ID", "no reply"),
    (R.CLOSED, "Socket: Connection closed by peer.", "closed"),
    (R.SILENT, "Socket appears to be dead (no message received in 60000ms)", "no data"),
    (R.BAD_FRAMES, "Protocol: Unknown data sub header occured.", "bad frames"),
    (R.UNEXPECTED, "Unexpected: out of memory", "internal error"),
    (R.NONE, "", "down"),
])
def test_why_a_node_is_down(reason: Korvel.DisconnectReason, message: str, word: str) -> None:
    assert why_down(reason, message) == word


def test_every_reason_has_a_word() -> None:
    assert all(why_down(reason, "") for reason in R.__members__.values())


@pytest.mark.parametrize(("retry_in", "note"), [(3.2, "retry in 4 s"), (0.4, "retry in 1 s"), (-0.1, "retrying")])
def test_the_retry_counts_down(retry_in: float, note: str) -> None:
    assert Row("a", "a", "waiting", why="refused", retry_in=retry_in).note() == note


def test_a_node_that_goes_down_shows_why_and_when_instead_of_its_last_values() -> None:
    fleet = FakeFleet()
    status = SimpleNamespace(state="streaming", packets=10, bad_frames=0, reconnects=0, last_error="",
                             reason=Korvel.DisconnectReason.NONE)
    fleet.status = lambda node: status  # type: ignore[attr-defined]
    tracker = FleetTracker(fleet, [NamedNode(NodeAddress("127.0.0.1", 5000), "tank-3 inlet")])  # type: ignore[arg-type]
    readings = Readings(tracker)
    notifier, table = follow(tracker, readings), Table(tracker, readings)
    fleet.push(NodeConnected(0, time.time(), VESSIRA, 7))
    fleet.push(NodePacket(0, time.time(), {"Temperature_C": 21.5}))
    notifier.poll(0)
    [row] = table.rows(time.monotonic())
    assert (row.name, row.state_cell(), [value.text() for value in row.values]) == ("tank-3 inlet", "streaming",
                                                                                     ["21.50 °C"])
    status.state, status.reconnects = "waiting", 1
    fleet.push(NodeDisconnected(0, time.time(), 101, "Socket: Connection closed by peer.", 4.0,
                                Korvel.DisconnectReason.CLOSED))
    notifier.poll(0)
    [row] = table.rows(time.monotonic())
    assert (row.state_cell(), row.values, row.note(), row.model) == ("closed", [], "retry in 4 s", "VESSIRA")
    fleet.close()


# --- Sparklines ----------------------------------------------------------------------------------


@pytest.mark.parametrize(("means", "line"), [
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0], "▁▂▃▄▅▆▇█"),
    ([5.0, 5.0, 5.0], "▄▄▄"),
    ([None, 0.0, None, 10.0], " ▁ █"),
    ([None, None], "  "),
    ([-40.0, -39.0, -40.0], "▁█▁"),  # scaled to its own min..max, not to zero
])
def test_sparkline(means: list[float | None], line: str) -> None:
    assert sparkline(means) == line


def test_a_series_gives_the_last_minute_in_clock_aligned_blocks() -> None:
    series = Series()
    for tenth in range(0, 1200):  # two minutes, ten readings a second: the value is the second
        series.add(1000 + tenth / 10, float(tenth // 10))
    now = 1119.95
    assert series.means(now, 60) == [float(second) for second in range(60, 120)]
    eight = series.means(now, 8)  # 7.5 s per block, aligned to multiples of 7.5: 1065..1072, ..., 1118..1119
    assert eight[0] == 68.5 and eight[-1] == 118.5 and eight == sorted(eight)
    odd = series.means(now, 39)
    assert odd[0] == 60.5 and odd[-1] == 119 and odd == sorted(odd) and None not in odd
    assert series.means(now + 600, 8) == [None] * 8  # ten minutes of silence


# --- --keys --------------------------------------------------------------------------------------


def test_an_unknown_key_is_a_one_line_error_that_names_the_known_ones() -> None:
    result = run_korvel("watch", "127.0.0.1:1", "--keys", "Temperature_C,Pressure")
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.count("\n") == 1, result.stderr
    assert "unknown key 'Pressure'" in result.stderr
    assert all(key in result.stderr for key in QUANTITIES)


def test_piped_lines_keep_their_fields_and_add_the_name_and_why(sim: Callable[..., Node], tmp_path: Path) -> None:
    node = sim("--model", "strainor", "--id", "9", "--rate", "50")
    down = closed_port()
    nodes = tmp_path / "nodes.txt"
    nodes.write_text(f"127.0.0.1:{node.port} pump-1 discharge\n127.0.0.1:{down}\n")
    result = run_korvel("watch", "--nodes", str(nodes), "--keys", "Pressure_PSI", "--interval", "0.5",
                        "--duration", "2", "--log-level", "error")
    assert result.returncode == 0, result.stderr
    up = [line for line in result.stdout.splitlines() if f" 127.0.0.1:{node.port} " in line]
    assert re.fullmatch(rf"\d\d:\d\d:\d\d 127\.0\.0\.1:{node.port} state=streaming model=STRAINOR "
                        r"id=0x0000000000000009 pkt/s=\d+\.\d bad=0 reconnects=0 name=\"pump-1 discharge\" "
                        r"values=[\d.]+ PSI", up[-1]), up[-1]
    refused = [line for line in result.stdout.splitlines() if f" 127.0.0.1:{down} state=waiting " in line]
    # The fleet may say "waiting" a moment before its event says how long: no retry_in then.
    assert refused and all(re.search(r" why=refused( retry_in=\d+s)? values=-$", line) for line in refused), refused
    assert any(" retry_in=" in line for line in refused)


def test_watch_moves_over_from_a_stale_nodes_file_to_the_one_sim_writes(
        korvel_process: Callable[..., subprocess.Popen[str]], tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    # As when the getting-started commands are run again: the last run's file lists nodes that are gone.
    monkeypatch.setenv("KORVEL_NODE_SIM", sim_path())
    nodes = tmp_path / "nodes.txt"
    stale = [f"127.0.0.1:{closed_port()}" for _ in range(2)]
    nodes.write_text("\n".join(stale) + "\n")
    watch = korvel_process("watch", "--nodes", str(nodes), "--interval", "0.3", "--log-level", "error")
    assert sorted(line.split()[1] for line in read_lines(watch, 2)) == sorted(stale)  # it has read the old file
    sim = korvel_process("sim", "--count", "2", "-o", str(nodes))
    seen: list[str] = []
    deadline = time.monotonic() + 2 * WAIT
    while not (seen[-2:] and all(" state=streaming " in line and line.split()[1] not in stale for line in seen[-2:])):
        assert time.monotonic() < deadline, seen[-4:]
        seen += read_lines(watch, 1)
    listed = nodes.read_text().split()
    assert sorted(line.split()[1] for line in seen[-2:]) == sorted(listed)
    first_new = next(i for i, line in enumerate(seen) if line.split()[1] in listed)
    assert not any(line.split()[1] in stale for line in seen[first_new:])  # the old ones are let go
    assert sim.poll() is None


# --- On a pseudo-terminal of 80 columns ---------------------------------------------------------


class Terminal:
    """`korvel watch ...` on a pseudo-terminal of `columns` x `rows`; the frames it drew."""

    def __init__(self, args: list[str], columns: int = 80, rows: int = 24, keys: bool = False) -> None:
        self.main, self.child = os.openpty()
        fcntl.ioctl(self.child, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        # With keys, the terminal is the command's own, in a session of its own, as a shell's is.
        self.process = subprocess.Popen([korvel_command(), "watch", *args], stdout=self.child,
                                        stderr=subprocess.PIPE, stdin=self.child if keys else subprocess.DEVNULL,
                                        start_new_session=keys,
                                        preexec_fn=take_the_terminal if keys else None)  # noqa: PLW1509
        self.screen = b""

    def press(self, keys: bytes) -> None:
        os.write(self.main, keys)

    def frames(self) -> list[list[str]]:
        """Each complete redraw (cursor home ... clear to the end) as its lines."""
        text = self.screen.decode(errors="replace")
        drawn = [frame for frame in text.split("\033[H") if frame.endswith("\033[J")]
        return [[line.replace("\033[K", "") for line in frame.removesuffix("\033[J").split("\r\n")][:-1]
                for frame in drawn]

    def read_until(self, seen: Callable[[list[list[str]]], bool], timeout: float = 2 * WAIT) -> list[list[str]]:
        deadline = time.monotonic() + timeout
        with selectors.DefaultSelector() as selector:
            selector.register(self.main, selectors.EVENT_READ)
            while not seen(frames := self.frames()):
                remaining = deadline - time.monotonic()
                assert remaining > 0 and selector.select(remaining), f"not seen in {timeout} s: {frames[-1:]}"
                try:
                    chunk = os.read(self.main, 65536)
                except OSError:  # EIO: the program closed the terminal
                    chunk = b""
                assert chunk, f"watch ended early: {frames[-1:]}"
                self.screen += chunk
        return frames

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
        self.process.communicate(timeout=WAIT)
        os.close(self.main)
        os.close(self.child)


def take_the_terminal() -> None:
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@pytest.fixture
def terminal() -> Iterator[Callable[..., Terminal]]:
    started: list[Terminal] = []

    def start(*args: str, keys: bool = False) -> Terminal:
        started.append(Terminal(list(args), keys=keys))
        return started[-1]

    yield start
    for each in started:
        each.close()


def row_of(frame: list[str], name: str) -> str:
    return next((line for line in frame if line.startswith(name + " ")), "")


VESSIRA_VALUE = re.compile(r" -?\d+\.\d\d °C ")
STRAINOR_VALUES = re.compile(r" -?\d+\.\d\d L/min .* -?\d+\.\d{3} PSI ")
RETRY = re.compile(r" refused +retry in (\d+) s")


def counted_down(frames: list[list[str]]) -> bool:
    seconds = [int(match.group(1)) for frame in frames if (match := RETRY.search(row_of(frame, "tank-4 outlet")))]
    return any(later < earlier for earlier, later in zip(seconds, seconds[1:], strict=False))


def test_at_80_columns_the_values_and_why_a_node_is_down_are_shown(
        sim: Callable[..., Node], terminal: Callable[..., Terminal], tmp_path: Path) -> None:
    vessira = sim("--rate", "20")
    strainor = sim("--model", "strainor", "--rate", "20")
    nodes = tmp_path / "nodes.txt"
    nodes.write_text(f"127.0.0.1:{vessira.port} tank-3 inlet\n127.0.0.1:{strainor.port} pump-1 discharge\n"
                     f"127.0.0.1:{closed_port()} tank-4 outlet\n")
    screen = terminal("--nodes", str(nodes), "--interval", "0.2", "--duration", "60", "--log-level", "error")

    def shown(frames: list[list[str]]) -> bool:
        last = frames[-1] if frames else []
        return (bool(VESSIRA_VALUE.search(row_of(last, "tank-3 inlet") + " "))
                and bool(STRAINOR_VALUES.search(row_of(last, "pump-1 discharge") + " "))
                and counted_down(frames))

    frames = screen.read_until(shown)
    assert all(len(line) <= 80 for frame in frames for line in frame)
    assert frames[-1][0] == "3 nodes: 1 refused, 2 streaming"
    assert frames[-1][1].split()[:3] == ["NODE", "STATE", "VALUES"]
    assert set("▁▂▃▄▅▆▇█") & set(row_of(frames[-1], "tank-3 inlet"))  # a sparkline


def footer(frames: list[list[str]]) -> str:
    return frames[-1][-1] if frames else ""


def test_many_nodes_the_refused_one_first_and_the_rest_a_key_away(
        korvel_process: Callable[..., subprocess.Popen[str]], terminal: Callable[..., Terminal],
        tmp_path: Path) -> None:
    sim = korvel_process("sim", "--count", "300")  # as many as a plant's hall holds
    lines = read_lines(sim, 300)
    refused = f"127.0.0.1:{closed_port()}"
    nodes = tmp_path / "nodes.txt"
    nodes.write_text("\n".join([*lines, refused]) + "\n")  # the one that is down comes last in the file
    screen = terminal("--nodes", str(nodes), "--interval", "0.2", "--duration", "60", "--log-level", "error",
                      keys=True)
    frames = screen.read_until(lambda frames: bool(frames) and frames[-1][0] == "301 nodes: 1 refused, 300 streaming")
    assert len(frames[-1]) == 23 and all(len(line) <= 80 for frame in frames for line in frame)
    assert frames[-1][2].startswith(f"{refused}  refused ") and frames[-1][3].startswith(f"{lines[0]}  streaming ")
    assert footer(frames) == "1–20 of 301 nodes  ↑↓ PgUp PgDn Home End, q quits"
    screen.press(b"G")
    frames = screen.read_until(lambda frames: footer(frames).startswith("282–301 of 301 nodes"))
    assert frames[-1][-2].startswith(f"{lines[-1]} ")
    screen.press(b"\033[5~")  # Page Up
    screen.read_until(lambda frames: footer(frames).startswith("262–281 of 301 nodes"))
    screen.press(b"q")
    assert screen.process.wait(timeout=WAIT) == 0
    mode = termios.tcgetattr(screen.child)
    assert mode[3] & termios.ECHO and mode[3] & termios.ICANON  # the terminal as it was
