"""The command's rules held against the geometry and builder models.

For a description without connections, the stand-in's original lines (the
released generator's) are run on the geometry model and every instance is
held against the builder model.  Every instance they put elsewhere than the
builder must be flagged; an instance flagged that lands right must be one the
rules expect to:

- a mirror by a port name or a number together with a port: the released
  generator reflects across another vertical line than the builder, and the
  move that then brings the port to its place cancels the difference (the
  rule flags every mirror but True with a port, as measured on the library);
- right only because of the shape of its cell or where the cell lies in its
  own frame (a box symmetric under the rotation, a port on the edge that the
  rotation turns): the same description on the cells reshaped by an affine
  map of their frames puts it wrong;
- flagged only for a position taken from an affected instance, and every
  coordinate it reads there happens to be right (the y of a port of an
  instance reflected across a vertical line).  Connections, which the models do not
place, are held to the cases measured on the released library.
"""

from __future__ import annotations

import random
from collections.abc import Mapping
from dataclasses import dataclass

import pytest
import yaml

from builder import layout, where_built
from components import BEND, CELL, PAD
from geometry import Component, build
from tessarin.core.from_yaml_gen_patch_cli import reading, rules

LIBRARY = {c.name: c for c in (BEND, CELL, PAD)}


def deformed(point: tuple[float, float]) -> tuple[float, float]:
    """A point of a cell under an affine map of its own frame that matches
    nothing: no edge, port or symmetry of a cell stays where it was."""
    x, y = point
    return (1.3 * x + 0.2 * y + 0.37, -0.1 * x + 0.8 * y - 0.61)


# Every cell reshaped within its own frame.
DEFORMED = {
    name: Component(
        name,
        tuple(map(deformed, c.outline)),
        {port: deformed(p) for port, p in c.ports.items()},
    )
    for name, c in LIBRARY.items()
}
OWN = ("mirror:", "rotated by")


@dataclass(frozen=True)
class Verdict:
    wrong: frozenset[str]
    flagged: frozenset[str]


def wrong_instances(upstream, yaml_text: str, library: Mapping[str, Component]) -> set[str]:
    """The instances that the original lines put elsewhere than the builder."""
    _, triples = upstream.read_description(yaml_text)
    cell = build(upstream.from_yaml_to_code(yaml_text), library)
    built = layout(triples, library)
    return {
        name
        for name, (component, placed) in built.items()
        if not where_built(cell.instances[name], component, placed)
    }


def reads_right(upstream, yaml_text: str, name: str) -> bool:
    """Whether every coordinate ``name`` reads from another instance is where
    the builder puts it."""
    _, triples = upstream.read_description(yaml_text)
    cell = build(upstream.from_yaml_to_code(yaml_text), LIBRARY)
    built = layout(triples, LIBRARY)
    (placement,) = (p for n, _, p in triples if n == name)
    for field in ("x", "y", "xmin", "xmax", "ymin", "ymax"):
        value = getattr(placement, field)
        if isinstance(value, str):
            other, port = value.split(",")
            axis = 0 if field.startswith("x") else 1
            component, placed = built[other]
            if (
                abs(cell.instances[other].ports[port][axis] - placed(component.ports[port])[axis])
                > 1e-9
            ):
                return False
    return True


def judge(upstream, yaml_text: str) -> Verdict:
    """What the models and the rules make of a description, with every
    instance flagged but right explained, or the test failed."""
    wrong = wrong_instances(upstream, yaml_text, LIBRARY)
    found = {a.instance: a.reasons for a in rules.affected(reading.load(yaml_text))}
    missed = wrong - set(found)
    assert not missed, f"not flagged but placed wrongly: {sorted(missed)}\n{yaml_text}"
    records = yaml.safe_load(yaml_text).get("placements") or {}
    for name in set(found) - wrong:
        record = records.get(name) or {}
        if record.get("port") and record.get("mirror") is not True and record.get("mirror"):
            continue  # the move of the port cancels the line of the reflection
        if any(reason.startswith(OWN) for reason in found[name]):
            assert name in wrong_instances(upstream, yaml_text, DEFORMED), (
                f"{name} is flagged for {found[name]} and lands right on reshaped cells too\n"
                f"{yaml_text}"
            )
        else:
            assert reads_right(upstream, yaml_text, name), (
                f"{name} is flagged for {found[name]}, lands right and reads a wrong place\n"
                f"{yaml_text}"
            )
    return Verdict(frozenset(wrong), frozenset(found))


def description(instances: dict[str, str], placements: dict[str, dict]) -> str:
    return yaml.safe_dump(
        {
            "name": "d",
            "instances": {n: {"component": c} for n, c in instances.items()},
            "placements": placements,
        },
        sort_keys=False,
    )


ONE_CELL = {"u1": "cell"}
# placements, instances (one cell u1 when None), the wrong and the flagged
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
    # CELL's box is symmetric about y = 0: turned by 180, its ymax is where it
    # was, so the edge read before the turn is the right one by chance.
    ("symmetric-turned-ymax", {"u1": {"rotation": 180, "ymax": 1}}, None, set(), {"u1"}),
    ("rotated-360-xmin", {"u1": {"rotation": 360, "xmin": 3}}, None, set(), set()),
    ("rotated-at-xy", {"u1": {"rotation": 90, "x": 5, "y": 2}}, None, set(), set()),
    # x places it, so its xmin is never read; y by ymin is, before the turn.
    ("edge-not-used", {"u1": {"rotation": 90, "x": 1, "xmin": 50}}, None, set(), set()),
    ("edges-unrotated", {"u1": {"xmin": 2, "ymax": 1}}, None, set(), set()),
    (
        "from-mirrored-port",
        {"a": {"mirror": "o3"}, "b": {"xmin": "a,o2", "y": 0}},
        {"a": "cell", "b": "pad"},
        {"a", "b"},
        {"a", "b"},
    ),
    (
        "chain-of-positions",
        {"a": {"rotation": 90, "ymin": 1}, "b": {"y": "a,o3"}, "c": {"y": "b,e"}},
        {"a": "cell", "b": "pad", "c": "pad"},
        {"a", "b", "c"},
        {"a", "b", "c"},
    ),
    (
        "from-right-mirror-with-port",
        {"a": {"mirror": True, "port": "o1", "x": 2}, "b": {"x": "a,o2", "y": "a,o2"}},
        {"a": "cell", "b": "pad"},
        set(),
        set(),
    ),
    # The y of a port does not change when the instance is reflected across a
    # vertical line: b reads a right place from a wrong instance.
    (
        "y-from-mirrored-port",
        {"a": {"mirror": "o3"}, "b": {"y": "a,o3"}},
        {"a": "cell", "b": "pad"},
        {"a"},
        {"a", "b"},
    ),
    # Turned by 270, BEND's left edge is at x = 0, where the line of the
    # original mirror() then lies: right by chance, and wrong on a reshaped BEND.
    ("bend-at-270", {"u1": {"rotation": 270, "mirror": True}}, {"u1": "bend"}, set(), {"u1"}),
]


@pytest.mark.parametrize(
    ("placements", "instances", "wrong", "flagged"),
    [pytest.param(*row[1:], id=row[0]) for row in TABLE],
)
def test_rules_on_the_models(upstream, placements, instances, wrong, flagged):
    verdict = judge(upstream, description(instances or ONE_CELL, placements))
    assert verdict == Verdict(frozenset(wrong), frozenset(flagged))


ROTATIONS = [None, 0, 90, 180, 270, 45, -90, 360, "90"]


def random_record(rng: random.Random, component: Component, earlier: dict[str, Component]):
    """A placement record the builder accepts: no port together with an edge."""
    record: dict[str, object] = {}
    ports = sorted(component.ports)
    if (rotation := rng.choice(ROTATIONS)) is not None:
        record["rotation"] = rotation
    mirror = rng.choice([None, None, True, True, "port", 12.5, 0, 1])
    if mirror is not None:
        record["mirror"] = rng.choice(ports) if mirror == "port" else mirror
    anchored = rng.random() < 0.3
    if anchored:
        record["port"] = rng.choice(ports)
    for axis in "xy":
        fields = [axis] if anchored else [axis, f"{axis}min", f"{axis}max"]
        for field in rng.sample(fields, min(len(fields), rng.choice([0, 1, 1, 1, 2]))):
            if earlier and rng.random() < 0.5:
                other = rng.choice(sorted(earlier))
                record[field] = f"{other},{rng.choice(sorted(earlier[other].ports))}"
            else:
                record[field] = rng.choice([0, 1, 2.5, -3])
    if rng.random() < 0.3:
        record["dx"], record["dy"] = rng.choice([1, -0.5]), rng.choice([2, 0])
    return record


def random_description(rng: random.Random) -> str:
    instances: dict[str, str] = {}
    placements = {}
    for index in range(rng.choice([2, 3, 3, 4])):
        name = f"u{index}"
        component = rng.choice(sorted(LIBRARY))
        earlier = {n: LIBRARY[c] for n, c in instances.items()}
        instances[name] = component
        if rng.random() < 0.9:
            placements[name] = random_record(rng, LIBRARY[component], earlier)
    return description(instances, placements)


def test_rules_on_random_descriptions(upstream):
    """Seeded random descriptions of two to four instances, each held as the
    table's rows are; the run is the same every time."""
    rng = random.Random(20_021)
    wrong = flagged_right = 0
    for _ in range(400):
        verdict = judge(upstream, random_description(rng))
        wrong += len(verdict.wrong)
        flagged_right += len(verdict.flagged - verdict.wrong)
    # Both kinds occur, so neither check above ran on nothing.
    assert wrong and flagged_right


# placements and connections, the instances flagged: as measured on the
# released library (every one of these puts exactly those wrongly).
CONNECTED = [
    ("mirrored-then-connected", {"a": {"mirror": True, "x": 5}}, {"b,o1": "a,o2"}, {"a", "b"}),
    (
        "chain-by-connections",
        {"a": {"mirror": True, "x": 5}},
        {"b,o1": "a,o2", "d,o1": "b,o2"},
        {"a", "b", "d"},
    ),
    (
        "chain-connection-then-position",
        {"a": {"mirror": True, "x": 5}, "d": {"x": "b,o2"}},
        {"b,o1": "a,o2"},
        {"a", "b", "d"},
    ),
    (
        "mirror-with-port-connected",
        {"a": {"mirror": True, "port": "o1", "x": 2}},
        {"b,o1": "a,o2"},
        set(),
    ),
    # Connected to an unaffected instance: flagged for its own record anyway.
    ("affected-connected-to-right", {"a": {"mirror": "o2"}}, {"a,o1": "b,o2"}, {"a"}),
]


@pytest.mark.parametrize(
    ("placements", "connections", "flagged"),
    [pytest.param(*row[1:], id=row[0]) for row in CONNECTED],
)
def test_rules_with_connections(placements, connections, flagged):
    text = yaml.safe_dump(
        {
            "instances": {n: {"component": "bend"} for n in ("a", "b", "d")},
            "placements": placements,
            "connections": connections,
        }
    )
    assert {a.instance for a in rules.affected(reading.load(text))} == flagged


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
