"""`korvel serve` into the databases and a file at once, as a plant runs it: nodes that send
a known number of readings, an InfluxDB (the influx output) and a PostgreSQL started
by the tests; every reading arrives in each, once, with the nodes' tags, by the time a
SIGTERM has stopped the service."""

from __future__ import annotations

import signal
import socket
import uuid
from collections.abc import Callable
from pathlib import Path

from test_serve import HTTP, Served, notify_socket, rows_of, wait_for  # noqa: F401 (a fixture)

from conftest import WAIT, Node
from servers.influxdb import InfluxDB, influxdb  # noqa: F401 (the session's server)
from servers.postgres import PostgresServer, postgres_server  # noqa: F401 (the session's server)

COUNT = 50  # data packets per node: 50 readings of the vessira, 100 of the strainor
RATE = "200"


def test_serve_delivers_every_reading_to_the_databases_and_the_file(
        sim: Callable[..., Node], influxdb: InfluxDB, postgres_server: PostgresServer,  # noqa: F811
        tmp_path: Path, notify_socket: tuple[str, socket.socket]) -> None:  # noqa: F811
    run = uuid.uuid4().hex[:12]  # this run's tag, in a server the session shares
    nodes = {"v": sim("--id", "0x51", "--rate", RATE, "--count", str(COUNT)),
             "s": sim("--model", "strainor", "--id", "0x52", "--rate", RATE, "--count", str(COUNT))}
    influxdb.create_database(run)
    (tmp_path / "pg-password").write_text(postgres_server.password + "\n")
    table = f"serve_{run}"
    config = tmp_path / "serve.toml"
    config.write_text(
        "".join(f'[[node]]\naddress = "127.0.0.1:{node.port}"\nname = "{name}"\ntags = {{ run = "{run}" }}\n'
                for name, node in nodes.items())
        + f'[[output.influx]]\nurl = "{influxdb.url}/write?db={run}"\n'
        + f'[[output.postgres]]\ndsn = "{postgres_server.dsn}"\npassword_file = "pg-password"\ntable = "{table}"\n'
        + '[[output.file]]\npath = "readings.csv"\n' + HTTP)
    served = Served(config, notify_socket)
    try:
        served.expect("READY=1")
        wait_for("every reading in the file", lambda: len(rows_of(tmp_path / "readings.csv")) == 3 * COUNT)
        served.signal(signal.SIGTERM)
        assert served.process.wait(WAIT * 2) == 0, served.log()
    finally:
        served.close()
    in_influx = sorted((series["name"], series["tags"]["name"], column, count)
                       for series in influxdb.query('SELECT count(*) FROM "VESSIRA", "STRAINOR" GROUP BY "name"', run)
                       for column, count in zip(series["columns"][1:], series["values"][0][1:], strict=True)
                       if count is not None)
    assert in_influx == [("STRAINOR", "s", "count_Flowrate_LM", COUNT), ("STRAINOR", "s", "count_Pressure_PSI", COUNT),
                         ("VESSIRA", "v", "count_Temperature_C", COUNT)]
    with postgres_server.superuser() as connection:
        in_postgres = connection.execute(f"SELECT name, key, count(*), min(tags->>'run') FROM {table} "
                                         "GROUP BY name, key ORDER BY name, key").fetchall()
    assert in_postgres == [("s", "Flowrate_LM", COUNT, run), ("s", "Pressure_PSI", COUNT, run),
                           ("v", "Temperature_C", COUNT, run)]
