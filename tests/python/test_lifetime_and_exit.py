"""Blocking calls that let Python run, programs that end while listeners run, and
clients destroyed or rewired from inside their own callbacks. Each program runs in a
child interpreter, so a crash or a hang is a failed test, not a lost test run."""

from __future__ import annotations

import socket
import threading
from collections.abc import Callable

import pytest

import Korvel
from conftest import ID_REQUEST, Node, Recorder, ScriptedNode, id_reply, run_python

# --- a. Blocking calls release the interpreter lock --------------------------------------


def test_connect_lets_python_threads_run(scripted: Callable[..., ScriptedNode], sim: Callable[..., Node],
                                         recorder: Recorder) -> None:
    # Another client keeps delivering events while connect waits; the node answers the
    # identification request only once it has seen 20 more of them.
    listening = sim("--rate", "1000").connect()
    recorder.install(listening)
    listening.start_listening()

    def answer_late(node: ScriptedNode, conn: socket.socket) -> None:
        node.read_until(ID_REQUEST, conn)
        seen = len(recorder.data)
        if recorder.wait(lambda r: len(r.data) >= seen + 20, timeout=4):
            conn.sendall(id_reply(255, 7))
        node.pump(conn)

    node = scripted(answer_late)
    client = Korvel.DeviceClient("127.0.0.1", node.port)
    client.connect()
    assert client.get_unique_id() == 7
    client.disconnect()
    listening.disconnect()


def test_send_packet_lets_python_threads_run() -> None:
    # 32 MB cannot fit in the socket buffers: the send completes only if the Python
    # thread that reads the other end gets to run meanwhile.
    code = """
import socket, sys, threading, Korvel
server = socket.create_server(("127.0.0.1", 0))
got = []
def node():
    conn, _ = server.accept()
    request = conn.recv(5)
    conn.sendall(bytes.fromhex(sys.argv[1]))
    total = 0
    while chunk := conn.recv(1 << 20):
        total += len(chunk)
    got.append(total)
t = threading.Thread(target=node)
t.start()
c = Korvel.DeviceClient("127.0.0.1", server.getsockname()[1])
c.connect()
c.send_packet(bytearray(32 << 20))
c.disconnect()
t.join(30)
print(got)
"""
    result = run_python(code, id_reply(255, 1).hex(), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"[{32 << 20}]\nModule cleaning up...\n"


# --- b. Safe exit -----------------------------------------------------------------------------

PRELUDE = """
import gc, sys, threading, Korvel
PORT = int(sys.argv[1])
def listening_client(on_data=None):
    first = threading.Event()
    def record(client, header, data):
        first.set()
    c = Korvel.DeviceClient("127.0.0.1", PORT)
    c.connect()
    c.assign_handlers(on_data or record, None, None)
    c.start_listening()
    if on_data is None:
        assert first.wait(10)
    return c
"""

EXITS = [
    ("client still referenced", "c = listening_client()\nprint('end')\n", 0),
    ("several clients", "cs = [listening_client() for _ in range(4)]\nprint('end')\n", 0),
    ("reference cycle", """
class Monitor:
    def __init__(self):
        self.seen = threading.Event()
        self.client = listening_client(self.on_data)
    def on_data(self, client, header, data):
        self.seen.set()
m = Monitor()
assert m.seen.wait(10)
del m
gc.collect()
print('end')
""", 0),
    ("sys.exit", "c = listening_client()\nprint('end')\nsys.exit(3)\n", 3),
    ("uncaught exception", "c = listening_client()\nprint('end')\nraise SystemError('boom')\n", 1),
    ("client destroyed in its own callback just before the end", """
import weakref
holder, gone = [], threading.Event()
def on_data(client, header, data):
    holder.clear()
c = Korvel.DeviceClient("127.0.0.1", PORT)
c.connect()
weakref.finalize(c, gone.set)
c.assign_handlers(on_data)
holder.append(c)
del c
holder[0].start_listening()
assert gone.wait(10)
print('end')
""", 0),
    ("daemon thread sending at the end", """
started = threading.Event()
def send_forever():
    c = Korvel.DeviceClient("127.0.0.1", PORT)
    c.connect()
    started.set()
    while True:
        c.send_packet(list(range(1, 200)) * 50)
threading.Thread(target=send_forever, daemon=True).start()
assert started.wait(10)
print('end')
""", 0),
    ("busy callbacks", """
def heavy(client, header, data):
    sum(range(2000))
    client.get_protocol_handler().interpret_data(data)
cs = [listening_client(heavy) for _ in range(3)]
print('end')
""", 0),
]


@pytest.mark.parametrize(("case", "body", "status"), EXITS, ids=[e[0] for e in EXITS])
def test_program_ends_while_listeners_run(sim: Callable[..., Node], case: str, body: str, status: int) -> None:
    node = sim("--flood")
    result = run_python(PRELUDE + body, str(node.port), timeout=60)
    assert result.returncode == status, result.stderr
    assert result.stdout == "end\nModule cleaning up...\n"
    assert "Fatal Python error" not in result.stderr and "terminate called" not in result.stderr
    if status != 1:
        assert result.stderr == ""
    else:
        assert result.stderr.rstrip().endswith("SystemError: boom")


# --- c. Lifetime from Python --------------------------------------------------------------------

LIFETIMES = [
    ("delete while listening", """
for _ in range(20):
    c = listening_client()
    del c
"""),
    ("delete from another thread", """
for _ in range(10):
    c = listening_client()
    holder = [c]
    del c
    t = threading.Thread(target=holder.clear)
    t.start()
    t.join(10)
"""),
    ("assign_handlers inside own callback", """
for _ in range(10):
    second_seen = threading.Event()
    def second(client, header, data):
        second_seen.set()
    def first(client, header, data):
        client.assign_handlers(second)
    c = listening_client(first)
    assert second_seen.wait(10)
    del c
"""),
    ("disconnect inside own callback", """
for _ in range(10):
    fatal = threading.Event()
    def on_data(client, header, data):
        client.disconnect()
    c = Korvel.DeviceClient("127.0.0.1", PORT)
    c.connect()
    c.assign_handlers(on_data, None, lambda client, code, message: fatal.set() if code == 101 else None)
    c.start_listening()
    assert fatal.wait(10)
    del c
"""),
    ("last reference dropped inside own callback", """
import weakref
for _ in range(20):
    gone = threading.Event()
    holder = []
    def on_data(client, header, data):
        holder.clear()
    c = Korvel.DeviceClient("127.0.0.1", PORT)
    c.connect()
    weakref.finalize(c, gone.set)
    c.assign_handlers(on_data)
    holder.append(c)
    del c
    holder[0].start_listening()
    assert gone.wait(10)
"""),
    ("restart after the link ended", """
# Each run ends at once (the link is down) while the fatal callback swaps the handlers,
# so the ended thread may still need the lock as start_listening begins the next.
import time
def restart(client):
    # The flags clear just after the fatal callback returns; until then a restart is refused.
    deadline = time.monotonic() + 10
    while True:
        try:
            return client.start_listening()
        except Korvel.LogicError:
            assert time.monotonic() < deadline
            threading.Event().wait(0.001)
c = Korvel.DeviceClient("127.0.0.1", PORT)
c.connect()
c.disconnect()
for _ in range(50):
    fatal = threading.Event()
    c.assign_handlers(lambda *a: None, None, lambda client, code, message: (client.assign_handlers(print), fatal.set()))
    restart(c)
    assert fatal.wait(10)
"""),
    ("old callables released on the listener thread", """
import weakref
for _ in range(20):
    released, second_seen = threading.Event(), threading.Event()
    class First:
        def __call__(self, client, header, data):
            client.assign_handlers(lambda *a: second_seen.set())
    first = First()
    weakref.finalize(first, released.set)
    c = listening_client(first)
    del first
    assert released.wait(10) and second_seen.wait(10)
    del c
"""),
]


@pytest.mark.parametrize(("case", "body"), LIFETIMES, ids=[c[0] for c in LIFETIMES])
def test_clients_destroyed_or_rewired_from_callbacks(sim: Callable[..., Node], case: str, body: str) -> None:
    node = sim("--flood")
    result = run_python(PRELUDE + body + "print('end')\n", str(node.port), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "end\nModule cleaning up...\n"
    assert result.stderr == ""


def test_no_callback_after_delete(sim: Callable[..., Node]) -> None:
    client = sim("--flood").connect()
    count = [0]
    changed = threading.Condition()

    def on_data(_client: object, header: int, data: list[int]) -> None:
        with changed:
            count[0] += 1
            changed.notify_all()

    client.assign_handlers(on_data)
    client.start_listening()
    with changed:
        assert changed.wait_for(lambda: count[0] > 10, 10)
    del client  # joins the listener: no callback starts after this
    seen = count[0]
    with changed:
        # A late delivery would show itself here; none may come.
        assert not changed.wait_for(lambda: count[0] > seen, 0.3)
