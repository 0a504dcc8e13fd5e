"""The metrics text: escaping, names refused, special values, the per-node families
rendered exactly, and every output read back by a small parser of the text format."""

from __future__ import annotations

import math
import re

import pytest

from korvel.web.metrics_text import (
    MetricFamily,
    NodeStatus,
    Sample,
    format_value,
    node_families,
    render,
)

# A reader of the text format, written from the format's rules rather than from the
# renderer, so that a renderer fault shows as text that does not read back.
_SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)")
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')
_VALUES = {"+Inf": math.inf, "-Inf": -math.inf, "NaN": math.nan}


def _unescape(text: str, quotes: bool) -> str:
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\":
            nxt = text[i + 1]
            assert nxt in ('\\"n' if quotes else "\\n"), f"bad escape in {text!r}"
            out.append("\n" if nxt == "n" else nxt)
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def parse(text: str) -> list[dict]:
    """Families as dicts of name, help, type and samples ((labels, value) pairs)."""
    assert text == "" or text.endswith("\n")
    families: list[dict] = []
    for line in text.splitlines():
        if line.startswith("# HELP "):
            name, _, help_text = line[7:].partition(" ")
            assert all(f["name"] != name for f in families), f"{name} described twice"
            families.append({"name": name, "help": _unescape(help_text, quotes=False), "samples": []})
        elif line.startswith("# TYPE "):
            name, kind = line[7:].split(" ")
            assert families[-1]["name"] == name and "type" not in families[-1]
            families[-1]["type"] = kind
        else:
            match = _SAMPLE.fullmatch(line)
            assert match, f"unreadable line {line!r}"
            name, label_text, value = match.groups()
            assert families[-1]["name"] == name, f"{name} outside its family"
            labels: dict[str, str] = {}
            pos = 0
            while label_text and pos < len(label_text):
                label = _LABEL.match(label_text, pos)
                assert label, f"unreadable labels {label_text!r}"
                assert label[1] not in labels
                labels[label[1]] = _unescape(label[2], quotes=True)
                pos = label.end()
            families[-1]["samples"].append((labels, _VALUES.get(value) or float(value)))
    return families


@pytest.mark.parametrize(
    "value",
    ["plain", "", 'say "hi"', "back\\slash", "line\nbreak", '\\"', "\\n literal", "trailing\\", "ünï € 🌡", "a,b=c}"],
)
def test_label_values_and_help_read_back_as_given(value):
    family = MetricFamily("m", f"help {value}", "gauge", [Sample({"a": value, "b": value}, 1)])
    text = render([family])
    assert text.count("\n") == 3, "a line break in a value or help must not split a line"
    (read,) = parse(text)
    assert read["help"] == f"help {value}"
    assert read["samples"] == [({"a": value, "b": value}, 1.0)]


@pytest.mark.parametrize(
    ("value", "written"),
    [
        ('a"b', r"a\"b"),
        ("a\\b", r"a\\b"),
        ("a\nb", r"a\nb"),
        ("\\n", r"\\n"),
        ("tab\there", "tab\there"),
    ],
)
def test_label_value_escapes(value, written):
    assert render([MetricFamily("m", "h", "gauge", [Sample({"l": value}, 0)])]).splitlines()[-1] == (
        f'm{{l="{written}"}} 0'
    )


def test_help_escapes_backslash_and_newline_but_not_quotes():
    assert render([MetricFamily("m", 'a\\b\n"c"', "gauge")]).splitlines()[0] == r'# HELP m a\\b\n"c"'


@pytest.mark.parametrize(
    ("value", "written"),
    [
        (math.inf, "+Inf"),
        (-math.inf, "-Inf"),
        (math.nan, "NaN"),
        (0, "0"),
        (-3, "-3"),
        (2**70, str(2**70)),
        (True, "1"),
        (False, "0"),
        (3.0, "3"),
        (-0.0, "0"),
        (0.1, "0.1"),
        (1 / 3, "0.3333333333333333"),
        (-2.5e-7, "-2.5e-07"),
        (1e300, "1e+300"),
        (2.0**53, "9007199254740992.0"),
        (2.0**53 - 1, "9007199254740991"),
    ],
)
def test_values(value, written):
    assert format_value(value) == written
    parsed = float(written.replace("Inf", "inf"))
    assert parsed == value or (math.isnan(value) and math.isnan(parsed))


@pytest.mark.parametrize(
    ("make", "message"),
    [
        (lambda: MetricFamily("", "h", "gauge"), "invalid metric name ''"),
        (lambda: MetricFamily("9lives", "h", "gauge"), "invalid metric name '9lives'"),
        (lambda: MetricFamily("a-b", "h", "gauge"), "invalid metric name 'a-b'"),
        (lambda: MetricFamily("a b", "h", "gauge"), "invalid metric name 'a b'"),
        (lambda: MetricFamily("temp\n", "h", "gauge"), "invalid metric name"),
        (lambda: MetricFamily("m", "h", "histogram"), "unknown type 'histogram'"),
        (lambda: MetricFamily("packets", "h", "counter"), "_total suffix"),
        (lambda: Sample({"": "v"}, 1), "invalid label name ''"),
        (lambda: Sample({"1a": "v"}, 1), "invalid label name '1a'"),
        (lambda: Sample({"a:b": "v"}, 1), "invalid label name 'a:b'"),
        (lambda: Sample({"a.b": "v"}, 1), "invalid label name 'a.b'"),
        (lambda: Sample({"__name__": "v"}, 1), "invalid label name '__name__'"),
        (lambda: Sample({"__x": "v"}, 1), "invalid label name '__x'"),
        (lambda: Sample({}, "1"), "not a number"),
        (lambda: Sample({}, None), "not a number"),
    ],
)
def test_invalid_names_and_values_refused(make, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        make()


@pytest.mark.parametrize("name", ["a", "_", "a:b", ":colon_start", "A_9:z", "korvel_packets_total"])
def test_valid_metric_names_accepted(name):
    kind = "counter" if name.endswith("_total") else "gauge"
    assert parse(render([MetricFamily(name, "h", kind, [Sample({"_x": "1", "a9": "2"}, 1)])]))[0]["name"] == name


def test_families_and_samples_keep_the_order_given():
    names = ["zeta", "alpha", "mid"]
    families = [MetricFamily(name, name, "gauge", [Sample({"i": str(i)}, i) for i in (3, 1, 2)]) for name in names]
    read = parse(render(families))
    assert [f["name"] for f in read] == names
    assert all([s[0]["i"] for s in f["samples"]] == ["3", "1", "2"] for f in read)


def test_no_families_render_nothing_and_an_empty_family_only_its_header():
    assert render([]) == ""
    assert render([MetricFamily("m", "h", "gauge")]) == "# HELP m h\n# TYPE m gauge\n"


TWO_NODES = [
    NodeStatus(
        address="127.0.0.1:7001",
        name="boiler",
        model="Thermor",
        unique_id="TH-0001",
        tags={"site": "north", "room": 'hall "B"'},
        up=True,
        latest={"temp": 21.5, "humidity": 40.0},
        packets=1200,
        bad_frames=3,
        reconnects=1,
    ),
    NodeStatus(
        address="127.0.0.1:7002",
        name="press\n2",
        model="Strainor",
        unique_id="ST-0002",
        tags={},
        up=False,
        latest={"strain": math.nan},
    ),
]

TWO_NODES_TEXT = r"""# HELP korvel_node_up Whether the node is connected (1) or not (0).
# TYPE korvel_node_up gauge
korvel_node_up{node="127.0.0.1:7001",name="boiler",model="Thermor",unique_id="TH-0001",site="north",room="hall \"B\""} 1
korvel_node_up{node="127.0.0.1:7002",name="press\n2",model="Strainor",unique_id="ST-0002"} 0
# HELP korvel_reading The latest value of each of the node's readings.
# TYPE korvel_reading gauge
korvel_reading{node="127.0.0.1:7001",name="boiler",model="Thermor",key="temp",site="north",room="hall \"B\""} 21.5
korvel_reading{node="127.0.0.1:7001",name="boiler",model="Thermor",key="humidity",site="north",room="hall \"B\""} 40
korvel_reading{node="127.0.0.1:7002",name="press\n2",model="Strainor",key="strain"} NaN
# HELP korvel_packets_total Packets received from the node.
# TYPE korvel_packets_total counter
korvel_packets_total{node="127.0.0.1:7001",name="boiler",model="Thermor",site="north",room="hall \"B\""} 1200
korvel_packets_total{node="127.0.0.1:7002",name="press\n2",model="Strainor"} 0
# HELP korvel_bad_frames_total Frames from the node that failed their checks.
# TYPE korvel_bad_frames_total counter
korvel_bad_frames_total{node="127.0.0.1:7001",name="boiler",model="Thermor",site="north",room="hall \"B\""} 3
korvel_bad_frames_total{node="127.0.0.1:7002",name="press\n2",model="Strainor"} 0
# HELP korvel_reconnects_total Times the node was connected again.
# TYPE korvel_reconnects_total counter
korvel_reconnects_total{node="127.0.0.1:7001",name="boiler",model="Thermor",site="north",room="hall \"B\""} 1
korvel_reconnects_total{node="127.0.0.1:7002",name="press\n2",model="Strainor"} 0
"""


def test_two_nodes_render_exactly():
    assert render(node_families(TWO_NODES)) == TWO_NODES_TEXT


def test_two_nodes_read_back():
    read = parse(render(node_families(TWO_NODES)))
    assert [(f["name"], f["type"]) for f in read] == [
        ("korvel_node_up", "gauge"),
        ("korvel_reading", "gauge"),
        ("korvel_packets_total", "counter"),
        ("korvel_bad_frames_total", "counter"),
        ("korvel_reconnects_total", "counter"),
    ]
    readings = {(labels["name"], labels["key"]): value for labels, value in read[1]["samples"]}
    assert readings[("boiler", "temp")] == 21.5
    assert math.isnan(readings[("press\n2", "strain")])
    assert read[0]["samples"][0][0]["room"] == 'hall "B"'


def test_no_nodes_give_the_families_with_no_samples():
    read = parse(render(node_families([])))
    assert len(read) == 5 and all(f["samples"] == [] for f in read)


@pytest.mark.parametrize("tag", ["node", "name", "model", "key", "unique_id", "__meta", "9th", "floor-2", "a b", ""])
def test_tags_that_cannot_be_labels_are_refused_by_name(tag):
    node = NodeStatus("127.0.0.1:7001", "n", "Thermor", "id", {"ok": "1", tag: "x"}, True, {})
    with pytest.raises(ValueError, match=re.escape(repr(tag))):
        node_families([node])
