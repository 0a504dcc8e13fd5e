"""The collector's HTTP server: ``GET /metrics`` and ``GET /api/nodes`` from a
:class:`~.state.ServiceState`, on the standard library's threading server, in a thread of
its own. With a token every request must carry ``Authorization: Bearer TOKEN``; with a
certificate and key it speaks HTTPS only."""

from __future__ import annotations

import gzip
import hmac
import logging
import socket
import socketserver
import ssl
import threading
from collections.abc import Callable
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import urlsplit

from ..nodes import NodeAddress
from ..serve.config import Http, loopback
from .metrics_text import CONTENT_TYPE
from .state import ServiceState

logger = logging.getLogger("korvel.http")

JSON = "application/json"
METHODS = "GET, HEAD"
# A client that sends nothing (or does not finish its TLS handshake) for this long is let go.
CLIENT_TIMEOUT = 30.0
JOIN_TIMEOUT = 10.0

# Pages from this size on go compressed to a client that takes gzip (a scraper does):
# a few hundred nodes' metrics shrink about tenfold, for a millisecond or two.
GZIP_FROM = 1024
GZIP_LEVEL = 1

# A route: what it answers with, as (content type, body).
Route = Callable[[], tuple[str, bytes]]


def routes_of(state: ServiceState) -> dict[str, Route]:
    """The paths the service answers and what each sends."""
    return {
        "/metrics": lambda: (CONTENT_TYPE, state.metrics().encode()),
        "/api/nodes": lambda: (JSON, state.nodes_text().encode()),
    }


def accepts_gzip(accept_encoding: str) -> bool:
    """Whether an Accept-Encoding header's value takes gzip ("gzip", "gzip;q=0.5"; not "gzip;q=0")."""
    for item in accept_encoding.split(","):
        coding, _, weight = item.partition(";")
        if coding.strip().lower() in ("gzip", "x-gzip"):
            name, _, value = weight.partition("=")
            try:
                return name.strip().lower() != "q" or float(value) > 0
            except ValueError:
                return False
    return False


class _Server(ThreadingHTTPServer):
    daemon_threads = True  # a stuck client must not hold the process's exit

    def __init__(self, address: tuple[str, int], family: socket.AddressFamily, routes: dict[str, Route],
                 expected: bytes | None) -> None:
        self.address_family = family
        self.routes = routes
        self.expected = expected  # the token as it must arrive, None when none is needed
        self._lock = threading.Lock()
        self._open: set[socket.socket] = set()  # guarded by _lock: the connections being served
        super().__init__(address, _Handler)

    def server_bind(self) -> None:
        # HTTPServer's own looks the host's name up (getfqdn), which can hang without DNS.
        socketserver.TCPServer.server_bind(self)
        host, port = self.server_address[:2]
        self.server_name, self.server_port = str(host), int(port)

    def process_request(self, request: Any, client_address: Any) -> None:
        with self._lock:
            self._open.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request: Any) -> None:
        with self._lock:
            self._open.discard(request)
        super().shutdown_request(request)

    def hang_up(self) -> None:
        """Ends the connections still open, so that no kept-alive client is answered after close."""
        with self._lock:
            connections = list(self._open)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that went away, or a failed handshake: the client's trouble, not ours.
        logger.debug("request from %s failed", client_address, exc_info=True)


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    timeout = CLIENT_TIMEOUT
    protocol_version = "HTTP/1.1"  # keep-alive, so that a scraper reuses its connection
    server_version = "korvel"
    sys_version = ""  # the Python version is nobody's business

    def setup(self) -> None:
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.do_handshake()  # here, in the client's thread, not in the accepting one

    def log_message(self, format: str, *args: Any) -> None:
        logger.debug("%s " + format, self.address_string(), *args)

    def do_GET(self) -> None:
        self._answer(body=True)

    def do_HEAD(self) -> None:
        self._answer(body=False)

    def __getattr__(self, name: str) -> Any:
        # Any other method (do_POST, do_PUT, ...) is refused, as the base class asks for do_METHOD.
        if name.startswith("do_"):
            return self._refuse
        raise AttributeError(name)

    def _refuse(self) -> None:
        self.close_connection = True  # whatever body it sent is not read
        if self._allowed(body=True):
            self._send(HTTPStatus.METHOD_NOT_ALLOWED, "text/plain; charset=utf-8", b"method not allowed\n",
                       {"Allow": METHODS})

    def _allowed(self, body: bool) -> bool:
        """Whether the request carries the token (or none is needed); answers 401 if not."""
        expected = self.server.expected
        if expected is None:
            return True
        given = self.headers.get("Authorization", "")
        scheme, _, credentials = given.strip().partition(" ")
        # The header arrives decoded as Latin-1: encoded back, it is the bytes the client sent.
        if scheme.lower() == "bearer" and hmac.compare_digest(credentials.strip().encode("latin-1", "replace"),
                                                              expected):
            return True
        self._send(HTTPStatus.UNAUTHORIZED, "text/plain; charset=utf-8", b"a bearer token is required\n",
                   {"WWW-Authenticate": 'Bearer realm="korvel"'}, body)
        return False

    def _answer(self, body: bool) -> None:
        if not self._allowed(body):
            return
        route = self.server.routes.get(urlsplit(self.path).path)
        if route is None:
            self._send(HTTPStatus.NOT_FOUND, "text/plain; charset=utf-8", b"not found\n", body=body)
            return
        try:
            content_type, content = route()
        except Exception:
            logger.exception("%s failed", self.path)
            self._send(HTTPStatus.INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8", b"internal error\n", body=body)
            return
        headers = {"Vary": "Accept-Encoding"}
        if len(content) >= GZIP_FROM and accepts_gzip(self.headers.get("Accept-Encoding", "")):
            content = gzip.compress(content, GZIP_LEVEL, mtime=0)
            headers["Content-Encoding"] = "gzip"
        self._send(HTTPStatus.OK, content_type, content, headers, body)

    def _send(self, status: HTTPStatus, content_type: str, content: bytes, headers: dict[str, str] | None = None,
              body: bool = True) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(content)))
        self.send_header("Cache-Control", "no-store")
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(content)


def tls_context(http: Http) -> ssl.SSLContext | None:
    """The server side's TLS context from the config's certificate and key, None without
    them. Raises OSError or ssl.SSLError when they cannot be read or do not match."""
    if http.tls_cert is None or http.tls_key is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(http.tls_cert, http.tls_key)
    return context


class HttpService:
    """Serves `state` at `http.listen` once started. `token` (read from the config's secret)
    guards every route; listening beyond loopback without one needs ``insecure = true``.
    Raises ValueError for an empty token, or for no token where one is needed."""

    def __init__(self, http: Http, state: ServiceState, token: str | None) -> None:
        if token is not None and not token:
            raise ValueError("the HTTP bearer token is empty")
        if token is None and not http.insecure and not loopback(http.listen.host):
            raise ValueError(f"{http.listen} may be reached from other machines: a bearer token is required "
                             "(or insecure = true)")
        self.http = http
        self.state = state
        self.routes = routes_of(state)
        self._expected = None if token is None else token.encode()
        self._server: _Server | None = None
        self._address: tuple[str, int] | None = None
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        """Binds the listening socket and serves from a thread. Raises OSError when the
        address cannot be bound, ssl.SSLError when the certificate and key do not do."""
        context = tls_context(self.http)
        host, port = self.http.listen
        family = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM, flags=socket.AI_PASSIVE)[0][0]
        server = _Server((host, port), family, self.routes, self._expected)
        if context is not None:
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        self._server = server
        bound_host, bound_port = server.socket.getsockname()[:2]
        self._address = str(bound_host), int(bound_port)
        self._thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.25},
                                        name="korvel-http", daemon=True)
        self._thread.start()
        logger.info("serving /metrics and /api/nodes at %s", self.url)

    @property
    def address(self) -> tuple[str, int]:
        """The bound host and port (the port the system chose for port 0), also once closed."""
        if self._address is None:
            raise RuntimeError("the HTTP service is not started")
        return self._address

    @property
    def url(self) -> str:
        """Where it serves: http://127.0.0.1:9750, https://[::1]:9750."""
        scheme = "http" if self.http.tls_cert is None else "https"
        return f"{scheme}://{NodeAddress(*self.address)}"

    def close(self) -> None:
        """Stops serving and waits for the serving thread; clients still being answered are
        let go with the process. Closing twice does nothing."""
        server, self._server = self._server, None
        if server is None:
            return
        server.shutdown()
        server.server_close()
        server.hang_up()
        if self._thread is not None:
            self._thread.join(JOIN_TIMEOUT)
            self._thread = None

    def __enter__(self) -> HttpService:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
