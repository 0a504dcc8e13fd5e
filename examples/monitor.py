#!/usr/bin/env python3
"""Watch a sensor node: print its model and identifier, then every packet's values.

    python examples/monitor.py                 # starts korvel-node-sim and watches it
    python examples/monitor.py ADDRESS PORT    # watches the node at ADDRESS:PORT

Runs until Ctrl-C or until the link ends (--count N stops after N packets).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import sysconfig
import threading

import Korvel


def start_simulated_node() -> tuple[subprocess.Popen[str], int]:
    """Starts korvel-node-sim on a free loopback port; returns it and its port."""
    scripts = sysconfig.get_path("scripts")
    sim = shutil.which("korvel-node-sim") or shutil.which("korvel-node-sim", path=scripts)
    if sim is None:
        sys.exit("korvel-node-sim not found: install the package with `pip install .`")
    node = subprocess.Popen([sim, "--port", "0", "--quiet"], stdout=subprocess.PIPE, text=True)
    assert node.stdout is not None
    line = node.stdout.readline()
    if not line.strip().isdigit():
        node.kill()
        sys.exit("korvel-node-sim did not start")
    return node, int(line)


def describe(values: dict[str, float]) -> str:
    return "  ".join(f"{key}={value:.3f}" for key, value in values.items())


def monitor(address: str, port: int, count: int) -> int:
    client = Korvel.DeviceClient(address, port)
    try:
        client.connect()
    except Korvel.LibraryError as error:
        print(f"Cannot reach {address}:{port}: {error}", file=sys.stderr)
        return 1
    print(f"Connected to {address}:{port}: model {client.get_device_type().name}, "
          f"identifier 0x{client.get_unique_id():016X}", flush=True)

    done = threading.Event()
    stopping = threading.Event()  # our own disconnect ends the link: not worth a report
    reader_gone = threading.Event()
    received = 0

    def say(text: str) -> None:
        # An exception cannot leave a callback; a closed pipe (`| head`) ends the watch instead.
        try:
            print(text, flush=True)
        except BrokenPipeError:
            reader_gone.set()
            done.set()

    # Callbacks run on the client's listener thread, holding the interpreter lock.
    def on_data(c: Korvel.DeviceClient, header: int, data: list[int]) -> None:
        nonlocal received
        if count and received >= count:
            return  # delivered in the same batch as the last one counted, before the disconnect
        handler = c.get_protocol_handler()
        if header == Korvel.NodeHeader.General.Data.value and handler is not None:
            try:
                text = describe(handler.interpret_data(data))
            except Korvel.ProtocolError as error:
                text = f"unreadable data ({error})"
        else:
            text = f"header {header}, {len(data)} data bytes"
        received += 1
        say(f"#{received}  {text}")
        if count and received >= count:
            done.set()

    def on_warning(c: Korvel.DeviceClient, code: int, message: str) -> None:
        say(f"warning {code}: {message}")

    def on_fatal(c: Korvel.DeviceClient, code: int, message: str) -> None:
        if not stopping.is_set():
            say(f"Link ended ({Korvel.AsyncErrorCode(code).name}): {message}")
        done.set()

    client.assign_handlers(on_data, on_warning, on_fatal)
    try:
        client.start_listening()
        done.wait()
    except KeyboardInterrupt:
        print("Stopped.", flush=True)
    finally:
        stopping.set()
        client.disconnect()
    if reader_gone.is_set():
        raise BrokenPipeError
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("address", nargs="?", help="the node's IPv4 address (default: start a simulated node)")
    parser.add_argument("port", nargs="?", type=int, help="the node's TCP port")
    parser.add_argument("--count", type=int, default=0, help="stop after this many packets (default: never)")
    args = parser.parse_args()
    if (args.address is None) != (args.port is None):
        parser.error("give both ADDRESS and PORT, or neither")

    node = None
    if args.address is None:
        node, args.port = start_simulated_node()
        args.address = "127.0.0.1"
        print(f"Started korvel-node-sim (pid {node.pid}) on port {args.port}", flush=True)
    try:
        return monitor(args.address, args.port, args.count)
    finally:
        if node is not None:
            node.terminate()
            node.wait()


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        # The reader went away (`... | head`): end quietly, as shell tools do. Output still
        # buffered, and the module's own goodbye, go to /dev/null instead of failing again.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        sys.exit(141)
