"""Readings into a PostgreSQL table through binary COPY (psycopg 3): a row per value with
its time, node, name, unique id, model, key, value and the node's tags (jsonb).

A record is the rows of one block in the binary COPY format, without the stream's header
and trailer, so records from the spool join any batch: a send is header, records, trailer,
in one transaction. The table has a unique key on (time, node, key): a batch sent again
(its first send's outcome unknown, or drained from the spool after a kill) meets it, and is
sent again through a temporary table with ``INSERT ... ON CONFLICT DO NOTHING``, so the
rows already there are skipped and the rest kept.

Non-finite values are kept: a float8 column holds NaN and infinities, and the row says what
the node sent (the file output keeps them too). Queries that aggregate leave them out with
``WHERE value <> 'NaN'`` (PostgreSQL takes NaN as equal to itself and above every number).

Records are made by :class:`~.postgres_rows.RowEncoder`: see there how, and how each row
of a node and key gets a time of its own.
"""

from __future__ import annotations

import json
import logging
from collections.abc import Callable, Mapping, Sequence
from typing import Any, Protocol

from ..optional import import_optional
from ..recording import one_line
from .base import Block
from .postgres_rows import COPY_COLUMNS, RowEncoder
from .sink import Sink, SinkRefused


class PostgresSettings(Protocol):
    """What the sink reads of its config (the collector's config reads and checks it, and
    imports this module for the rules of a dsn and a table name)."""

    @property
    def dsn(self) -> str: ...

    @property
    def table(self) -> str: ...

log = logging.getLogger("korvel.postgres")

TABLE = "korvel_readings"
# The table's columns and their types as PostgreSQL names them; the unique key (its
# columns NOT NULL, since NULLs never clash) makes a resend harmless.
COLUMNS = {"time": "timestamp with time zone", "node": "text", "name": "text", "unique_id": "text", "model": "text",
           "key": "text", "value": "double precision", "tags": "jsonb"}
UNIQUE = ("time", "node", "key")
HEADER = b"PGCOPY\n\xff\r\n\x00" + bytes(8)  # the signature, no flags, no header extension
TRAILER = b"\xff\xff"
CONNECT_TIMEOUT = 10  # seconds, unless the dsn says otherwise
TCP_USER_TIMEOUT = 30_000  # ms that sent data may stay unacknowledged before the link counts as lost
STAGING = "korvel_staging"  # the temporary table of a resend, one per connection


class PostgresProblem(Exception):
    """The server could not be reached or could not take the rows now: the records are
    sent again later, over a new connection. One line without the password, nor the
    server's place, which the delivering output puts before it."""


def parse_table(text: str) -> tuple[str, ...]:
    """A table's name as ``NAME`` or ``SCHEMA.NAME``, each part taken as written (quoted,
    so any case and character goes). Raises ValueError for an empty part, more than one
    dot, a NUL or a part longer than PostgreSQL's 63 bytes (which it would cut short)."""
    parts = tuple(text.split("."))
    if len(parts) > 2 or not all(parts):
        raise ValueError(f"bad table {json.dumps(text, ensure_ascii=False)}: expected NAME or SCHEMA.NAME")
    for part in parts:
        if "\0" in part or len(part.encode()) > 63:
            raise ValueError(f"bad table {json.dumps(text, ensure_ascii=False)}: a name is at most 63 bytes, "
                             "without NUL")
    return parts


def dsn_params(dsn: str) -> dict[str, Any]:
    """The connection parameters a dsn gives (a URL or ``key=value`` pairs), without a
    password (the config refuses one there). Raises ValueError when libpq cannot read it,
    ImportError without psycopg."""
    psycopg = import_optional("psycopg", "the PostgreSQL output", "postgres", package="psycopg[binary]")
    try:
        params = dict(psycopg.conninfo.conninfo_to_dict(dsn))
    except psycopg.Error as error:
        raise ValueError(f"bad dsn: {one_line(error)}") from None
    params.pop("password", None)
    return params


class PostgresSink(Sink):
    """Rows into the config's table, created when missing. `tags(address)` gives a node's
    tags; `password` is handed to the driver apart from the dsn and appears nowhere else.
    Raises ImportError (with what to install) without psycopg or numpy, ValueError for a
    dsn that cannot be read."""

    kind = "postgres"

    def __init__(self, config: PostgresSettings, tags: Callable[[str], Mapping[str, str]],
                 password: str | None) -> None:
        self.psycopg = import_optional("psycopg", "the PostgreSQL output", "postgres", package="psycopg[binary]")
        self.np = import_optional("numpy", "the PostgreSQL output", "postgres")
        self.config = config
        self.tags = tags
        self._password = password
        self._params = dsn_params(config.dsn)
        self.table = parse_table(config.table)
        self._where = self._place(self._params)
        self._connection: Any = None
        self._rows = RowEncoder(self.np, tags)
        sql = self.psycopg.sql
        self._name = sql.Identifier(*self.table)
        self._copy_columns = sql.SQL(", ").join(map(sql.Identifier, COPY_COLUMNS))

    @staticmethod
    def _place(params: Mapping[str, Any]) -> str:
        """A URL of the server and database without a password: an IPv6 host in brackets, a
        socket's directory as the query's host, as libpq writes them."""
        user = f"{params['user']}@" if params.get("user") else ""
        host = str(params.get("host") or "")
        socket = f"?host={host}" if host.startswith("/") else ""
        host = "" if socket else f"[{host}]" if ":" in host else host
        port = f":{params['port']}" if params.get("port") else ""
        return f"postgresql://{user}{host}{port}/{params.get('dbname') or ''}{socket}"

    @property
    def where(self) -> tuple[str, ...]:
        return (self._where, f"table {'.'.join(self.table)}")

    # --- Records -------------------------------------------------------------------------

    def encode(self, block: Block) -> bytes:
        return self._rows.encode(block.columns)

    # --- Sending -------------------------------------------------------------------------

    def send(self, records: Sequence[bytes]) -> None:
        if not any(records):
            return
        errors = self.psycopg.errors
        reused = self._connection is not None
        connection = self._connect()
        try:
            try:
                self._write(connection, records)
            except self.psycopg.OperationalError:
                if not (reused and connection.broken):
                    raise
                # The server went away since the last send (a restart): once more, on a new connection.
                self.close()
                connection = self._connect()
                self._write(connection, records)
        except (errors.DataError, errors.IntegrityError) as error:
            self._rollback()
            raise SinkRefused(one_line(error)) from None
        except self.psycopg.Error as error:
            self.close()
            raise PostgresProblem(f"cannot write: {one_line(error)}") from None
        except BaseException:
            self.close()
            raise

    def _write(self, connection: Any, records: Sequence[bytes]) -> None:
        """The records in one transaction; those the table holds already are skipped."""
        try:
            self._copy(connection, self._name, records)
        except self.psycopg.errors.UniqueViolation:
            connection.rollback()
            self._insert_new(connection, records)
        connection.commit()

    def _copy(self, connection: Any, table: Any, records: Sequence[bytes]) -> None:
        sql = self.psycopg.sql
        query = sql.SQL("COPY {} ({}) FROM STDIN (FORMAT binary)").format(table, self._copy_columns)
        with connection.cursor() as cursor, cursor.copy(query) as copy:
            copy.write(HEADER)
            for record in records:
                if record:
                    copy.write(record)
            copy.write(TRAILER)

    def _insert_new(self, connection: Any, records: Sequence[bytes]) -> None:
        """The rows that the table does not hold yet, through a temporary table."""
        sql = self.psycopg.sql
        staging = sql.Identifier("pg_temp", STAGING)
        connection.execute(sql.SQL("CREATE TEMPORARY TABLE IF NOT EXISTS {} ({}) ON COMMIT DELETE ROWS").format(
            staging, self._column_list(constraints=False)))
        self._copy(connection, staging, records)
        connection.execute(sql.SQL("INSERT INTO {} ({}) SELECT {} FROM {} ON CONFLICT DO NOTHING").format(
            self._name, self._copy_columns, self._copy_columns, staging))

    def _rollback(self) -> None:
        try:
            self._connection.rollback()
        except self.psycopg.Error:
            self.close()

    # --- The connection and the table ----------------------------------------------------

    def _column_list(self, constraints: bool) -> Any:
        sql = self.psycopg.sql
        parts = [sql.SQL("{} {}{}").format(sql.Identifier(name), sql.SQL(kind),
                                           sql.SQL(" NOT NULL" if constraints and name in UNIQUE else ""))
                 for name, kind in COLUMNS.items()]
        if constraints:
            parts.append(sql.SQL("UNIQUE ({})").format(sql.SQL(", ").join(map(sql.Identifier, UNIQUE))))
        return sql.SQL(", ").join(parts)

    def _connect(self) -> Any:
        """The connection, opened (and the table made ready) when there is none."""
        if self._connection is not None and not self._connection.closed:
            return self._connection
        options: dict[str, Any] = {"application_name": "korvel"}
        if "connect_timeout" not in self._params:
            options["connect_timeout"] = CONNECT_TIMEOUT
        if "tcp_user_timeout" not in self._params:
            options["tcp_user_timeout"] = TCP_USER_TIMEOUT
        if self._password is not None:
            options["password"] = self._password
        try:
            connection = self.psycopg.connect(self.config.dsn, **options)
        except self.psycopg.Error as error:
            raise PostgresProblem(f"cannot connect: {one_line(error)}") from None
        info = connection.info
        self._where = self._place({"user": info.user, "host": info.host, "port": info.port, "dbname": info.dbname})
        try:
            self._prepare(connection)
            connection.commit()
        except self.psycopg.Error as error:
            connection.close()
            raise PostgresProblem(f"cannot use table {'.'.join(self.table)}: {one_line(error)}") from None
        except BaseException:
            connection.close()
            raise
        self._connection = connection
        return connection

    def _prepare(self, connection: Any) -> None:
        """Creates the table when it is missing (a hypertable where TimescaleDB is available)
        and checks the columns of one that was there. Raises PostgresProblem when a column is
        missing or of another type, or another column needs a value (every row would fail)."""
        sql = self.psycopg.sql
        name = ".".join(sql.Identifier(part).as_string(connection) for part in self.table)
        if connection.execute("SELECT to_regclass(%s)", (name,)).fetchone()[0] is None:
            connection.execute(sql.SQL("CREATE TABLE IF NOT EXISTS {} ({})").format(
                self._name, self._column_list(constraints=True)))
            self._hypertable(connection, name)
        columns = connection.execute(
            "SELECT attname, format_type(atttypid, atttypmod), attnotnull AND NOT atthasdef AND attidentity = '' "
            "AND attgenerated = '' FROM pg_attribute WHERE attrelid = %s::regclass AND attnum > 0 "
            "AND NOT attisdropped", (name,)).fetchall()
        found = {column: kind for column, kind, _ in columns}
        wrong = [f"{column} {kind}" for column, kind in COLUMNS.items() if found.get(column) != kind]
        if wrong:
            raise PostgresProblem(f"table {'.'.join(self.table)} lacks the columns "
                                  f"{', '.join(wrong)}: give another table, or alter it")
        unfilled = [column for column, _, needed in columns if needed and column not in COLUMNS]
        if unfilled:
            raise PostgresProblem(f"table {'.'.join(self.table)} has columns that need a value and "
                                  f"have no default: {', '.join(unfilled)}: give them a default, or another table")

    def _hypertable(self, connection: Any, name: str) -> None:
        """Makes the new table a TimescaleDB hypertable when the server has the extension
        (untested here: Debian has no package of it). A database where it cannot be
        enabled keeps the plain table."""
        available = connection.execute(
            "SELECT installed_version IS NOT NULL FROM pg_available_extensions WHERE name = 'timescaledb'").fetchone()
        if available is None:
            return
        try:
            with connection.transaction():  # a savepoint: its failure leaves the table made
                if not available[0]:
                    connection.execute("CREATE EXTENSION IF NOT EXISTS timescaledb")
                connection.execute("SELECT create_hypertable(%s::regclass, 'time', if_not_exists => TRUE)", (name,))
        except self.psycopg.Error as error:
            log.warning("%s: table %s stays a plain table: TimescaleDB cannot be used: %s", self._where,
                        ".".join(self.table), one_line(error))
            return
        log.info("%s: table %s is a TimescaleDB hypertable", self._where, ".".join(self.table))

    def close(self) -> None:
        connection, self._connection = self._connection, None
        if connection is not None:
            try:
                connection.close()
            except self.psycopg.Error:
                pass
