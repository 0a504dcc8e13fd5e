"""The wait before trying a lost link again, as the fleet computes it for its nodes; the
bridge uses it for its broker."""

from __future__ import annotations

import random
from collections.abc import Callable


def backoff_delay(failures: int, minimum: float, maximum: float,
                  rng: Callable[[], float] = random.random) -> float:
    """Seconds to wait after `failures` failed links in a row (1 or more): the delay d
    doubles from `minimum` with each failure up to `maximum`, and the wait is drawn from
    [d, 1.5 d], never past `maximum`, so that clients which failed together do not all
    come back at the same instant. `rng` gives numbers in [0, 1)."""
    delay = minimum
    for _ in range(1, failures):
        if delay >= maximum:
            break
        delay *= 2
    delay = min(delay, maximum)
    longest = min(maximum, delay * 1.5)
    return delay + (longest - delay) * rng()
