"""A broker of the tests' own on loopback that speaks just enough MQTT 3.1.1 to play a
misbehaving one: it accepts each connection (CONNACK) and, while `dropping`, closes it
at the first PUBLISH; otherwise it acknowledges every PUBLISH and keeps it. It answers
pings while `ponging`, and answers a CONNECT only while `answering`. One client at a
time, on its own thread."""

from __future__ import annotations

import socket
import threading
from dataclasses import dataclass

CONNECT, PUBLISH, PUBACK, PINGREQ, DISCONNECT = 1, 3, 4, 12, 14


@dataclass
class Published:
    topic: str
    payload: bytes
    retain: bool


def read_exactly(conn: socket.socket, size: int) -> bytes:
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise ConnectionError("closed")
        data += chunk
    return data


def read_packet(conn: socket.socket) -> tuple[int, int, bytes]:
    """(packet type, flags, body)."""
    first = read_exactly(conn, 1)[0]
    length, shift = 0, 0
    while True:
        byte = read_exactly(conn, 1)[0]
        length |= (byte & 0x7F) << shift
        shift += 7
        if not byte & 0x80:
            break
    return first >> 4, first & 0x0F, read_exactly(conn, length)


class FlakyBroker:
    def __init__(self) -> None:
        self.dropping = True
        self.ponging = True
        self.answering = True
        self.acking = True  # False: QoS 1 messages are taken and never acknowledged
        self.connects = 0
        self.pings = 0
        self.received: list[Published] = []
        self.changed = threading.Condition()
        self._server = socket.create_server(("127.0.0.1", 0))
        self.port = self._server.getsockname()[1]
        self._closing = False
        self._conn: socket.socket | None = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def wait(self, predicate: object, timeout: float) -> bool:
        with self.changed:
            return self.changed.wait_for(predicate, timeout)  # type: ignore[arg-type]

    def _serve(self) -> None:
        while not self._closing:
            try:
                conn, _ = self._server.accept()
            except OSError:
                return
            self._conn = conn
            with conn:
                try:
                    self._session(conn)
                except (ConnectionError, OSError):
                    pass

    def _session(self, conn: socket.socket) -> None:
        kind, _, _ = read_packet(conn)
        if kind != CONNECT:
            return
        if not self.answering:
            while True:  # until the client gives up
                read_packet(conn)
        conn.sendall(b"\x20\x02\x00\x00")
        with self.changed:
            self.connects += 1
            self.changed.notify_all()
        while True:
            kind, flags, body = read_packet(conn)
            if kind == PINGREQ:
                with self.changed:
                    self.pings += 1
                if self.ponging:
                    conn.sendall(b"\xd0\x00")
            elif kind == DISCONNECT:
                return
            elif kind == PUBLISH:
                if self.dropping:
                    return
                size = int.from_bytes(body[:2], "big")
                topic, rest = body[2:2 + size].decode(), body[2 + size:]
                if flags & 0x06:  # QoS 1: a message id, acknowledged
                    if self.acking:
                        conn.sendall(b"\x40\x02" + rest[:2])
                    rest = rest[2:]
                with self.changed:
                    self.received.append(Published(topic, rest, bool(flags & 0x01)))
                    self.changed.notify_all()

    def close(self) -> None:
        self._closing = True
        for sock in (self._server, self._conn):
            if sock is not None:  # shutdown, unlike close, wakes the thread blocked on it
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._thread.join(5.0)
        self._server.close()
