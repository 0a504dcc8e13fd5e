"""The korvel command end to end, against simulated nodes: what each subcommand prints,
piped; errors as one line with exit status 1; nothing but the command's own output on
standard output (the module's exit line included)."""

from __future__ import annotations

import argparse
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import types
from collections.abc import Callable, Iterator
from pathlib import Path

import Korvel
import korvel
import pytest
from conftest import WAIT, Node, korvel_command, run_korvel
from korvel import cli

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


# --- Node addresses -------------------------------------------------------------------------


@pytest.mark.parametrize(("text", "host", "port"), [
    ("127.0.0.1:5000", "127.0.0.1", 5000),
    ("localhost:1", "localhost", 1),
    ("[::1]:65535", "::1", 65535),
    (" node-7.example:80 ", "node-7.example", 80),
])
def test_node_addresses(text: str, host: str, port: int) -> None:
    node = cli.node_argument(text)
    assert (node.host, node.port) == (host, port)
    assert cli.node_argument(str(node)) == node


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
        cli.node_argument(text)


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


def test_info_reports_each_failure_and_still_answers_for_the_others(sim: Callable[..., Node]) -> None:
    node = sim()
    down = free_port()
    result = run_korvel("info", f"127.0.0.1:{down}", f"127.0.0.1:{node.port}")
    assert result.returncode == 1
    assert info_lines(result.stdout) == [[f"127.0.0.1:{node.port}", "VESSIRA", "0x0102030405060708"]]
    assert result.stderr == f"korvel info: error: 127.0.0.1:{down}: Socket: Failed to connect to device\n"


@pytest.mark.parametrize(("args", "message"), [
    (["nohost"], "argument NODE: bad node 'nohost': expected HOST:PORT"),
    (["127.0.0.1:0"], "port must be a number from 1 to 65535"),
    ([], "no nodes given"),
    (["--nodes", "missing.txt"], "cannot read missing.txt: No such file or directory"),
    (["--nodes", "nodes.txt"], "nodes.txt, line 2: bad node '127.0.0.1'"),
    (["[::1]:5000"], "[::1]:5000: cannot resolve ::1 to an IPv4 address"),
    (["127.0.0.1:1", "--timeout", "x"], "argument --timeout: invalid float value: 'x'"),
])
def test_info_errors(args: list[str], message: str, tmp_path: Path) -> None:
    (tmp_path / "nodes.txt").write_text("127.0.0.1:5000\n127.0.0.1\n")
    assert_one_line_error(run_korvel("info", *args, cwd=tmp_path), "info", message)


def test_info_gives_up_on_a_silent_node(sim: Callable[..., Node]) -> None:
    node = sim("--no-id", "--silent")
    started = time.monotonic()
    result = run_korvel("info", f"127.0.0.1:{node.port}", "--timeout", "0.5")
    assert_one_line_error(result, "info", f"127.0.0.1:{node.port}: no answer within 0.5 s")
    assert time.monotonic() - started < WAIT


# --- sim ------------------------------------------------------------------------------------


def read_lines(process: subprocess.Popen[str], count: int, timeout: float = WAIT) -> list[str]:
    """`count` lines of the process's standard output, or a failure when they do not come.
    Reads the descriptor a byte at a time, so that nothing after them is taken."""
    assert process.stdout is not None
    fd = process.stdout.fileno()
    text = b""
    deadline = time.monotonic() + timeout
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while text.count(b"\n") < count:
            remaining = deadline - time.monotonic()
            assert remaining > 0 and selector.select(remaining), f"only {text!r} within {timeout} s"
            byte = os.read(fd, 1)
            assert byte, f"output ended after {text!r}"
            text += byte
    return text.decode().splitlines()


@pytest.fixture
def korvel_process() -> Iterator[Callable[..., subprocess.Popen[str]]]:
    """Starts `korvel ARGS...` in the background, piped; kills what is left at the end."""
    started: list[subprocess.Popen[str]] = []

    def start(*args: str) -> subprocess.Popen[str]:
        process = subprocess.Popen([korvel_command(), *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   stdin=subprocess.DEVNULL, text=True)
        started.append(process)
        return process

    yield start
    for process in started:
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=WAIT)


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


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_sim_serves_nodes_until_stopped(korvel_process: Callable[..., subprocess.Popen[str]],
                                        stop: signal.Signals) -> None:
    process = korvel_process("sim", "--nodes", "3", "--models", "vessira,strainor", "--first-id", "100",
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


def test_sim_nodes_do_not_outlive_a_killed_command(korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    process = korvel_process("sim", "--nodes", "2")
    ports = [int(address.rsplit(":", 1)[1]) for address in read_lines(process, 2)]
    process.kill()
    process.wait(WAIT)
    assert wait_until(lambda: all(refuses(port) for port in ports))


def test_sim_reports_a_node_that_ends(korvel_process: Callable[..., subprocess.Popen[str]]) -> None:
    process = korvel_process("sim", "--nodes", "2")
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
    (["--nodes", "0"], "--nodes must be at least 1"),
    (["--models", ","], "--models names no model"),
])
def test_sim_errors(args: list[str], message: str) -> None:
    assert_one_line_error(run_korvel("sim", *args), "sim", message)
