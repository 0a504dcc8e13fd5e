"""Running a config with `korvel serve`: readings from simulated nodes into the outputs,
SIGHUP reloads (nodes and outputs changed without touching the others; a broken config
keeps the running one), SIGTERM flushes everything and exits 0, what systemd is told
(the notify socket, the journal's log lines), secrets, and the parts that let one feed
serve outputs of different keys."""

from __future__ import annotations

import asyncio
import contextlib
import json
import logging
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import textwrap
import threading
import time
import types
import urllib.request
import uuid
from array import array
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import aiohttp
import pytest
from delivery_sink import ListSink, until

from conftest import WAIT, Node, korvel_command, run_korvel, run_python
from korvel.outputs.base import Block, Health, Output
from korvel.recording import Columns, Source, read_recording
from korvel.serve.config import Secret, load
from korvel.serve.secrets import SecretError, read_secret
from korvel.serve.service import Service
from korvel.serve.systemd import JournalFormatter, SystemdNotifier, logs_to_journal, unit_text, watchdog_interval
from mqtt_broker import Mosquitto, Subscriber

SECRET = "hunter2"

# --- Secrets --------------------------------------------------------------------------------


def test_a_secret_is_the_first_line_of_its_file_or_its_variable(tmp_path: Path) -> None:
    file = tmp_path / "secret"
    file.write_text(f"{SECRET}\r\nsecond line\n")
    assert read_secret(Secret(file=file)) == SECRET
    assert read_secret(Secret(env="DB_PASSWORD"), {"DB_PASSWORD": SECRET}) == SECRET


@pytest.mark.parametrize(("where", "message"), [
    (Secret(file=Path("/nonexistent/secret")),
     "cannot read the secret file /nonexistent/secret: No such file or directory"),
    (Secret(env="DB_PASSWORD"), "secret not found: $DB_PASSWORD is not set"),
])
def test_a_missing_secret_is_one_line_naming_where_it_was_looked_for(where: Secret, message: str) -> None:
    with pytest.raises(SecretError) as raised:
        read_secret(where, {"OTHER": SECRET})
    assert str(raised.value) == message


# --- systemd ------------------------------------------------------------------------------


@pytest.fixture
def notify_socket() -> Iterator[tuple[str, socket.socket]]:
    """A datagram socket in the abstract namespace, as NOTIFY_SOCKET names it: '@NAME'."""
    name = f"korvel-test-{uuid.uuid4().hex}"
    receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    receiver.bind("\0" + name)
    try:
        yield "@" + name, receiver
    finally:
        receiver.close()


def received(receiver: socket.socket, timeout: float = WAIT) -> list[str]:
    """The next datagram's lines."""
    receiver.settimeout(timeout)
    return receiver.recv(4096).decode().split("\n")


def test_notifier_sends_each_message_as_one_datagram(notify_socket: tuple[str, socket.socket],
                                                     tmp_path: Path) -> None:
    name, receiver = notify_socket
    with SystemdNotifier({"NOTIFY_SOCKET": name, "WATCHDOG_USEC": "2000000"}) as notifier:
        notifier.ready()
        notifier.reloading()
        notifier.status("2/2 nodes streaming")
        notifier.status("2/2 nodes streaming")  # unchanged: not sent again
        notifier.ping(100.0)
        notifier.ping(100.5)  # within half the watchdog's time: not due
        notifier.ping(101.0)
        notifier.stopping()
    assert received(receiver) == ["READY=1"]
    reloading = received(receiver)
    assert reloading[0] == "RELOADING=1" and re.fullmatch(r"MONOTONIC_USEC=\d+", reloading[1])
    assert [received(receiver) for _ in range(4)] == [["STATUS=2/2 nodes streaming"], ["WATCHDOG=1"], ["WATCHDOG=1"],
                                                      ["STOPPING=1"]]
    # A path names a socket in the file system; no socket at all sends nothing and fails nothing.
    path = tmp_path / "notify"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as by_path:
        by_path.bind(str(path))
        with SystemdNotifier({"NOTIFY_SOCKET": str(path)}) as notifier:
            notifier.ready()
        assert received(by_path) == ["READY=1"]
    for environ in ({}, {"NOTIFY_SOCKET": str(tmp_path / "nobody")}):
        with SystemdNotifier(environ) as notifier:
            notifier.ready()


def test_a_listener_that_does_not_read_never_holds_the_notifier() -> None:
    # More datagrams than the kernel queues for a receiver (net.unix.max_dgram_qlen, 10 here).
    code = textwrap.dedent("""
        import socket
        from korvel.serve.systemd import SystemdNotifier
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as deaf:
            deaf.bind("\\0korvel-deaf-" + str(id(deaf)))
            with SystemdNotifier({"NOTIFY_SOCKET": "@" + deaf.getsockname()[1:].decode()}) as notifier:
                for _ in range(1000):
                    notifier.send("WATCHDOG=1")
        print("sent")
    """)
    result = run_python(code, timeout=WAIT)
    assert result.stdout.startswith("sent\n"), result.stderr


@pytest.mark.parametrize(("environ", "every"), [
    ({"WATCHDOG_USEC": "30000000"}, 15.0),
    ({"WATCHDOG_USEC": "30000000", "WATCHDOG_PID": str(os.getpid())}, 15.0),
    ({"WATCHDOG_USEC": "30000000", "WATCHDOG_PID": "1"}, None),  # another process's watchdog
    ({}, None),
    ({"WATCHDOG_USEC": "0"}, None),
    ({"WATCHDOG_USEC": "soon"}, None),
])
def test_the_watchdog_is_pinged_every_half_of_its_time(environ: dict[str, str], every: float | None) -> None:
    assert watchdog_interval(environ) == every


def test_log_lines_for_the_journal_have_its_priority_and_no_time_of_ours(tmp_path: Path) -> None:
    with open(tmp_path / "stderr", "w") as stream:
        status = os.fstat(stream.fileno())
        assert logs_to_journal({"JOURNAL_STREAM": f"{status.st_dev}:{status.st_ino}"}, stream.fileno())
        assert not logs_to_journal({"JOURNAL_STREAM": f"{status.st_dev}:{status.st_ino + 1}"}, stream.fileno())
        assert not logs_to_journal({}, stream.fileno())
    formatter = JournalFormatter()
    lines = [formatter.format(logging.LogRecord("korvel.serve", level, "", 0, "two\nlines", None, None))
             for level in (logging.ERROR, logging.WARNING, logging.INFO, logging.DEBUG)]
    assert lines == [f"<{priority}>korvel.serve: two lines" for priority in (3, 4, 6, 7)]


def test_the_unit_runs_the_command_that_printed_it() -> None:
    unit = unit_text("/opt/korvel/bin/korvel")
    for line in ("Type=notify", "ExecStart=/opt/korvel/bin/korvel serve /etc/korvel/serve.toml",
                 "ExecReload=kill -HUP $MAINPID", "StateDirectory=korvel"):
        assert line in unit.splitlines()
    assert "ExecStart=korvel serve /etc/korvel/serve.toml" in unit_text().splitlines()
    printed = run_korvel("serve", "--print-unit")
    assert printed.returncode == 0 and f"ExecStart={korvel_command()} serve " in printed.stdout


def test_systemd_reads_the_unit_without_a_complaint(tmp_path: Path) -> None:
    if shutil.which("systemd-analyze") is None:
        pytest.skip("no systemd-analyze here to read the unit with")
    unit = tmp_path / "korvel.service"
    unit.write_text(unit_text("/usr/local/bin/korvel"))
    verified = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, text=True, timeout=WAIT,
                              check=False)
    # Only the unit's own lines: a machine without systemd running adds its own words about that.
    assert [line for line in verified.stderr.splitlines() if str(unit) in line] == []


# --- Outputs of some keys or nodes ------------------------------------------------------------


class Taken(Output):
    def __init__(self) -> None:
        self.blocks: list[Block] = []

    def write(self, block: Block) -> None:
        self.blocks.append(block)

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def health(self) -> Health:
        return Health()


SOURCES = [Source("127.0.0.1:5000", "a", 1, "VESSIRA"), Source("127.0.0.1:5001", "b", 2, "STRAINOR")]
KEYS = ["Temperature_C", "Flow_Lpm", "Pressure_kPa"]


def block(rows: list[tuple[int, int]], events: list[tuple[int, Any]]) -> Block:
    """Rows as (source, key), each with its row number as time and value."""
    return Block(Columns(array("d", range(len(rows))), array("q", [row[0] for row in rows]),
                         array("q", [row[1] for row in rows]), array("d", range(len(rows))), SOURCES, KEYS), events)


@pytest.mark.parametrize(("keys", "nodes", "rows", "events"), [
    (None, None, [0, 1, 2, 3], [(0, "x"), (2, "y"), (4, "z")]),  # everything: the very block
    (["Flow_Lpm"], None, [1, 2], [(0, "x"), (1, "y"), (2, "z")]),
    (["Flow_Lpm", "Pressure_kPa"], {"127.0.0.1:5001"}, [2, 3], [(0, "x"), (0, "y"), (2, "z")]),
    (None, {"127.0.0.1:5000"}, [0, 1], [(0, "x"), (2, "y"), (2, "z")]),
])
def test_a_selected_output_takes_its_rows_with_the_events_in_their_places(
        keys: list[str] | None, nodes: set[str] | None, rows: list[int], events: list[tuple[int, str]]) -> None:
    from korvel.outputs.selected import Selected

    taken = Taken()
    selected = Selected(taken, keys, None if nodes is None else nodes.__contains__)
    selected.write(block([(0, 0), (0, 1), (1, 1), (1, 2)], [(0, "x"), (2, "y"), (4, "z")]))
    [written] = taken.blocks
    assert written.columns.value.tolist() == rows and list(written.events) == events
    # A block of events only goes whole; one whose every row and event is left out goes not at all.
    selected.write(block([], [(0, "w")]))
    assert list(taken.blocks[-1].events) == [(0, "w")]
    before = len(taken.blocks)
    if keys is not None:
        selected.write(block([(0, 0)], []))
        assert len(taken.blocks) == before


# --- korvel serve, end to end -----------------------------------------------------------------


HTTP = '[http]\nlisten = "127.0.0.1:0"\n'  # a port of its own for each test


def node_tables(nodes: dict[str, Node]) -> str:
    return "".join(f'[[node]]\naddress = "127.0.0.1:{node.port}"\nname = "{name}"\n' for name, node in nodes.items())


class Served:
    """`korvel serve CONFIG` in a child process, as systemd runs it: NOTIFY_SOCKET names the
    test's socket, the watchdog wants a ping every 0.2 s, and standard error is a file that
    JOURNAL_STREAM names (so the log lines are the journal's)."""

    def __init__(self, config: Path, notify: tuple[str, socket.socket]) -> None:
        self.receiver = notify[1]
        self.messages: list[str] = []
        self.log_path = config.parent / "stderr"
        with open(self.log_path, "w") as log:
            status = os.fstat(log.fileno())
            env = dict(os.environ, NOTIFY_SOCKET=notify[0], WATCHDOG_USEC="400000",
                       JOURNAL_STREAM=f"{status.st_dev}:{status.st_ino}")
            self.process = subprocess.Popen([korvel_command(), "serve", str(config)], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=log, env=env)

    def expect(self, message: str) -> None:
        """Waits for a datagram holding `message` (each datagram's lines kept in `messages`)."""
        deadline = time.monotonic() + WAIT
        while message not in self.messages:
            remaining = deadline - time.monotonic()
            assert remaining > 0, f"no {message} within {WAIT} s; got {self.messages}; log: {self.log()}"
            try:
                self.messages += received(self.receiver, remaining)
            except TimeoutError:
                pass

    def log(self) -> list[str]:
        return self.log_path.read_text().splitlines()

    def forget(self) -> None:
        """Forgets the messages so far, those still in the socket's buffer too."""
        self.receiver.setblocking(False)
        try:
            while self.receiver.recv(4096):
                pass
        except BlockingIOError:
            pass
        self.messages.clear()

    def signal(self, signum: int) -> None:
        self.forget()
        self.process.send_signal(signum)

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_for(what: str, condition: Callable[[], bool]) -> None:
    """Looks at the files until `condition` holds, for up to WAIT seconds."""
    deadline = time.monotonic() + WAIT
    while not condition():
        assert time.monotonic() < deadline, f"not within {WAIT} s: {what}"
        time.sleep(0.05)


def rows_of(path: Path) -> list[Any]:
    """The readings in a file so far (a line still being written is left for later)."""
    if not path.exists():
        return []
    if path.suffix == ".parquet":
        return list(read_recording(path))
    lines = path.read_text().splitlines(keepends=True)
    whole = path.parent / f"whole-{path.name}"
    whole.write_text("".join(line for line in lines if line.endswith("\n")))
    return list(read_recording(whole))


def by_name(rows: list[Any], name: str) -> list[Any]:
    return [row for row in rows if row.name == name]


async def dashboard_look(url: str, name: str) -> tuple[dict[str, Any], bytes]:
    """The dashboard's first fleet message, and the first points frame of a view of the node `name`."""
    async with aiohttp.ClientSession() as session, session.ws_connect(f"{url}/ws") as socket:
        fleet = json.loads((await socket.receive(WAIT)).data)
        [node] = [node["id"] for node in fleet["nodes"] if node["name"] == name]
        await socket.send_str(json.dumps({"type": "view", "nodes": [node], "focus": [], "window": 60, "width": 600,
                                          "end": None, "paused": False}))
        while not isinstance(data := (await socket.receive(WAIT)).data, bytes) or data[0] != 1:
            pass
        return fleet, data


def test_serve_reloads_and_stops_with_every_reading_written(sim: Callable[..., Node], tmp_path: Path,
                                                            notify_socket: tuple[str, socket.socket]) -> None:
    a, b, c = (sim("--id", str(n), "--rate", "50") for n in (1, 2, 3))
    d = sim("--id", "4", "--rate", "100", "--count", "30")  # a known number of readings
    # Rotation names the file rec_000.csv, and a reopened recording would go on in rec_001.csv.
    outputs = ('[[output.file]]\npath = "rec.csv"\nrotate_size = "10MB"\n'
               '[[output.file]]\npath = "all.parquet"\nsync_every = "1h"\n')  # written out only at its close
    config = tmp_path / "serve.toml"
    config.write_text(node_tables({"a": a, "b": b, "d": d}) + outputs + HTTP)
    recording, parquet, added = tmp_path / "rec_000.csv", tmp_path / "all.parquet", tmp_path / "added.jsonl"
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        assert "<6>korvel.serve: serving 3 nodes into 2 outputs" in served.log()
        [url] = [line.split(" at ")[-1] for line in served.log() if line.startswith("<6>korvel.http: serving ")]
        wait_for("rows of a, b and all of d", lambda: (rows := rows_of(recording)) and by_name(rows, "a")
                 and by_name(rows, "b") and len(by_name(rows, "d")) == 30)
        metrics = urllib.request.urlopen(f"{url}/metrics", timeout=WAIT).read().decode().splitlines()
        assert [line for line in metrics if line.startswith("korvel_output_up{")] == [
            'korvel_output_up{output="file-1",kind="file"} 1', 'korvel_output_up{output="file-2",kind="file"} 1']
        assert len([line for line in metrics if line.startswith("korvel_node_up{") and line.endswith(" 1")]) == 3

        # b out, c in, a renamed, an output added; d and the two outputs as they were.
        config.write_text(node_tables({"a2": a, "c": c, "d": d}) + outputs + '[[output.file]]\npath = "added.jsonl"\n'
                          + HTTP)
        served.signal(signal.SIGHUP)
        served.expect("RELOADING=1")
        served.expect("READY=1")
        wait_for("rows of c and of a by its new name in both", lambda: all(
            by_name(rows_of(path), name) for path in (recording, added) for name in ("c", "a2")))
        rows = rows_of(recording)
        assert max(row.time for row in by_name(rows, "b")) < min(row.time for row in by_name(rows, "c"))
        assert not by_name(rows_of(added), "b") and not by_name(rows_of(added), "a")
        assert not (tmp_path / "rec_001.csv").exists()
        assert "<6>korvel.serve: reload: nodes 1 added, 1 removed, 1 renamed or retagged; outputs 2 kept, 0 closed, " \
               "1 opened" in served.log()
        # The dashboard's socket follows the reload, and the charts' history is fed.
        fleet, frame = asyncio.run(dashboard_look(url, "a2"))
        assert [node["name"] for node in fleet["nodes"]] == ["a2", "c", "d"]
        assert frame[0] == 1 and struct.unpack_from("<H", frame, 2)[0] >= 1, "a trace of a2's readings"

        # A config that does not check: one line, and the old one goes on.
        config.write_text("outputs = 1\n" + node_tables({"a": a}) + outputs + "[http]\nlisten = 5\n")
        served.signal(signal.SIGHUP)
        served.expect("READY=1")
        reloads = [line for line in served.log() if "reload:" in line]
        assert reloads[-1] == (f"<3>korvel.serve: reload: {config}:1: outputs: unknown key; did you mean output? "
                               "(and 1 more problem); the running config stays")
        seen = len(by_name(rows_of(recording), "c"))
        wait_for("more rows of c", lambda: len(by_name(rows_of(recording), "c")) > seen)
        served.expect("WATCHDOG=1")

        # The added output taken out again (closed, its file whole), c given tags; the fleet's
        # keywords changed, which takes a restart.
        tagged = node_tables({"a2": a, "c": c, "d": d}).replace('name = "c"\n', 'name = "c"\ntags = { room = "r1" }\n')
        config.write_text(tagged + outputs + HTTP + "[fleet]\nmax_latency = 0.02\n")
        served.signal(signal.SIGHUP)
        served.expect("STATUS=3/3 nodes streaming, 2/2 outputs ok")
        assert ("<6>korvel.serve: reload: nodes 0 added, 0 removed, 1 renamed or retagged; outputs 2 kept, 1 closed, "
                "0 opened; [fleet] changed: it takes effect at restart") in served.log()
        closed = added.read_text()
        assert closed.endswith("}\n") and by_name(rows_of(added), "c")
        seen = len(by_name(rows_of(recording), "c"))
        wait_for("more rows of c", lambda: len(by_name(rows_of(recording), "c")) > seen)
        assert added.read_text() == closed

        served.signal(signal.SIGTERM)
        served.expect("STOPPING=1")
        assert served.process.wait(WAIT) == 0
        log = served.log()
        assert log[-1] == "<6>korvel.serve: stopped" and not [line for line in log if not line.startswith("<")]
        # Both files whole: the Parquet file holds what the CSV file does, d's readings all of them.
        names = ("a", "a2", "b", "c", "d")
        written = {name: len(by_name(rows_of(recording), name)) for name in names}
        assert {name: len(by_name(rows_of(parquet), name)) for name in names} == written
        assert written["d"] == 30
    finally:
        served.close()


@pytest.mark.parametrize(("outputs", "message"), [
    ('[[output.file]]\npath = "missing/rec.csv"\n',
     "output file: cannot write {tmp}/missing/rec.csv: No such file or directory"),
    ('[[output.mqtt]]\nbroker = "127.0.0.1:9"\nusername = "u"\npassword_file = "nowhere"\n',
     "output mqtt: cannot read the secret file {tmp}/nowhere: No such file or directory"),
    ('[[output.file]]\npath = "rec.csv"\n[[output.mqtt]]\nbroker = "127.0.0.1:9"\nusername = "u"\n'
     'password_env = "KORVEL_TEST_SECRET"\n',
     "output mqtt: cannot reach the broker at 127.0.0.1:9: Connection refused"),
    ('[http]\nlisten = "127.0.0.1:{port}"\n', "cannot listen on 127.0.0.1:{port}: Address already in use"),
    ('[http]\nlisten = "127.0.0.1:0"\ntoken_file = "nowhere"\n',
     "[http]: cannot read the secret file {tmp}/nowhere: No such file or directory"),
    ('[fleet]\nqueue_size = 0\n', "{tmp}/serve.toml: [fleet]: queue_size must be at least 1"),
    ("outputs = 1\nnode_file = 2\n", "{tmp}/serve.toml:3: node.outputs: unknown key (known: address, name, tags) "
                                     "(and 1 more: korvel serve --check {tmp}/serve.toml lists them)"),
])
def test_serve_that_cannot_start_says_why_in_one_line(tmp_path: Path, outputs: str, message: str) -> None:
    config = tmp_path / "serve.toml"
    with socket.create_server(("127.0.0.1", 0)) as taken:  # a port another program listens on
        port = taken.getsockname()[1]
        config.write_text('[[node]]\naddress = "127.0.0.1:9"\n' + outputs.format(port=port)
                          + ("" if "[http]" in outputs else HTTP))
        result = subprocess.run([korvel_command(), "serve", str(config)], capture_output=True, text=True,
                                timeout=WAIT * 3, env=dict(os.environ, KORVEL_TEST_SECRET=SECRET), check=False)
    expected = f"korvel serve: error: {message.format(tmp=tmp_path, port=port)}\n"
    assert (result.returncode, result.stderr) == (1, expected)


def test_serve_publishes_to_mqtt_from_a_thread_of_its_own(sim: Callable[..., Node], broker: Mosquitto,
                                                          subscribe: Callable[..., Subscriber], tmp_path: Path,
                                                          notify_socket: tuple[str, socket.socket]) -> None:
    count = 40
    vessira = sim("--id", "5", "--rate", "100", "--count", str(count))
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "100", "--count", str(count))
    sub = subscribe(broker)
    output = (f'[[output.mqtt]]\nbroker = "{broker.address}"\nclient_id = "served"\n'
              'keys = ["Temperature_C", "Flowrate_LM"]\n')
    config = tmp_path / "serve.toml"
    config.write_text(node_tables({"v": vessira, "s": strainor}) + output + HTTP)
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        temperature, flow, pressure = "korvel/0000000000000005/Temperature_C", "korvel/0000000000000006/Flowrate_LM", \
            "korvel/0000000000000006/Pressure_PSI"

        def seqs(topic: str) -> list[int]:
            return [json.loads(message.payload)["seq"] for message in sub.on(topic)]

        # Every reading of the keys asked for, in order; the others not at all.
        assert sub.wait(lambda _: seqs(temperature) == seqs(flow) == list(range(1, count + 1))), \
            (seqs(temperature), seqs(flow))
        assert not sub.on(pressure)

        # A node taken out at a reload: its retained state is cleared, through the output's thread.
        config.write_text(node_tables({"v": vessira}) + output + HTTP)
        served.signal(signal.SIGHUP)
        served.expect("READY=1")
        assert sub.wait(lambda _: any(not message.payload for message in sub.on("korvel/0000000000000006/status")))

        served.signal(signal.SIGTERM)
        assert served.process.wait(WAIT) == 0
        assert sub.wait(lambda _: json.loads(sub.on("korvel/bridges/served")[-1].payload)["state"] == "offline")
        assert json.loads(sub.on("korvel/0000000000000005/status")[-1].payload)["state"] == "offline"
    finally:
        served.close()


@pytest.mark.parametrize(("signals", "status", "within"), [
    # The output gives up on the broker after its drain time, and says what it left.
    ((signal.SIGTERM,), 0, 3 * WAIT),
    ((signal.SIGINT,), 0, 3 * WAIT),
    ((signal.SIGINT, signal.SIGTERM), 130, WAIT / 2),  # a second signal: no more waiting
])
def test_serve_stops_while_its_broker_is_away(sim: Callable[..., Node], broker: Mosquitto, tmp_path: Path,
                                              notify_socket: tuple[str, socket.socket],
                                              signals: tuple[signal.Signals, ...], status: int, within: float) -> None:
    node = sim("--rate", "500")
    config = tmp_path / "serve.toml"
    config.write_text(node_tables({"n": node}) + f'[[output.mqtt]]\nbroker = "{broker.address}"\n' + HTTP)
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        [url] = [line.split(" at ")[-1] for line in served.log() if line.startswith("<6>korvel.http: serving ")]
        broker.stop()  # the queue in front of the output fills, then the fleet's: the nodes are held back

        def queued() -> int:
            metrics = urllib.request.urlopen(f"{url}/metrics", timeout=WAIT).read().decode().splitlines()
            return int(next(line.split()[-1] for line in metrics if line.startswith("korvel_fleet_queued_events")))

        wait_for("the fleet's queue filling", lambda: queued() > 1000)
        served.forget()
        served.expect("WATCHDOG=1")  # held back, the loop still turns
        served.signal(signals[0])
        served.expect("STOPPING=1")
        for again in signals[1:]:
            served.process.send_signal(again)
        assert served.process.wait(within) == status
        if status == 0:
            assert re.search(r"<4>korvel\.serve: output mqtt: \d+ readings not handed to the broker at exit",
                             "\n".join(served.log()))
    finally:
        served.close()


def test_an_output_that_fails_leaves_the_others_going(sim: Callable[..., Node], small_disk: Path, tmp_path: Path,
                                                      notify_socket: tuple[str, socket.socket]) -> None:
    node = sim("--rate", "1000")
    config = tmp_path / "serve.toml"
    config.write_text(node_tables({"n": node}) + f'[[output.file]]\npath = "{small_disk}/full.csv"\n'
                      '[[output.file]]\npath = "roomy.csv"\n' + HTTP)
    roomy = tmp_path / "roomy.csv"
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        [url] = [line.split(" at ")[-1] for line in served.log() if line.startswith("<6>korvel.http: serving ")]
        wait_for("the small disk full", lambda: any(line.startswith("<3>korvel.serve: output file-1 failed: ")
                                                    for line in served.log()))
        seen = len(rows_of(roomy))
        wait_for("more rows in the other file", lambda: len(rows_of(roomy)) > seen)
        metrics = urllib.request.urlopen(f"{url}/metrics", timeout=WAIT).read().decode().splitlines()
        assert [line for line in metrics if line.startswith("korvel_output_up{")] == [
            'korvel_output_up{output="file-1",kind="file"} 0', 'korvel_output_up{output="file-2",kind="file"} 1']
        served.signal(signal.SIGTERM)
        assert served.process.wait(WAIT) == 0
    finally:
        served.close()


class FakeInflux(ListSink):
    """In place of the Influx writer: a far end of the tests' own, made as the service makes
    one (from the output's config, the tags' look-up and the token), each kept in `made`.
    A reading is encoded as the node's name and tags: "n{'site': 'p1'};"."""

    kind = "influx"
    made: list[FakeInflux] = []

    def __init__(self, config: Any, tags: Callable[[str], Any], secret: str | None) -> None:
        super().__init__()
        self.config, self.tags_of, self.secret = config, tags, secret
        self.made.append(self)

    def encode(self, block: Block) -> bytes:
        columns = block.columns
        return "".join(f"{columns.sources[source].name}{dict(self.tags_of(columns.sources[source].node))};"
                       for source in columns.source.tolist()).encode()


@pytest.fixture
def fake_influx(monkeypatch: pytest.MonkeyPatch) -> list[FakeInflux]:
    """The service's influx outputs go to FakeInflux; returns those made."""
    fake = types.ModuleType("korvel.outputs.influx")
    fake.InfluxSink = FakeInflux  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "korvel.outputs.influx", fake)
    monkeypatch.setattr(FakeInflux, "made", [])
    return FakeInflux.made


def test_a_delivered_output_takes_the_readings_with_the_nodes_tags_and_its_secret(
        sim: Callable[..., Node], tmp_path: Path, monkeypatch: pytest.MonkeyPatch, fake_influx: list[FakeInflux]
) -> None:
    """The service's side of a network output: the sink made from the output's config, the
    token, the tags, the spool under state_dir; a reload that changes the output (its token
    too) closes it and opens it anew."""
    sinks = fake_influx
    monkeypatch.setenv("KORVEL_TEST_TOKEN", SECRET)
    node = sim("--id", "7", "--rate", "100", "--count", "20")
    config = tmp_path / "serve.toml"
    text = (f'state_dir = "state"\n[[node]]\naddress = "127.0.0.1:{node.port}"\nname = "n"\ntags = {{ site = "p1" }}\n'
            '[[output.influx]]\nurl = "http://127.0.0.1:9/write?db=korvel"\ntoken_env = "KORVEL_TEST_TOKEN"\n' + HTTP)
    config.write_text(text)
    service = Service(load(config))
    service.start()
    runner = threading.Thread(target=service.run)
    runner.start()
    try:
        sinks[0].wait_for(lambda sink: b"".join(sink.records).count(b"n{'site': 'p1'};") == 20)
        assert sinks[0].secret == SECRET and (tmp_path / "state" / "spool" / "influx").is_dir()
        config.write_text(text.replace("?db=korvel", "?db=other"))
        service.request_reload()
        until(lambda: [running.config.url for running in service.outputs.values()] == [  # type: ignore[union-attr]
            "http://127.0.0.1:9/write?db=other"])
        assert len(sinks) == 2 and sinks[1].config.url.endswith("?db=other")
        # The config as it was, its token changed: the output opened anew, with the new one.
        monkeypatch.setenv("KORVEL_TEST_TOKEN", "changed")
        service.request_reload()
        until(lambda: len(sinks) == 3)
        assert sinks[2].secret == "changed"
    finally:
        service.request_stop()
        runner.join(WAIT)
        service.close()


def test_a_delivery_that_holds_the_fleet_back_leaves_the_loop_turning(
        sim: Callable[..., Node], tmp_path: Path, fake_influx: list[FakeInflux],
        notify_socket: tuple[str, socket.socket]) -> None:
    """A far end away and a small spool full: the service takes nothing more from the fleet
    (whose queue fills), yet its loop goes on, pinging the watchdog, and stops when asked."""
    node = sim("--rate", "1000")
    config = tmp_path / "serve.toml"
    config.write_text(f'state_dir = "state"\n[[node]]\naddress = "127.0.0.1:{node.port}"\n'
                      '[[output.influx]]\nurl = "http://127.0.0.1:9/write?db=korvel"\nbuffer_size = "4KB"\n'
                      'spool_size = "16KB"\n' + HTTP)
    name, receiver = notify_socket
    with SystemdNotifier({"NOTIFY_SOCKET": name, "WATCHDOG_USEC": "200000"}) as notifier:
        service = Service(load(config), notifier)
        service.start()
        fake_influx[0].down = ConnectionRefusedError("away")
        runner = threading.Thread(target=service.run)
        runner.start()
        try:
            until(lambda: service.fleet.stats().queued > 2000)
            assert "holding the fleet back" in service.outputs["influx"].health().problem
            receiver.setblocking(False)
            with contextlib.suppress(BlockingIOError):
                while receiver.recv(4096):  # what was sent before
                    pass
            assert received(receiver) == ["WATCHDOG=1"]
        finally:
            service.request_stop()
            runner.join(WAIT)
            service.close()
    assert not runner.is_alive()
