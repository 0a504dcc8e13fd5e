"""The module's names, registration, docstrings and rendered signatures; the cleanup
hook and the interpreter-version check."""

from __future__ import annotations

import glob
import importlib
import importlib.metadata
import os
import re
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import Korvel
import korvel
from conftest import REPO, run_python

SELF_CLIENT = "self: Korvel.DeviceClient"
SELF_PROTOCOL = "self: Korvel.AbstractProtocol"
BYTES = "collections.abc.Sequence[typing.SupportsInt]"


def test_module_attributes_in_registration_order() -> None:
    # In a fresh interpreter: other tests rebind attributes, which moves them.
    result = run_python("import Korvel; print(*[n for n in vars(Korvel) if not n.startswith('__')])")
    assert result.returncode == 0, result.stderr
    names = result.stdout.splitlines()[0].split()
    first = [
        "_cleanup",
        "LibraryError", "SocketError", "ProtocolError", "EncodingError", "LogicError",
        "DeviceType", "UNKNOWN", "VESSIRA", "STRAINOR",
        "NodeHeader",
        "AsyncErrorCode", "TIMEOUT_OR_INACTIVITY", "SOCKET_FAILURE", "LIBRARY_FATAL", "UNEXPECTED_SYSTEM_ERR",
        "AbstractProtocol", "VessiraProtocol", "StrainorProtocol", "DeviceClient",
    ]
    assert names[:len(first)] == first
    # The fleet's names, the model table, the line-protocol loop and the MQTT session are additions:
    # after everything above.
    assert names[len(first):] == [
        "DisconnectReason", "FleetEvent", "NodeConnected", "NodePacket", "NodeWarning", "NodeDisconnected",
        "_ReadingColumn", "ReadingBatch", "NodeStatus", "FleetStats", "_FleetEventIterator", "Fleet", "FLEET_DEFAULTS",
        "LONGEST_WAIT", "backoff_delay",
        "ModelValue", "NodeModel", "MODELS",
        "_influx_lines",
        "_MqttReceived", "_MqttSession", "_ReadingMessages",
    ]
    assert Korvel.__doc__ and Korvel.__doc__.strip()


def test_module_is_the_installed_one() -> None:
    assert Path(Korvel.__file__).parent == Path(sysconfig.get_paths()["platlib"])
    stubs = Path(sysconfig.get_paths()["purelib"]) / "Korvel-stubs"
    assert (stubs / "__init__.pyi").is_file() and (stubs / "NodeHeader.pyi").is_file()


def test_version_comes_from_package_metadata() -> None:
    # CMakeLists.txt's project(VERSION) is the one source; the build carries it into the metadata.
    cmake = (REPO / "CMakeLists.txt").read_text()
    match = re.search(r"project\(Korvel\s+VERSION\s+([0-9.]+)", cmake)
    assert match is not None
    assert importlib.metadata.version("korvel") == match.group(1)
    assert korvel.__version__ == match.group(1)
    assert not hasattr(Korvel, "__version__")


def test_node_header_submodule() -> None:
    import Korvel.NodeHeader as node_header

    assert node_header is Korvel.NodeHeader
    assert sys.modules["Korvel.NodeHeader"] is node_header
    assert node_header.__name__ == "Korvel.NodeHeader"
    assert node_header.__doc__ == "Protocol Headers"
    assert node_header.__file__ == Korvel.__file__
    assert [n for n in vars(node_header) if not n.startswith("__")] == ["General", "MalformedPacket", "Data", "Vessira"]


def test_reimport_returns_the_same_module_without_initialising_again() -> None:
    cleanup = Korvel._cleanup
    del sys.modules["Korvel"]
    try:
        again = importlib.import_module("Korvel")
        assert again is Korvel
        assert again._cleanup is cleanup
    finally:
        sys.modules["Korvel"] = Korvel


@pytest.mark.parametrize("cls", ["AbstractProtocol", "VessiraProtocol", "StrainorProtocol", "DeviceClient"])
def test_classes_are_plain_pybind11_classes(cls: str) -> None:
    t = getattr(Korvel, cls)
    assert t.__module__ == "Korvel" and t.__qualname__ == cls
    assert hasattr(t, "_pybind11_conduit_v1_")


def test_class_hierarchy_and_constructors() -> None:
    with pytest.raises(TypeError, match=r"^Korvel\.AbstractProtocol: No constructor defined!$"):
        Korvel.AbstractProtocol()
    for cls in (Korvel.VessiraProtocol, Korvel.StrainorProtocol):
        obj = cls()
        assert isinstance(obj, Korvel.AbstractProtocol)
        inherited = ("deconstruct_packet", "create_rejection_packet", "interpret_data")
        assert not any(name in vars(cls) for name in inherited)
    assert Korvel.VessiraProtocol.__bases__ == (Korvel.AbstractProtocol,)
    assert Korvel.StrainorProtocol.__bases__ == (Korvel.AbstractProtocol,)
    for root in (Korvel.AbstractProtocol, Korvel.DeviceClient):
        assert [b.__name__ for b in root.__bases__] == ["pybind11_object"]


@pytest.mark.parametrize("obj", [Korvel.VessiraProtocol(), Korvel.DeviceClient("127.0.0.1", 1)],
                         ids=["protocol", "client"])
def test_no_new_instance_attributes(obj: object) -> None:
    with pytest.raises(AttributeError):
        obj.extra = 1  # type: ignore[attr-defined]


def test_device_client_method_order() -> None:
    methods = [n for n in vars(Korvel.DeviceClient) if not n.startswith("_")]
    assert methods == [
        "connect", "disconnect", "send_packet", "get_protocol_handler", "get_device_type",
        "assign_handlers", "start_listening", "get_unique_id",
    ]
    protocol_methods = [n for n in vars(Korvel.AbstractProtocol) if not n.startswith("_")]
    assert protocol_methods == ["deconstruct_packet", "create_rejection_packet", "interpret_data"]


SIGNATURES = [
    (Korvel.AbstractProtocol.deconstruct_packet,
     f"deconstruct_packet({SELF_PROTOCOL}, packet: {BYTES}) -> tuple[int, list[int]]",
     "Decodes and validates a packet, returning a tuple (status, data)."),
    (Korvel.AbstractProtocol.create_rejection_packet,
     f"create_rejection_packet({SELF_PROTOCOL}) -> list[int]",
     "Creates a rejection packet in case of an invalid message."),
    (Korvel.AbstractProtocol.interpret_data,
     f"interpret_data({SELF_PROTOCOL}, data: {BYTES}) -> dict[str, object]",
     "Interprets the raw payload data into a director of typed values (str:x)"),
    (Korvel.VessiraProtocol.__init__,
     "__init__(self: Korvel.VessiraProtocol) -> None", "Initializes the protocol handler"),
    (Korvel.StrainorProtocol.__init__,
     "__init__(self: Korvel.StrainorProtocol) -> None", "Initializes the protocol handler"),
    (Korvel.DeviceClient.__init__,
     f"__init__({SELF_CLIENT}, ip: str, port: typing.SupportsInt) -> None",
     "Initializes the device client with IP and port."),
    (Korvel.DeviceClient.connect, f"connect({SELF_CLIENT}) -> None", "Connects to the remote device."),
    (Korvel.DeviceClient.disconnect, f"disconnect({SELF_CLIENT}) -> None", "Disconnects from the remote device."),
    (Korvel.DeviceClient.send_packet, f"send_packet({SELF_CLIENT}, packet: {BYTES}) -> None",
     "Sends a raw data packet (bytes) to the device."),
    (Korvel.DeviceClient.get_protocol_handler, f"get_protocol_handler({SELF_CLIENT}) -> Korvel.AbstractProtocol",
     "Returns the protocol handler with shared ownership."),
    (Korvel.DeviceClient.assign_handlers,
     f"assign_handlers({SELF_CLIENT}, on_data: collections.abc.Callable, on_warning: object = None, "
     "on_fatal: object = None) -> None",
     "Assigns a python function to handle incoming messages."),
    (Korvel.DeviceClient.start_listening, f"start_listening({SELF_CLIENT}) -> None",
     "Starts the background network thread."),
    (Korvel.DeviceClient.get_unique_id, f"get_unique_id({SELF_CLIENT}) -> int", "Returns the 64-bit hardware UID."),
]


@pytest.mark.parametrize(("function", "signature", "doc"), SIGNATURES,
                         ids=[s[1].split("(")[0] + str(i) for i, s in enumerate(SIGNATURES)])
def test_rendered_signature_and_docstring(function: object, signature: str, doc: str) -> None:
    assert function.__doc__ == f"{signature}\n\n{doc}\n"


def test_get_device_type_has_two_overloads_in_order() -> None:
    signature = f"get_device_type({SELF_CLIENT}) -> Korvel.DeviceType"
    assert Korvel.DeviceClient.get_device_type.__doc__ == (
        "get_device_type(*args, **kwargs)\n"
        "Overloaded function.\n\n"
        f"1. {signature}\n\nReturns the identified device type.\n\n"
        f"2. {signature}\n\nReturns the type of the device.\n"
    )


def test_arguments_by_keyword() -> None:
    client = Korvel.DeviceClient(ip="127.0.0.1", port=1)
    client.assign_handlers(on_data=print)
    client.assign_handlers(on_data=print, on_fatal=print)
    assert Korvel.VessiraProtocol().interpret_data(data=[255, 102, 8]) == {"Temperature_C": 21.5}
    packet = [7, 232, 231, 253, 255, 102, 8, 0]
    assert Korvel.VessiraProtocol().deconstruct_packet(packet=packet) == (253, [255, 102, 8])


# --- Printing and import failures, checked in a child interpreter ---------------------------


def test_cleanup_line_printed_once_at_exit() -> None:
    result = run_python("import Korvel; print('body')")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "body\nModule cleaning up...\n"
    assert result.stderr == ""


def test_deleting_cleanup_prints_at_once_and_not_at_exit() -> None:
    result = run_python("import Korvel; print('before'); del Korvel._cleanup; print('after')")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "before\nModule cleaning up...\nafter\n"


def other_interpreter() -> tuple[str, str] | None:
    """A newer interpreter (one that still offers every symbol the module uses, so that
    loading reaches the version check) and its sys.version, if this machine has one."""
    candidates = [shutil.which(f"python3.{minor}") for minor in range(12, 15)]
    candidates += [os.path.expanduser(f"~/.pyenv/versions/3.{minor}*/bin/python3") for minor in range(12, 15)]
    candidates = [found for pattern in filter(None, candidates) for found in sorted(glob.glob(pattern))]
    for path in filter(None, candidates):
        try:
            probe_code = "import sys; print(sys.version_info[:2] > (3, 11)); print(sys.version)"
            probe = subprocess.run([path, "-c", probe_code],
                                   capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        lines = probe.stdout.splitlines()
        if probe.returncode == 0 and lines and lines[0] == "True":
            return path, "\n".join(lines[1:])
    return None


def test_import_fails_under_another_interpreter_version() -> None:
    other = other_interpreter()
    if other is None:
        pytest.skip("no interpreter of another minor version on this machine")
    path, version = other
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        "loader = importlib.machinery.ExtensionFileLoader('Korvel', sys.argv[1])\n"
        "found = importlib.util.spec_from_file_location('Korvel', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    result = subprocess.run([path, "-c", code, str(Korvel.__file__)], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.rstrip("\n") == (
        "Python version mismatch: module was compiled for Python 3.11, "
        f"but the interpreter version is incompatible: {version}."
    )
