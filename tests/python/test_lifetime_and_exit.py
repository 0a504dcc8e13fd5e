"""Blocking calls that let Python run, programs that end while listeners run or callbacks
block, daemon threads at exit, clients destroyed or rewired from inside their own
callbacks or from other threads, fork, and cycles through callbacks. Each program runs
in a child interpreter, so a crash or a hang is a failed test, not a lost test run."""

from __future__ import annotations

import socket
import threading
import weakref
from collections.abc import Callable

import pytest

import Korvel
from conftest import ID_REQUEST, Node, Recorder, ScriptedNode, frame, id_reply, run_python, run_python_repeatedly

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

    gone = threading.Event()
    weakref.finalize(client, gone.set)
    client.assign_handlers(on_data)
    client.start_listening()
    with changed:
        assert changed.wait_for(lambda: count[0] > 10, 10)
    # Deletes the client and joins the listener, unless a callback in flight holds the
    # client (its argument): then the deletion comes as that callback returns, on the
    # listener thread. Either way no callback starts once the deletion has begun.
    del client
    assert gone.wait(10)
    seen = count[0]
    with changed:
        # A late delivery would show itself here; none may come.
        assert not changed.wait_for(lambda: count[0] > seen, 0.3)


def test_callbacks_get_the_application_object_while_it_is_deleted(sim: Callable[..., Node]) -> None:
    # Another thread deletes the client while its listener, flooded, waits for the lock to
    # deliver the next packet. That delivery must not start; had it started with a
    # stand-in for the dying object, the callback would keep freed memory.
    code = """
import sys, threading, weakref, Korvel
strays = []
for _ in range(200):
    seen = threading.Event()
    c = Korvel.DeviceClient("127.0.0.1", int(sys.argv[1]))
    c.connect()
    def on_data(client, header, data, mine=weakref.ref(c), seen=seen):
        client.get_unique_id()
        if client is not mine():
            strays.append(client)
        seen.set()
    c.assign_handlers(on_data)
    c.start_listening()
    assert seen.wait(10)
    holder = [c]
    del c
    deleter = threading.Thread(target=holder.clear)
    deleter.start()
    deleter.join(10)
for stray in strays:
    stray.get_unique_id()
print(len(strays))
"""
    node = sim("--flood")
    for result in run_python_repeatedly(code, str(node.port), runs=4):
        assert result.returncode == 0, result.stderr
        assert result.stdout == "0\nModule cleaning up...\n"


# --- d. Daemon threads and blocked callbacks at exit ---------------------------------------------

DAEMONS = """
import sys, threading, Korvel
PORT, variant = int(sys.argv[1]), sys.argv[2]
rounds = threading.Semaphore(0)

def retry_connect():
    # The node never identifies itself: each connect() fails after a few ms spent
    # without the lock, so some fail just as the interpreter shuts down.
    while True:
        try:
            Korvel.DeviceClient("127.0.0.1", PORT).connect()
        except Korvel.ProtocolError:
            rounds.release()

def create_and_delete():
    while True:
        c = Korvel.DeviceClient("127.0.0.1", PORT)
        c.assign_handlers(print)
        del c
        rounds.release()

def listen_and_delete():
    while True:
        c = Korvel.DeviceClient("127.0.0.1", PORT)
        c.connect()
        c.assign_handlers(lambda *a: None)
        c.start_listening()
        del c
        rounds.release()

target = {"retry connect": retry_connect, "create and delete": create_and_delete,
          "listen and delete": listen_and_delete}[variant]
for _ in range(4):
    threading.Thread(target=target, daemon=True).start()
for _ in range(20):
    assert rounds.acquire(timeout=10)
print("end")
raise SystemExit(5)
"""

DAEMON_CASES = [
    ("retry connect", ("--no-id", "--rate", "1000")),
    ("create and delete", ()),
    ("listen and delete", ("--flood",)),
]


@pytest.mark.parametrize(("variant", "node_args"), DAEMON_CASES, ids=[c[0] for c in DAEMON_CASES])
def test_daemon_threads_using_the_module_at_exit(sim: Callable[..., Node], variant: str,
                                                 node_args: tuple[str, ...]) -> None:
    node = sim(*node_args)
    for result in run_python_repeatedly(DAEMONS, str(node.port), variant, runs=20):
        assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr, result.stderr
        assert (result.returncode, result.stdout) == (5, "end\nModule cleaning up...\n"), result.stderr


BLOCKED = """
import queue, socket, sys, threading, Korvel
variant, id_reply, data = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
server = socket.create_server(("127.0.0.1", 0))
def node():
    conn, _ = server.accept()
    conn.recv(5)
    conn.sendall(id_reply + data * 3)
    threading.Event().wait()  # reads nothing more, for ever
threading.Thread(target=node, daemon=True).start()
c = Korvel.DeviceClient("127.0.0.1", server.getsockname()[1])
c.connect()
blocked = threading.Event()
full = queue.Queue(maxsize=1)
def on_data(client, header, data):
    if variant == "send to a node that stopped reading":
        blocked.set()
        while True:
            client.send_packet([1] * 65536)
    if full.full():
        blocked.set()
    if variant == "put on a full queue":
        return full.put(data)  # nobody takes from the queue: the second put waits for ever
    while True:  # "retrying put": wakes now and then, also once the interpreter is gone
        try:
            return full.put(data, timeout=0.01)
        except queue.Full:
            pass
c.assign_handlers(on_data)
c.start_listening()
assert blocked.wait(10)
print("end")
raise SystemExit(4)
"""


@pytest.mark.parametrize("variant", ["send to a node that stopped reading", "put on a full queue", "retrying put"])
def test_program_ends_while_a_callback_is_blocked(variant: str) -> None:
    result = run_python(BLOCKED, variant, id_reply(255, 1).hex(), frame(253, b"\xff\x01\x00").hex(), timeout=30)
    assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr, result.stderr
    assert (result.returncode, result.stdout) == (4, "end\nModule cleaning up...\n"), result.stderr


# --- e. Fork -------------------------------------------------------------------------------------

FORK = """
import os, sys, threading, warnings, Korvel
PORT, variant = int(sys.argv[1]), sys.argv[2]
count, fatals = [0], []
changed = threading.Condition()
def on_data(client, header, data):
    with changed:
        count[0] += 1
        changed.notify_all()
def on_fatal(client, code, message):
    with changed:
        fatals.append(code)
        changed.notify_all()
c = Korvel.DeviceClient("127.0.0.1", PORT)
c.connect()
c.assign_handlers(on_data, None, on_fatal)
c.start_listening()
with changed:
    assert changed.wait_for(lambda: count[0] > 0, 10)
warnings.simplefilter("ignore", DeprecationWarning)  # newer Pythons warn of fork with threads
pid = os.fork()
if pid == 0:
    if variant == "del":
        del c
    elif variant == "disconnect":
        c.disconnect()
    sys.exit(0)  # a normal exit: the exit hook, then the interpreter's teardown
status = []
waiter = threading.Thread(target=lambda: status.append(os.waitpid(pid, 0)[1]), daemon=True)
waiter.start()
waiter.join(20)
if not status:
    os.kill(pid, 9)
print("child", status)
with changed:
    seen = count[0]
    print("parent receives", changed.wait_for(lambda: count[0] > seen + 20, 10), fatals)
"""


@pytest.mark.parametrize("variant", ["del", "disconnect", "exit"])
def test_forked_child_leaves_the_parents_link_alone(sim: Callable[..., Node], variant: str) -> None:
    node = sim("--rate", "500")
    result = run_python(FORK, str(node.port), variant, timeout=60)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "child [0]" in lines and "parent receives True []" in lines, result.stdout + result.stderr
    assert result.stderr == ""


# --- f. Reference cycles through callbacks -------------------------------------------------------


def test_cycles_through_callbacks_are_collected(sim: Callable[..., Node]) -> None:
    # The usual pattern: an object owns a listening client and gives it its own methods.
    code = """
import gc, os, sys, threading, time, weakref, Korvel
def open_descriptors():
    return len(os.listdir("/proc/self/fd"))
def threads():
    return len(os.listdir("/proc/self/task"))
class Monitor:
    def __init__(self):
        self.seen = threading.Event()
        self.client = Korvel.DeviceClient("127.0.0.1", int(sys.argv[1]))
        self.client.connect()
        self.client.assign_handlers(self.on_data, self.on_event, self.on_event)
        self.client.start_listening()
    def on_data(self, client, header, data):
        self.seen.set()
    def on_event(self, client, code, message):
        pass
gc.disable()  # only the explicit collection below
before = (open_descriptors(), threads())
monitors = [Monitor() for _ in range(20)]
assert all(m.seen.wait(10) for m in monitors)
alive = [weakref.ref(m) for m in monitors]
del monitors
gc.collect()
print(sum(ref() is not None for ref in alive))
# A joined thread may still be listed for a moment: poll, with a deadline.
deadline = time.monotonic() + 10
while (open_descriptors(), threads()) != before and time.monotonic() < deadline:
    threading.Event().wait(0.01)
print((open_descriptors(), threads()) == before or ((open_descriptors(), threads()), before))
"""
    node = sim("--rate", "200")
    result = run_python(code, str(node.port))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "0\nTrue\nModule cleaning up...\n"
