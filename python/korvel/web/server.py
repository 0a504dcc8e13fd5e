"""The collector's HTTP server: the dashboard (``/``, ``/static/NAME``, the WebSocket
``/ws``), ``GET /metrics``, ``GET /api/nodes`` and ``GET /api/events`` from a
:class:`~.state.ServiceState`, on aiohttp, with an asyncio loop in a thread of its own.

With a token every request must carry ``Authorization: Bearer TOKEN`` or the session
cookie that signing in with the token gives (``POST /login``); the sign-in page and the
static files are open to all. With a certificate and key it speaks HTTPS only."""

from __future__ import annotations

import asyncio
import contextlib
import gzip
import hmac
import logging
import re
import socket
import ssl
import threading
import weakref
from collections.abc import Callable
from pathlib import Path
from typing import Any
from urllib.parse import urlsplit

from aiohttp import web

from ..nodes import NodeAddress
from ..serve.config import Http, loopback
from .history import History
from .live import Live
from .metrics_text import CONTENT_TYPE
from .sessions import COOKIE, Sessions
from .state import ServiceState

logger = logging.getLogger("korvel.http")

JSON = "application/json"
TEXT = "text/plain; charset=utf-8"
METHODS = "GET, HEAD"
# A kept-alive client that sends nothing for this long is let go.
CLIENT_TIMEOUT = 30.0
JOIN_TIMEOUT = 10.0
START_TIMEOUT = 10.0
CLOSE_TIMEOUT = 3.0  # seconds the requests being answered have at close

# Pages from this size on go compressed to a client that takes gzip (a scraper does):
# a few hundred nodes' metrics shrink about tenfold, for a millisecond or two.
GZIP_FROM = 1024
GZIP_LEVEL = 1

STATIC = Path(__file__).parent / "static"
STATIC_NAME = re.compile(r"[A-Za-z0-9_-][A-Za-z0-9_.-]*")  # a file right in the folder, never a dot file or ..
CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml", ".png": "image/png", ".ico": "image/x-icon", ".json": JSON, ".txt": TEXT,
}
# Every answer says so: nothing is cached, no type guessed, no page framed by another site.
COMMON_HEADERS = {"Cache-Control": "no-store", "X-Content-Type-Options": "nosniff", "X-Frame-Options": "DENY",
                  "Referrer-Policy": "no-referrer"}

# A route: what it answers with, as (content type, body).
Route = Callable[[], tuple[str, bytes]]


def routes_of(state: ServiceState) -> dict[str, Route]:
    """The documents the service answers GET with, by path, and what each sends."""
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


def static_file(name: str) -> tuple[str, bytes] | None:
    """A file of the static folder by its name, as (content type, content); None for a
    name that is not a file right in that folder."""
    if not STATIC_NAME.fullmatch(name):
        return None
    path = STATIC / name
    try:
        content = path.read_bytes()
    except OSError:  # none such, or a folder
        return None
    return CONTENT_TYPES.get(path.suffix, "application/octet-stream"), content


def answer(status: int, content_type: str, content: bytes, headers: dict[str, str] | None = None) -> web.Response:
    return web.Response(status=status, body=content,
                        headers={"Content-Type": content_type, **COMMON_HEADERS, **(headers or {})})


def see_other(location: str) -> web.Response:
    return answer(303, TEXT, b"", {"Location": location})


def tls_context(http: Http) -> ssl.SSLContext | None:
    """The server side's TLS context from the config's certificate and key, None without
    them. Raises OSError or ssl.SSLError when they cannot be read or do not match."""
    if http.tls_cert is None or http.tls_key is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(http.tls_cert, http.tls_key)
    return context


class ListeningSocket(socket.socket):
    """A listening socket that remembers the connections it accepted, so that those the
    server has not closed (a client still in its TLS handshake) can be ended at close."""

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.accepted: weakref.WeakSet[socket.socket] = weakref.WeakSet()

    def accept(self) -> tuple[socket.socket, Any]:
        connection, address = super().accept()
        self.accepted.add(connection)
        return connection, address

    def still_open(self) -> list[socket.socket]:
        return [connection for connection in list(self.accepted) if connection.fileno() != -1]


def listening_socket(host: str, port: int) -> ListeningSocket:
    """A socket bound to `host`:`port` and listening. Raises OSError when it cannot be."""
    family, kind, protocol, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                                             flags=socket.AI_PASSIVE)[0]
    sock = ListeningSocket(family, kind, protocol)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(address)
        sock.listen(128)
        sock.setblocking(False)
    except BaseException:
        sock.close()
        raise
    return sock


class HttpService:
    """Serves `state` at `http.listen` once started, the charts from `history` (an empty
    one unless given). `token` (read from the config's secret) guards every route;
    listening beyond loopback without one needs ``insecure = true``. Raises ValueError
    for an empty token, or for no token where one is needed."""

    def __init__(self, http: Http, state: ServiceState, token: str | None, history: History | None = None) -> None:
        if token is not None and not token:
            raise ValueError("the HTTP bearer token is empty")
        if token is None and not http.insecure and not loopback(http.listen.host):
            raise ValueError(f"{http.listen} may be reached from other machines: a bearer token is required "
                             "(or insecure = true)")
        self.http = http
        self.state = state
        self.routes = routes_of(state)
        self.history = history if history is not None else History(http.history_bytes)
        self.sessions = Sessions()
        self._expected = None if token is None else token.encode()
        self._live: Live | None = None  # made in the loop, as it makes asyncio objects
        self._loop: asyncio.AbstractEventLoop | None = None
        self._runner: web.AppRunner | None = None
        self._listening: ListeningSocket | None = None
        self._address: tuple[str, int] | None = None
        self._thread: threading.Thread | None = None

    # --- start and stop ----------------------------------------------------------------------

    def start(self) -> None:
        """Binds the listening socket and serves from a thread. Raises OSError when the
        address cannot be bound, ssl.SSLError when the certificate and key do not do."""
        context = tls_context(self.http)
        sock = listening_socket(*self.http.listen)
        bound_host, bound_port = sock.getsockname()[:2]
        loop = asyncio.new_event_loop()
        thread = threading.Thread(target=loop.run_forever, name="korvel-http", daemon=True)
        thread.start()
        try:
            asyncio.run_coroutine_threadsafe(self._open(sock, context), loop).result(START_TIMEOUT)
        except BaseException:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(JOIN_TIMEOUT)
            loop.close()
            sock.close()
            raise
        self._loop, self._thread, self._listening = loop, thread, sock
        self._address = str(bound_host), int(bound_port)
        logger.info("serving the dashboard, /metrics and /api/nodes at %s", self.url)

    async def _open(self, sock: socket.socket, context: ssl.SSLContext | None) -> None:
        app = web.Application(client_max_size=64 * 1024)
        app.router.add_route("*", "/{path:.*}", self._handle)
        app.on_response_prepare.append(_server_header)
        self._live = Live(self.state, self.history)
        runner = web.AppRunner(app, access_log=None, keepalive_timeout=CLIENT_TIMEOUT, shutdown_timeout=CLOSE_TIMEOUT)
        await runner.setup()
        try:
            await web.SockSite(runner, sock, ssl_context=context).start()
        except BaseException:
            await runner.cleanup()
            raise
        self._runner = runner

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
        """Stops serving: the pages' sockets are closed, requests being answered have
        CLOSE_TIMEOUT seconds, then the loop's thread ends. Closing twice does nothing."""
        loop, self._loop = self._loop, None
        if loop is None:
            return
        try:
            asyncio.run_coroutine_threadsafe(self._shut(), loop).result(JOIN_TIMEOUT)
        except Exception:  # noqa: BLE001 (the service goes away whatever it was doing)
            logger.debug("closing the HTTP service", exc_info=True)
        loop.call_soon_threadsafe(loop.stop)
        if self._thread is not None:
            self._thread.join(JOIN_TIMEOUT)
            self._thread = None
        if not loop.is_running():
            loop.close()

    async def _shut(self) -> None:
        if self._live is not None:
            await self._live.close()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None
        tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
        for task in tasks:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        # A client still in its TLS handshake is no request of aiohttp's: its connection is
        # ended here, and the loop turns until asyncio has closed it.
        assert self._listening is not None
        for connection in self._listening.still_open():
            with contextlib.suppress(OSError):
                connection.shutdown(socket.SHUT_RDWR)
        deadline = asyncio.get_running_loop().time() + CLOSE_TIMEOUT
        while self._listening.still_open() and asyncio.get_running_loop().time() < deadline:
            await asyncio.sleep(0.01)

    def __enter__(self) -> HttpService:
        self.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # --- requests ------------------------------------------------------------------------------

    async def _handle(self, request: web.Request) -> web.StreamResponse:
        try:
            response = await self._answer(request)
        except web.HTTPException as error:  # what aiohttp refuses itself (a body too large, a bad upgrade)
            response = answer(error.status, TEXT, f"{error.reason.lower()}\n".encode())
        except Exception:
            logger.exception("%s failed", request.path)
            response = answer(500, TEXT, b"internal error\n")
        logger.debug("%s %s %s %d", request.remote, request.method, request.path, response.status)
        return response

    async def _answer(self, request: web.Request) -> web.StreamResponse:
        path, method = request.path, request.method
        if path == "/login" and method == "POST":
            return await self._sign_in(request)
        signed_in = self._allowed(request)
        if method not in ("GET", "HEAD"):
            return answer(405, TEXT, b"method not allowed\n", {"Allow": METHODS}) if signed_in else unauthorised()
        if path.startswith("/static/"):
            return self._document(request, static_file(path.removeprefix("/static/")))
        if not signed_in:
            return self._document(request, static_file("login.html")) if path == "/" else unauthorised()
        if path == "/":
            return self._document(request, static_file("index.html"))
        if path == "/ws":
            return await self._socket(request)
        if path == "/api/events":
            return self._events(request)
        route = self.routes.get(path)
        if route is None:
            return answer(404, TEXT, b"not found\n")
        try:
            page = route()
        except Exception:
            logger.exception("%s failed", path)
            return answer(500, TEXT, b"internal error\n")
        return self._document(request, page)

    def _allowed(self, request: web.Request) -> bool:
        """Whether the request carries the token or a session's cookie (or none is needed)."""
        expected = self._expected
        if expected is None:
            return True
        for name, value in request.raw_headers:  # the bytes the client sent, as the token is compared
            if name.lower() == b"authorization":
                scheme, _, credentials = value.strip().partition(b" ")
                if scheme.lower() == b"bearer" and hmac.compare_digest(credentials.strip(), expected):
                    return True
        return self.sessions.valid(request.cookies.get(COOKIE, ""))

    def _document(self, request: web.Request, page: tuple[str, bytes] | None) -> web.Response:
        if page is None:
            return answer(404, TEXT, b"not found\n")
        content_type, content = page
        headers = {"Vary": "Accept-Encoding"}
        if len(content) >= GZIP_FROM and accepts_gzip(request.headers.get("Accept-Encoding", "")):
            content = gzip.compress(content, GZIP_LEVEL, mtime=0)
            headers["Content-Encoding"] = "gzip"
        return answer(200, content_type, content, headers)

    async def _sign_in(self, request: web.Request) -> web.Response:
        """POST /login with the form field token: the session cookie and back to /, or
        back to the sign-in page with ?failed. Without a token there is nothing to sign in to."""
        if self._expected is None:
            return see_other("/")
        form = await request.post()
        given = form.get("token", "")
        if not isinstance(given, str) or not hmac.compare_digest(given.strip().encode(), self._expected):
            logger.info("sign-in refused from %s", request.remote)
            return see_other("/?failed")
        response = see_other("/")
        response.set_cookie(COOKIE, self.sessions.open(), path="/", httponly=True, samesite="Strict",
                            secure=self.http.tls_cert is not None)
        return response

    async def _socket(self, request: web.Request) -> web.StreamResponse:
        # A page of another site may not read the fleet through the browser of one who may.
        origin = request.headers.get("Origin")
        if origin is not None and urlsplit(origin).netloc != request.host:
            return answer(403, TEXT, b"forbidden\n")
        if request.method != "GET":
            return answer(405, TEXT, b"method not allowed\n", {"Allow": "GET"})
        assert self._live is not None
        return await self._live.handle(request)

    def _events(self, request: web.Request) -> web.Response:
        try:
            handle = int(request.query.get("node", ""))
        except ValueError:
            return answer(404, TEXT, b"not found\n")
        text = self.state.events_text(handle)
        return answer(404, TEXT, b"not found\n") if text is None else self._document(request, (JSON, text.encode()))


def unauthorised() -> web.Response:
    return answer(401, TEXT, b"a bearer token is required\n", {"WWW-Authenticate": 'Bearer realm="korvel"'})


async def _server_header(request: web.Request, response: web.StreamResponse) -> None:
    response.headers["Server"] = "korvel"  # neither the Python nor the library's version is anybody's business
