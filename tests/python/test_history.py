"""The dashboard's history: minima and maxima per bucket and per column checked against a
plain loop over the same rows, the rings' ends, and the bound in bytes."""

from __future__ import annotations

import logging
import math
import random

import numpy as np
import pytest

from fake_fleet import KEYS, ReadingBatch
from korvel.web.history import MIN_BUCKETS, History

T0 = 1_800_000_000.0  # an epoch time on a whole bucket of either ring


def expected_columns(rows: list[tuple[float, float]], start: float, end: float, column: float,
                     width: float) -> dict[float, tuple[float, float]]:
    """Per column start: the min and max of the rows whose bucket (of `width`) starts in it."""
    found: dict[float, tuple[float, float]] = {}
    for when, value in rows:
        bucket = math.floor(when / width)
        if not math.floor(start / width) <= bucket <= math.floor(end / width):
            continue
        place = math.floor(bucket * width / column) * column
        low, high = found.get(place, (math.inf, -math.inf))
        found[place] = (min(low, value), max(high, value))
    return found


def as_dict(times: np.ndarray, mins: np.ndarray, maxs: np.ndarray) -> dict[float, tuple[float, float]]:
    return {round(float(time), 6): (float(low), float(high)) for time, low, high in zip(times, mins, maxs, strict=True)
            if not math.isnan(low)}


def same(found: dict[float, tuple[float, float]], expected: dict[float, tuple[float, float]]) -> None:
    assert sorted(found) == sorted(round(time, 6) for time in expected)
    np.testing.assert_allclose([found[time] for time in sorted(found)],
                               [expected[time] for time in sorted(expected)], rtol=1e-6)


def random_rows(count: int, span: float, seed: int) -> list[tuple[float, float]]:
    generator = random.Random(seed)
    rows = sorted((T0 + generator.uniform(0, span), generator.uniform(-50, 50)) for _ in range(count))
    return [(when, float(np.float32(value))) for when, value in rows]  # as the rings keep them


@pytest.mark.parametrize("start, end, column", [
    (T0, T0 + 60, 0.2),  # one bucket a column
    (T0, T0 + 60, 1.0),  # five
    (T0 + 7.3, T0 + 41.9, 0.7),  # columns across buckets' edges, the ends inside buckets
    (T0, T0 + 60, 0.05),  # columns narrower than a bucket: one a bucket
], ids=["bucket", "five buckets", "uneven", "narrow"])
def test_columns_hold_the_min_and_max_of_their_rows(start, end, column):
    rows = random_rows(3000, 60, seed=1)
    history = History()
    batch = ReadingBatch()
    for when, value in rows:
        batch.add(when, 4, KEYS.index("Flowrate_LM"), value)
        batch.add(when, 5, KEYS.index("Flowrate_LM"), value + 1000)  # another node's: not mixed in
    history.on_readings(batch, 0, len(batch))
    times, mins, maxs = history.points(4, "Flowrate_LM", start, end, column)
    same(as_dict(times, mins, maxs), expected_columns(rows, start, end, column, 0.2))
    assert list(times) == sorted(times)


def test_rows_go_by_their_batch_s_keys_and_a_span_of_rows_only():
    history = History()
    batch = ReadingBatch(keys=("Pressure_PSI", "Humidity_RH"))
    for row, (key, value) in enumerate([(0, 1.0), (1, 2.0), (0, 3.0), (1, 4.0)]):
        batch.add(T0 + row * 0.1, 1, key, value)
    history.on_readings(batch, 1, 3)
    assert history.keys_of(1) == ["Pressure_PSI", "Humidity_RH"]
    assert as_dict(*history.points(1, "Pressure_PSI", T0, T0 + 1, 1.0)) == {T0: (3.0, 3.0)}
    assert as_dict(*history.points(1, "Humidity_RH", T0, T0 + 1, 1.0)) == {T0: (2.0, 2.0)}
    assert len(history.points(2, "Pressure_PSI", T0, T0 + 1, 1.0)[0]) == 0, "a node it has no history of"
    assert len(history.points(1, "Temperature_C", T0, T0 + 1, 1.0)[0]) == 0, "a key it has none of"


def test_the_fine_ring_forgets_after_five_minutes_and_the_coarse_one_answers_for_older():
    history = History()
    history.add(0, "Temperature_C", [T0 + 1, T0 + 2.5], [10.0, 12.0])
    history.add(0, "Temperature_C", [T0 + 400], [30.0])  # moves the fine ring past T0's buckets
    # From T0 on, the fine ring does not reach back: the coarse one (2 s buckets) answers.
    assert as_dict(*history.points(0, "Temperature_C", T0, T0 + 10, 1.0)) == {T0: (10.0, 10.0), T0 + 2: (12.0, 12.0)}
    # What the fine ring still holds comes at its own width.
    assert as_dict(*history.points(0, "Temperature_C", T0 + 399, T0 + 401, 0.1)) == {T0 + 400: (30.0, 30.0)}
    # A row older than the coarse ring is not kept; nor does an old one clear newer buckets.
    history.add(0, "Temperature_C", [T0 - 4000, T0 + 399.9], [99.0, 31.0])
    assert as_dict(*history.points(0, "Temperature_C", T0 - 4000, T0 + 410, 10.0)) == {
        T0: (10.0, 12.0), T0 + 390: (31.0, 31.0), T0 + 400: (30.0, 30.0)}
    # An hour and more later, both rings have moved past everything before.
    history.add(0, "Temperature_C", [T0 + 4000], [1.0])
    assert as_dict(*history.points(0, "Temperature_C", T0 - 10, T0 + 4001, 10.0)) == {T0 + 4000: (1.0, 1.0)}


def test_the_bound_widens_the_buckets_and_keeps_each_merged_bucket_s_range(caplog):
    caplog.set_level(logging.INFO, logger="korvel")
    budget = 1024 * 1024
    history = History(budget)
    rows = random_rows(2000, 200, seed=2)
    history.add(0, "Pressure_PSI", [when for when, _ in rows], [value for _, value in rows])
    assert history.widths == (0.2, 2.0)
    # 1500 + 1800 buckets of min and max in float32: 26,400 bytes a pair, 39 pairs in 1 MiB.
    for node in range(1, 60):
        history.add(node, "Pressure_PSI", [T0 + 199], [0.0])
    assert history.widths == (0.4, 4.0)
    assert history.nbytes() <= budget
    assert "buckets widened to 0.4 and 4 s" in caplog.text
    times, mins, maxs = history.points(0, "Pressure_PSI", T0, T0 + 200, 0.4)
    same(as_dict(times, mins, maxs), expected_columns(rows, T0, T0 + 200, 0.4, 0.4))


def test_pairs_beyond_the_widest_buckets_are_not_kept_and_said_once(caplog):
    history = History(64 * 1024)  # room for a few pairs even at the widest buckets
    for node in range(200):
        history.add(node, "Flowrate_LM", [T0], [float(node)])
    kept = [node for node in range(200) if history.keys_of(node)]
    assert kept == list(range(len(kept))) and 0 < len(kept) < 200
    assert min(1 / history.widths[0] * 300, 1 / history.widths[1] * 3600) >= MIN_BUCKETS
    assert history.nbytes() <= 64 * 1024
    assert caplog.text.count("the others are not charted") == 1
    assert as_dict(*history.points(0, "Flowrate_LM", T0, T0 + 1, 1.0)) == {T0: (0.0, 0.0)}


def test_many_pairs_in_one_call_with_unknown_ones_as_nan():
    history = History()
    for node in range(3):
        history.add(node, "Temperature_C", [T0 + 0.5, T0 + 1.5], [node, node + 0.5])
    times, mins, maxs = history.columns([(2, "Temperature_C"), (9, "Temperature_C"), (0, "Temperature_C")],
                                        T0, T0 + 2, 1.0)
    assert list(times) == [T0, T0 + 1]
    np.testing.assert_array_equal(mins, [[2, 2.5], [np.nan, np.nan], [0, 0.5]])
    np.testing.assert_array_equal(maxs, [[2, 2.5], [np.nan, np.nan], [0, 0.5]])
    with pytest.raises(ValueError, match="bad columns"):
        history.columns([(0, "Temperature_C")], T0, T0 + 1, 0)
