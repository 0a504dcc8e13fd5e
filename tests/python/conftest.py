"""Fixtures shared by the Python tests: the simulated node, a scripted node written in
Python for byte-exact checks, and an event recorder for callbacks."""

from __future__ import annotations

import os
import selectors
import shutil
import socket
import subprocess
import sys
import sysconfig
import threading
import time
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import Korvel
from mqtt_broker import broker, broker_factory, subscribe  # noqa: F401 (fixtures of the bridge tests)
from servers.influxdb import influxdb  # noqa: F401 (fixtures of the influx output's tests)
from servers.victoria import victoria  # noqa: F401

WAIT = 10.0  # seconds any single expected event may take on a loaded machine
REPO = Path(__file__).resolve().parents[2]


# --- The wire format, written independently of the library -------------------------


def crc16(data: bytes) -> int:
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else (crc << 1)
            crc &= 0xFFFF
    return crc


def cobs_encode(data: bytes) -> bytes:
    out = bytearray()
    block = bytearray()
    for byte in data:
        if byte == 0:
            out += bytes([len(block) + 1]) + block
            block.clear()
        else:
            block.append(byte)
            if len(block) == 254:
                out += bytes([255]) + block
                block.clear()
    out += bytes([len(block) + 1]) + block
    return bytes(out) + b"\x00"


def frame(header: int, data: bytes = b"", *, bad_crc: bool = False) -> bytes:
    body = bytes([header]) + data
    crc = crc16(body) ^ (1 if bad_crc else 0)
    return cobs_encode(bytes([crc & 0xFF, crc >> 8]) + body)


ID_REQUEST = bytes([4, 0xFA, 2, 0xFE, 0])
REJECTION = bytes([4, 0xFD, 2, 0xFF, 0])


def id_reply(code: int, uid: int) -> bytes:
    return frame(254, bytes([code]) + uid.to_bytes(8, "little"))


# --- The simulated node ---------------------------------------------------------


def sim_path() -> str:
    found = shutil.which("korvel-node-sim")
    if found is None:
        pytest.fail("korvel-node-sim is not on PATH: run `pip install .` first")
    return found


@dataclass
class Node:
    port: int
    process: subprocess.Popen[str]

    def connect(self) -> Korvel.DeviceClient:
        client = Korvel.DeviceClient("127.0.0.1", self.port)
        client.connect()
        return client


def start_sim(*args: str) -> Node:
    process = subprocess.Popen(
        [sim_path(), "--port", "0", "--quiet", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL,
        text=True,
    )
    assert process.stdout is not None
    line = process.stdout.readline()
    if not line.strip().isdigit():
        process.kill()
        process.wait()
        pytest.fail(f"korvel-node-sim did not report its port: {line!r}")
    return Node(int(line), process)


def stop_sim(node: Node) -> None:
    node.process.terminate()
    try:
        node.process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        node.process.kill()
        node.process.wait()
    if node.process.stdout is not None:
        node.process.stdout.close()


@pytest.fixture(params=["epoll", "io_uring"])
def fleet_backend(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> str:
    """Runs a fleet test once per backend, forced through the environment (which the
    programs a test starts inherit); a kernel without io_uring serves both with epoll."""
    monkeypatch.setenv("KORVEL_FLEET_BACKEND", request.param)
    return str(request.param)


@pytest.fixture
def sim() -> Iterator[Callable[..., Node]]:
    """Starts simulated nodes with the given options; all are stopped afterwards."""
    nodes: list[Node] = []

    def start(*args: str) -> Node:
        node = start_sim(*args)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        stop_sim(node)


# --- A node scripted in Python, for exact bytes and misbehaviour ----------------------


class ScriptedNode:
    """One-connection node on loopback (`host` 127.0.0.1 or ::1). `on_connect(conn)` runs
    on its own thread once a client connects; `received` collects every byte the client
    sent."""

    def __init__(self, on_connect: Callable[[ScriptedNode, socket.socket], None], host: str = "127.0.0.1") -> None:
        self.server = socket.create_server((host, 0), family=socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.port: int = self.server.getsockname()[1]
        self.on_connect = on_connect
        self.received = bytearray()
        self.changed = threading.Condition()
        self.conn: socket.socket | None = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        self.conn = conn
        self.on_connect(self, conn)

    def read_until(self, needle: bytes, conn: socket.socket) -> None:
        """Reads from `conn` into `received` until `needle` has arrived."""
        while needle not in self.received:
            chunk = conn.recv(4096)
            if not chunk:
                return
            with self.changed:
                self.received += chunk
                self.changed.notify_all()

    def pump(self, conn: socket.socket) -> None:
        """Reads until the client goes away."""
        try:
            while chunk := conn.recv(4096):
                with self.changed:
                    self.received += chunk
                    self.changed.notify_all()
        except OSError:
            pass

    def wait_received(self, predicate: Callable[[bytes], bool], timeout: float = WAIT) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: predicate(bytes(self.received)), timeout)

    def close(self) -> None:
        self.server.close()
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()
        self.thread.join(WAIT)


def identifying(code: int, uid: int, then: Callable[[ScriptedNode, socket.socket], None] | None = None
                ) -> Callable[[ScriptedNode, socket.socket], None]:
    """A script that answers the identification request, then runs `then` (or just
    keeps reading)."""

    def script(node: ScriptedNode, conn: socket.socket) -> None:
        node.read_until(ID_REQUEST, conn)
        conn.sendall(id_reply(code, uid))
        (then or ScriptedNode.pump)(node, conn)

    return script


@pytest.fixture
def scripted() -> Iterator[Callable[..., ScriptedNode]]:
    nodes: list[ScriptedNode] = []

    def start(script: Callable[[ScriptedNode, socket.socket], None], host: str = "127.0.0.1") -> ScriptedNode:
        node = ScriptedNode(script, host)
        nodes.append(node)
        return node

    yield start
    for node in nodes:
        node.close()


# --- Recording callbacks ---------------------------------------------------------------


@dataclass
class Recorder:
    """Callbacks that record their arguments and let a test wait for a number of them."""

    data: list[tuple[Any, int, list[int]]] = field(default_factory=list)
    warnings: list[tuple[Any, int, str]] = field(default_factory=list)
    fatals: list[tuple[Any, int, str]] = field(default_factory=list)
    changed: threading.Condition = field(default_factory=threading.Condition)
    threads: set[int] = field(default_factory=set)

    def on_data(self, client: Any, header: int, data: list[int]) -> None:
        with self.changed:
            self.threads.add(threading.get_ident())
            self.data.append((client, header, data))
            self.changed.notify_all()

    def on_warning(self, client: Any, code: int, message: str) -> None:
        with self.changed:
            self.warnings.append((client, code, message))
            self.changed.notify_all()

    def on_fatal(self, client: Any, code: int, message: str) -> None:
        with self.changed:
            self.fatals.append((client, code, message))
            self.changed.notify_all()

    def install(self, client: Korvel.DeviceClient) -> None:
        client.assign_handlers(self.on_data, self.on_warning, self.on_fatal)

    def wait(self, predicate: Callable[[Recorder], bool], timeout: float = WAIT) -> bool:
        with self.changed:
            return self.changed.wait_for(lambda: predicate(self), timeout)

    def clear_client_refs(self) -> None:
        """Drops the client objects the callbacks received, so a test can let go of its client."""
        with self.changed:
            self.data = [(None, h, d) for _, h, d in self.data]
            self.warnings = [(None, c, m) for _, c, m in self.warnings]
            self.fatals = [(None, c, m) for _, c, m in self.fatals]


@pytest.fixture
def recorder() -> Recorder:
    return Recorder()


# --- Python programs run in a child interpreter ------------------------------------------


def run_python(code: str, *args: str, timeout: float = 60.0) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a fresh interpreter (with the installed module) and captures its output."""
    env = dict(os.environ, PYTHONUNBUFFERED="1")
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=str(Path(__file__).parent.parent.parent / "tests"),  # not the repo root
    )


def run_python_repeatedly(code: str, *args: str, runs: int = 20, timeout: float = 60.0
                          ) -> list[subprocess.CompletedProcess[str]]:
    """Runs `code` `runs` times in fresh interpreters, a few at once, for races that show
    only now and then."""
    with ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda _: run_python(code, *args, timeout=timeout), range(runs)))


# --- A disk to fill -----------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path: Path) -> Iterator[Path]:
    """A file system of 64 KiB (tmpfs), for a real full disk without filling the real one.
    Mounting needs root; the test is skipped where it is not allowed."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if shutil.which("mount") is None:
        pytest.skip("no mount command to make a small tmpfs")
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(mount)], capture_output=True,
                            text=True, check=False)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs to fill: {result.stderr.strip() or result.returncode}")
    try:
        yield mount
    finally:
        if subprocess.run(["umount", str(mount)], capture_output=True, check=False).returncode != 0:
            # Still busy (a file left open by a failed test): detach it, so that no mount outlives the test.
            subprocess.run(["umount", "--lazy", str(mount)], capture_output=True, check=True)


# --- The korvel command ------------------------------------------------------------------------


def korvel_command() -> str:
    """The installed console script (beside this interpreter), not a module run from the tree."""
    path = Path(sysconfig.get_path("scripts")) / "korvel"
    if not path.is_file():
        pytest.fail("the korvel command is not installed: run `pip install .` first")
    return str(path)


def run_korvel(*args: str, timeout: float = 60.0, cwd: Path | None = None) -> subprocess.CompletedProcess[str]:
    """Runs `korvel ARGS...` to its end with its output captured (so: piped, not a terminal)."""
    return subprocess.run([korvel_command(), *args], capture_output=True, text=True, timeout=timeout, cwd=cwd,
                          stdin=subprocess.DEVNULL, check=False)


def read_lines(process: subprocess.Popen[str], count: int, timeout: float = WAIT, *, stderr: bool = False
               ) -> list[str]:
    """`count` lines of the process's standard output (or error), or a failure when they do
    not come. Reads the descriptor a byte at a time, so that nothing after them is taken."""
    stream = process.stderr if stderr else process.stdout
    assert stream is not None
    fd = stream.fileno()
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


@pytest.fixture
def zone() -> Iterator[None]:
    """Lets a test set TZ for this process; the zone the process had comes back after it."""
    before = os.environ.get("TZ")
    try:
        yield
    finally:
        if before is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = before
        time.tzset()
