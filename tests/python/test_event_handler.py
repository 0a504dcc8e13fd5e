"""Callbacks: what they receive, on which thread, failures reported on standard
error, replacing handlers, and calling back into the module from a callback."""

from __future__ import annotations

import socket
import threading
import weakref
from collections.abc import Callable

import pytest

import Korvel
from conftest import (
    REJECTION,
    WAIT,
    Node,
    Recorder,
    ScriptedNode,
    frame,
    id_reply,
    identifying,
    run_python,
    run_python_repeatedly,
)


def test_data_events(sim: Callable[..., Node], recorder: Recorder) -> None:
    client = sim("--rate", "200", "--count", "5").connect()
    recorder.install(client)
    client.start_listening()
    assert recorder.wait(lambda r: len(r.data) == 5)
    for who, header, data in recorder.data:
        assert who is client  # the application's own object, not a copy
        assert type(header) is int and header == 253
        assert type(data) is list and len(data) == 3 and data[0] == 255
        assert set(client.get_protocol_handler().interpret_data(data)) == {"Temperature_C"}  # type: ignore[union-attr]
    assert recorder.threads and threading.get_ident() not in recorder.threads
    assert recorder.warnings == [] and recorder.fatals == []
    with pytest.raises(Korvel.LogicError, match=r"^Logic: Listen thread already created$"):
        client.start_listening()
    client.disconnect()
    assert recorder.wait(lambda r: len(r.fatals) == 1)
    _, code, message = recorder.fatals[0]
    assert type(code) is int and code == 101 and Korvel.AsyncErrorCode(code) == Korvel.SOCKET_FAILURE
    assert isinstance(message, str) and message


def test_empty_data_and_bad_frames(scripted: Callable[..., ScriptedNode], recorder: Recorder) -> None:
    send_next = threading.Event()

    def script(node: ScriptedNode, conn: socket.socket) -> None:
        send_next.wait(10)
        conn.sendall(frame(253, b""))
        conn.sendall(frame(253, b"\xff\x01\x00", bad_crc=True))
        node.pump(conn)

    node = scripted(identifying(254, 1, script))
    client = Korvel.DeviceClient("127.0.0.1", node.port)
    client.connect()
    recorder.install(client)
    client.start_listening()
    send_next.set()
    assert recorder.wait(lambda r: len(r.data) == 1 and len(r.warnings) == 1)
    assert recorder.data[0][1:] == (253, [])
    assert recorder.warnings[0][1:] == (200, "CRC: CRC failed check failed.")
    assert recorder.warnings[0][0] is client
    assert node.wait_received(lambda got: got.endswith(REJECTION))
    client.disconnect()


def test_callback_may_call_back_into_the_module(sim: Callable[..., Node]) -> None:
    node = sim("--rate", "200", "--count", "3")
    client = node.connect()
    values: list[dict[str, float]] = []
    done = threading.Event()

    def on_data(c: Korvel.DeviceClient, header: int, data: list[int]) -> None:
        handler = c.get_protocol_handler()
        assert handler is not None
        values.append(handler.interpret_data(data))
        c.send_packet(c.get_protocol_handler().create_rejection_packet())  # type: ignore[union-attr]
        if len(values) == 3:
            done.set()

    client.assign_handlers(on_data)
    client.start_listening()
    assert done.wait(10)
    assert all(list(v) == ["Temperature_C"] and isinstance(v["Temperature_C"], float) for v in values)
    client.disconnect()


def test_assign_handlers_arguments() -> None:
    client = Korvel.DeviceClient("127.0.0.1", 1)
    for not_callable in (None, 5, "f"):
        with pytest.raises(TypeError, match=r"assign_handlers\(\): incompatible function arguments"):
            client.assign_handlers(not_callable)  # type: ignore[arg-type]
    with pytest.raises(Korvel.LogicError, match="callbackHandler"):
        client.start_listening()  # the failed calls installed nothing
    client.assign_handlers(print, 0, "")  # type: ignore[arg-type]


def test_replacing_handlers_releases_the_old_callables(sim: Callable[..., Node]) -> None:
    client = sim("--rate", "100").connect()

    class Callback:
        def __init__(self) -> None:
            self.called = threading.Event()

        def __call__(self, *args: object) -> None:
            self.called.set()

    # Not listening: the old handler dies within the second call.
    first = Callback()
    gone = weakref.ref(first)
    client.assign_handlers(first, first, first)
    del first
    client.assign_handlers(Callback())
    assert gone() is None

    # Listening: a delivery in flight may hold the old handler until it returns.
    first, second = Callback(), Callback()
    released = threading.Event()
    weakref.finalize(first, released.set)
    client.assign_handlers(first, first, first)
    client.start_listening()
    assert first.called.wait(10)
    client.assign_handlers(second)
    del first
    assert released.wait(10)
    second.called.clear()
    assert second.called.wait(10)
    client.disconnect()


# --- What the handler writes on standard error (checked in a child interpreter) ----------------

FAILING_CALLBACKS = """
import sys, threading, Korvel
port, case = int(sys.argv[1]), sys.argv[2]
calls, fatal = [], threading.Event()
def bad(client, header, data):
    calls.append(header)
    raise ValueError("bad")
def interrupt(client, header, data):
    calls.append(header)
    raise KeyboardInterrupt
def two_params(client, header):
    calls.append(header)
def good(client, header, data):
    calls.append(header)
handlers = {
    "raises": (bad, None),
    "interrupt": (interrupt, None),
    "two params": (two_params, None),
    "warning not callable": (good, 5),
    "only data": (good, None),
}
on_data, on_warning = handlers[case]
client = Korvel.DeviceClient("127.0.0.1", port)
client.connect()
client.assign_handlers(on_data, on_warning, lambda *a: fatal.set())
client.start_listening()
assert fatal.wait(20), "no fatal event"
print(len(calls))
"""

# The node sends good and bad frames (every 2nd fails its CRC), then closes.
FAILURE_REPORTS = [
    ("raises", "Exception in Python callback: ValueError: bad"),
    ("interrupt", "Exception in Python callback: KeyboardInterrupt"),
    ("two params", "Exception in Python callback: TypeError: "),
    ("warning not callable", "Exception in Python callback: TypeError: "),
    ("only data", None),
]


@pytest.mark.parametrize(("case", "report"), FAILURE_REPORTS, ids=[f[0] for f in FAILURE_REPORTS])
def test_failing_callbacks_are_reported_and_the_listener_goes_on(sim: Callable[..., Node], case: str,
                                                                 report: str | None) -> None:
    node = sim("--rate", "200", "--count", "8", "--bad-crc-every", "2", "--close-after", "8")
    result = run_python(FAILING_CALLBACKS, str(node.port), case)
    assert result.returncode == 0, result.stderr
    calls, cleanup = result.stdout.splitlines()
    assert cleanup == "Module cleaning up..."
    assert int(calls) == (0 if case == "two params" else 4)  # every good packet reached the callable
    if report is None:
        assert result.stderr == ""  # dropped warnings print nothing
        return
    reports = [line for line in result.stderr.splitlines() if line.startswith("Exception in Python callback: ")]
    assert len(reports) >= 2  # the same callable was called again after failing
    assert all(line.startswith(report) for line in reports), result.stderr
    if case == "raises":
        assert "Exception in Python callback: ValueError: bad\n" in result.stderr


def test_report_bypasses_sys_stderr(sim: Callable[..., Node]) -> None:
    node = sim("--rate", "200", "--count", "1", "--close-after", "1")
    code = (
        "import io, sys, threading, Korvel\n"
        "sys.stderr = io.StringIO()\n"
        "done = threading.Event()\n"
        "def bad(c, h, d): raise ValueError('bad')\n"
        "c = Korvel.DeviceClient('127.0.0.1', int(sys.argv[1])); c.connect()\n"
        "c.assign_handlers(bad, None, lambda *a: done.set()); c.start_listening()\n"
        "assert done.wait(20)\n"
        "assert sys.stderr.getvalue() == ''\n"
    )
    result = run_python(code, str(node.port))
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith("Exception in Python callback: ValueError: bad")


def test_failed_allocation_of_the_data_list_is_fatal(sim: Callable[..., Node]) -> None:
    # The 20th callback makes the interpreter's next allocation fail: that is the list of
    # the next packet (the main thread waits on a lock, allocating nothing). It is no
    # error of the callback's: the listener ends with 999, and the callable is not called.
    code = """
import _thread, sys, _testcapi, Korvel
calls, fatals, done = [], [], _thread.allocate_lock()
def on_data(client, header, data):
    calls.append(header)
    if len(calls) == 20:
        _testcapi.set_nomemory(0, 1)
def on_fatal(client, code, message):
    fatals.append((code, message))
    done.release()
c = Korvel.DeviceClient("127.0.0.1", int(sys.argv[1]))
c.connect()
c.assign_handlers(on_data, None, on_fatal)
done.acquire()
c.start_listening()
got = done.acquire(timeout=20)
_testcapi.remove_mem_hooks()
print(got, len(calls), fatals)
"""
    node = sim("--rate", "500")
    result = run_python(code, str(node.port))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "True 20 [(999, 'Unexpected System Error: std::bad_alloc')]\nModule cleaning up...\n"
    assert result.stderr == ""


# --- Many events from one read ------------------------------------------------------------------
# A listener hands over every packet one read brought under one take of the interpreter
# lock; the callbacks must still come one at a time, in order, each to the live client.

BURST = 2000
BAD_EVERY = 100  # packet 50, 150, ... fails its CRC


def burst(bad_every: int = 0) -> bytes:
    """Packets numbered 0 to BURST - 1 (the data is the number), written as one block."""
    return b"".join(frame(253, i.to_bytes(2, "little"), bad_crc=bool(bad_every) and i % bad_every == bad_every // 2)
                    for i in range(BURST))


def test_a_burst_in_one_write_arrives_in_order(scripted: Callable[..., ScriptedNode]) -> None:
    go = threading.Event()

    def script(node: ScriptedNode, conn: socket.socket) -> None:
        go.wait(10)
        conn.sendall(burst(BAD_EVERY))
        node.pump(conn)

    node = scripted(identifying(254, 1, script))
    client = Korvel.DeviceClient("127.0.0.1", node.port)
    client.connect()
    events: list[tuple[str, int]] = []
    strangers: list[object] = []
    done = threading.Event()

    def on_data(who: object, header: int, data: list[int]) -> None:
        events.append(("data", int.from_bytes(bytes(data), "little")))
        if who is not client:
            strangers.append(who)
        if len(events) == BURST:
            done.set()

    def on_warning(who: object, code: int, message: str) -> None:
        events.append(("warning", code))
        if len(events) == BURST:
            done.set()

    client.assign_handlers(on_data, on_warning)
    client.start_listening()
    go.set()
    assert done.wait(WAIT)
    expected = [("warning", 200) if i % BAD_EVERY == BAD_EVERY // 2 else ("data", i) for i in range(BURST)]
    assert events == expected
    assert strangers == []
    rejections = BURST // BAD_EVERY
    assert node.wait_received(lambda got: got.count(REJECTION) == rejections)
    client.disconnect()


# The client's own callback, at packet MIDDLE of a burst (so with more of it read and not
# yet delivered), replaces the handlers, drops the last reference to the client, or keeps
# running Python as the program ends. Run in a child interpreter: the symptoms are crashes
# and hangs.
MID_BURST = """
import socket, sys, threading, weakref, Korvel
case, reply, burst = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
MIDDLE, LAST = 500, int(sys.argv[4]) - 1
server = socket.create_server(("127.0.0.1", 0))
go = threading.Event()
def node():
    conn, _ = server.accept()
    conn.recv(5)
    conn.sendall(reply)
    go.wait(10)
    conn.sendall(burst)
    while conn.recv(4096):
        pass
threading.Thread(target=node, daemon=True).start()
log, holder = [], []
at_middle, last_seen, late = threading.Event(), threading.Event(), threading.Event()
def number(data):
    return int.from_bytes(bytes(data), "little")
def second(client, header, data):
    log.append(("second", number(data)))
    if number(data) == LAST:
        last_seen.set()
def first(client, header, data):
    n = number(data)
    if at_middle.is_set():
        late.set()
    log.append(("first", n))
    if n == MIDDLE:
        if case.startswith("replace"):
            client.assign_handlers(second)
        if case.endswith("delete"):
            holder.clear()
        at_middle.set()
        if case == "busy at exit":
            while True:
                pass
c = Korvel.DeviceClient("127.0.0.1", server.getsockname()[1])
c.connect()
gone = threading.Event()
weakref.finalize(c, gone.set)
c.assign_handlers(first)
holder.append(c)
del c
holder[0].start_listening()
go.set()
assert at_middle.wait(10)
if case == "replace":
    assert last_seen.wait(10)
    assert log == [("first", i) for i in range(MIDDLE + 1)] + [("second", i) for i in range(MIDDLE + 1, LAST + 1)]
    holder.clear()
elif case.endswith("delete"):
    assert gone.wait(10)
    assert not late.wait(0.3) and not last_seen.is_set()  # a late call would show itself here
    assert log == [("first", i) for i in range(MIDDLE + 1)]
print("end")
"""

MID_BURST_CASES = ["replace", "delete", "replace and delete", "busy at exit"]


@pytest.mark.parametrize("case", MID_BURST_CASES)
def test_clients_rewired_deleted_or_exiting_mid_burst(case: str) -> None:
    args = (case, id_reply(254, 1).hex(), burst().hex(), str(BURST))
    for result in run_python_repeatedly(MID_BURST, *args, runs=4, timeout=60):
        assert "terminate called" not in result.stderr and "Fatal Python error" not in result.stderr, result.stderr
        assert (result.returncode, result.stdout) == (0, "end\nModule cleaning up...\n"), result.stderr
        assert result.stderr == ""
