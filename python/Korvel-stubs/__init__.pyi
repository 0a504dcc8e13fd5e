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

class DisconnectReason:
    """Why a node's link ended."""
    NONE: typing.ClassVar[DisconnectReason]
    REFUSED: typing.ClassVar[DisconnectReason]
    CONNECT_TIMED_OUT: typing.ClassVar[DisconnectReason]
    CONNECT_FAILED: typing.ClassVar[DisconnectReason]
    LOOKUP_TIMED_OUT: typing.ClassVar[DisconnectReason]
    LOOKUP_FAILED: typing.ClassVar[DisconnectReason]
    NO_REPLY: typing.ClassVar[DisconnectReason]
    CLOSED: typing.ClassVar[DisconnectReason]
    READ_FAILED: typing.ClassVar[DisconnectReason]
    SEND_FAILED: typing.ClassVar[DisconnectReason]
    NOT_READING: typing.ClassVar[DisconnectReason]
    WATCH_FAILED: typing.ClassVar[DisconnectReason]
    SILENT: typing.ClassVar[DisconnectReason]
    BAD_FRAMES: typing.ClassVar[DisconnectReason]
    UNEXPECTED: typing.ClassVar[DisconnectReason]
    __members__: typing.ClassVar[dict[str, DisconnectReason]]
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

_ByteList: typing.TypeAlias = collections.abc.Sequence[typing.SupportsInt]
"""Bytes as the client takes them: any sequence of ints from 0 to 255 (a list, bytes, a bytearray)."""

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
"""on_data(client, header, data): the client, the header byte as an int, the data as a list of ints."""
_StatusCallback: typing.TypeAlias = collections.abc.Callable[[DeviceClient, int, str], object]
"""on_warning or on_fatal(client, code, message): the client, the code as a plain int, the message."""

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

# --- Many nodes on event loops ------------------------------------------------------

class FleetEvent:
    """What a fleet reports about one of its nodes."""
    @property
    def node(self) -> int:
        """The node's handle, as add() returned it."""
    @property
    def time(self) -> float:
        """When the event was received, as time.time()."""

@typing.final
class NodeConnected(FleetEvent):
    """The node identified itself and streams from now on."""
    @property
    def device_type(self) -> DeviceType:
        """The node's model."""
    @property
    def unique_id(self) -> int:
        """The node's 64-bit identifier."""

@typing.final
class NodePacket(FleetEvent):
    """One packet from the node."""
    @property
    def header(self) -> int:
        """The packet's header byte."""
    @property
    def data(self) -> bytes:
        """The packet's data, after the header byte."""
    def values(self) -> dict[str, float]:
        """Interprets the data with the node's model, each value as the node meant it, e.g. {"Temperature_C": 21.53}."""

@typing.final
class NodeWarning(FleetEvent):
    """A frame from the node could not be used; it was rejected."""
    @property
    def code(self) -> int:
        """The warning's code (200)."""
    @property
    def message(self) -> str:
        """What was wrong with the frame."""

@typing.final
class NodeDisconnected(FleetEvent):
    """The link ended or could not be made; the fleet connects again after retry_in."""
    @property
    def code(self) -> int:
        """100 inactivity, 101 socket failure (refused, reset, closed, timed out), 200 protocol failure."""
    @property
    def message(self) -> str:
        """Why the link ended."""
    @property
    def reason(self) -> DisconnectReason:
        """Why the link ended, as a DisconnectReason."""
    @property
    def retry_in(self) -> float:
        """Seconds until the next connection attempt."""

class NodeStatus:
    """One node's state and counts, as status() found them."""
    @property
    def node(self) -> int: ...
    @property
    def address(self) -> str: ...
    @property
    def port(self) -> int: ...
    @property
    def state(self) -> str:
        """"connecting", "identifying", "streaming" or "waiting"."""
    @property
    def device_type(self) -> DeviceType: ...
    @property
    def unique_id(self) -> int: ...
    @property
    def packets(self) -> int: ...
    @property
    def bad_frames(self) -> int: ...
    @property
    def reconnects(self) -> int: ...
    @property
    def last_error(self) -> str: ...
    @property
    def reason(self) -> DisconnectReason:
        """Why the last link ended (NONE when none has)."""

class FleetStats:
    """Totals over the fleet's nodes, and how far behind the consumer is."""
    @property
    def nodes(self) -> int: ...
    @property
    def streaming(self) -> int: ...
    @property
    def packets(self) -> int: ...
    @property
    def bad_frames(self) -> int: ...
    @property
    def reconnects(self) -> int: ...
    @property
    def queued(self) -> int: ...
    @property
    def queue_size(self) -> int: ...
    @property
    def queued_bytes(self) -> int: ...
    @property
    def queue_bytes(self) -> int: ...

class _FleetDefaults(typing.TypedDict):
    connect_timeout: float
    backoff_min: float
    backoff_max: float
    queue_size: int
    threads: int
    queue_bytes: int
    max_latency: float
    backend: str
    inactivity_limit: float

@typing.final
class ReadingBatch:
    """Values of many data packets as columns (time, node, key, value), one row per value, and the other events with the row each stands before."""
    @property
    def time(self) -> memoryview:
        """Seconds since the epoch at which each value's packet was received (float64)."""
    @property
    def node(self) -> memoryview:
        """The node's handle (int64)."""
    @property
    def key(self) -> memoryview:
        """Which value: an index into keys (int16)."""
    @property
    def value(self) -> memoryview:
        """The reading divided by the model's scale (float64): 21.52, as the node meant it."""
    @property
    def keys(self) -> tuple[str, ...]:
        """The names the key column indexes, from the model table: ('Temperature_C', ...)."""
    @property
    def events(self) -> list[tuple[int, FleetEvent]]:
        """The events that gave no values, each as (index, event): it came after the first index rows and before the rest."""
    def __len__(self) -> int: ...
    def last_rows(self, start: int = 0, stop: int | None = None) -> list[int]:
        """The rows from start to stop that are the last of their node and key, in order: where each node's latest value of each key is."""
    def to_arrow(self) -> typing.Any:
        """The columns as a pyarrow.RecordBatch, without a copy (key as a dictionary)."""
    def to_pandas(self) -> typing.Any:
        """The columns as a pandas.DataFrame (key as a categorical)."""

class Fleet:
    def __init__(
        self,
        *,
        connect_timeout: float = 5.0,
        backoff_min: float = 0.5,
        backoff_max: float = 30.0,
        queue_size: int = 65536,
        threads: int = 1,
        queue_bytes: int = 67108864,
        max_latency: float = 0.01,
        backend: str = "auto",
        inactivity_limit: float = 60.0,
    ) -> None:
        """Many nodes on one event loop, kept connected; events are taken with poll()."""
    def add(self, address: str, port: int) -> int:
        """Adds a node (host name, IPv4 or IPv6 literal) and returns its handle; it connects while the fleet runs."""
    def remove(self, node: int) -> None:
        """Closes the node's link and removes it from the fleet."""
    def start(self) -> None:
        """Starts the event loops."""
    def stop(self) -> None:
        """Stops the event loops and closes every link."""
    def close(self) -> None:
        """Same as stop()."""
    @property
    def running(self) -> bool:
        """True between start() and stop()."""
    def __enter__(self) -> Fleet:
        """Starts the fleet."""
    def __exit__(self, *exc: object) -> None:
        """Stops the fleet."""
    def poll(self, timeout: float | None = None, max_events: int = 4096) -> list[FleetEvent]:
        """Waits up to timeout seconds (None: until an event or stop()) and returns the waiting events, at most max_events."""
    def poll_readings(self, timeout: float | None = None, max_events: int = 4096) -> ReadingBatch:
        """Waits as poll() does and returns a ReadingBatch: the values of the data packets among the events taken (at most max_events) as columns, the other events beside them."""
    def events(self, timeout: float | None = None) -> collections.abc.Iterator[FleetEvent]:
        """Yields events one by one; ends after timeout seconds without one."""
    def fileno(self) -> int:
        """A descriptor that is readable while events wait."""
    @property
    def backend(self) -> str:
        """What the loops read with: 'epoll' or 'io_uring'."""
    def status(self, node: int) -> NodeStatus:
        """The node's state and counts."""
    def nodes(self) -> list[int]:
        """The handles of the fleet's nodes, in the order they were added."""
    def stats(self) -> FleetStats:
        """Totals over the fleet, and the events waiting for the consumer."""
    def send_packet(self, node: int, data: bytes | bytearray | memoryview) -> None:
        """Frames a packet body (header byte, then data) and sends it to a streaming node."""

# Fleet's keyword defaults: seconds and counts.
FLEET_DEFAULTS: _FleetDefaults
# The longest duration any option takes, in seconds.
LONGEST_WAIT: float

def backoff_delay(
    failures: int, minimum: float, maximum: float, rng: collections.abc.Callable[[], float] | None = None
) -> float:
    """Seconds to wait after `failures` failed links in a row (1 or more), as the fleet waits for its nodes: the delay d doubles from minimum with each failure up to maximum, and the wait is drawn from [d, 1.5 d], never past maximum. rng() gives numbers in [0, 1) (default random.random)."""

# --- The node models the library knows --------------------------------------------------

class ModelValue:
    """One value a model reports: reading / scale, in unit."""
    @property
    def key(self) -> str: ...
    @property
    def quantity(self) -> str: ...
    @property
    def sub_header(self) -> int: ...
    @property
    def unit(self) -> str: ...
    @property
    def scale(self) -> float: ...

class NodeModel:
    """A model of node: its device-ID code, name, type and values."""
    @property
    def code(self) -> int: ...
    @property
    def name(self) -> str: ...
    @property
    def device_type(self) -> DeviceType: ...
    @property
    def values(self) -> tuple[ModelValue, ...]: ...

MODELS: tuple[NodeModel, ...]

# --- Line protocol for the influx output ---------------------------------------------------

# The columns are buffers: float64 (time, value) and signed integers (source, key); latest
# a writable int64 array.
def _influx_lines(
    time: typing.Any,
    source: typing.Any,
    key: typing.Any,
    value: typing.Any,
    heads: collections.abc.Sequence[str],
    fields: collections.abc.Sequence[str],
    cut: int,
    latest: typing.Any,
) -> bytes:
    """The rows as line protocol (korvel.outputs.influx_lines does the rest of it; not a public API)."""

# --- MQTT for the mqtt output and the bridge (not a public API) ----------------------------

class _MqttReceived:
    """What bytes from the broker held (not a public API)."""
    @property
    def connack(self) -> int:
        """the CONNACK's return code, -1 when none came"""
    @property
    def session_present(self) -> bool: ...
    @property
    def acked(self) -> int:
        """QoS 1 messages acknowledged"""
    @property
    def pong(self) -> bool:
        """a PINGRESP came"""
    @property
    def error(self) -> str:
        """not empty: the bytes are not what a broker sends"""

class _MqttSession:
    """The client side of MQTT 3.1.1 without I/O: bytes in, bytes out (not a public API)."""
    def __init__(self) -> None: ...
    def start(
        self,
        client_id: str,
        keep_alive: int,
        clean_session: bool = True,
        username: str | None = None,
        password: str | None = None,
        will_topic: str | None = None,
        will_payload: bytes = b"",
        will_qos: int = 0,
        will_retain: bool = False,
    ) -> None:
        """Drops unsent output and queues a CONNECT."""
    def receive(self, data: bytes | bytearray | memoryview) -> _MqttReceived:
        """Takes the broker's bytes."""
    def publish(self, topic: str, payload: bytes | bytearray | memoryview, qos: int, retain: bool = False,
                tag: int = 0) -> None:
        """Queues a PUBLISH; a QoS 1 one is kept with its tag until acknowledged."""
    def resend(self, drop_tags: collections.abc.Sequence[int]) -> int:
        """After a CONNACK: the unacknowledged messages again with DUP, but those tagged with one of drop_tags."""
    def ping(self) -> None: ...
    def disconnect(self) -> None: ...
    def output(self, limit: int) -> bytes:
        """Up to `limit` of the bytes to write."""
    def consumed(self, n: int) -> None:
        """`n` bytes of the output were written."""
    @property
    def output_size(self) -> int: ...
    @property
    def unacked(self) -> int: ...
    @property
    def unacked_readings(self) -> int: ...
    @property
    def done(self) -> int:
        """QoS 0 messages written and QoS 1 ones acknowledged"""

class _ReadingMessages:
    """Blocks of readings as MQTT messages (not a public API)."""
    def __init__(self) -> None: ...
    def set_slot(self, slot: int, base: str, batch_topic: str, tail: str) -> None: ...
    def seq(self, slot: int) -> int: ...
    # The columns are buffers, as _influx_lines takes them; slots an int64 buffer, a slot per source.
    def publish(
        self,
        session: _MqttSession,
        time: typing.Any,
        source: typing.Any,
        key: typing.Any,
        value: typing.Any,
        slots: typing.Any,
        keys: collections.abc.Sequence[str],
        qos: int,
        batch: bool,
    ) -> list[int]:
        """Queues the rows' messages; returns the sources without a slot instead (nothing queued then)."""
