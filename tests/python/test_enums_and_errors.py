"""Classic enumerations and the library's exception types with their translation."""

from __future__ import annotations

import copy
import enum
import pickle
from collections.abc import Iterator
from typing import Any

import pytest

import Korvel

ENUMS = [
    (Korvel.DeviceType, Korvel, "Korvel", [("UNKNOWN", 0), ("VESSIRA", 1), ("STRAINOR", 2)]),
    (Korvel.NodeHeader.General, Korvel.NodeHeader, "Korvel.NodeHeader", [("MalformedPacket", 255), ("Data", 253)]),
    (Korvel.NodeHeader.Vessira, Korvel.NodeHeader, "Korvel.NodeHeader", []),
    (Korvel.AsyncErrorCode, Korvel, "Korvel",
     [("TIMEOUT_OR_INACTIVITY", 100), ("SOCKET_FAILURE", 101), ("LIBRARY_FATAL", 200), ("UNEXPECTED_SYSTEM_ERR", 999)]),
]


@pytest.mark.parametrize(("t", "scope", "module", "members"), ENUMS, ids=[e[0].__name__ for e in ENUMS])
def test_enumeration_faces(t: Any, scope: object, module: str, members: list[tuple[str, int]]) -> None:
    assert not issubclass(t, enum.Enum)
    assert t.__module__ == module and t.__qualname__ == t.__name__
    assert list(t.__members__) == [name for name, _ in members]
    assert t.__doc__ == "Members:" + "".join(f"\n\n  {name}" for name, _ in members)
    for name, value in members:
        member = getattr(t, name)
        assert getattr(scope, name) is member  # exported
        assert isinstance(member, t)
        assert (member.value, int(member), member.__index__(), hash(member)) == (value, value, value, value)
        assert member.name == name
        assert str(member) == f"{t.__name__}.{name}"
        assert repr(member) == f"<{t.__name__}.{name}: {value}>"
        made = t(value)
        assert made == member and made is not member
        assert member != value and not (member == value)


def test_comparison_is_strict_and_unordered() -> None:
    assert Korvel.AsyncErrorCode(101) == Korvel.SOCKET_FAILURE
    assert 101 != Korvel.SOCKET_FAILURE
    assert Korvel.DeviceType.VESSIRA != Korvel.NodeHeader.General.Data
    assert Korvel.DeviceType(1) != Korvel.AsyncErrorCode(1)
    for op in (lambda a, b: a < b, lambda a, b: a + b, lambda a, b: a & b, lambda a, b: a | b):
        with pytest.raises(TypeError):
            op(Korvel.DeviceType.VESSIRA, Korvel.DeviceType.STRAINOR)
    assert {Korvel.VESSIRA: "v"}[Korvel.DeviceType(1)] == "v"


@pytest.mark.parametrize("value", [7, -5])
def test_value_without_member(value: int) -> None:
    odd = Korvel.DeviceType(value)
    assert odd.name == "???"
    assert str(odd) == "DeviceType.???"
    assert repr(odd) == f"<DeviceType.???: {value}>"


@pytest.mark.parametrize("value", [256, -1, 1.0, "1"])
def test_value_that_does_not_fit_is_rejected(value: object) -> None:
    with pytest.raises(TypeError):
        Korvel.NodeHeader.General(value)  # type: ignore[arg-type]


def test_members_survive_pickling_and_copying() -> None:
    member = Korvel.AsyncErrorCode.LIBRARY_FATAL
    for again in (pickle.loads(pickle.dumps(member)), copy.copy(member), copy.deepcopy(member)):
        assert again == member and hash(again) == hash(member) and again is not member


def test_exception_types() -> None:
    assert issubclass(Korvel.LibraryError, RuntimeError)
    for name in ("SocketError", "ProtocolError", "EncodingError", "LogicError"):
        t = getattr(Korvel, name)
        assert t.__bases__ == (Korvel.LibraryError,)
    for name in ("LibraryError", "SocketError", "ProtocolError", "EncodingError", "LogicError"):
        t = getattr(Korvel, name)
        assert (t.__module__, t.__name__, t.__doc__) == ("Korvel", name, None)


# Each failure with the exception type and message it must reach Python with.
FAILURES = [
    ("bad address", lambda: Korvel.DeviceClient("not-an-ip", 1), Korvel.SocketError,
     "Socket: Invalid/Not Supported IP Address."),
    ("not identified", lambda: Korvel.DeviceClient("127.0.0.1", 1).get_device_type(), Korvel.LogicError,
     "Logic: Device has not been initialized"),
    ("handler before identification", lambda: Korvel.DeviceClient("127.0.0.1", 1).get_protocol_handler(),
     Korvel.LogicError, "Logic: Device has not been initialized"),
    ("listen without handler", lambda: Korvel.DeviceClient("127.0.0.1", 1).start_listening(), Korvel.LogicError,
     "Logic: You must first define a callbackHandler"),
    ("empty packet", lambda: Korvel.VessiraProtocol().deconstruct_packet([]), Korvel.ProtocolError,
     "Protocol: Packet size before COBS decoding is not big enough."),
    ("wrong crc", lambda: Korvel.VessiraProtocol().deconstruct_packet([4, 253, 2, 254, 0]), Korvel.EncodingError,
     "CRC: CRC failed check failed."),
    ("empty data", lambda: Korvel.VessiraProtocol().interpret_data([]), Korvel.ProtocolError,
     "Protocol: Data is empty."),
]


@pytest.mark.parametrize(("case", "call", "expected", "message"), FAILURES, ids=[f[0] for f in FAILURES])
def test_library_failures_reach_python_with_their_message(case: str, call: object, expected: type,
                                                          message: str) -> None:
    with pytest.raises(expected) as caught:
        call()  # type: ignore[operator]
    assert type(caught.value) is expected
    assert str(caught.value) == message and caught.value.args == (message,)


@pytest.fixture
def saved_socket_error() -> Iterator[None]:
    saved = Korvel.SocketError
    yield
    Korvel.SocketError = saved  # type: ignore[misc]


def test_translation_reads_the_module_attribute_at_failure_time(saved_socket_error: None) -> None:
    class Replacement(Exception):
        pass

    Korvel.SocketError = Replacement  # type: ignore[misc, assignment]
    with pytest.raises(Replacement, match=r"^Socket: Invalid/Not Supported IP Address\.$"):
        Korvel.DeviceClient("300.1.1.1", 1)
    del Korvel.SocketError
    with pytest.raises(AttributeError):
        Korvel.DeviceClient("300.1.1.1", 1)
