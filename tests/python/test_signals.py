"""Signals while a call blocks, as Python's own sockets treat them: a handler that
returns lets the call carry on against its deadline, a handler that raises ends the
call with its exception. Each program runs in a child interpreter, so a hang is a
failed test, not a lost test run."""

from __future__ import annotations

import subprocess
from collections.abc import Callable

import pytest

from conftest import Node, id_reply, run_python

HANG_LIMIT = 30.0  # a fixed call answers within a second or two

# A node scripted in the child: answers the identification request, then never reads.
# Its small receive buffer makes a send of a few megabytes block.
STALLED_NODE = """
import socket, sys, threading
server = socket.create_server(("127.0.0.1", 0))
server.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
def node():
    conn, _ = server.accept()
    conn.recv(5)
    conn.sendall(bytes.fromhex(sys.argv[1]))
    threading.Event().wait()
threading.Thread(target=node, daemon=True).start()
PORT = server.getsockname()[1]
"""

# A client connected to that node, and a thread that raises Alarm (SIGALRM) in the main
# thread once send_packet is blocked: the system lists the call a thread sleeps in.
ALARM_ONCE_BLOCKED = """
import os, platform, signal, time, Korvel
class Alarm(Exception):
    pass
def on_alarm(signum, frame):
    raise Alarm
SENDTO = {"x86_64": 44, "aarch64": 206}[platform.machine()]
def alarm_once_blocked(tid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(f"/proc/self/task/{tid}/syscall") as f:
            if f.read().split()[0] == str(SENDTO):
                break
        time.sleep(0.01)
    os.kill(os.getpid(), signal.SIGALRM)
c = Korvel.DeviceClient("127.0.0.1", PORT)
c.connect()
signal.signal(signal.SIGALRM, on_alarm)
threading.Thread(target=alarm_once_blocked, args=(threading.get_native_id(),), daemon=True).start()
"""

# A listener whose accept queue is full: the system drops further connection requests.
FULL_QUEUE = """
import select, socket
server = socket.create_server(("127.0.0.1", 0), backlog=1)
PORT = server.getsockname()[1]
queued = []
while True:
    s = socket.socket()
    s.setblocking(False)
    s.connect_ex(("127.0.0.1", PORT))
    # A queued connection completes at once on loopback; a dropped one waits a second.
    if not select.select([], [s], [], 0.5)[1]:
        s.close()
        break
    queued.append(s)
"""


def run(code: str, *args: str) -> subprocess.CompletedProcess[str]:
    try:
        return run_python(code, *args, timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still blocked after {HANG_LIMIT} s")


def test_raising_handler_ends_a_blocked_send() -> None:
    code = STALLED_NODE + ALARM_ONCE_BLOCKED + """
try:
    c.send_packet(bytearray(8 << 20))
except Alarm as e:
    print(type(e).__name__, e.__context__)
"""
    result = run(code, id_reply(255, 1).hex())
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Alarm None\nModule cleaning up...\n"


def test_handler_that_returns_does_not_fail_connect(sim: Callable[..., Node]) -> None:
    node = sim("--id-delay-ms", "300", "--silent")
    code = """
import signal, sys, Korvel
ticks = []
signal.signal(signal.SIGALRM, lambda signum, frame: ticks.append(1))
signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
connected = 0
for _ in range(10):
    c = Korvel.DeviceClient("127.0.0.1", int(sys.argv[1]))
    c.connect()
    connected += c.get_unique_id() != 0
    del c
signal.setitimer(signal.ITIMER_REAL, 0)
print(connected, len(ticks) >= 10)
"""
    result = run(code, str(node.port))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "10 True\nModule cleaning up...\n"


@pytest.mark.parametrize("phase", ["tcp connect", "handshake"])
def test_ctrl_c_during_connect_raises_keyboard_interrupt(sim: Callable[..., Node], phase: str) -> None:
    prelude = FULL_QUEUE if phase == "tcp connect" else f"PORT = {sim('--no-id', '--silent').port}\n"
    code = prelude + """
import os, signal, threading, Korvel
c = Korvel.DeviceClient("127.0.0.1", PORT)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    c.connect()
except KeyboardInterrupt as e:
    print("KeyboardInterrupt", e.__context__)
"""
    result = run(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "KeyboardInterrupt None\nModule cleaning up...\n"


def test_ctrl_c_while_a_large_list_is_converted_ends_the_send() -> None:
    # The node's buffers are full, so the next send blocks at once. The signal lands while
    # the list is converted, with the lock held: its handler can only run once the
    # conversion is done, and must then end the call before the send blocks.
    code = STALLED_NODE + ALARM_ONCE_BLOCKED + """
try:
    c.send_packet(bytearray(8 << 20))  # fills what the node's side can hold
except Alarm:
    pass
packet = [0] * (40 << 20)
# From the kernel, not a thread: no Python thread runs while the list is converted.
signal.signal(signal.SIGALRM, signal.default_int_handler)
signal.setitimer(signal.ITIMER_REAL, 0.05)
try:
    c.send_packet(packet)
except KeyboardInterrupt as e:
    print("KeyboardInterrupt", e.__context__)
"""
    result = run(code, id_reply(255, 1).hex())
    assert result.returncode == 0, result.stderr
    assert result.stdout == "KeyboardInterrupt None\nModule cleaning up...\n"
