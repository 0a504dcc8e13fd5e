"""Readings as InfluxDB line protocol: escaping, packets, times and values, without a server."""

from __future__ import annotations

import math
import random
import struct
from array import array
from collections.abc import Mapping, Sequence

import pytest

from korvel.outputs.base import Block
from korvel.outputs.influx_lines import InfluxLines, escape_measurement, escape_name, influx_lines, nanoseconds, series
from korvel.recording import Columns, Source

NODE = Source("127.0.0.1:4001", "boiler", 0x1234, "VESSIRA")
OTHER = Source("127.0.0.1:4002", "", 0xABCDEF0123456789, "TRELLO")
HEAD = "VESSIRA,model=VESSIRA,name=boiler,node=127.0.0.1:4001,unique_id=0x0000000000001234"
OTHER_HEAD = "TRELLO,model=TRELLO,node=127.0.0.1:4002,unique_id=0xabcdef0123456789"  # no name, no name tag
T = 1700000000.5  # exactly 1700000000500000000 ns
NS = "1700000000500000000"


def block(rows: Sequence[tuple[float, int, str, float]], sources: Sequence[Source] = (NODE, OTHER)) -> Block:
    """A block of rows (time, source index, key, value), keys indexed in first-seen order."""
    keys = list(dict.fromkeys(key for _, _, key, _ in rows))
    columns = Columns(array("d", [row[0] for row in rows]), array("q", [row[1] for row in rows]),
                      array("q", [keys.index(row[2]) for row in rows]), array("d", [row[3] for row in rows]),
                      sources, tuple(keys))
    return Block(columns, ((0, object()),))  # an event among the rows is no reading


def text(rows: Sequence[tuple[float, int, str, float]], sources: Sequence[Source] = (NODE, OTHER),
         tags: Mapping[str, Mapping[str, str]] = {}) -> str:  # noqa: B006
    return influx_lines(block(rows, sources), tags).decode()


@pytest.mark.parametrize(("raw", "measurement", "name"), [
    ("plain_1", "plain_1", "plain_1"),
    ("a,b", r"a\,b", r"a\,b"),
    ("a b", r"a\ b", r"a\ b"),
    ("a=b", "a=b", r"a\=b"),  # an equals sign is plain in a measurement
    ("a\\", "a\\\\", "a\\\\"),  # a trailing backslash would escape the separator after it
    ('say "hi"', r'say\ "hi"', r'say\ "hi"'),  # quotes are plain outside string fields
    ("two\nlines\r", r"two\ lines\ ", r"two\ lines\ "),  # no escape carries a line break
    ("Temp°C", "Temp°C", "Temp°C"),
])
def test_escaping_of_measurements_and_of_tag_and_field_names(raw: str, measurement: str, name: str) -> None:
    assert escape_measurement(raw) == measurement
    assert escape_name(raw) == name


@pytest.mark.parametrize(("rows", "expected"), [
    pytest.param([(T, 0, "Temperature_C", 21.5), (T, 0, "Pressure_kPa", 101.0)],
                 [f"{HEAD} Temperature_C=21.5,Pressure_kPa=101.0 {NS}"], id="two keys of one packet: one line"),
    pytest.param([(T, 0, "Temperature_C", 21.5), (T, 0, "Temperature_C", 22.0), (T, 0, "Temperature_C", 22.5)],
                 [f"{HEAD} Temperature_C=21.5 {NS}", f"{HEAD} Temperature_C=22.0 1700000000500000001",
                  f"{HEAD} Temperature_C=22.5 1700000000500000002"],
                 id="the same key again: a new packet, a nanosecond later each, so that none overwrites another"),
    pytest.param([(T, 0, "a", 1.0), (T, 0, "b", 2.0), (T, 0, "a", 3.0), (T, 0, "b", 4.0), (T, 1, "a", 5.0)],
                 [f"{HEAD} a=1.0,b=2.0 {NS}", f"{HEAD} a=3.0,b=4.0 1700000000500000001", f"{OTHER_HEAD} a=5.0 {NS}"],
                 id="two packets of two keys in one read"),
    pytest.param([(T, 0, "b", 1.0), (T, 0, "a", 2.0), (T, 0, "c", 3.0), (T, 0, "b", 4.0)],
                 [f"{HEAD} b=1.0,a=2.0,c=3.0 {NS}", f"{HEAD} b=4.0 1700000000500000001"],
                 id="keys out of the table's order: a new packet only at a key seen"),
    pytest.param([(T, 0, "a", 1.0), (T, 0, "a", float("nan")), (T, 0, "a", 3.0)],
                 [f"{HEAD} a=1.0 {NS}", f"{HEAD} a=3.0 1700000000500000001"],
                 id="a packet with no value left takes no time"),
    pytest.param([(T + 2.5e-7, 0, "a", 1.0), (T, 0, "a", 2.0), (T + 5e-7, 0, "a", 3.0)],
                 [f"{HEAD} a=1.0 1700000000500000200", f"{HEAD} a=2.0 1700000000500000201",
                  f"{HEAD} a=3.0 1700000000500000500"],
                 id="a time not after the node's one before: just after it"),
    pytest.param([(T, 0, "Temperature_C", 21.5), (T, 1, "Temperature_C", 3.0)],
                 [f"{HEAD} Temperature_C=21.5 {NS}", f"{OTHER_HEAD} Temperature_C=3.0 {NS}"],
                 id="two sources at one time: two lines"),
    pytest.param([(T, 0, "a", 1.0), (T + 1, 0, "b", 2.0)],
                 [f"{HEAD} a=1.0 {NS}", f"{HEAD} b=2.0 1700000001500000000"], id="one source at two times"),
    pytest.param([(T, 0, "a", 1.0), (T, 1, "b", 2.0), (T, 0, "c", 3.0)],
                 [f"{HEAD} a=1.0 {NS}", f"{OTHER_HEAD} b=2.0 {NS}", f"{HEAD} c=3.0 1700000000500000001"],
                 id="only consecutive rows make a packet; a node's second at one time a nanosecond later"),
    pytest.param([(T, 0, "a", float("nan")), (T, 0, "b", 2.0), (T, 0, "c", float("inf"))],
                 [f"{HEAD} b=2.0 {NS}"], id="non-finite values skipped"),
    pytest.param([(T, 0, "a", float("nan")), (T, 0, "b", float("-inf")), (T, 1, "a", 1.0)],
                 [f"{OTHER_HEAD} a=1.0 {NS}"],
                 id="a packet with no finite value has no line"),
    pytest.param([(T, 0, "a", 7.0), (T, 0, "b", -0.25), (T, 0, "c", 1e20), (T, 0, "d", -3e-7)],
                 [f"{HEAD} a=7.0,b=-0.25,c=1e+20,d=-3e-07 {NS}"], id="values are floats, never integers"),
    pytest.param([], [], id="no rows"),
])
def test_packets_become_lines(rows: list[tuple[float, int, str, float]], expected: list[str]) -> None:
    assert text(rows) == "".join(line + "\n" for line in expected)


def test_the_output_is_bytes_and_a_field_key_is_escaped_too() -> None:
    out = influx_lines(block([(T, 0, "Temp, inside=", 1.0)]))
    assert out == f"{HEAD} Temp\\,\\ inside\\==1.0 {NS}\n".encode()


@pytest.mark.parametrize(("seconds", "ns"), [
    (1700000000.123456, 1700000000123456000),  # not ...001, the float's noise
    (1700000000.1234567, 1700000000123456700),
    (1700000000.9999998, 1700000000999999800),
    (0.9999999995, 1000000000),  # rounding carries into the seconds
    (1700000000.0, 1700000000000000000),
    (0.0000000015, 2),  # half a nanosecond: to the even one
    (0.0000000025, 2),
    (0.0000000026, 3),  # rounded, not truncated
    (1e-05, 10000),  # written with an exponent
    (-1.5, -1500000000),
])
def test_seconds_become_rounded_nanoseconds(seconds: float, ns: int) -> None:
    assert nanoseconds(seconds) == ns


def test_a_line_is_stamped_with_its_packets_time() -> None:
    assert text([(1700000000.123456, 0, "a", 1.0)]).endswith(" 1700000000123456000\n")


@pytest.mark.parametrize(("source", "tags", "head"), [
    pytest.param(Source("10.0.0.1:502", "hall 2, east=side", 1, "VESSIRA"), {},
                 r"VESSIRA,model=VESSIRA,name=hall\ 2\,\ east\=side,node=10.0.0.1:502,unique_id=0x0000000000000001",
                 id="a name with spaces, commas and equals"),
    pytest.param(Source("10.0.0.1:502", "", 1, "VESSIRA"), {},
                 "VESSIRA,model=VESSIRA,node=10.0.0.1:502,unique_id=0x0000000000000001", id="empty name omitted"),
    pytest.param(Source("10.0.0.1:502", "tank\n2", 1, "VESSIRA"), {},
                 r"VESSIRA,model=VESSIRA,name=tank\ 2,node=10.0.0.1:502,unique_id=0x0000000000000001",
                 id="a line break in a name becomes a space"),
    pytest.param(Source("10.0.0.1:502", "t", 1, "VESSIRA"), {"zone": "z1", "area": "A", "o": "x"},
                 "VESSIRA,area=A,model=VESSIRA,name=t,node=10.0.0.1:502,o=x,unique_id=0x0000000000000001,zone=z1",
                 id="extra tags sorted in"),
    pytest.param(Source("10.0.0.1:502", "t", 1, "VESSIRA"), {"site": "", "": "v", "line": "1 a,b=c"},
                 r"VESSIRA,line=1\ a\,b\=c,model=VESSIRA,name=t,node=10.0.0.1:502,unique_id=0x0000000000000001",
                 id="extra tags escaped; empty values and keys omitted"),
    pytest.param(Source("10.0.0.1:502", "t", 1, "VESSIRA"), {"name": "other", "model": "X"},
                 "VESSIRA,model=VESSIRA,name=t,node=10.0.0.1:502,unique_id=0x0000000000000001",
                 id="the node's own tags win"),
    pytest.param(Source("10.0.0.1:502", "", 1, "VESSIRA"), {"name": "from config"},
                 r"VESSIRA,model=VESSIRA,name=from\ config,node=10.0.0.1:502,unique_id=0x0000000000000001",
                 id="an extra tag fills a name the node has not"),
    pytest.param(Source("[::1]:502", "t", 2**64 - 1, "MY MODEL,2"), {},
                 r"MY\ MODEL\,2,model=MY\ MODEL\,2,name=t,node=[::1]:502,unique_id=0xffffffffffffffff",
                 id="measurement escaped, the largest identifier"),
])
def test_each_line_names_its_node_in_sorted_tags(source: Source, tags: dict[str, str], head: str) -> None:
    assert text([(T, 0, "a", 1.0)], (source,), {source.node: tags}) == f"{head} a=1.0 {NS}\n"


def test_extra_tags_go_only_to_their_own_node() -> None:
    lines = text([(T, 0, "a", 1.0), (T, 1, "a", 2.0)], tags={OTHER.node: {"site": "plant-1"}}).splitlines()
    assert lines[0] == f"{HEAD} a=1.0 {NS}"
    assert lines[1].startswith("TRELLO,model=TRELLO,node=127.0.0.1:4002,site=plant-1,unique_id=")


def reference_lines(rows: Sequence[tuple[float, int, str, float]], sources: Sequence[Source]) -> str:
    """The lines row by row, the plain way, as the oracle of the module's formatter."""
    out: list[str] = []
    packet: dict[str, float] = {}
    last: tuple[int, float] | None = None
    latest: dict[int, int] = {}  # source -> its latest stamp

    def end() -> None:
        fields = [f"{escape_name(key)}={value!r}" for key, value in packet.items() if math.isfinite(value)]
        if fields and last is not None:
            stamp = nanoseconds(last[1])
            if last[0] in latest and stamp <= latest[last[0]]:
                stamp = latest[last[0]] + 1
            latest[last[0]] = stamp
            out.append(f"{series(sources[last[0]])} {','.join(fields)} {stamp}\n")

    for time, source, key, value in rows:
        if (source, time) != last or key in packet:
            end()
            packet, last = {}, (source, time)
        packet[key] = value
    end()
    return "".join(out)


@pytest.mark.parametrize("seed", range(30))
def test_random_blocks_come_out_as_row_by_row_formatting_gives_them(seed: int) -> None:
    rng = random.Random(seed)
    sources = (NODE, OTHER, Source("[::1]:7", "x y", 7, "STRAINOR"))
    times = [T + rng.choice((0, 1e-7, 2.5e-6, 1.0)) for _ in range(3)] + [1e-5, 1700000000.1234567]
    keys = ["a", "b", "c d", "e"]
    rows = []
    for _ in range(rng.randrange(1, 60)):
        source, time = rng.randrange(3), rng.choice(times)
        packet = rng.sample(keys, rng.randrange(1, 5)) if rng.random() < 0.3 else sorted(rng.sample(keys, 2))
        for key in packet:
            value = rng.choice((float("nan"), float("inf"), 0.1, -2.5e-9, 1e17, float(rng.randrange(-99, 99))))
            rows.append((time, source, key, value))
    assert text(rows, sources) == reference_lines(rows, sources)


@pytest.mark.parametrize(("precision", "stamps"), [
    ("ns", ("1700000000123456700", "1700000000123456701", "1700000000123500000", "-1500000000")),
    ("us", ("1700000000123456", "1700000000123457", "1700000000123500", "-1500000")),
    ("ms", ("1700000000123", "1700000000124", "1700000000125", "-1500")),
    ("s", ("1700000000", "1700000001", "1700000002", "-2")),  # rounded down, as the servers do
])
def test_times_in_the_precision_asked_a_nodes_next_one_unit_later(precision: str, stamps: tuple[str, ...]) -> None:
    rows = [(1700000000.1234567, 0, "a", 1.0), (1700000000.1234567, 0, "a", 2.0), (1700000000.1235, 0, "a", 3.0),
            (-1.5, 1, "a", 4.0)]
    lines = influx_lines(block(rows), precision=precision).decode().splitlines()
    assert [line.rpartition(" ")[2] for line in lines] == list(stamps)


def test_random_floats_come_out_as_repr_writes_them_and_times_as_nanoseconds_gives_them() -> None:
    rng = random.Random(7)
    floats = [struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(20000)]
    floats = [value for value in floats if math.isfinite(value)] + [rng.uniform(-1e6, 1e6) for _ in range(5000)]
    floats += [rng.randrange(-2**15, 2**15) / 100 for _ in range(5000)]  # as a node's int16 values scale
    floats += [1e16, 1e15, 9999999999999998.0, 1e-4, 1e-5, 0.0, -0.0, 5e-324, 1.7976931348623157e308, 123456789.0]
    lines = text([(1e9 + index, 0, "a", value) for index, value in enumerate(floats)], (NODE,)).splitlines()
    assert [line.rpartition(" ")[0].rpartition("=")[2] for line in lines] == [repr(value) for value in floats]
    times = [rng.uniform(1e9, 4e9) for _ in range(20000)] + [rng.uniform(-10, 10) for _ in range(2000)]
    times += [1700000000.0000001, 1e-10, 2.5e-9, 1.5e-9, -2.5e-9, 1e10, 0.0]
    sources = [Source(f"10.0.0.1:{index}", "", index, "VESSIRA") for index in range(len(times))]  # a time each
    lines = text([(time, index, "a", 1.0) for index, time in enumerate(times)], sources).splitlines()
    assert [int(line.rpartition(" ")[2]) for line in lines] == [nanoseconds(time) for time in times]


def test_a_nodes_latest_time_is_kept_from_block_to_block_of_one_list_of_sources() -> None:
    sources = [NODE]  # the feed's list, which only grows
    lines = InfluxLines()
    first = lines(block([(T, 0, "a", 1.0)], sources)).decode()
    sources.append(OTHER)
    second = lines(block([(T, 0, "a", 2.0), (T, 1, "a", 3.0)], sources)).decode()
    assert [line.rpartition(" ")[2] for line in (first + second).splitlines()] == [NS, "1700000000500000001", NS]
    again = lines(block([(T, 0, "a", 4.0)], [NODE, OTHER])).decode()  # another list: nothing known
    assert again.endswith(f" {NS}\n")


def test_a_nodes_changed_tags_are_taken_up_within_a_second_of_blocks_of_one_list() -> None:
    tags = {"site": "a"}
    now = [0.0]
    lines = InfluxLines(lambda node: tags, clock=lambda: now[0])
    sources = [NODE]  # the feed's list: the heads are kept while it stays the same
    assert "site=a" in lines(block([(T, 0, "x", 1.0)], sources)).decode()
    tags = {"site": "b"}  # a reload
    now[0] = 0.5
    assert "site=a" in lines(block([(T + 1, 0, "x", 1.0)], sources)).decode()
    now[0] = 1.0
    assert "site=b" in lines(block([(T + 2, 0, "x", 1.0)], sources)).decode()
