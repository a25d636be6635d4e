"""The command's rules held against the stand-in, the released library's double.

The released generator's text for a description (the stand-in's
``from_yaml_to_code`` with its own placement lines) is run with the tests'
component library, and every instance is held against the stand-in's builder
(``quillmask.read.from_yaml``) on the same description, within 0.001 on the
displacement and 1e-6 degrees on the angle, as the record in
``data/released`` was measured.  Every instance placed wrongly must be
flagged; an instance flagged that lands right must be one the rules expect
to:

- a mirror by a port name or a number together with a port: the released
  generator reflects across another vertical line than the builder, and the
  move that then brings the port to its place cancels the difference (the
  rule flags every mirror but True with a port, as measured on the library);
- right only because of the shape of its cell or where the cell lies in its
  own frame (a symmetric cell, a port on the edge that the rotation turns):
  on a deformed library, whose cells' ports and boxes are moved by an affine
  map of their frames so that no symmetry or edge stays, the same
  description puts it wrong;
- connected to another instance, which places it anew (of its own record,
  only whether it is mirrored stays), where that instance's port is right;
- flagged only for what it reads from affected instances, and everything it
  reads there (the coordinate of a port or an edge that places it, the port
  it is connected to) is where the builder has it: the y of a port of an
  instance reflected across a vertical line, say.

The loops the stand-in refuses are the rules' loops, on the record and on
seeded random descriptions, and every instance the record measured wrong is
flagged.
"""

from __future__ import annotations

import math
import random
import re
from dataclasses import dataclass
from typing import Any

import pytest
import yaml

import cells
import released
from tessarin.core.from_yaml_gen_patch_cli import reading, rules

pytestmark = pytest.mark.stand_in


def deformed(point: tuple[float, float]) -> tuple[float, float]:
    """A point of a cell under an affine map of its own frame that matches
    nothing: no edge, port or symmetry of a cell stays where it was."""
    x, y = point
    return (1.3 * x + 0.2 * y + 0.37, -0.1 * x + 0.8 * y - 0.61)


def deformed_direction(degrees: float) -> float:
    """Where the map above turns a direction (its linear part)."""
    x, y = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    u, v = 1.3 * x + 0.2 * y, -0.1 * x + 0.8 * y
    return math.degrees(math.atan2(v, u)) % 360


def deformed_spec(spec: cells.Spec) -> cells.Spec:
    (x0, y0, x1, y1), ports = spec
    corners = [deformed(p) for p in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]
    xs, ys = [x for x, _ in corners], [y for _, y in corners]
    return (
        (min(xs), min(ys), max(xs), max(ys)),
        {
            name: (*deformed((x, y)), deformed_direction(orientation))
            for name, (x, y, orientation) in ports.items()
        },
    )


DEFORMED = {name: deformed_spec(spec) for name, spec in cells.SPECS.items()}
OWN = ("mirror:", "rotated by")
ANCHORS = {"east": "xmax", "west": "xmin", "north": "ymax", "south": "ymin"}


@dataclass(frozen=True)
class Built:
    """One description built by the released text and by the builder."""

    by_code: Any
    by_builder: Any

    def wrong(self) -> set[str]:
        return {
            name
            for name, inst in self.by_builder.instances.items()
            if not released.agree(
                released.transform_of(self.by_code.instances[name]), released.transform_of(inst)
            )
        }


def build(upstream, yaml_text: str, specs: dict = cells.SPECS) -> Built:
    from quillmask.read import from_yaml

    namespace: dict[str, Any] = {}
    exec(compile(upstream.from_yaml_to_code(yaml_text), "<generated>", "exec"), namespace)
    with released.building(specs):
        by_code = namespace["create_component"]()
    with released.building(specs):
        by_builder = from_yaml(yaml_text)
    return Built(by_code, by_builder)


def coordinate(inst: Any, point: str, axis: int) -> float:
    if point in ANCHORS:
        return getattr(inst, ANCHORS[point])
    return inst.ports[point].center[axis]


def reads_right(built: Built, data: dict, name: str) -> bool:
    """Whether everything ``name`` reads from other instances is where the
    builder has it: the positions that place it, and the ports it is
    connected to (their points and directions)."""
    record = rules.placement_record(name, (data.get("placements") or {}).get(name) or {})
    for field in record.placing:
        value = record.positions[field]
        if isinstance(value, str):
            other, point = (part.strip() for part in value.split(","))
            axis = 0 if field.startswith("x") else 1
            got = coordinate(built.by_code.instances[other], point, axis)
            if abs(got - coordinate(built.by_builder.instances[other], point, axis)) > 1e-3:
                return False
    for end, target in (data.get("connections") or {}).items():
        if end.split(",")[0] == name:
            other, port = target.split(",")
            got, want = (b.instances[other].ports[port] for b in (built.by_code, built.by_builder))
            turn = (got.orientation - want.orientation + 180) % 360 - 180
            if math.dist(got.center, want.center) > 1e-3 or abs(turn) > 1e-6:
                return False
    return True


@dataclass(frozen=True)
class Verdict:
    wrong: frozenset[str]
    flagged: frozenset[str]


def judge(upstream, yaml_text: str) -> Verdict:
    """What the stand-in and the rules make of a description, with every
    instance flagged but right explained, or the test failed."""
    built = build(upstream, yaml_text)
    wrong = built.wrong()
    found = {a.instance: a.reasons for a in rules.affected(reading.load(yaml_text))}
    missed = wrong - set(found)
    assert not missed, f"not flagged but placed wrongly: {sorted(missed)}\n{yaml_text}"
    data = yaml.safe_load(yaml_text)
    records = data.get("placements") or {}
    moved = {end.split(",")[0] for end in data.get("connections") or {}}
    for name in set(found) - wrong:
        record = records.get(name) or {}
        if record.get("port") and record.get("mirror") is not True and record.get("mirror"):
            continue  # the move of the port cancels the line of the reflection
        if name in moved and reads_right(built, data, name):
            continue  # its connection places it anew: of its record, only a mirror stays
        if any(reason.startswith(OWN) for reason in found[name]):
            assert name in build(upstream, yaml_text, DEFORMED).wrong(), (
                f"{name} is flagged for {found[name]} and lands right on deformed cells too\n"
                f"{yaml_text}"
            )
        else:
            assert reads_right(built, data, name), (
                f"{name} is flagged for {found[name]}, lands right and reads a wrong place\n"
                f"{yaml_text}"
            )
    return Verdict(frozenset(wrong), frozenset(found))


def description(
    instances: dict[str, str], placements: dict[str, dict], connections: dict | None = None
) -> str:
    data: dict[str, object] = {
        "name": "d",
        "instances": {n: {"component": c} for n, c in instances.items()},
        "placements": placements,
    }
    if connections:
        data["connections"] = connections
    return yaml.safe_dump(data, sort_keys=False)


ONE_CELL = {"u1": "coupler"}
# placements, instances (one coupler u1 when None), the wrong and the flagged
TABLE = [
    ("mirror-true", {"u1": {"mirror": True}}, None, {"u1"}, {"u1"}),
    ("mirror-true-rotated", {"u1": {"rotation": 90, "mirror": True}}, None, {"u1"}, {"u1"}),
    ("mirror-port-name", {"u1": {"mirror": "o3"}}, None, {"u1"}, {"u1"}),
    ("mirror-number", {"u1": {"mirror": 12.5}}, None, {"u1"}, {"u1"}),
    ("mirror-one", {"u1": {"mirror": 1, "port": "o2", "x": 1}}, None, set(), {"u1"}),
    ("mirror-port-name-with-port", {"u1": {"mirror": "o3", "port": "o2"}}, None, set(), {"u1"}),
    ("mirror-true-with-port", {"u1": {"mirror": True, "port": "o2"}}, None, set(), set()),
    ("mirror-zero", {"u1": {"mirror": 0, "x": 3}}, None, set(), set()),
    ("rotated-xmin", {"u1": {"rotation": 90, "xmin": 0}}, None, {"u1"}, {"u1"}),
    ("rotated-45-xmin", {"u1": {"rotation": 45, "xmin": 0}}, None, {"u1"}, {"u1"}),
    ("rotated-text-xmax", {"u1": {"rotation": "180", "xmax": 1}}, None, {"u1"}, {"u1"}),
    # The coupler's box is symmetric about y = 0: turned by 180, its ymax is
    # where it was, so the edge read before the turn is the right one by chance.
    ("symmetric-turned-ymax", {"u1": {"rotation": 180, "ymax": 1}}, None, set(), {"u1"}),
    ("rotated-360-xmin", {"u1": {"rotation": 360, "xmin": 3}}, None, set(), set()),
    ("rotated-at-xy", {"u1": {"rotation": 90, "x": 5, "y": 2}}, None, set(), set()),
    ("edges-unrotated", {"u1": {"xmin": 2, "ymax": 1}}, None, set(), set()),
    (
        "from-mirrored-port",
        {"a": {"mirror": "o3"}, "b": {"xmin": "a,o2", "y": 0}},
        {"a": "coupler", "b": "pad"},
        {"a", "b"},
        {"a", "b"},
    ),
    (
        "chain-of-positions",
        {"a": {"rotation": 90, "ymin": 1}, "b": {"y": "a,o3"}, "e": {"y": "b,e"}},
        {"a": "coupler", "b": "pad", "e": "pad"},
        {"a", "b", "e"},
        {"a", "b", "e"},
    ),
    (
        "from-right-mirror-with-port",
        {"a": {"mirror": True, "port": "o1", "x": 2}, "b": {"x": "a,o2", "y": "a,o2"}},
        {"a": "coupler", "b": "pad"},
        set(),
        set(),
    ),
    # The y of a port does not change when the instance is reflected across a
    # vertical line: b reads a right place from a wrong instance.
    (
        "y-from-mirrored-port",
        {"a": {"mirror": "o3"}, "b": {"y": "a,o3"}},
        {"a": "coupler", "b": "pad"},
        {"a"},
        {"a", "b"},
    ),
    # Turned by 270, bend's left edge is at x = 0, where the line of the
    # released mirror() then lies: right by chance, and wrong on a deformed bend.
    ("bend-at-270", {"u1": {"rotation": 270, "mirror": True}}, {"u1": "bend"}, set(), {"u1"}),
    # Placed from two others, so placed twice, the second time from its
    # first placement: both times from a wrong instance.
    (
        "placed-twice",
        {"a": {"mirror": "o2"}, "b": {"x": 3}, "d": {"x": "a,o2", "y": "b,e", "mirror": True}},
        {"a": "coupler", "b": "pad", "d": "bend"},
        {"a", "d"},
        {"a", "d"},
    ),
]


@pytest.mark.parametrize(
    ("placements", "instances", "wrong", "flagged"),
    [pytest.param(*row[1:], id=row[0]) for row in TABLE],
)
def test_rules_on_the_stand_in(upstream, placements, instances, wrong, flagged):
    verdict = judge(upstream, description(instances or ONE_CELL, placements))
    assert verdict == Verdict(frozenset(wrong), frozenset(flagged))


# placements and connections, the wrong and the flagged
CONNECTED = [
    (
        "mirrored-then-connected",
        {"a": {"mirror": True, "x": 5}},
        {"b,o1": "a,o2"},
        {"a", "b"},
        {"a", "b"},
    ),
    (
        "chain-by-connections",
        {"a": {"mirror": True, "x": 5}},
        {"b,o1": "a,o2", "d,o1": "b,o2"},
        {"a", "b", "d"},
        {"a", "b", "d"},
    ),
    (
        "chain-connection-then-position",
        {"a": {"mirror": True, "x": 5}, "d": {"x": "b,o2"}},
        {"b,o1": "a,o2"},
        {"a", "b", "d"},
        {"a", "b", "d"},
    ),
    (
        "mirror-with-port-connected",
        {"a": {"mirror": True, "port": "o1", "x": 2}},
        {"b,o1": "a,o2"},
        set(),
        set(),
    ),
    # Connected to an unaffected instance, which places it anew whatever its
    # record: right, and flagged for its own record anyway.
    ("affected-connected-to-right", {"a": {"mirror": "o2"}}, {"a,o1": "b,o2"}, set(), {"a"}),
]


@pytest.mark.parametrize(
    ("placements", "connections", "wrong", "flagged"),
    [pytest.param(*row[1:], id=row[0]) for row in CONNECTED],
)
def test_rules_with_connections(upstream, placements, connections, wrong, flagged):
    text = description(dict.fromkeys(("a", "b", "d"), "bend"), placements, connections)
    assert judge(upstream, text) == Verdict(frozenset(wrong), frozenset(flagged))


ROTATIONS = [None, 0, 90, 180, 270, 45, -90, 360, "90"]
CELLS = sorted(cells.SPECS)


def random_record(rng: random.Random, cell: str, earlier: dict[str, str]) -> dict[str, object]:
    """A placement record the builder accepts: no port together with an edge,
    one position per axis."""
    record: dict[str, object] = {}
    ports = sorted(cells.SPECS[cell][1])
    if (rotation := rng.choice(ROTATIONS)) is not None:
        record["rotation"] = rotation
    mirror = rng.choice([None, None, True, True, "port", 12.5, 0, 1])
    if mirror is not None:
        record["mirror"] = rng.choice(ports) if mirror == "port" else mirror
    anchored = rng.random() < 0.3
    if anchored:
        record["port"] = rng.choice(ports)
    # Now and then each axis from another instance: placed after each, twice.
    sources = rng.sample(sorted(earlier), 2) if len(earlier) > 1 and rng.random() < 0.3 else []
    for axis in "xy":
        if not sources and rng.random() < 0.3:
            continue
        field = axis if anchored else rng.choice([axis, f"{axis}min", f"{axis}max"])
        if sources or (earlier and rng.random() < 0.5):
            other = sources.pop() if sources else rng.choice(sorted(earlier))
            point = rng.choice([*sorted(cells.SPECS[earlier[other]][1]), "east", "south"])
            record[field] = f"{other},{point}"
        else:
            record[field] = rng.choice([0, 1, 2.5, -3])
    if rng.random() < 0.3:
        record["dx"], record["dy"] = rng.choice([1, -0.5]), rng.choice([2, 0])
    return record


def random_description(rng: random.Random) -> str:
    """Two to five instances, each placed from the ones before it (so never in
    a loop), some from two of them (placed twice), some connected to one."""
    instances: dict[str, str] = {}
    placements = {}
    connections = {}
    for index in range(rng.choice([2, 3, 3, 4, 5])):
        name = f"u{index}"
        cell = rng.choice(CELLS)
        earlier = dict(instances)
        instances[name] = cell
        if earlier and rng.random() < 0.2:
            other = rng.choice(sorted(earlier))
            own_port = rng.choice(sorted(cells.SPECS[cell][1]))
            connections[f"{name},{own_port}"] = (
                f"{other},{rng.choice(sorted(cells.SPECS[earlier[other]][1]))}"
            )
        elif rng.random() < 0.9:
            placements[name] = random_record(rng, cell, earlier)
    return description(instances, placements, connections)


def test_rules_on_random_descriptions(upstream):
    """Seeded random descriptions, each held as the table's rows are; the
    run is the same every time."""
    rng = random.Random(20_021)
    wrong = flagged_right = twice = connected = 0
    for _ in range(300):
        text = random_description(rng)
        verdict = judge(upstream, text)
        wrong += len(verdict.wrong)
        flagged_right += len(verdict.flagged - verdict.wrong)
        code = upstream.from_yaml_to_code(text)
        placed = re.findall(r"^    (\w+)\.(?!connect\()", code, re.MULTILINE)
        twice += len(placed) > len(set(placed))
        connected += ".connect(" in code
    # Each kind occurs, so no check above ran on nothing.
    assert wrong and flagged_right and twice and connected


# --- loops, as the stand-in refuses them ----------------------------------


def stand_in_loop(upstream, yaml_text: str) -> str | None:
    """The loop the stand-in's generator names (``a->b->a``), None when it
    writes the text; any other refusal fails the test."""
    try:
        upstream.from_yaml_to_code(yaml_text)
    except RuntimeError as error:
        return str(error).splitlines()[1]
    return None


def rules_loop(yaml_text: str) -> str | None:
    try:
        rules.affected(reading.load(yaml_text))
    except rules.Cycle as cycle:
        return "->".join(cycle.loop)
    return None


@pytest.mark.parametrize(
    ("placements", "connections", "loop"),
    [
        pytest.param({"a": {"x": "b,o1"}, "b": {"y": "a,o2"}}, {}, "a->b->a", id="two"),
        pytest.param({"a": {"x": "a,east"}}, {}, "a->a", id="its-own-anchor"),
        pytest.param({"a": {"x": 1, "ymin": "a,o1"}}, {}, "a->a", id="its-own-unused-edge"),
        pytest.param({"b": {"x": "d,o1"}}, {"d,o1": "b,o2"}, "b->d->b", id="through-connection"),
        pytest.param({}, {"a,o1": "a,o2"}, "a->a", id="connected-to-itself"),
        pytest.param({"a": {"x": "b,o1"}}, {}, None, id="no-loop"),
        # An expression is not a dependency: written as it stands, in any order.
        pytest.param({"a": {"x": "b.xmax"}, "b": {"x": "a,o1"}}, {}, None, id="expression"),
    ],
)
def test_loops(upstream, placements, connections, loop):
    text = description(dict.fromkeys("abd", "bend"), placements, connections)
    assert stand_in_loop(upstream, text) == rules_loop(text) == loop


def test_loops_as_the_stand_in_finds_them(upstream):
    """Seeded random descriptions with references forward, backward and to
    the instance itself, and connections: the rules refuse exactly those the
    stand-in refuses, naming the same loop."""
    rng = random.Random(26)
    names = ["a", "b", "d", "e", "f"]
    loops = 0
    for _ in range(1_500):
        listed = names[: rng.randint(1, 5)]
        placements = {}
        for name in listed:
            if rng.random() < 0.7:
                field = rng.choice(["x", "y", "xmin", "ymax"])
                value = f"{rng.choice(listed)},o1" if rng.random() < 0.4 else 1
                placements[name] = {field: value}
        connections = {
            f"{rng.choice(listed)},o1": f"{rng.choice(listed)},o2"
            for _ in range(rng.choice([0, 0, 1, 2]))
        }
        text = description(dict.fromkeys(listed, "bend"), placements, connections)
        loop = stand_in_loop(upstream, text)
        assert rules_loop(text) == loop, text
        loops += loop is not None
    assert 100 < loops < 1_400


# --- the record ------------------------------------------------------------

CASES = released.cases()


def test_record_loops_and_wrong_instances():
    """On the record: the rules refuse as loops exactly the descriptions the
    released generator refuses so, and flag every instance the released
    code was measured to place wrongly."""
    for case in CASES:
        refused = (case.released_fails or "").startswith("RuntimeError: Cyclical")
        if refused:
            with pytest.raises(rules.Cycle):
                rules.affected(reading.load(case.description))
            continue
        flagged = {a.instance for a in rules.affected(reading.load(case.description))}
        assert case.released_wrong <= flagged, case.name
    assert sum(bool(case.released_wrong) for case in CASES) == 138


# Values a description may give, each as the command takes it and as the
# stand-in's validating record (the released one's double) does.
VALUES = (
    [
        ("rotation", v)
        for v in (90, 45.5, "90", " 180 ", "1e2", True, "abc", "", None, [90], "inf", "nan")
    ]
    + [("mirror", v) for v in (True, False, 1, 0, 2.5, "o1", "", "true", None, [1], {"a": 1})]
    + [("port", v) for v in ("o1", "", None, 1, True)]
    + [
        (field, v)
        for field in ("x", "ymax")
        for v in (1, 2.5, "a,o1", "a.xmax + 1", True, None, [1], 10**400)
    ]
    + [("dx", v) for v in (1, "3", None, "abc")]
)


@pytest.mark.parametrize(("field", "value"), VALUES, ids=repr)
def test_record_takes_values_as_the_released_record(Placement, field, value):
    """The same value of the same type, or refused by both."""
    from pydantic import ValidationError

    try:
        validated = Placement(**{field: value})
    except ValidationError:
        with pytest.raises(rules.DescriptionError, match=rf"^u1: {field}: .* is not "):
            rules.placement_record("u1", {field: value})
        return
    record = rules.placement_record("u1", {field: value})
    if field in ("dx", "dy"):
        return  # taken, and never looked at again
    held = (
        getattr(record, field)
        if field in ("rotation", "mirror", "port")
        else record.positions[field]
    )
    want = getattr(validated, field)
    assert (type(held), repr(held)) == (type(want), repr(want))
