"""A correct program against the Korvel stubs: mypy --strict accepts it."""

import threading

import Korvel


def on_data(client: Korvel.DeviceClient, header: int, data: list[int]) -> None:
    handler = client.get_protocol_handler()
    if header == Korvel.NodeHeader.General.Data.value and handler is not None:
        values: dict[str, float] = handler.interpret_data(data)
        print(values)


def on_fatal(client: Korvel.DeviceClient, code: int, message: str) -> None:
    if Korvel.AsyncErrorCode(code) == Korvel.SOCKET_FAILURE:
        print("link lost:", message)


def watch(address: str, port: int) -> None:
    client = Korvel.DeviceClient(address, port)
    try:
        client.connect()
    except Korvel.SocketError as error:
        print(error)
        return
    kind: Korvel.DeviceType = client.get_device_type()
    uid: int = client.get_unique_id()
    print(kind.name, hex(uid))
    done = threading.Event()
    client.assign_handlers(on_data, on_fatal=lambda c, code, message: done.set())
    client.start_listening()
    client.send_packet(Korvel.StrainorProtocol().create_rejection_packet())
    client.send_packet(bytearray(b"\x04\xfd\x02\xff\x00"))
    done.wait(1.0)
    client.disconnect()


header, payload = Korvel.VessiraProtocol().deconstruct_packet([7, 232, 231, 253, 255, 102, 8, 0])
print(header, payload, Korvel.VESSIRA == Korvel.DeviceType(1))
