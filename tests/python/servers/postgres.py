"""A real PostgreSQL 15 (Debian's ``postgresql-15``) for the tests and the benchmark: a
cluster of its own in a temporary directory, listening on 127.0.0.1 on a free port, with
password (scram) authentication over TCP, a superuser ``postgres`` and a plain role
``korvel`` that owns the database ``korvel``.

PostgreSQL refuses to run as root: when the tests run as root (CI does), the server runs
as ``nobody``, which then owns the directory. :class:`PostgresServer` can be stopped and
started again (the data stay) and is stopped for good by :meth:`close`.
"""

from __future__ import annotations

import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator, Sequence
from pathlib import Path
from typing import Any

import psycopg
import pytest

BIN = Path("/usr/lib/postgresql/15/bin")
USER = "korvel"  # the role and the database the tests use
START_WAIT = 60.0  # seconds the server may take to answer on a loaded machine
STOP_WAIT = 30.0


class ServerError(RuntimeError):
    pass


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


class PostgresServer:
    """A cluster in a temporary directory. `settings` are extra ``-c NAME=VALUE`` of the
    server. Raises ServerError when the binaries are missing or the server does not answer."""

    def __init__(self, settings: Sequence[str] = ()) -> None:
        for program in ("initdb", "postgres"):
            if not (BIN / program).is_file():
                raise ServerError(f"{BIN / program} is missing: install postgresql-15 (bash scripts/setup.sh)")
        self.settings = tuple(settings)
        self.password = secrets.token_urlsafe(12)  # the role korvel's
        self._superuser_password = secrets.token_urlsafe(12)
        self.port = free_port()
        self.process: subprocess.Popen[bytes] | None = None
        self.root = Path(tempfile.mkdtemp(prefix="korvel-pg-"))  # not under pytest's root-only directory
        self._owner = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        try:
            self._init()
            self.start()
            self._create_role()
        except BaseException:
            self.close()
            raise

    @property
    def dsn(self) -> str:
        """The role korvel's connection string, without its password."""
        return f"postgresql://{USER}@127.0.0.1:{self.port}/{USER}"

    @property
    def log(self) -> Path:
        return self.root / "server.log"

    def _as_owner(self, command: list[str]) -> list[str]:
        if self._owner is None:
            return command
        return ["setpriv", f"--reuid={self._owner.pw_uid}", f"--regid={self._owner.pw_gid}", "--init-groups",
                *command]

    def _init(self) -> None:
        password_file = self.root / "superuser-password"
        password_file.write_text(self._superuser_password + "\n")
        if self._owner is not None:
            for path in (self.root, password_file):
                os.chown(path, self._owner.pw_uid, self._owner.pw_gid)
        result = subprocess.run(self._as_owner([str(BIN / "initdb"), "-D", str(self.root / "data"), "-U", "postgres",
                                                "--auth-local=trust", "--auth-host=scram-sha-256",
                                                f"--pwfile={password_file}", "-E", "UTF8", "--locale=C.UTF-8"]),
                                capture_output=True, text=True, check=False, timeout=120)
        password_file.unlink()
        if result.returncode != 0:
            raise ServerError(f"initdb failed: {result.stderr.strip() or result.stdout.strip()}")

    def start(self) -> None:
        """Starts the server (again) on its port and waits until it answers."""
        if self.process is not None:
            return
        options = ["listen_addresses=127.0.0.1", f"port={self.port}", f"unix_socket_directories={self.root}",
                   *self.settings]
        command = [str(BIN / "postgres"), "-D", str(self.root / "data")]
        for option in options:
            command += ["-c", option]
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(self._as_owner(command), stdout=log, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL)
        self._wait_ready()

    def _wait_ready(self) -> None:
        assert self.process is not None
        deadline = time.monotonic() + START_WAIT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                self.process = None
                raise ServerError(f"postgres exited at start: {self._log_tail()}")
            ready = subprocess.run([str(BIN / "pg_isready"), "-q", "-h", "127.0.0.1", "-p", str(self.port)],
                                   capture_output=True, check=False)
            if ready.returncode == 0:
                return
            time.sleep(0.05)  # polling the server's readiness, not waiting for an event of ours
        raise ServerError(f"postgres did not answer within {START_WAIT:.0f} s: {self._log_tail()}")

    def _log_tail(self) -> str:
        try:
            return " | ".join(self.log.read_text(errors="replace").splitlines()[-5:])
        except OSError:
            return "(no log)"

    def _create_role(self) -> None:
        with psycopg.connect(host="127.0.0.1", port=self.port, user="postgres", dbname="postgres",
                             password=self._superuser_password, autocommit=True) as connection:
            connection.execute(f"CREATE ROLE {USER} LOGIN PASSWORD '{self.password}'")
            connection.execute(f"CREATE DATABASE {USER} OWNER {USER}")

    def superuser(self) -> psycopg.Connection[Any]:
        """A connection as the superuser to the database korvel (autocommit), for checks."""
        return psycopg.connect(host="127.0.0.1", port=self.port, user="postgres", dbname=USER,
                               password=self._superuser_password, autocommit=True)

    def stop(self) -> None:
        """Stops the server (fast shutdown: sessions ended, data kept)."""
        process, self.process = self.process, None
        if process is None:
            return
        process.send_signal(signal.SIGINT)
        try:
            process.wait(timeout=STOP_WAIT)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGQUIT)  # immediate shutdown: the server's children end with it
            process.wait(timeout=STOP_WAIT)

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="session")
def postgres_server() -> Iterator[PostgresServer]:
    """One server for the session; a test that stops it starts it again."""
    try:
        server = PostgresServer(settings=("fsync=off",))  # the tests do not outlive a crash of the machine
    except ServerError as error:
        pytest.fail(str(error))
    try:
        yield server
    finally:
        server.close()
