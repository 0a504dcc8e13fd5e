"""Arguments and results crossing the boundary: byte lists, ports and addresses,
identifiers, protocol objects, dictionaries of values."""

from __future__ import annotations

import decimal
import socket
from collections.abc import Callable, Iterator

import pytest

import Korvel
from conftest import Node, ScriptedNode, frame, identifying, run_python

MARK = bytes([0xAA, 0xBB, 0xCC])


@pytest.fixture
def peer(scripted: Callable[..., ScriptedNode]) -> Iterator[tuple[Korvel.DeviceClient, ScriptedNode]]:
    node = scripted(identifying(255, 0x0102030405060708))
    client = Korvel.DeviceClient("127.0.0.1", node.port)
    client.connect()
    yield client, node
    client.disconnect()


def gen() -> Iterator[int]:
    yield 1
    yield 2


SENT = [
    ("list", [0, 1, 127, 255], b"\x00\x01\x7f\xff"),
    ("bytearray", bytearray(b"\x10\x20"), b"\x10\x20"),
    ("tuple", (3, 4), b"\x03\x04"),
    ("range", range(5, 8), b"\x05\x06\x07"),
    ("bools", [True, False], b"\x01\x00"),
    ("generator", gen(), b"\x01\x02"),
    ("set", {5}, b"\x05"),
    ("frozenset", frozenset({9}), b"\x09"),
    ("dict keys", {6: None}.keys(), b"\x06"),
    ("map", map(int, "12"), b"\x01\x02"),
    ("decimal truncated", [decimal.Decimal("7.9")], b"\x07"),
    ("empty", [], b""),
]


@pytest.mark.parametrize(("case", "packet", "wire"), SENT, ids=[s[0] for s in SENT])
def test_send_packet_accepts_byte_lists(peer: tuple[Korvel.DeviceClient, ScriptedNode], case: str,
                                         packet: object, wire: bytes) -> None:
    client, node = peer
    client.send_packet(packet)  # type: ignore[arg-type]
    client.send_packet(list(MARK))
    assert node.wait_received(lambda got: got.endswith(MARK))
    assert node.received == bytearray(b"\x04\xfa\x02\xfe\x00" + wire + MARK)


REJECTED = [
    ("bytes", b"\x01"),
    ("str", "ab"),
    ("too big", [1, 256]),
    ("negative", [-1]),
    ("float", [1.0]),
    ("None element", [None]),
    ("int", 5),
    ("dict", {1: 2}),
]


@pytest.mark.parametrize(("case", "packet"), REJECTED, ids=[r[0] for r in REJECTED])
def test_send_packet_rejects_what_does_not_convert(peer: tuple[Korvel.DeviceClient, ScriptedNode], case: str,
                                                   packet: object) -> None:
    client, node = peer
    with pytest.raises(TypeError, match=r"send_packet\(\): incompatible function arguments"):
        client.send_packet(packet)  # type: ignore[arg-type]
    client.send_packet(list(MARK))
    assert node.wait_received(lambda got: got.endswith(MARK))
    assert node.received == bytearray(b"\x04\xfa\x02\xfe\x00" + MARK)  # nothing partial went out


def test_python_error_while_converting_propagates_unchanged() -> None:
    def failing() -> Iterator[int]:
        yield 1
        raise KeyError("from generator")

    class BadLength:
        def __len__(self) -> int:
            raise ZeroDivisionError("no length")

        def __getitem__(self, i: int) -> int:
            return 1

    with pytest.raises(KeyError, match="from generator"):
        Korvel.VessiraProtocol().interpret_data(failing())  # type: ignore[arg-type]
    with pytest.raises(ZeroDivisionError):
        Korvel.VessiraProtocol().interpret_data(BadLength())  # type: ignore[arg-type]


@pytest.mark.parametrize(("ip", "port"), [(b"127.0.0.1", 1), (bytearray(b"127.0.0.1"), 1), ("127.0.0.1", True),
                                           ("127.0.0.1", 65535)])
def test_constructor_accepts(ip: object, port: object) -> None:
    Korvel.DeviceClient(ip, port)  # type: ignore[arg-type]


@pytest.mark.parametrize(("ip", "port"), [("127.0.0.1", 2**31), ("127.0.0.1", -(2**31) - 1), ("127.0.0.1", 1.0),
                                           ("127.0.0.1", "1"), (1, 1), (None, 1)])
def test_constructor_rejects_unconvertible_arguments(ip: object, port: object) -> None:
    with pytest.raises(TypeError, match=r"__init__\(\): incompatible constructor arguments"):
        Korvel.DeviceClient(ip, port)  # type: ignore[arg-type]


def test_out_of_range_port_is_a_socket_error() -> None:
    with pytest.raises(Korvel.SocketError):
        Korvel.DeviceClient("127.0.0.1", 2**31 - 1)


def test_method_on_object_of_another_class() -> None:
    with pytest.raises(TypeError):
        Korvel.DeviceClient.connect(Korvel.VessiraProtocol())  # type: ignore[arg-type]


def test_results_are_new_objects() -> None:
    protocol = Korvel.StrainorProtocol()
    first = protocol.create_rejection_packet()
    assert first == [4, 253, 2, 255, 0]
    first.append(1)
    assert protocol.create_rejection_packet() == [4, 253, 2, 255, 0]
    decoded = protocol.deconstruct_packet([7, 232, 231, 253, 255, 102, 8, 0])
    assert decoded == (253, [255, 102, 8]) and type(decoded) is tuple


def test_interpret_data_values_and_key_order() -> None:
    assert Korvel.VessiraProtocol().interpret_data([255, 102, 8]) == {"Temperature_C": 21.5}
    values = Korvel.StrainorProtocol().interpret_data([255, 7, 254, 254, 104, 57])
    assert list(values.items()) == [("Flowrate_LM", -5.050000190734863), ("Pressure_PSI", 14.696000099182129)]
    assert all(type(v) is float for v in values.values())


# --- Results that need an identified node ---------------------------------------------------


@pytest.mark.parametrize(("model", "device_type", "protocol"), [
    ("vessira", Korvel.DeviceType.VESSIRA, Korvel.VessiraProtocol),
    ("strainor", Korvel.DeviceType.STRAINOR, Korvel.StrainorProtocol),
])
def test_identified_node(sim: Callable[..., Node], model: str, device_type: object, protocol: type) -> None:
    node = sim("--model", model, "--id", "0x8000000000000001", "--silent")
    client = node.connect()
    try:
        assert client.get_device_type() == device_type
        assert client.get_unique_id() == 0x8000000000000001
        handler = client.get_protocol_handler()
        assert type(handler) is protocol
        assert client.get_protocol_handler() is handler
    finally:
        client.disconnect()


def test_protocol_handler_outlives_its_client(sim: Callable[..., Node]) -> None:
    client = sim("--silent").connect()
    handler = client.get_protocol_handler()
    client.disconnect()
    del client
    assert handler is not None and handler.interpret_data([255, 102, 8]) == {"Temperature_C": 21.5}


def test_unrecognised_device_code(sim: Callable[..., Node]) -> None:
    node = sim("--model", "7", "--id", "42", "--silent")
    result = run_python(
        "import sys, Korvel\n"
        "c = Korvel.DeviceClient('127.0.0.1', int(sys.argv[1]))\n"
        "c.connect()\n"
        "print(c.get_device_type() == Korvel.UNKNOWN, c.get_protocol_handler(), c.get_unique_id())\n"
        "c.disconnect()\n",
        str(node.port),
    )
    assert result.returncode == 0, result.stderr
    assert result.stderr == 'WARNING: Device type not recognised. Type "UNKNOWN" assigned.\n'
    assert result.stdout == "True None 42\nModule cleaning up...\n"


def test_connect_failures(scripted: Callable[..., ScriptedNode]) -> None:
    with socket.socket() as unused:
        unused.bind(("127.0.0.1", 0))
        port = unused.getsockname()[1]
        client = Korvel.DeviceClient("127.0.0.1", port)
        with pytest.raises(Korvel.SocketError, match=r"^Socket: Failed to connect to device$"):
            client.connect()
    with pytest.raises(Korvel.LogicError):
        client.get_device_type()

    def four_data_packets(node: ScriptedNode, conn: socket.socket) -> None:
        node.read_until(b"\xfe\x00", conn)
        for _ in range(4):
            conn.sendall(frame(253, b"\xff\x00\x00"))
        node.pump(conn)

    node = scripted(four_data_packets)
    client = Korvel.DeviceClient("127.0.0.1", node.port)
    with pytest.raises(Korvel.ProtocolError, match=r"^Protocol: Device failed to send its ID$"):
        client.connect()
    client.disconnect()
