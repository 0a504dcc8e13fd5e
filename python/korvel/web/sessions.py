"""The dashboard's sign-in sessions: a random cookie given for the token, kept in memory
(a restart signs everyone out) and bounded in number."""

from __future__ import annotations

import hashlib
import secrets
import threading
from collections import OrderedDict

COOKIE = "korvel_session"
MAX_SESSIONS = 256  # beyond, the oldest session ends


class Sessions:
    """The sessions signed in. Only a digest of each cookie is kept, so that looking one
    up tells nothing of the others by its timing."""

    def __init__(self, limit: int = MAX_SESSIONS) -> None:
        self.limit = limit
        self._lock = threading.Lock()
        self._digests: OrderedDict[bytes, None] = OrderedDict()  # guarded by _lock, oldest first

    def open(self) -> str:
        """A new session's cookie value."""
        cookie = secrets.token_urlsafe(32)
        with self._lock:
            self._digests[_digest(cookie)] = None
            while len(self._digests) > self.limit:
                self._digests.popitem(last=False)
        return cookie

    def valid(self, cookie: str) -> bool:
        if not cookie:
            return False
        with self._lock:
            return _digest(cookie) in self._digests

    def __len__(self) -> int:
        with self._lock:
            return len(self._digests)


def _digest(cookie: str) -> bytes:
    return hashlib.sha256(cookie.encode("utf-8", "surrogateescape")).digest()
