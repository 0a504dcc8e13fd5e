"""The rules every command shares for choosing rows: how ``--since``/``--until`` read a
time, and how ``--node`` names a node (exactly, or by a pattern)."""

from __future__ import annotations

import datetime
import os
import time

import pytest

from korvel.commands.common import CommandError
from korvel.commands.record import check_only
from korvel.nodes import NamedNode, parse_node
from korvel.recording.filters import node_matches, parse_time, time_span

T0 = 1_700_000_000.0  # 2023-11-14 22:13:20 UTC, 23:13:20 in Berlin
BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3"  # as a rule, so that no time zone database is needed


@pytest.fixture
def berlin(zone: None) -> None:
    os.environ["TZ"] = BERLIN
    time.tzset()


@pytest.mark.parametrize(("text", "utc", "seconds"), [
    (str(T0 + 5), False, T0 + 5),
    ("1700000000", False, T0),
    ("1700000005.5", True, T0 + 5.5),
    ("1700000000.25", False, T0 + 0.25),
    ("2023-11-14 23:13:25", False, T0 + 5),  # local time
    ("2023-11-14T23:13:25", False, T0 + 5),
    ("2023-11-14 22:13:25", True, T0 + 5),
    ("2023-11-14T22:13:25Z", False, T0 + 5),  # a zone given wins over local time
    ("2023-11-14T22:13:20Z", False, T0),
    ("2023-11-14T23:13:25+01:00", True, T0 + 5),
    ("2023-11-14 23:13:20+01:00", False, T0),
    ("23:13:25", False, T0 + 5),  # a time of day: on the first row's day
    ("22:13:25.5", True, T0 + 5.5),
    ("22:13:25Z", False, T0 + 5),  # ... in the zone it names
    ("00:30", False, T0 - 22 * 3600 - 43 * 60 - 20),  # that day's, not the next
    ("2023-11-15", False, T0 + 46 * 60 + 40),  # midnight
])
def test_times_of_since_and_until(berlin: None, text: str, utc: bool, seconds: float) -> None:
    zone = datetime.UTC if utc else None
    assert parse_time(text).at(T0, zone) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["yesterday", "nan", "inf", "25:00", "2023-13-01", ""])
def test_a_time_that_is_none_is_an_error(text: str) -> None:
    with pytest.raises(ValueError, match=f"^bad time {text!r}: expected a date and time"):
        parse_time(text)


def test_a_span_that_ends_before_it_starts_is_an_error() -> None:
    assert time_span(parse_time("5"), parse_time("5")) == (5.0, 5.0)
    assert time_span(None, parse_time("5")) == (None, 5.0)
    with pytest.raises(ValueError, match="^--since 23:00Z is after --until 22:00Z$"):
        time_span(parse_time("23:00Z"), parse_time("22:00Z"), T0)


@pytest.mark.parametrize(("text", "node", "name", "matches"), [
    ("tank-10", "127.0.0.1:5001", "tank-10", True),
    ("tank-1", "127.0.0.1:5001", "tank-10", False),  # a name is the whole name
    ("TANK-10", "127.0.0.1:5001", "tank-10", False),  # case counts
    ("tank-1*", "127.0.0.1:5001", "tank-10", True),
    ("tank-?0", "127.0.0.1:5001", "tank-10", True),
    ("tank-[2-9]0", "127.0.0.1:5001", "tank-10", False),
    ("127.0.0.1:5001", "127.0.0.1:5001", "tank-10", True),
    ("127.0.0.1:500?", "127.0.0.1:5001", "", True),  # patterns of HOST:PORTs, of unnamed nodes too
    ("127.0.0.1:5000", "127.0.0.1:5001", "tank-10", False),
    ("0x105", "127.0.0.1:5001", "tank-10", True),  # the unique id, in hex or decimal
    ("261", "127.0.0.1:5001", "", True),
    ("0x106", "127.0.0.1:5001", "tank-10", False),
    ("", "127.0.0.1:5001", "", False),  # no name is not a name
    ("[::1]:5000", "[::1]:5000", "", True),  # exact before patterns: [...] is not a set here
    ("tank[1]", "127.0.0.1:5001", "tank[1]", True),
])
def test_a_node_is_named_exactly_or_by_a_pattern(text: str, node: str, name: str, matches: bool) -> None:
    assert node_matches(text, node, name, 0x105) is matches


def test_record_takes_patterns_of_the_nodes_given() -> None:
    nodes = [NamedNode(parse_node("127.0.0.1:5000"), "tank-1"), NamedNode(parse_node("127.0.0.1:5001"))]
    check_only(["tank-*", "127.0.0.1:500[1]", "0x7"], nodes)  # a unique id is known once a node answers
    with pytest.raises(CommandError, match="^--node pump-\\*: no such node among those given"):
        check_only(["pump-*"], nodes)
