"""A fleet made with the commands' defaults (``Korvel.FLEET_DEFAULTS``)."""

from __future__ import annotations

import Korvel

DEFAULTS = Korvel.FLEET_DEFAULTS


def make_fleet(connect_timeout: float = DEFAULTS["connect_timeout"], backoff_max: float = DEFAULTS["backoff_max"],
               max_latency: float = DEFAULTS["max_latency"], backend: str = DEFAULTS["backend"],
               inactivity_limit: float = DEFAULTS["inactivity_limit"]) -> Korvel.Fleet:
    return Korvel.Fleet(connect_timeout=connect_timeout, backoff_min=min(DEFAULTS["backoff_min"], backoff_max),
                        backoff_max=backoff_max, max_latency=max_latency, backend=backend,
                        inactivity_limit=inactivity_limit)
