"""A wrong call: a str where a list of ints goes. mypy must report line 8."""

import Korvel

client = Korvel.DeviceClient("127.0.0.1", 5000)
client.connect()
client.send_packet([4, 253, 2, 255, 0])
client.send_packet("04 fd 02 ff 00")
