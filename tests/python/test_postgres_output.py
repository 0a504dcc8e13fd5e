"""The postgres output's sink against a real PostgreSQL 15: rows as the table holds them,
the table made or reused, resends, a server that goes away, passwords, refused records."""

from __future__ import annotations

import itertools
import math
import time
from array import array
from collections.abc import Callable, Iterator, Mapping, Sequence
from pathlib import Path
from typing import Any

import numpy
import pytest
from delivery_sink import until

import Korvel
from conftest import WAIT, Node
from korvel.nodes import NodeAddress, NodeInfo, format_id
from korvel.notifier import Notifier
from korvel.outputs import Block, Health, Output, OutputFeed
from korvel.outputs.delivery import Delivery, DeliveryOptions
from korvel.outputs.postgres import PostgresProblem, PostgresSink
from korvel.outputs.postgres_rows import COPY_COLUMNS, RowEncoder
from korvel.outputs.sink import SinkRefused
from korvel.recording import Columns, Reading, Source
from korvel.serve.config import ConfigError, PostgresOutput, parse
from servers.postgres import PostgresServer, postgres_server  # noqa: F401 (the session's server)

T = 1_780_000_000.123456  # a time with microseconds
NODE = Source("127.0.0.1:4001", "boiler", 0x1234, "VESSIRA")
OTHER = Source("127.0.0.1:4002", "", 0xABCDEF0123456789, "STRAINOR")
TAGS = {NODE.node: {"site": "plant-1", "room": "boiler"}}
tables = itertools.count()

Row = tuple[Any, ...]  # (time in µs, node, name, unique_id, model, key, value, tags)


def block(rows: Sequence[tuple[float, Source, str, float]]) -> Block:
    """A block of rows (time, source, key, value), sources and keys indexed in first-seen order."""
    sources = list(dict.fromkeys(source for _, source, _, _ in rows))
    keys = list(dict.fromkeys(key for _, _, key, _ in rows))
    columns = Columns(array("d", [row[0] for row in rows]), array("q", [sources.index(row[1]) for row in rows]),
                      array("q", [keys.index(row[2]) for row in rows]), array("d", [row[3] for row in rows]),
                      tuple(sources), tuple(keys))
    return Block(columns, ((0, object()),))  # an event among the rows is no reading


def expected(readings: Sequence[Reading], tags: Mapping[str, Mapping[str, str]] = TAGS) -> list[Row]:
    """The table's rows for `readings`, sorted as :func:`table_rows` sorts them: a node and
    key's reading at or up to 1 ms before the one before it (packets of one read) is 1 µs
    after it."""
    last: dict[tuple[str, str], int] = {}
    rows = []
    for reading in readings:
        micros = int(f"{reading.time:.6f}".replace(".", ""))  # as a CSV recording has it
        before = last.get((reading.node, reading.key))
        if before is not None and before - 1000 < micros <= before:
            micros = before + 1
        last[reading.node, reading.key] = micros
        rows.append((micros, reading.node, reading.name, format_id(reading.unique_id), reading.model,
                     reading.key, reading.value, dict(tags.get(reading.node, {}))))
    return sorted(rows, key=lambda row: tuple(str(part) for part in row))


def table_rows(server: PostgresServer, table: str = "korvel_readings") -> list[Row]:
    """Every row of `table` (a quoted name or several), its time as microseconds since 1970."""
    with server.superuser() as connection:
        rows = connection.execute(
            "SELECT (extract(epoch FROM time) * 1000000)::bigint, node, name, unique_id, model, key, value, tags "
            f"FROM {table}").fetchall()
    return sorted(rows, key=lambda row: tuple(str(part) for part in row))


def same_rows(got: Sequence[Row], want: Sequence[Row]) -> bool:
    """Equal, with NaN equal to NaN."""
    def fixed(rows: Sequence[Row]) -> list[Row]:
        return sorted(((*row[:6], "NaN" if math.isnan(row[6]) else row[6], row[7]) for row in rows),
                      key=lambda row: tuple(str(part) for part in row))
    return fixed(got) == fixed(want)


@pytest.fixture
def table() -> str:
    """A table of the test's own on the session's server."""
    return f"readings_{next(tables)}"


@pytest.fixture
def sinks(postgres_server: PostgresServer) -> Iterator[Callable[..., PostgresSink]]:  # noqa: F811
    """Makes sinks on the session's server (the role korvel's password unless given); all closed at the end."""
    made: list[PostgresSink] = []

    def make(table: str, password: str | None = postgres_server.password,
             tags: Mapping[str, Mapping[str, str]] = TAGS) -> PostgresSink:
        sink = PostgresSink(PostgresOutput(postgres_server.dsn, table=table), lambda node: tags.get(node, {}),
                            password)
        made.append(sink)
        return sink

    yield make
    for sink in made:
        sink.close()


# --- Rows as the table holds them --------------------------------------------------------------


class Sending(Output):
    """Encodes every block with the sink and keeps the records; and the blocks' readings, to compare."""

    def __init__(self, sink: PostgresSink) -> None:
        self.sink = sink
        self.records: list[bytes] = []
        self.readings: list[Reading] = []

    def write(self, block: Block) -> None:
        self.records.append(self.sink.encode(block))
        self.readings += block.columns.readings()

    def flush(self) -> None:
        pass

    def close(self) -> None:
        pass

    def health(self) -> Health:
        return Health()


def test_readings_of_simulated_nodes_arrive_as_rows(sim: Callable[..., Node], sinks: Callable[..., PostgresSink],
                                                    postgres_server: PostgresServer,  # noqa: F811
                                                    table: str) -> None:
    nodes = [sim("--model", "vessira", "--count", "30", "--rate", "300", "--id", "0x1234"),
             sim("--model", "strainor", "--count", "30", "--rate", "300", "--id", "0xabcdef0123456789")]
    tags = {f"127.0.0.1:{nodes[0].port}": {"site": "plant-1"}}
    output = Sending(sinks(table, tags=tags))
    with Korvel.Fleet(backoff_min=0.05) as fleet:
        info = {fleet.add("127.0.0.1", node.port): NodeInfo(NodeAddress("127.0.0.1", node.port), name)
                for node, name in zip(nodes, ("tank-3 inlet", ""), strict=True)}
        notifier = Notifier(fleet, [OutputFeed(info, [output])])
        deadline = time.monotonic() + WAIT
        while len(output.readings) < 30 + 60 and time.monotonic() < deadline:
            notifier.poll_readings(0.1)
    assert len(output.readings) == 90
    output.sink.send(output.records)
    want = expected(output.readings, tags)
    assert {(row[1], row[2], row[3], row[4]) for row in want} == {
        (f"127.0.0.1:{nodes[0].port}", "tank-3 inlet", "0x0000000000001234", "VESSIRA"),
        (f"127.0.0.1:{nodes[1].port}", "", "0xabcdef0123456789", "STRAINOR")}
    assert table_rows(postgres_server, table) == want


@pytest.mark.parametrize(("time_", "source", "key", "value"), [
    pytest.param(T, NODE, "Temperature_C", 21.5, id="microseconds kept"),
    pytest.param(T, OTHER, "Temperature_C", -3.25, id="no name, no tags: empty text and {}"),
    pytest.param(T, NODE, "Flowrate_LM", math.nan, id="NaN kept"),
    pytest.param(T + 1, NODE, "Flowrate_LM", math.inf, id="infinity kept"),
    pytest.param(T + 2, NODE, "Flowrate_LM", -math.inf, id="minus infinity kept"),
    pytest.param(T, NODE, "Pressure_PSI", 5e-324, id="the smallest double"),
    pytest.param(T, Source("[::1]:5000", "tank \"3\" ' ; \\ ° ✓", 2**64 - 1, "UNKNOWN"), "Temperature_C", 0.0,
                 id="quotes, backslash and non-ASCII in a name; the largest identifier"),
])
def test_a_reading_becomes_a_row(sinks: Callable[..., PostgresSink], postgres_server: PostgresServer,  # noqa: F811
                                 table: str, time_: float, source: Source, key: str, value: float) -> None:
    rows = block([(time_, source, key, value)])
    sink = sinks(table)
    sink.send([sink.encode(rows)])
    want = expected(list(rows.columns.readings()))
    assert same_rows(table_rows(postgres_server, table), want)


def test_each_row_of_a_node_and_key_has_a_time_of_its_own(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str) -> None:  # noqa: F811
    # Three packets of NODE came in one read (one time); the first block ended in the third.
    packet = [(T, NODE, "Flowrate_LM", 1.0), (T, NODE, "Pressure_PSI", 2.0)]
    blocks = [block([*packet, *packet, (T, NODE, "Flowrate_LM", 1.0)]),
              block([(T, NODE, "Pressure_PSI", 2.0), (T, OTHER, "Flowrate_LM", 3.0),
                     (T + 1e-6, NODE, "Flowrate_LM", 4.0),  # the next read, a microsecond later
                     (T + 1, NODE, "Flowrate_LM", 5.0),
                     (T + 0.5, NODE, "Flowrate_LM", 6.0)])]  # the clock set back: kept
    sink = sinks(table)
    sink.send([sink.encode(rows) for rows in blocks])
    micros = int(f"{T:.6f}".replace(".", ""))
    assert sorted((row[0] - micros, row[1], row[5], row[6]) for row in table_rows(postgres_server, table)) == [
        (0, NODE.node, "Flowrate_LM", 1.0), (0, NODE.node, "Pressure_PSI", 2.0), (0, OTHER.node, "Flowrate_LM", 3.0),
        (1, NODE.node, "Flowrate_LM", 1.0), (1, NODE.node, "Pressure_PSI", 2.0), (2, NODE.node, "Flowrate_LM", 1.0),
        (2, NODE.node, "Pressure_PSI", 2.0), (3, NODE.node, "Flowrate_LM", 4.0),
        (500_000, NODE.node, "Flowrate_LM", 6.0), (1_000_000, NODE.node, "Flowrate_LM", 5.0)]


def test_a_nul_in_a_name_or_tag_becomes_a_replacement_character(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str) -> None:  # noqa: F811
    source = Source("127.0.0.1:4003", "a\0b", 1, "VESSIRA")
    sink = sinks(table, tags={source.node: {"site": "x\0y"}})
    sink.send([sink.encode(block([(T, source, "Temperature_C", 1.0)]))])
    assert [row[2] for row in table_rows(postgres_server, table)] == ["a\ufffdb"]
    assert [row[7] for row in table_rows(postgres_server, table)] == [{"site": "x\ufffdy"}]


def fields_of(record: bytes) -> list[list[bytes]]:
    """The rows of a record of binary COPY rows, each as its fields' bytes."""
    rows, at = [], 0
    while at < len(record):
        count, at = int.from_bytes(record[at:at + 2], "big"), at + 2
        fields = []
        for _ in range(count):
            size, at = int.from_bytes(record[at:at + 4], "big"), at + 4
            fields.append(record[at:at + size])
            at += size
        rows.append(fields)
    return rows


def test_a_nodes_tags_are_asked_for_again_each_second() -> None:
    now, tags = [0.0], {"site": "old"}
    encoder = RowEncoder(numpy, lambda node: tags, clock=lambda: now[0])
    sources = [NODE]  # the feed's list: one for every block

    def site() -> bytes:
        columns = Columns(array("d", [T]), array("q", [0]), array("q", [0]), array("d", [1.0]), sources, ("a",))
        (row,) = fields_of(encoder.encode(columns))
        return row[COPY_COLUMNS.index("tags")]

    assert site() == b'\x01{"site": "old"}'
    tags = {"site": "new"}  # a reload changed them
    now[0] = 0.9
    assert site() == b'\x01{"site": "old"}'
    now[0] = 1.0
    assert site() == b'\x01{"site": "new"}'


# --- The table ---------------------------------------------------------------------------------


def test_a_table_is_made_when_missing_and_reused_when_there(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer) -> None:  # noqa: F811
    with postgres_server.superuser() as connection:
        connection.execute('CREATE SCHEMA "Plant A" AUTHORIZATION korvel')
    name = 'Plant A.Readings "2"; DROP TABLE x'  # case, spaces, quotes and a semicolon, in a schema
    quoted = '"Plant A"."Readings ""2""; DROP TABLE x"'
    first = sinks(name)
    first.send([first.encode(block([(T, NODE, "Temperature_C", 1.0)]))])
    second = sinks(name)  # a new service on the same table
    second.send([second.encode(block([(T + 1, NODE, "Temperature_C", 2.0)]))])
    assert [row[6] for row in table_rows(postgres_server, quoted)] == [1.0, 2.0]
    with postgres_server.superuser() as connection:
        columns = connection.execute(
            "SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute WHERE attrelid = %s::regclass "
            "AND attnum > 0 ORDER BY attnum", (quoted,)).fetchall()
        unique = connection.execute(
            "SELECT pg_get_indexdef(indexrelid) FROM pg_index WHERE indrelid = %s::regclass AND indisunique",
            (quoted,)).fetchall()
    assert columns == [("time", "timestamp with time zone"), ("node", "text"), ("name", "text"), ("unique_id", "text"),
                       ("model", "text"), ("key", "text"), ("value", "double precision"), ("tags", "jsonb")]
    assert len(unique) == 1 and unique[0][0].endswith("(\"time\", node, key)")
    assert first.where == (postgres_server.dsn, 'table Plant A.Readings "2"; DROP TABLE x')


@pytest.mark.parametrize(("columns", "problem"), [
    pytest.param("time timestamptz, node text, name text, unique_id bigint, model text, value real",
                 "lacks the columns unique_id text, key text, value double precision, tags jsonb: give another "
                 "table, or alter it", id="columns missing or of another type"),
    pytest.param("time timestamptz, node text, name text, unique_id text, model text, key text, "
                 "value double precision, tags jsonb, site text NOT NULL, id bigint GENERATED ALWAYS AS IDENTITY, "
                 "note text NOT NULL DEFAULT ''",
                 "has columns that need a value and have no default: site: give them a default, or another table",
                 id="a column of its own that needs a value"),
])
def test_a_table_that_cannot_take_the_rows_is_named_and_left_alone(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str,  # noqa: F811
        columns: str, problem: str) -> None:
    with postgres_server.superuser() as connection:
        connection.execute(f"CREATE TABLE {table} ({columns})")
        connection.execute(f"ALTER TABLE {table} OWNER TO korvel")
    sink = sinks(table)
    for _ in range(2):  # and again, not refused for good
        with pytest.raises(PostgresProblem) as raised:
            sink.send([sink.encode(block([(T, NODE, "Temperature_C", 1.0)]))])
        assert str(raised.value) == f"table {table} {problem}"
    with postgres_server.superuser() as connection:
        assert connection.execute(f"SELECT count(*) FROM {table}").fetchone() == (0,)


@pytest.mark.parametrize(("key", "text", "problem"), [
    ("table", "a.b.c", 'bad table "a.b.c": expected NAME or SCHEMA.NAME'),
    ("table", "plant.", 'bad table "plant.": expected NAME or SCHEMA.NAME'),
    ("table", "x" * 64, f'bad table "{"x" * 64}": a name is at most 63 bytes, without NUL'),
    ("table", "ä" * 32, f'bad table "{"ä" * 32}": a name is at most 63 bytes, without NUL'),
    ("dsn", "postgresql//korvel@h/k",
     'bad dsn: missing "=" after "postgresql//korvel@h/k" in connection info string'),
])
def test_a_table_or_dsn_postgresql_cannot_take_is_a_config_problem(key: str, text: str, problem: str) -> None:
    given = {"dsn": "postgresql://k@h/k", "table": "readings", key: text}
    config = (f'[[node]]\naddress = "127.0.0.1:5000"\n[[output.postgres]]\ndsn = "{given["dsn"]}"\n'
              f'table = "{given["table"]}"\n')
    with pytest.raises(ConfigError) as raised:
        parse(config, "serve.toml")
    assert raised.value.problems == [f"serve.toml:{4 if key == 'dsn' else 5}: output.postgres.{key}: {problem}"]


# --- Sends ---------------------------------------------------------------------------------------


def test_a_resend_skips_the_rows_there_and_keeps_the_new(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str) -> None:  # noqa: F811
    sink = sinks(table)
    first = block([(T, NODE, "Temperature_C", 1.0), (T, NODE, "Pressure_PSI", 2.0)])
    later = block([(T + 1, NODE, "Temperature_C", 3.0), (T + 1, OTHER, "Temperature_C", 4.0)])
    records = [sink.encode(first), sink.encode(later)]
    sink.send(records[:1])
    sink.send(records)  # the first send's answer was lost, say
    sinks(table).send(records[::-1])  # after a restart: from the spool, anew
    want = expected([*first.columns.readings(), *later.columns.readings()])
    assert table_rows(postgres_server, table) == want
    sink.send([sink.encode(block([(T + 2, NODE, "Temperature_C", 5.0)]))])  # the ordinary path goes on
    assert len(table_rows(postgres_server, table)) == 5


def test_the_server_away_fails_the_send_and_a_later_send_reconnects(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str) -> None:  # noqa: F811
    sink = sinks(table)
    records = [sink.encode(block([(T + i, NODE, "Temperature_C", float(i))])) for i in range(3)]
    sink.send(records[:1])
    try:
        postgres_server.stop()
        with pytest.raises(PostgresProblem) as raised:
            sink.send(records[1:2])
        assert "\n" not in str(raised.value)
    finally:
        postgres_server.start()
    sink.send(records[1:2])
    postgres_server.stop()  # and back before the next send: it finds its connection gone and makes another
    postgres_server.start()
    sink.send(records[2:])
    assert [row[6] for row in table_rows(postgres_server, table)] == [0.0, 1.0, 2.0]


def test_a_record_the_server_cannot_read_is_refused_and_the_next_goes(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str) -> None:  # noqa: F811
    sink = sinks(table)
    good = sink.encode(block([(T, NODE, "Temperature_C", 1.0)]))
    with pytest.raises(SinkRefused) as raised:
        sink.send([good, good[:-3]])  # cut short, as a damaged spool might give it
    assert str(raised.value).startswith("unexpected EOF in COPY data CONTEXT: COPY ")  # the server's words, one line
    sink.send([good])
    assert len(table_rows(postgres_server, table)) == 1


# --- The password ------------------------------------------------------------------------------


def test_a_password_from_a_file_works_and_a_wrong_one_is_one_clear_line(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str,  # noqa: F811
        tmp_path: Path) -> None:
    secret = tmp_path / "password"
    secret.write_text(postgres_server.password + "\n")
    sink = sinks(table, password=secret.read_text().splitlines()[0])  # as the service reads a secret file
    sink.send([sink.encode(block([(T, NODE, "Temperature_C", 1.0)]))])
    wrong = "not-" + postgres_server.password
    sink = sinks(table, password=wrong)
    with pytest.raises(PostgresProblem) as raised:
        sink.send([sink.encode(block([(T, NODE, "Temperature_C", 1.0)]))])
    message = str(raised.value)
    assert message.startswith(f'cannot connect: connection failed: connection to server at "127.0.0.1", port '
                              f'{postgres_server.port} failed: FATAL: ')
    assert 'password authentication failed for user "korvel"' in message
    assert "\n" not in message and wrong not in message and postgres_server.password not in message
    assert postgres_server.password not in "".join(sink.where)


# --- Through the delivering output -------------------------------------------------------------


def test_through_delivery_a_server_away_loses_nothing_and_a_restart_writes_nothing_twice(
        sinks: Callable[..., PostgresSink], postgres_server: PostgresServer, table: str,  # noqa: F811
        tmp_path: Path) -> None:
    options = DeliveryOptions(spool_dir=tmp_path / "spool" / "postgres", retry_min=0.01, retry_max=0.1,
                              flush_every=0.05, sync_every=0.05, grace=0.2)
    blocks = [block([(T + i, NODE, "Temperature_C", float(i)), (T + i, NODE, "Pressure_PSI", -float(i))])
              for i in range(300)]
    readings = [reading for rows in blocks for reading in rows.columns.readings()]
    with Delivery(sinks(table), options, "postgres") as delivery:
        for rows in blocks[:100]:
            delivery.write(rows)
        until(lambda: delivery.health().sent == 200)
        postgres_server.stop()
        try:
            for rows in blocks[100:200]:
                delivery.write(rows)
            until(lambda: delivery.health().spooled == 200)
            health = delivery.health()
            assert not health.ok and health.problem.startswith(
                f"cannot reach {postgres_server.dsn}, table {table}: cannot connect: connection failed: ")
            delivery.close()  # stopped while the server is away: the spool keeps the rest for the next run
        finally:
            postgres_server.start()
    assert len(table_rows(postgres_server, table)) == 200
    # As if the last run was killed after the server took some of the spool's records and
    # before the spool knew: the next run sends them again.
    already = sinks(table)
    already.send([already.encode(rows) for rows in blocks[100:150]])
    with Delivery(sinks(table), options, "postgres") as delivery:
        for rows in blocks[200:]:
            delivery.write(rows)
        until(lambda: len(table_rows(postgres_server, table)) == 600)
        assert delivery.health().dropped == 0
    assert table_rows(postgres_server, table) == expected(readings)


@pytest.mark.parametrize(("dsn", "where"), [
    ("postgresql://korvel@127.0.0.1:5432/korvel", "postgresql://korvel@127.0.0.1:5432/korvel"),
    ("postgresql://korvel@[::1]/plant", "postgresql://korvel@[::1]/plant"),
    ("host=/run/postgresql user=k dbname=d port=5433", "postgresql://k@:5433/d?host=/run/postgresql"),
    ("host=db.example user=k password=hunter2 dbname=d", "postgresql://k@db.example/d"),  # never shown
])
def test_where_names_the_server_and_database_without_a_password(dsn: str, where: str) -> None:
    sink = PostgresSink(PostgresOutput(dsn, table="plant.readings"), lambda node: {}, "secret")
    assert sink.where == (where, "table plant.readings")
