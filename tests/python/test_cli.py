"""The korvel command end to end, against simulated nodes: what each subcommand prints,
piped; errors as one line with exit status 1; nothing but the command's own output on
standard output (the module's exit line included)."""

from __future__ import annotations

import argparse
import fcntl
import io
import json
import logging
import os
import re
import selectors
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import types
import warnings
from collections.abc import Callable
from pathlib import Path

import pytest

import Korvel
import korvel
from conftest import WAIT, Node, ScriptedNode, identifying, korvel_command, read_lines, run_korvel, run_python
from korvel import cli
from korvel.commands import common
from korvel.commands import record as record_command
from korvel.nodes import NamedNode, read_named_nodes
from korvel.recording import CsvReader, Reading, read_recording
from korvel.tracker import FleetTracker, make_fleet

EXIT_LINE = "Module cleaning up..."


def free_port() -> int:
    """A loopback port where nothing listens (bound, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def assert_one_line_error(result: subprocess.CompletedProcess[str], command: str, message: str) -> None:
    assert result.returncode == 1, result
    assert result.stdout == ""
    assert result.stderr.count("\n") == 1 and "Traceback" not in result.stderr, result.stderr
    assert result.stderr.startswith(f"korvel {command}: error: ") or result.stderr.startswith("korvel: error: ")
    assert message in result.stderr, result.stderr


# --- Help, version, registration -----------------------------------------------------------


@pytest.mark.parametrize("command", list(cli.COMMANDS))
def test_every_command_has_help(command: str) -> None:
    result = run_korvel(command, "--help")
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith(f"usage: korvel {command} ")
    assert EXIT_LINE not in result.stdout


def test_top_level_help_lists_every_command_and_version_is_the_package_s() -> None:
    result = run_korvel("--help")
    assert result.returncode == 0
    for command in cli.COMMANDS:
        assert f"    {command} " in result.stdout
    version = run_korvel("--version")
    assert version.stdout == f"korvel {korvel.__version__}\n"


def test_the_command_line_needs_none_of_the_optional_packages() -> None:
    # As in a fresh `pip install korvel`: no numpy, matplotlib, pyarrow or paho.
    script = ("import sys\nfor name in ('numpy', 'matplotlib', 'pyarrow', 'paho'): sys.modules[name] = None\n"
              "from korvel import cli\nfor command in cli.COMMANDS:\n"
              "    cli.build_parser().parse_args([command, '--help'])\n")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=False)
    assert result.returncode == 0 and "Traceback" not in result.stderr, result.stderr


@pytest.mark.parametrize(("args", "message"), [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["info", "--bogus", "127.0.0.1:1"], "unrecognized arguments: --bogus"),
])
def test_usage_errors_are_one_line(args: list[str], message: str) -> None:
    assert_one_line_error(run_korvel(*args), args[0] if args else "", message)


def test_a_command_is_registered_by_one_line(monkeypatch: pytest.MonkeyPatch) -> None:
    module = types.ModuleType("korvel_test_bridge")
    module.HELP = "carry readings elsewhere"  # type: ignore[attr-defined]
    module.configure = lambda parser: parser.add_argument("--broker")  # type: ignore[attr-defined]
    module.run = lambda args: 0  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "korvel_test_bridge", module)
    monkeypatch.setitem(cli.COMMANDS, "bridge", "korvel_test_bridge")
    args = cli.build_parser().parse_args(["bridge", "--broker", "127.0.0.1:1883"])
    assert args.command == "bridge" and args.broker == "127.0.0.1:1883" and args.run is module.run


BINARY = bytes(range(256)) * 4  # not UTF-8 text


@pytest.mark.parametrize(("command", "args", "message"), [
    ("info", ["--timeout", "x"], "argument --timeout: not a number: 'x'"),
    ("info", ["--timeout", "-5"], "argument --timeout: must be greater than 0: '-5'"),
    ("info", ["--timeout", "nan"], "argument --timeout: not a finite number: 'nan'"),
    ("watch", ["--interval", "inf"], "argument --interval: not a finite number: 'inf'"),
    ("record", ["-o", "r.csv", "--duration", "NaN"], "argument --duration: not a finite number: 'NaN'"),
    ("record", ["-o", "r.csv", "--connect-timeout", "1e10"],
     "argument --connect-timeout: must be at most 1000000000 seconds: '1e10'"),
    ("bridge", ["--broker", "127.0.0.1:1", "--reconnect-max", "-5"],
     "argument --reconnect-max: must be greater than 0"),
    ("bridge", ["--broker", "127.0.0.1:1", "--reconnect-max", "nan"],
     "argument --reconnect-max: not a finite number"),
    ("bridge", ["--broker", "127.0.0.1:1", "--window", "0"], "--window must be at least 1"),
    ("bridge", ["--broker", "127.0.0.1:1", "--window", "65536"],
     "--window must be at most 65535, one message per MQTT packet id"),
    ("watch", ["--max-latency", "-0.1"], "argument --max-latency: must be 0 or more: '-0.1'"),
    ("record", ["-o", "r.csv", "--max-latency", "nan"], "argument --max-latency: not a finite number: 'nan'"),
    ("record", ["-o", "r.csv", "--backend", "kqueue"], "argument --backend: invalid choice: 'kqueue'"),
    ("sim", ["--first-id", "-1"], "argument --first-id: must be from 0 to 0xffffffffffffffff: '-1'"),
    ("sim", ["--first-id", "0x10000000000000000"], "argument --first-id: must be from 0 to 0xffffffffffffffff"),
    ("sim", ["--first-id", "ten"], "argument --first-id: not a number: 'ten'"),
    ("info", ["--nodes", "binary"], "binary: not a text file of nodes (not UTF-8)"),
    ("watch", ["--nodes", "binary"], "binary: not a text file of nodes (not UTF-8)"),
    ("bridge", ["--broker", "127.0.0.1:1", "--username", "u", "--password-file", "binary"],
     "cannot read --password-file binary: not UTF-8 text"),
])
def test_bad_values_are_one_line_errors(command: str, args: list[str], message: str, tmp_path: Path) -> None:
    (tmp_path / "binary").write_bytes(BINARY)
    nodes = [] if command == "sim" or "--nodes" in args else ["127.0.0.1:1"]
    # A value taken by mistake would start a command that runs until stopped: bounded.
    result = run_korvel(command, *nodes, *args, cwd=tmp_path, timeout=WAIT)
    assert_one_line_error(result, command, message)


# --- Node addresses -------------------------------------------------------------------------


@pytest.mark.parametrize(("text", "host", "port"), [
    ("127.0.0.1:5000", "127.0.0.1", 5000),
    ("localhost:1", "localhost", 1),
    ("[::1]:65535", "::1", 65535),
    (" node-7.example:80 ", "node-7.example", 80),
])
def test_node_addresses(text: str, host: str, port: int) -> None:
    node = common.node_argument(text)
    assert (node.host, node.port) == (host, port)
    assert common.node_argument(str(node)) == node


@pytest.mark.parametrize(("text", "message"), [
    ("nohost", "expected HOST:PORT"),
    (":5000", "expected HOST:PORT"),
    ("host:", "port must be a number from 1 to 65535"),
    ("host:0", "port must be a number from 1 to 65535"),
    ("host:65536", "port must be a number from 1 to 65535"),
    ("host:-1", "port must be a number from 1 to 65535"),
    ("host:http", "port must be a number from 1 to 65535"),
    ("::1:5000", "write an IPv6 address as [ADDRESS]:PORT"),
    ("[]:5000", "empty host"),
])
def test_bad_node_addresses(text: str, message: str) -> None:
    with pytest.raises(argparse.ArgumentTypeError, match=re.escape(message)):
        common.node_argument(text)


def test_a_nodes_file_names_its_nodes_and_lists_each_address_once(tmp_path: Path) -> None:
    listing = tmp_path / "nodes.txt"
    listing.write_text("# tanks\n127.0.0.1:5000 tank-3   inlet # the north one\n[::1]:5001\ttank-4\n"
                       "127.0.0.1:5002 pump\n\n")
    given = ["127.0.0.1:5002", "127.0.0.1:5003", "127.0.0.1:5003"]
    args = argparse.Namespace(nodes=[common.node_argument(node) for node in given], node_file=str(listing))
    # A node also on the command line keeps its place there, and takes the file's name.
    assert [(str(node.address), node.name) for node in common.named_nodes_from(args)] == [
        ("127.0.0.1:5002", "pump"), ("127.0.0.1:5003", ""), ("127.0.0.1:5000", "tank-3 inlet"),
        ("[::1]:5001", "tank-4")]


def test_every_error_of_a_nodes_file_is_told_at_once_and_a_second_line_for_a_node_is_one(tmp_path: Path) -> None:
    (tmp_path / "nodes.txt").write_text("127.0.0.1:5000 tank-1\n127.0.0.1\n# ok\n127.0.0.1:0 x\n"
                                        "[::1]:5001\n127.0.0.1:5000 tank-2\n[::1]:5001 # again\n")
    result = run_korvel("watch", "--nodes", "nodes.txt", cwd=tmp_path, timeout=WAIT)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.splitlines() == [
        "korvel watch: error: nodes.txt: 4 errors",
        "  nodes.txt, line 2: bad node '127.0.0.1': expected HOST:PORT",
        "  nodes.txt, line 4: bad node '127.0.0.1:0': port must be a number from 1 to 65535",
        "  nodes.txt, line 6: 127.0.0.1:5000 is on line 1 already (one line per node)",
        "  nodes.txt, line 7: [::1]:5001 is on line 5 already (one line per node)"]


def replace_whole(path: Path, text: str) -> None:
    """As `korvel sim -o` writes: beside it, then renamed over it."""
    temporary = path.with_name(f".{path.name}.tmp")
    temporary.write_text(text)
    os.replace(temporary, path)


def test_a_followed_nodes_file_adds_removes_and_renames_its_nodes(tmp_path: Path,
                                                                  caplog: pytest.LogCaptureFixture) -> None:
    path = tmp_path / "nodes.txt"
    path.write_text("127.0.0.1:5000 a\n127.0.0.1:5001 b\n")
    given = [NamedNode(common.node_argument("127.0.0.1:5002"))]
    follower = common.NodeFileFollower(str(path), given, every=0)
    tracker = FleetTracker(make_fleet(), common.merge_nodes(given, read_named_nodes(path)))
    assert follower.changed() is None  # as read at the start

    def followed() -> list[tuple[str, str]]:
        nodes = follower.changed()
        if nodes is not None:
            common.apply_nodes(tracker, nodes)
        return sorted((str(info.address), info.name) for info in tracker.info.values())

    path.write_text("127.0.0.1:5001 b2\n127.0.0.1:50")  # still being written: no newline yet
    assert followed() == [("127.0.0.1:5000", "a"), ("127.0.0.1:5001", "b"), ("127.0.0.1:5002", "")]
    replace_whole(path, "127.0.0.1:5001 b2\n127.0.0.1:5003\n127.0.0.1:5002 c\n")
    assert followed() == [("127.0.0.1:5001", "b2"), ("127.0.0.1:5002", "c"), ("127.0.0.1:5003", "")]
    assert sorted(tracker.fleet.nodes()) == sorted(tracker.info)  # the fleet follows too
    with caplog.at_level("WARNING", logger="korvel"):
        for _ in range(2):
            replace_whole(path, "127.0.0.1:5001\nnot a node\n")
            for _ in range(2):
                assert followed() == [("127.0.0.1:5001", "b2"), ("127.0.0.1:5002", "c"), ("127.0.0.1:5003", "")]
    assert [record.getMessage() for record in caplog.records] == [  # once for each version of the file
        f"{path}, line 2: bad node 'not': expected HOST:PORT; the nodes stay as they were"] * 2
    path.unlink()
    assert followed() == [("127.0.0.1:5001", "b2"), ("127.0.0.1:5002", "c"), ("127.0.0.1:5003", "")]
    tracker.fleet.close()


FOLLOW_A_PIPE = """
import os, sys
from korvel.commands.common import NodeFileFollower
path = sys.argv[1]
os.mkfifo(path)
follower = NodeFileFollower(path, [], every=0)
writer = os.open(path, os.O_RDWR)  # a writer that stays: reading the pipe to its end would never end
os.write(writer, b"127.0.0.1:5000\\n")
os.utime(path, ns=(1, 1))  # unlike the modification time the follower took
print(follower.changed())
"""


def test_a_nodes_file_that_is_a_pipe_is_read_once_not_followed(tmp_path: Path) -> None:
    # `korvel watch --nodes <(...)`: what comes later in the pipe is not a new version of a file.
    result = run_python(FOLLOW_A_PIPE, str(tmp_path / "pipe"), timeout=WAIT)
    assert result.returncode == 0 and result.stdout.splitlines()[0] == "None", result.stderr


# --- info -----------------------------------------------------------------------------------


def info_lines(stdout: str) -> list[list[str]]:
    return [line.split() for line in stdout.splitlines()]


def test_info_prints_model_and_id_of_each_node(sim: Callable[..., Node], tmp_path: Path) -> None:
    vessira = sim("--model", "vessira", "--id", "0x1122334455667788")
    strainor = sim("--model", "strainor", "--id", "42", "--silent")
    listing = tmp_path / "nodes.txt"
    listing.write_text(f"# the lab\n\n127.0.0.1:{strainor.port}  # a Strainor\n127.0.0.1:{vessira.port}\n")
    result = run_korvel("info", f"127.0.0.1:{vessira.port}", "--nodes", str(listing))
    assert result.returncode == 0 and result.stderr == ""
    assert info_lines(result.stdout) == [  # each node once, in the order given
        [f"127.0.0.1:{vessira.port}", "VESSIRA", "0x1122334455667788"],
        [f"127.0.0.1:{strainor.port}", "STRAINOR", "0x000000000000002a"],
    ]


def test_info_resolves_host_names(sim: Callable[..., Node]) -> None:
    node = sim()
    result = run_korvel("info", f"localhost:{node.port}")
    assert result.returncode == 0, result.stderr
    assert info_lines(result.stdout) == [[f"localhost:{node.port}", "VESSIRA", "0x0102030405060708"]]


def test_info_reaches_a_node_on_ipv6(scripted: Callable[..., ScriptedNode]) -> None:
    # korvel-node-sim listens on 127.0.0.1 only: a node scripted here stands on ::1.
    try:
        node = scripted(identifying(254, 0x42), "::1")
    except OSError as error:
        pytest.skip(f"no IPv6 loopback: {error}")
    result = run_korvel("info", f"[::1]:{node.port}")
    assert result.returncode == 0, result.stderr
    assert info_lines(result.stdout) == [[f"[::1]:{node.port}", "STRAINOR", "0x0000000000000042"]]


def test_info_reports_each_failure_and_still_answers_for_the_others(sim: Callable[..., Node]) -> None:
    node = sim()
    down = free_port()
    result = run_korvel("info", f"127.0.0.1:{down}", f"127.0.0.1:{node.port}")
    assert result.returncode == 1
    assert info_lines(result.stdout) == [[f"127.0.0.1:{node.port}", "VESSIRA", "0x0102030405060708"]]
    assert result.stderr == (f"korvel info: error: 127.0.0.1:{down}: "
                             "Socket: Failed to connect to device (Connection refused)\n")


@pytest.mark.parametrize(("args", "message"), [
    (["nohost"], "argument NODE: bad node 'nohost': expected HOST:PORT"),
    (["127.0.0.1:0"], "port must be a number from 1 to 65535"),
    ([], "no nodes given"),
    (["--nodes", "missing.txt"], "cannot read missing.txt: No such file or directory"),
    (["--nodes", "nodes.txt"], "nodes.txt, line 2: bad node '127.0.0.1'"),
    (["no-such-node.invalid:5000"], "no-such-node.invalid:5000: Socket: Failed to look up host name"),
])
def test_info_errors(args: list[str], message: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "nodes.txt").write_text("127.0.0.1:5000\n127.0.0.1\n")
    monkeypatch.setenv(common.NODE_FILE_WAIT_VARIABLE, "0.1")  # missing.txt: not the whole wait
    assert_one_line_error(run_korvel("info", *args, cwd=tmp_path), "info", message)


def test_info_gives_up_on_a_silent_node(sim: Callable[..., Node]) -> None:
    node = sim("--no-id", "--silent")
    started = time.monotonic()
    result = run_korvel("info", f"127.0.0.1:{node.port}", "--timeout", "0.5")
    assert_one_line_error(result, "info", f"127.0.0.1:{node.port}: no answer within 0.5 s")
    assert time.monotonic() - started < WAIT


# --- sim ------------------------------------------------------------------------------------


def refuses(port: int) -> bool:
    try:
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
    except ConnectionRefusedError:
        return True
    return False


def wait_until(condition: Callable[[], bool], timeout: float = WAIT) -> bool:
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)  # polls a condition with a deadline; nothing to wait on
    return True


def identify(address: str) -> tuple[Korvel.DeviceType, int]:
    host, port = address.rsplit(":", 1)
    client = Korvel.DeviceClient(host, int(port))
    client.connect()
    try:
        return client.get_device_type(), client.get_unique_id()
    finally:
        client.disconnect()


def node_command(process: subprocess.Popen[str]) -> list[str]:
    """The command line of the one korvel-node-sim a `korvel sim` runs."""
    children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True, check=True)
    [child] = children.stdout.split()
    return Path(f"/proc/{child}/cmdline").read_bytes().decode().split("\0")[:-1]


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_sim_serves_nodes_until_stopped(korvel_process: Callable[..., subprocess.Popen[str]],
                                        stop: signal.Signals) -> None:
    process = korvel_process("sim", "--count", "3", "--models", "vessira,strainor", "--first-id", "100",
                             "--rate", "50")
    addresses = read_lines(process, 3)
    assert all(address.startswith("127.0.0.1:") for address in addresses)
    assert [identify(address) for address in addresses] == [
        (Korvel.VESSIRA, 100), (Korvel.STRAINOR, 101), (Korvel.VESSIRA, 102),
    ]
    process.send_signal(stop)
    out, err = process.communicate(timeout=WAIT)
    assert process.returncode == 0, err
    assert out == "" and err == ""  # the module's exit line included
    ports = [int(address.rsplit(":", 1)[1]) for address in addresses]
    assert all(refuses(port) for port in ports)


def test_sim_serves_fifty_nodes_from_one_process(korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    # The identifiers wrap past 2**64 - 1 as they count up; the models alternate.
    first_id = 2**64 - 10
    process = korvel_process("sim", "--count", "50", "--models", "vessira,strainor", "--first-id", hex(first_id),
                             "--silent")
    addresses = read_lines(process, 50)
    command = node_command(process)
    assert Path(command[0]).name == "korvel-node-sim", command
    assert command[command.index("--nodes") + 1] == "50", command
    assert len(set(addresses)) == 50
    assert [identify(address) for address in addresses] == [
        (Korvel.STRAINOR if i % 2 else Korvel.VESSIRA, (first_id + i) % 2**64) for i in range(50)
    ]
    process.terminate()
    _, err = process.communicate(timeout=WAIT)
    assert process.returncode == 0, err


def test_sim_nodes_do_not_outlive_a_killed_command(korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    process = korvel_process("sim", "--count", "2")
    ports = [int(address.rsplit(":", 1)[1]) for address in read_lines(process, 2)]
    process.kill()
    process.wait(WAIT)
    assert wait_until(lambda: all(refuses(port) for port in ports))


def test_sim_reports_a_node_that_ends(korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    process = korvel_process("sim", "--count", "2")
    read_lines(process, 2)
    children = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True, text=True, check=True)
    victim = int(children.stdout.split()[0])
    subprocess.run(["kill", "-KILL", str(victim)], check=True)
    _, err = process.communicate(timeout=WAIT)
    assert process.returncode == 1
    assert err.count("\n") == 1 and "ended (exit status -9)" in err, err


@pytest.mark.parametrize(("args", "message"), [
    (["--bogus"], "korvel-node-sim: unknown option: --bogus"),
    (["--rate", "fast"], "korvel-node-sim: invalid value for --rate: fast"),
    (["--count", "0"], "--count must be at least 1"),
    (["--models", ","], "--models names no model"),
    (["--packets", "0"], "--packets must be at least 1"),
    (["--nodes", "2", "--count", "100"], "--nodes is the old name of --count: give --count only "
                                         "(--packets N stops each node after N data packets)"),
    (["--names", "tank-{n}"], "--names 'tank-{n}': not a pattern with {i}"),
    (["--names", "tank #{i}"], "--names 'tank #{i}': a name may not hold '#'"),
    (["-o", "no-such-folder/nodes.txt"], "cannot write no-such-folder/nodes.txt: No such file or directory"),
])
def test_sim_errors(args: list[str], message: str, tmp_path: Path) -> None:
    assert_one_line_error(run_korvel("sim", *args, cwd=tmp_path, timeout=WAIT), "sim", message)


@pytest.mark.parametrize(("args", "notice", "passed"), [
    (["--nodes", "2"], "korvel sim: --nodes 2 is now --count 2\n", ["--nodes", "2"]),
    (["--count", "2", "--packets", "7"], "", ["--nodes", "2", "--count", "7"]),
], ids=["old --nodes N", "--packets N"])
def test_sim_options_reach_the_node(korvel_process: Callable[..., subprocess.Popen[str]],
                                    args: list[str], notice: str, passed: list[str]) -> None:
    process = korvel_process("sim", *args)
    assert len(read_lines(process, 2)) == 2
    command = node_command(process)
    pairs = list(zip(command, command[1:], strict=False))
    assert all((option, value) in pairs for option, value in zip(passed[::2], passed[1::2], strict=True)), command
    process.terminate()
    out, err = process.communicate(timeout=WAIT)
    assert process.returncode == 0 and out == "" and err == notice


def test_sim_writes_its_nodes_file_whole_for_a_reader_started_alongside(
        korvel_process: Callable[..., subprocess.Popen[str]], tmp_path: Path) -> None:
    listing = tmp_path / "nodes.txt"
    sim = korvel_process("sim", "--count", "3", "--models", "vessira,strainor", "--names", "tank-{i}",
                         "-o", str(listing))
    info = korvel_process("info", "--nodes", str(listing))  # before the file exists
    out, err = info.communicate(timeout=3 * WAIT)
    assert info.returncode == 0, err
    lines = listing.read_text().splitlines()
    assert [line.split()[1] for line in lines] == ["tank-0", "tank-1", "tank-2"]
    assert [line.split()[:2] for line in out.splitlines()] == [
        [line.split()[0], model] for line, model in zip(lines, ["VESSIRA", "STRAINOR", "VESSIRA"], strict=True)]
    assert sim.poll() is None  # still serving
    sim.terminate()
    out, err = sim.communicate(timeout=WAIT)
    assert sim.returncode == 0 and out == "" and err == ""
    assert [path.name for path in tmp_path.iterdir()] == ["nodes.txt"]  # left in place; nothing else
    assert listing.read_text().splitlines() == lines


def test_sim_removes_an_earlier_run_s_nodes_file_at_the_start(tmp_path: Path) -> None:
    # Even when its own nodes then fail to start: the earlier file lists nodes that are gone.
    listing = tmp_path / "nodes.txt"
    listing.write_text("127.0.0.1:1\n")
    result = run_korvel("sim", "--models", "nosuch", "-o", str(listing), timeout=WAIT)
    assert result.returncode == 1 and "invalid value for --model: nosuch" in result.stderr
    assert not listing.exists()


def test_sim_redirected_by_the_shell_for_a_reader_started_alongside(tmp_path: Path) -> None:
    # The shell creates the file empty at once; the lines arrive when the nodes listen.
    script = '"$KORVEL" sim --count 2 > nodes.txt & sim=$!\n' \
             '"$KORVEL" info --nodes nodes.txt; status=$?\n' \
             'kill $sim; wait $sim; exit $status\n'
    result = subprocess.run(["bash", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                            timeout=3 * WAIT, env={**os.environ, "KORVEL": korvel_command()})
    assert result.returncode == 0, result.stderr
    assert [line.split()[1] for line in result.stdout.splitlines()] == ["VESSIRA", "VESSIRA"]


# --- Nodes files being written ----------------------------------------------------------------


@pytest.mark.parametrize(("content", "age", "written"), [
    (None, 0, False),
    (b"", 60, False),
    (b"127.0.0.1:5000\n", 0, True),
    (b"127.0.0.1:5000\n127.0.0.1:50", 0, False),  # a line on its way
    (b"127.0.0.1:5000\n127.0.0.1:5001", common.NODE_FILE_SETTLED, True),  # typed without the last newline
    (b"# none yet\n", 0, True),
], ids=["missing", "empty", "whole", "half a line", "settled", "comment"])
def test_when_a_nodes_file_is_written(content: bytes | None, age: float, written: bool, tmp_path: Path) -> None:
    path = tmp_path / "nodes.txt"
    if content is not None:
        path.write_bytes(content)
    now = (path.stat().st_mtime if content is not None else time.time()) + age
    assert common.node_file_written(str(path), now) is written


def test_a_nodes_file_that_is_not_a_regular_file_is_not_waited_for(tmp_path: Path) -> None:
    os.mkfifo(tmp_path / "fifo")
    assert common.node_file_written(str(tmp_path / "fifo"))  # and is not opened: that would block
    assert common.node_file_written(str(tmp_path))


@pytest.mark.parametrize(("args", "message"), [
    (["--nodes", "missing.txt"], "cannot read missing.txt: No such file or directory (waited 0.2 s)"),
    (["--nodes", "empty.txt"], "no nodes given: empty.txt lists none (waited 0.2 s)"),
])
@pytest.mark.parametrize("command", ["info", "watch"])
def test_a_nodes_file_never_written_is_one_line_after_the_wait(
        command: str, args: list[str], message: str, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    (tmp_path / "empty.txt").touch()
    monkeypatch.setenv(common.NODE_FILE_WAIT_VARIABLE, "0.2")
    started = time.monotonic()
    assert_one_line_error(run_korvel(command, *args, cwd=tmp_path, timeout=WAIT), command, message)
    assert time.monotonic() - started >= 0.2



# --- record ---------------------------------------------------------------------------------

PROGRESS = re.compile(r"recording: (\d+) readings, [\d.]+/s, (\d+)/(\d+) nodes up, \d+ s; wrote (.+)")


def final_progress(stderr: str) -> re.Match[str]:
    match = PROGRESS.fullmatch(stderr.splitlines()[-1])
    assert match is not None, stderr
    return match


def test_record_to_stdout_gives_nothing_but_csv(sim: Callable[..., Node]) -> None:
    vessira = sim("--id", "5", "--rate", "50")
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "50")
    result = run_korvel("record", f"127.0.0.1:{vessira.port}", f"127.0.0.1:{strainor.port}", "-o", "-",
                        "--duration", "1.5")
    assert result.returncode == 0, result.stderr
    rows = list(CsvReader(io.StringIO(result.stdout)))  # any stray line would break the parse
    assert result.stdout.endswith("\n") and EXIT_LINE not in result.stdout
    progress = final_progress(result.stderr)
    assert int(progress.group(1)) == len(rows) and progress.group(4) == "standard output"
    assert progress.group(2, 3) == ("2", "2")
    seen = {(row.node, row.unique_id, row.model, row.key) for row in rows}
    assert seen == {
        (f"127.0.0.1:{vessira.port}", 5, "VESSIRA", "Temperature_C"),
        (f"127.0.0.1:{strainor.port}", 6, "STRAINOR", "Flowrate_LM"),
        (f"127.0.0.1:{strainor.port}", 6, "STRAINOR", "Pressure_PSI"),
    } or seen == {
        (f"127.0.0.1:{vessira.port}", 5, "VESSIRA", "Temperature_C"),
        (f"127.0.0.1:{strainor.port}", 6, "STRAINOR", "Flowrate_LM"),
    }
    for node in (vessira, strainor):
        times = [row.time for row in rows if row.node == f"127.0.0.1:{node.port}"]
        assert len(times) >= 20 and times == sorted(times)


def values_sent(ports: dict[int, str], packets: int) -> dict[str, list[tuple[str, float]]]:
    """What nodes that stop after `packets` data packets send on a connection of their
    own, read packet by packet: node -> [(key, value)] in order."""
    sent: dict[str, list[tuple[str, float]]] = {ports[port]: [] for port in ports}
    with Korvel.Fleet() as fleet:
        handles = {fleet.add("127.0.0.1", port): ports[port] for port in ports}
        deadline = time.monotonic() + WAIT
        while sum(map(len, sent.values())) < packets * 3 and time.monotonic() < deadline:
            for event in fleet.poll(0.2):
                if isinstance(event, Korvel.NodePacket):
                    sent[handles[event.node]] += list(event.values().items())
    return sent


@pytest.mark.parametrize("suffix", [".csv", ".csv.gz", ".jsonl", ".parquet"])
def test_recording_reads_back_what_the_nodes_sent_with_their_names(sim: Callable[..., Node], tmp_path: Path,
                                                                   suffix: str) -> None:
    packets = 150
    vessira = sim("--id", "5", "--rate", "300", "--count", str(packets))
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "300", "--count", str(packets))
    listing = tmp_path / "nodes.txt"
    listing.write_text(f"127.0.0.1:{vessira.port} tank-3 inlet\n127.0.0.1:{strainor.port}\n")
    output = tmp_path / f"rec{suffix}"
    result = run_korvel("record", "--nodes", str(listing), "-o", str(output), "--duration", "2.5")
    assert result.returncode == 0, result.stderr
    rows, _ = read_all_rows(output)
    names = {f"127.0.0.1:{vessira.port}": "tank-3 inlet", f"127.0.0.1:{strainor.port}": ""}
    assert {(row.node, row.name, row.unique_id, row.model) for row in rows} == {
        (f"127.0.0.1:{vessira.port}", "tank-3 inlet", 5, "VESSIRA"),
        (f"127.0.0.1:{strainor.port}", "", 6, "STRAINOR")}
    recorded = {node: [(row.key, row.value) for row in rows if row.node == node] for node in names}
    sent = values_sent({vessira.port: f"127.0.0.1:{vessira.port}", strainor.port: f"127.0.0.1:{strainor.port}"},
                       packets)
    assert recorded == sent
    assert len(recorded[f"127.0.0.1:{vessira.port}"]) == packets


def read_all_rows(path: Path) -> tuple[list[Reading], None]:
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a whole recording: nothing cut short
        return list(read_recording(path)), None


def test_record_follows_its_nodes_file(sim: Callable[..., Node], korvel_process: Callable[..., subprocess.Popen[str]],
                                      tmp_path: Path) -> None:
    first, second = sim("--id", "5", "--rate", "50"), sim("--id", "6", "--rate", "50")
    listing = tmp_path / "nodes.txt"
    listing.write_text(f"127.0.0.1:{first.port}\n")
    process = korvel_process("record", "--nodes", str(listing), "-o", "-", "--quiet")
    header = read_lines(process, 1)[0]

    def next_row() -> Reading:
        [row] = CsvReader(io.StringIO(f"{header}\n{read_lines(process, 1)[0]}\n"))
        return row

    assert next_row().unique_id == 5
    replace_whole(listing, f"127.0.0.1:{second.port} tank-6\n")
    deadline = time.monotonic() + WAIT
    while (row := next_row()).unique_id != 6:
        assert time.monotonic() < deadline, "the node added to the file was not recorded"
    assert row.name == "tank-6"


def test_record_only_the_keys_asked_for(sim: Callable[..., Node]) -> None:
    vessira = sim("--id", "5", "--rate", "50")
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "50")
    result = run_korvel("record", f"127.0.0.1:{vessira.port}", f"127.0.0.1:{strainor.port}", "-o", "-",
                        "--keys", "Pressure_PSI", "--duration", "1")
    assert result.returncode == 0, result.stderr
    rows = list(CsvReader(io.StringIO(result.stdout)))
    assert rows and {(row.unique_id, row.key) for row in rows} == {(6, "Pressure_PSI")}


@pytest.mark.parametrize("node", ["tank-3", "0x6", "address"])
def test_record_only_the_nodes_asked_for(sim: Callable[..., Node], tmp_path: Path, node: str) -> None:
    vessira = sim("--id", "5", "--rate", "50")
    strainor = sim("--model", "strainor", "--id", "6", "--rate", "50")
    listing = tmp_path / "nodes.txt"
    listing.write_text(f"127.0.0.1:{vessira.port}\n127.0.0.1:{strainor.port} tank-3\n")
    wanted = f"127.0.0.1:{strainor.port}" if node == "address" else node
    result = run_korvel("record", "--nodes", str(listing), "-o", "-", "--node", wanted, "--duration", "1")
    assert result.returncode == 0, result.stderr
    rows = list(CsvReader(io.StringIO(result.stdout)))
    assert rows and {row.unique_id for row in rows} == {6}


def test_record_to_stdout_as_json_lines(sim: Callable[..., Node]) -> None:
    node = sim("--id", "5", "--rate", "50")
    result = run_korvel("record", f"127.0.0.1:{node.port}", "-o", "-", "--format", "jsonl", "--duration", "1")
    assert result.returncode == 0, result.stderr
    objects = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(objects) >= 10
    assert objects[0].keys() == {"time", "node", "name", "unique_id", "model", "key", "value"}
    assert {(o["unique_id"], o["model"], o["key"]) for o in objects} == {("0x0000000000000005", "VESSIRA",
                                                                          "Temperature_C")}


@pytest.mark.parametrize("suffix", [".csv", ".csv.gz", ".parquet"])
def test_record_to_rotating_files(sim: Callable[..., Node], tmp_path: Path, suffix: str) -> None:
    node = sim("--rate", "200")
    result = run_korvel("record", f"127.0.0.1:{node.port}", "-o", str(tmp_path / f"rec{suffix}"),
                        "--duration", "1.5", "--rotate", "2k", "--quiet")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    files = sorted(tmp_path.iterdir())
    assert [f.name for f in files[:2]] == [f"rec_000{suffix}", f"rec_001{suffix}"]
    rows = list(read_recording(*files))
    assert len(rows) >= 100 and all(row.key == "Temperature_C" for row in rows)


def test_record_keeps_going_with_a_node_down_and_logs_it(sim: Callable[..., Node], tmp_path: Path) -> None:
    node = sim("--rate", "50")
    down = free_port()
    result = run_korvel("record", f"127.0.0.1:{node.port}", f"127.0.0.1:{down}", "-o", str(tmp_path / "r.csv"),
                        "--duration", "1.5", "--backoff-max", "0.5")
    assert result.returncode == 0, result.stderr
    assert final_progress(result.stderr).group(2, 3) == ("1", "2")
    logged = [line for line in result.stderr.splitlines() if f"korvel.node.127.0.0.1:{down}" in line]
    assert logged and all(" WARNING " in line and "disconnected (code 101" in line for line in logged)
    assert {row.node for row in read_recording(tmp_path / "r.csv")} == {f"127.0.0.1:{node.port}"}


def test_record_stops_cleanly_when_interrupted(sim: Callable[..., Node],
                                               korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    node = sim("--rate", "100")
    process = korvel_process("record", f"127.0.0.1:{node.port}", "-o", "-")
    first = read_lines(process, 3)  # the header and two rows: it records
    process.send_signal(signal.SIGINT)
    out, err = process.communicate(timeout=WAIT)
    assert process.returncode == 0, err
    rows = list(CsvReader(io.StringIO("\n".join(first) + "\n" + out)))
    assert len(rows) >= 2 and int(final_progress(err).group(1)) == len(rows)


@pytest.mark.parametrize(("args", "message"), [
    (["-o", "no/such/dir/r.csv"], "cannot write no/such/dir/r.csv: No such file or directory"),
    (["-o", "no/such/dir/r.csv", "--rotate", "1M"], "cannot write no/such/dir/r_000.csv: No such file or directory"),
    (["-o", "-", "--rotate", "1M"], "standard output cannot rotate"),
    (["-o", "r.csv", "--rotate", "10XB"], "argument --rotate: bad size '10XB'"),
    (["-o", "r.csv", "--rotate-every", "soon"], "argument --rotate-every: bad interval 'soon'"),
    (["-o", "r.csv", "--sync-every", "0"], "argument --sync-every: bad interval '0'"),
    (["-o", "r.csv", "--duration", "0"], "argument --duration: must be greater than 0: '0'"),
    (["-o", "r.csv", "--backoff-max", "-1"], "argument --backoff-max: must be greater than 0: '-1'"),
    (["-o", "r.json"], "cannot tell the format of r.json: the formats are .csv, .csv.gz (CSV compressed with gzip), "
                       ".jsonl, .jsonl.gz (JSON Lines) and .parquet"),
    (["-o", "old.csv"], "old.csv exists: add --append to add to it, or --overwrite to replace it"),
    (["-o", "old.csv", "--rotate", "1M"], "old_000.csv exists: add --append"),
    (["-o", "notes.csv", "--append"], "cannot append to notes.csv: its first line is not time,node,name,unique_id,"),
    (["-o", "notes.jsonl", "--append"], "cannot append to notes.jsonl: its first line is not a reading (an object "
                                        "with the fields time, node, name, unique_id, model, key, value)"),
    (["-o", "old.parquet"], "old.parquet exists: add --overwrite to replace it, or record to another file (korvel "
                            "convert joins recordings into one)"),
    (["-o", "cut.parquet"], "cut.parquet.parts holds a recording that was not finished: korvel convert cut.parquet "
                            "-o cut.parquet finishes it; or add --overwrite to replace it"),
    (["-o", "r.csv", "--node", "tank-9"], "--node tank-9: no such node among those given"),
    (["--bogus", "x", "-o", "r.csv"], "unrecognized arguments: --bogus"),
    (["-o", "old.csv", "--append", "--overwrite"], "argument --overwrite: not allowed with argument --append"),
    ([], "the following arguments are required: -o/--output"),
])
def test_record_errors(args: list[str], message: str, tmp_path: Path) -> None:
    for name in ("old.csv", "old_000.csv"):
        (tmp_path / name).write_text("time,node,unique_id,model,key,value\n")
    (tmp_path / "notes.csv").write_text("a,b\n")
    (tmp_path / "notes.jsonl").write_text('{"a": 1}\n')
    (tmp_path / "old.parquet").write_bytes(b"")
    (tmp_path / "cut.parquet.parts").mkdir()
    before = {path.name: path.is_file() and path.read_bytes() for path in tmp_path.iterdir()}
    result = run_korvel("record", "127.0.0.1:1", *args, cwd=tmp_path)
    assert_one_line_error(result, "record", message)
    assert {path.name: path.is_file() and path.read_bytes() for path in tmp_path.iterdir()} == before


def test_record_adds_to_or_replaces_a_recording_only_when_told(sim: Callable[..., Node], tmp_path: Path) -> None:
    node = sim("--rate", "100")
    path = tmp_path / "rec.csv"

    def record(*args: str) -> subprocess.CompletedProcess[str]:
        return run_korvel("record", f"127.0.0.1:{node.port}", "-o", str(path), "--duration", "0.5", "--quiet", *args)

    assert record().returncode == 0
    first = list(read_recording(path))
    assert_one_line_error(record(), "record", f"{path} exists: add --append to add to it, or --overwrite")
    assert record("--append").returncode == 0
    both = list(read_recording(path))  # one header: the rows read on
    assert both[:len(first)] == first and len(both) > len(first)
    assert record("--overwrite").returncode == 0
    assert min(row.time for row in read_recording(path)) > max(row.time for row in both)


def test_record_that_never_got_a_reading_fails(tmp_path: Path) -> None:
    result = run_korvel("record", f"127.0.0.1:{free_port()}", "-o", str(tmp_path / "r.csv"), "--duration", "0.5",
                        "--quiet", "--log-level", "error")
    assert_one_line_error(result, "record", "no readings: no node answered")


def recorded(directory: Path) -> list[Reading]:
    """Every row in `directory`, file after file, from the parts of a Parquet file not finished too
    (not the hidden lock file a recorder keeps beside its recording)."""
    files = sorted({path.with_name(path.name.removesuffix(".parts")) for path in directory.iterdir()
                    if not path.name.startswith(".")})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a file cut short says so
        return list(read_recording(*files))


@pytest.mark.parametrize(("name", "extra"), [
    ("rec.csv", []),
    ("rec.csv.gz", []),
    ("rec.parquet", []),
    ("rec.parquet", ["--rotate-every", "0.5"]),
])
def test_killed_recording_keeps_what_was_synced(sim: Callable[..., Node], tmp_path: Path, name: str,
                                               extra: list[str],
                                               korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    if name.endswith(".parquet"):
        pq = pytest.importorskip("pyarrow.parquet")
    node = sim("--rate", "500")
    out = tmp_path / "out"
    out.mkdir()
    process = korvel_process("record", f"127.0.0.1:{node.port}", "-o", str(out / name), "--sync-every", "0.3",
                             "--quiet", *extra)
    synced: list[Reading] = []

    def synced_enough() -> bool:
        try:
            synced[:] = recorded(out)
        except FileNotFoundError:  # a rotation joined the parts just read of: look again
            return False
        return len(synced) >= 500 or process.poll() is not None

    assert wait_until(synced_enough) and process.poll() is None, process.communicate()
    process.kill()
    process.wait(WAIT)
    rows = recorded(out)
    assert rows[:len(synced)] == synced
    if name.endswith(".parquet"):  # pyarrow reads a file not finished as it is, from its parts
        files = {path.with_name(path.name.removesuffix(".parts")) for path in out.iterdir()
                 if not path.name.startswith(".")}
        readable = [path if path.exists() else path.with_name(path.name + ".parts") for path in files]
        assert sum(pq.read_table(path).num_rows for path in readable
                   if path.is_file() or any(path.glob("part-*"))) == len(rows)
    if not extra:
        plotted = run_korvel("plot", str(out / name), "-o", str(tmp_path / "plot.png"))
        assert plotted.returncode == 0 and plotted.stdout == "", plotted.stderr


@pytest.mark.parametrize(("name", "extra", "failed"), [
    ("rec.csv", ["--rotate", "16k"], r"rec_(\d{3})\.csv"),
    ("rec.csv.gz", ["--sync-every", "0.2"], r"rec\.csv\.gz"),
    ("rec.parquet", ["--sync-every", "0.2"], r"rec\.parquet"),
])
def test_full_disk_is_one_line_naming_the_file(sim: Callable[..., Node], small_disk: Path, name: str,
                                               extra: list[str], failed: str) -> None:
    if name.endswith(".parquet"):
        pytest.importorskip("pyarrow")
    node = sim("--rate", "2000")
    result = run_korvel("record", f"127.0.0.1:{node.port}", "-o", str(small_disk / name), "--quiet", *extra)
    assert_one_line_error(result, "record", "")
    match = re.fullmatch(rf"korvel record: error: cannot write {re.escape(str(small_disk))}/({failed}): "
                         r"No space left on device\n", result.stderr)
    assert match, result.stderr
    files = sorted(path.name for path in small_disk.iterdir())
    if match.re.groups == 2:  # rotated: the file being written, or the next one that could not be begun
        assert int(match.group(2)) in (len(files) - 1, len(files)) and files[-1] == f"rec_{len(files) - 1:03d}.csv"
    else:
        assert files in ([name], [f"{name}.parts"])
    rows = recorded(small_disk)
    assert len(rows) > 100 and all(row.node == f"127.0.0.1:{node.port}" for row in rows)


# --- watch ----------------------------------------------------------------------------------


def test_watch_piped_writes_plain_lines(sim: Callable[..., Node]) -> None:
    node = sim("--model", "strainor", "--id", "9", "--rate", "50")
    down = free_port()
    result = run_korvel("watch", f"127.0.0.1:{node.port}", f"127.0.0.1:{down}", "--interval", "0.5",
                        "--duration", "2", "--log-level", "error")
    assert result.returncode == 0, result.stderr
    assert "\033" not in result.stdout and result.stderr == ""
    up = [line for line in result.stdout.splitlines() if f" 127.0.0.1:{node.port} " in line]
    assert len(up) >= 3
    assert re.fullmatch(rf"\d\d:\d\d:\d\d 127\.0\.0\.1:{node.port} state=streaming model=STRAINOR "
                        r"id=0x0000000000000009 pkt/s=\d+\.\d bad=0 reconnects=0 values=-?[\d.]+ L/min.*", up[-1])
    rate = float(re.search(r"pkt/s=([\d.]+)", up[-1]).group(1))  # type: ignore[union-attr]
    assert 25 <= rate <= 75
    others = [line for line in result.stdout.splitlines() if f" 127.0.0.1:{down} " in line]
    assert others and all("model=- id=- " in line and "state=streaming" not in line for line in others)


def test_watch_on_a_terminal_redraws_in_place(sim: Callable[..., Node]) -> None:
    node = sim("--rate", "20")
    main, child = os.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 160, 0, 0))  # 40 rows, 160 columns
    process = subprocess.Popen([korvel_command(), "watch", f"127.0.0.1:{node.port}", "--interval", "0.3",
                                "--duration", "1.5"], stdout=child, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    os.close(child)
    try:
        screen = read_until_closed(main)
    finally:
        process.communicate(timeout=WAIT)
    assert process.returncode == 0
    text = screen.decode()
    assert text.startswith("\033[H\033[2J") and text.count("\033[H") >= 4
    frames = text.split("\033[H")
    last = [line.replace("\033[K", "") for line in frames[-1].split("\r\n")]
    assert last[0] == "1 node: 1 streaming"
    assert last[1].split() == ["NODE", "STATE", "VALUES", "MODEL", "ID", "PKT/S", "BAD", "RECONN"]
    assert re.match(rf"127\.0\.0\.1:{node.port} +streaming +-?\d+\.\d\d °C .* VESSIRA +0x0102030405060708 ", last[2])


def read_until_closed(fd: int) -> bytes:
    """All the terminal shows until the program closes it; then closes `fd`."""
    screen = b""
    try:
        while chunk := read_pty(fd):
            screen += chunk
    finally:
        os.close(fd)
    return screen


def read_pty(fd: int) -> bytes:
    """What the terminal shows next; b"" once the program has closed it."""
    ready = selectors.DefaultSelector()
    ready.register(fd, selectors.EVENT_READ)
    try:
        assert ready.select(WAIT), "the terminal stayed silent"
        return os.read(fd, 65536)
    except OSError:  # EIO: the other side is closed
        return b""
    finally:
        ready.close()


def screen_of(output: str, columns: int) -> list[str]:
    """The rows a terminal `columns` wide shows after `output`: text wraps at its right
    edge (once the next character comes, as terminals do), carriage return, line feed and
    erase to the end of the row (ESC [ K) act; nothing else is expected."""
    rows, row, column = [""], 0, 0
    for part in re.split(r"(\033\[K|\r|\n)", output):
        if part == "\r":
            column = 0
        elif part == "\n":
            row, column = row + 1, 0
        elif part == "\033[K":
            rows[row] = rows[row][:column]
        else:
            for char in part:
                if column == columns:
                    row, column = row + 1, 0
                while len(rows) <= row:
                    rows.append("")
                rows[row] = rows[row][:column].ljust(column) + char + rows[row][column + 1:]
                column += 1
        while len(rows) <= row:
            rows.append("")
    return rows


def test_status_lines_longer_than_the_terminal_redraw_in_place(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("COLUMNS", "200")  # the terminal's own width counts, not the environment's
    main, child = os.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    long = "bridge: " + ", ".join(f"part {i} of a long status" for i in range(5))
    assert len(long) > 115
    with open(child, "w", closefd=True) as stream:
        line = common.StatusLine(stream)
        log = logging.getLogger("test-status-line")
        log.addHandler(handler := line.handler())
        try:
            for second in range(3):
                line.show(f"{long} {second}", second)
            log.warning("something happened")
            line.show(f"{long} 3", 3)
        finally:
            log.removeHandler(handler)
    screen = read_until_closed(main)
    # Cut after the last part that fits.
    assert screen_of(screen.decode(), 80) == ["something happened",
                                              "bridge: part 0 of a long status, part 1 of a long status"]

    assert common.fit("no parts at all " * 8, 20) == "no parts at all no p"
    piped = io.StringIO()  # not a terminal: whole lines, for a log file
    common.StatusLine(piped).show(long, 0)
    assert piped.getvalue() == long + "\n"


def test_watch_stops_on_sigint(sim: Callable[..., Node], korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    node = sim()
    process = korvel_process("watch", f"127.0.0.1:{node.port}", "--interval", "0.2")
    read_lines(process, 1)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=WAIT)
    assert process.returncode == 0 and err == ""


def test_record_ends_quietly_when_its_reader_leaves(sim: Callable[..., Node],
                                                     korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    node = sim("--rate", "200")
    process = korvel_process("record", f"127.0.0.1:{node.port}", "-o", "-")  # as in `korvel record ... | head -3`
    read_lines(process, 3)
    assert process.stdout is not None
    process.stdout.close()
    assert process.wait(WAIT) == 0
    assert process.stderr is not None
    err = process.stderr.read()
    assert "Traceback" not in err and err.endswith("; the reader of standard output left\n"), err


@pytest.mark.parametrize(("text", "size"), [
    ("2048", 2048), ("500k", 500_000), ("10MB", 10_000_000), ("1.5M", 1_500_000), ("1GiB", 2**30), ("64 KiB", 65536),
])
def test_rotation_sizes(text: str, size: int) -> None:
    assert record_command.size(text) == size


@pytest.mark.parametrize(("text", "seconds"), [("90", 90.0), ("15min", 900.0), ("1h", 3600.0), ("1.5h", 5400.0),
                                               ("2d", 172800.0), ("30s", 30.0)])
def test_rotation_intervals(text: str, seconds: float) -> None:
    assert record_command.interval(text) == seconds


@pytest.mark.parametrize("text", ["", "0", "10XB", "-5M", "1e6", "M"])
def test_bad_rotation_sizes(text: str) -> None:
    with pytest.raises(argparse.ArgumentTypeError, match="bad size"):
        record_command.size(text)


@pytest.mark.parametrize(("options", "latency", "backend"), [
    ([], Korvel.FLEET_DEFAULTS["max_latency"], None),
    (["--max-latency", "0", "--backend", "epoll"], 0.0, "epoll"),
    (["--max-latency", "0.05"], 0.05, None),
])
def test_fleet_options_reach_the_fleet(options: list[str], latency: float, backend: str | None) -> None:
    from korvel.commands.common import fleet_from

    for command in (["watch"], ["record", "-o", "r.csv"], ["bridge", "--broker", "127.0.0.1:1"]):
        args = cli.build_parser().parse_args([*command, "127.0.0.1:1", *options])
        # A recording is written out four times a second: its packets may wait longer.
        default = record_command.MAX_LATENCY if command[0] == "record" else latency
        assert args.max_latency == (default if not options else latency), command
        fleet = fleet_from(args)
        assert fleet.backend in ("epoll", "io_uring")
        if backend is not None:
            assert fleet.backend == backend
