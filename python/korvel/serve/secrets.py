"""Secrets of a running service (database passwords, tokens, the broker's password): read
where the config says, at start and at each reload, and never put in a message."""

from __future__ import annotations

import os
from collections.abc import Mapping

from .config import Secret


class SecretError(Exception):
    """A secret that cannot be read: one line naming where it was looked for, never a value.
    `reason` is why, without the where ("No such file or directory", "not UTF-8 text")."""

    def __init__(self, message: str, reason: str) -> None:
        super().__init__(message)
        self.reason = reason


def read_secret(secret: Secret, environ: Mapping[str, str] | None = None) -> str:
    """The first line of the secret's file (without its line end), or the value of its
    environment variable. Raises SecretError when the file cannot be read or is not text,
    or the variable is not set."""
    if secret.file is None:
        environ = os.environ if environ is None else environ
        value = environ.get(secret.env or "")
        if value is None:
            raise SecretError(f"secret not found: ${secret.env} is not set", "not set")
        return value
    try:
        with open(secret.file, encoding="utf-8") as file:
            return file.readline().rstrip("\r\n")
    except OSError as error:
        reason = str(error.strerror or error)
    except UnicodeDecodeError:
        reason = "not UTF-8 text"
    raise SecretError(f"cannot read the secret file {secret.file}: {reason}", reason)
