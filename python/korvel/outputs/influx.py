"""The influx output's far end: line protocol POSTed over HTTP to anything that takes
InfluxDB's write API, v1 (``/write?db=``) or v2 (``/api/v2/write?org=&bucket=``).

One keep-alive connection (``http.client``; https with the system's verified
certificates), one POST per send, gzip-compressed unless the config says ``gzip = false``.
What the server answers decides what becomes of the records: 2xx they are there; 400 the
lines are malformed for it (:class:`~.sink.SinkRefused`, never sent again); 413 the batch
is too large, so it is sent in halves; anything else (401/403 a wrong token, 404 no such
database, 429, 5xx, no answer) is an :class:`InfluxError` and the records are kept and sent
again later: an operator fixes a token or creates a database, and no reading is lost for it.
The token goes in the ``Authorization`` header only, never into a message.
"""

from __future__ import annotations

import gzip
import http.client
import json
import ssl
from collections.abc import Callable, Mapping, Sequence
from urllib.parse import parse_qsl, urlencode, urlsplit, urlunsplit

from ..serve.config import InfluxOutput
from .base import Block
from .influx_lines import InfluxLines
from .sink import Sink, SinkRefused

TIMEOUT = 30.0  # seconds for connecting and for each answer: a large batch into a busy database takes a while
GZIP_LEVEL = 1  # line protocol repeats itself: level 1 takes most of the gain at a fraction of level 6's CPU
V2_PATH = "/api/v2/write"
SECRET_PARAMETERS = ("p", "password", "token", "u")  # never shown, even if a url carried them
MESSAGE_LENGTH = 300  # of a server's error text in a problem line


class InfluxError(Exception):
    """The server could not take the records now (unreachable, busy, a wrong token, no such
    database): they are sent again later. The message is one line, without the token or the
    url (whoever shows it names the sink's `where`)."""


def write_url(config: InfluxOutput) -> str:
    """The url the lines are POSTed to: v1 the config's url; v2 (org and bucket given) its
    path ``/api/v2/write`` when it names none, with org and bucket; either with the
    precision of the lines' times (the config's, ns by default) in place of any other."""
    parts = urlsplit(config.url)
    query = [(key, value) for key, value in parse_qsl(parts.query, keep_blank_values=True) if key != "precision"]
    path = parts.path
    if config.org is not None and config.bucket is not None:
        query = [(key, value) for key, value in query if key not in ("org", "bucket")]
        query += [("org", config.org), ("bucket", config.bucket)]
        path = path if path.strip("/") else V2_PATH
    query.append(("precision", config.precision))
    return urlunsplit((parts.scheme, parts.netloc, path or "/write", urlencode(query), ""))


def shown_url(url: str) -> str:
    """The url without a user, password or secret query parameter."""
    parts = urlsplit(url)
    host = parts.netloc.rpartition("@")[2]
    query = [(key, value) for key, value in parse_qsl(parts.query, keep_blank_values=True)
             if key not in SECRET_PARAMETERS]
    return urlunsplit((parts.scheme, host, parts.path, urlencode(query), ""))


def server_message(body: bytes) -> str:
    """A server's error text in one line: the ``error`` or ``message`` of a JSON answer
    (InfluxDB 1 and 2), else the text itself (VictoriaMetrics)."""
    text = body.decode("utf-8", "replace")
    try:
        answer = json.loads(text)
        if isinstance(answer, dict):
            text = str(answer.get("error") or answer.get("message") or text)
    except ValueError:
        pass
    text = " ".join(text.split())
    return text if len(text) <= MESSAGE_LENGTH else text[:MESSAGE_LENGTH - 3] + "..."


def halves(body: bytes) -> tuple[bytes, bytes]:
    """The lines of `body` in two parts of about half its size, split between lines."""
    cut = body.find(b"\n", len(body) // 2 - 1) + 1
    if cut <= 0 or cut >= len(body):
        cut = body.rfind(b"\n", 0, len(body) - 1) + 1
    return body[:cut], body[cut:]


class InfluxSink(Sink):
    """Blocks as line protocol (:class:`~.influx_lines.InfluxLines`, a node's extra tags
    from `tags(address)` beside its own), sent to the url of `config`; `secret` is the
    token (from the config's token_file or token_env), sent as ``Authorization: Token ...``."""

    kind = "influx"

    def __init__(self, config: InfluxOutput, tags: Callable[[str], Mapping[str, str]], secret: str | None) -> None:
        self.config = config
        self._url = write_url(config)
        parts = urlsplit(self._url)
        self._https = parts.scheme == "https"
        self._host = parts.hostname or ""
        self._port = parts.port
        self._target = parts.path + "?" + parts.query
        self._gzip = config.gzip
        self._headers = {"Content-Type": "text/plain; charset=utf-8"}
        if self._gzip:
            self._headers["Content-Encoding"] = "gzip"
        if secret:
            self._headers["Authorization"] = f"Token {secret}"
        self._connection: http.client.HTTPConnection | None = None
        self._lines = InfluxLines(tags, config.precision)

    def __repr__(self) -> str:  # never the headers: they hold the token
        return f"InfluxSink({self.where[0]!r})"

    @property
    def where(self) -> tuple[str, ...]:
        return (shown_url(self._url),)

    def encode(self, block: Block) -> bytes:
        return self._lines(block)

    def send(self, records: Sequence[bytes]) -> None:
        body = b"".join(records)
        if body:
            self._post_all(body)

    def _post_all(self, body: bytes) -> None:
        status, reason, answer = self._post(body)
        if 200 <= status < 300:
            return
        message = server_message(answer) or reason
        if status == 413 and body.count(b"\n") > 1:
            for half in halves(body):
                self._post_all(half)
            return
        if status in (400, 413):
            raise SinkRefused(f"{status} {message}")
        raise InfluxError(f"{status} {message}{advice(status)}")

    def _post(self, body: bytes) -> tuple[int, str, bytes]:
        """One POST; a kept connection the server closed meanwhile is opened again once."""
        data = gzip.compress(body, GZIP_LEVEL, mtime=0) if self._gzip else body
        for attempt in (1, 2):
            reused = self._connection is not None
            connection = self._connect()
            try:
                connection.request("POST", self._target, data, self._headers)
                response = connection.getresponse()
                answer = response.read()
            except (OSError, http.client.HTTPException) as error:
                self.close()
                if reused and attempt == 1 and isinstance(error, http.client.RemoteDisconnected | BrokenPipeError |
                                                          ConnectionResetError):
                    continue
                raise InfluxError(one_line(error)) from None
            if response.will_close:
                self.close()
            return response.status, response.reason, answer
        raise AssertionError("unreachable")

    def _connect(self) -> http.client.HTTPConnection:
        if self._connection is None:
            if self._https:
                self._connection = http.client.HTTPSConnection(self._host, self._port, timeout=TIMEOUT,
                                                               context=ssl.create_default_context())
            else:
                self._connection = http.client.HTTPConnection(self._host, self._port, timeout=TIMEOUT)
        return self._connection

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None


def advice(status: int) -> str:
    if status in (401, 403):
        return " (the server refused the token: check token_file or token_env; the readings are kept)"
    if status == 404:
        return " (no such database, bucket or path: create it or correct the url; the readings are kept)"
    return ""


def one_line(error: BaseException) -> str:
    return " ".join((str(error) or type(error).__name__).split())
