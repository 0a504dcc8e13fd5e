"""Pybind11 bindings for the Korvel library."""

import collections.abc
import typing

from . import NodeHeader as NodeHeader

_cleanup: typing.Any

class LibraryError(RuntimeError): ...
class SocketError(LibraryError): ...
class ProtocolError(LibraryError): ...
class EncodingError(LibraryError): ...
class LogicError(LibraryError): ...

class DeviceType:
    UNKNOWN: typing.ClassVar[DeviceType]
    VESSIRA: typing.ClassVar[DeviceType]
    STRAINOR: typing.ClassVar[DeviceType]
    __members__: typing.ClassVar[dict[str, DeviceType]]
    def __init__(self, value: typing.SupportsInt) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: typing.SupportsInt) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

UNKNOWN: DeviceType
VESSIRA: DeviceType
STRAINOR: DeviceType

class AsyncErrorCode:
    TIMEOUT_OR_INACTIVITY: typing.ClassVar[AsyncErrorCode]
    SOCKET_FAILURE: typing.ClassVar[AsyncErrorCode]
    LIBRARY_FATAL: typing.ClassVar[AsyncErrorCode]
    UNEXPECTED_SYSTEM_ERR: typing.ClassVar[AsyncErrorCode]
    __members__: typing.ClassVar[dict[str, AsyncErrorCode]]
    def __init__(self, value: typing.SupportsInt) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __getstate__(self) -> int: ...
    def __setstate__(self, state: typing.SupportsInt) -> None: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

TIMEOUT_OR_INACTIVITY: AsyncErrorCode
SOCKET_FAILURE: AsyncErrorCode
LIBRARY_FATAL: AsyncErrorCode
UNEXPECTED_SYSTEM_ERR: AsyncErrorCode

# What a byte buffer accepts: any sequence of ints from 0 to 255 (also a bytearray).
_ByteList: typing.TypeAlias = collections.abc.Sequence[typing.SupportsInt]

class AbstractProtocol:
    def deconstruct_packet(self, packet: _ByteList) -> tuple[int, list[int]]:
        """Decodes and validates a packet, returning a tuple (status, data)."""
    def create_rejection_packet(self) -> list[int]:
        """Creates a rejection packet in case of an invalid message."""
    def interpret_data(self, data: _ByteList) -> dict[str, float]:
        """Interprets the raw payload data into a director of typed values (str:x)"""

class VessiraProtocol(AbstractProtocol):
    def __init__(self) -> None:
        """Initializes the protocol handler"""

class StrainorProtocol(AbstractProtocol):
    def __init__(self) -> None:
        """Initializes the protocol handler"""

# Callbacks run on the client's listener thread with the interpreter lock held.
_DataCallback: typing.TypeAlias = collections.abc.Callable[[DeviceClient, int, list[int]], object]
_StatusCallback: typing.TypeAlias = collections.abc.Callable[[DeviceClient, int, str], object]

class DeviceClient:
    def __init__(self, ip: str | bytes | bytearray, port: typing.SupportsInt) -> None:
        """Initializes the device client with IP and port."""
    def connect(self) -> None:
        """Connects to the remote device."""
    def disconnect(self) -> None:
        """Disconnects from the remote device."""
    def send_packet(self, packet: _ByteList) -> None:
        """Sends a raw data packet (bytes) to the device."""
    def get_protocol_handler(self) -> AbstractProtocol | None:
        """Returns the protocol handler with shared ownership."""
    def get_device_type(self) -> DeviceType:
        """Returns the identified device type."""
    def assign_handlers(
        self,
        on_data: _DataCallback,
        on_warning: _StatusCallback | None = None,
        on_fatal: _StatusCallback | None = None,
    ) -> None:
        """Assigns a python function to handle incoming messages."""
    def start_listening(self) -> None:
        """Starts the background network thread."""
    def get_unique_id(self) -> int:
        """Returns the 64-bit hardware UID."""
