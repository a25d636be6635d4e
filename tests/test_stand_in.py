"""The stand-in upstream library against what the released library does, as
measured on it: what its ``Placement`` makes of a description's values, and
the lines its own ``_generate_placement_code`` writes.  The README, the demo
and the other tests show the released library's behaviour through the
stand-in, so it must be its double."""

from __future__ import annotations

import pytest
from pydantic import ValidationError

# field, value given, value held
CONVERSIONS = [
    ("x", 1, 1.0),
    ("y", 2.5, 2.5),
    ("xmin", "a,o1", "a,o1"),
    ("ymax", None, None),
    ("dx", 1, 1.0),
    ("dy", -3, -3.0),
    ("port", "o1", "o1"),
    ("port", "east", "east"),
    ("rotation", 90, 90.0),
    ("rotation", "90", 90.0),
    ("mirror", True, True),
    ("mirror", 1, 1.0),
    ("mirror", "o1", "o1"),
    ("mirror", 2.5, 2.5),
]


@pytest.mark.parametrize(("field", "given", "held"), CONVERSIONS)
def test_placement_converts_as_the_released_one(Placement, field, given, held):
    value = getattr(Placement(**{field: given}), field)
    assert value == held
    assert type(value) is type(held)


def test_placement_defaults(Placement):
    record = Placement()
    defaults = {f: getattr(record, f) for f in type(record).model_fields}
    assert defaults == {
        **dict.fromkeys(("x", "y", "xmin", "xmax", "ymin", "ymax", "port")),
        "dx": 0,
        "dy": 0,
        "rotation": 0,
        "mirror": False,
    }
    # The declared defaults are kept as they are: ints, not floats.
    assert type(record.dx) is type(record.dy) is type(record.rotation) is int


@pytest.mark.parametrize(
    "fields",
    [dict(rotation=None), dict(rotation="abc"), dict(angle=90)],
    ids=["rotation-none", "rotation-text", "unknown-field"],
)
def test_placement_refuses(Placement, fields):
    with pytest.raises(ValidationError):
        Placement(**fields)


# The released generator's lines for instance `a`, as measured on it.
ORIGINAL_LINES = [
    (
        dict(rotation=90, xmin=0),
        [
            "    _target_xmin = 0.0",
            "    _x_offset = _target_xmin - a.xmin",
            "    a.rotate(90.0).move((_x_offset + 0, 0))",
        ],
    ),
    (
        dict(rotation=90, mirror=True, xmin=0, dy=2),
        [
            "    _target_xmin = 0.0",
            "    _x_offset = _target_xmin - a.xmin",
            "    a.rotate(90.0).mirror().move((_x_offset + 0, 2.0))",
        ],
    ),
    (
        dict(rotation=45, port="o1", x=1),
        [
            "    a.rotate(45.0, center=a.ports['o1'].center)"
            ".move((-a.ports['o1'].center[0] + 1.0 + 0, -a.ports['o1'].center[1] + 0))"
        ],
    ),
    (
        dict(mirror="o2", ymax=3),
        [
            "    _target_ymax = 3.0",
            "    _y_offset = _target_ymax - a.ymax",
            "    a.mirror(p1=(a.ports['o2'].x, 0), p2=(a.ports['o2'].x, 1))"
            ".move((0, _y_offset + 0))",
        ],
    ),
    (dict(x="b,o2", rotation=180), ["    a.rotate(180.0).move((b.ports['o2'].x + 0, 0))"]),
    ({}, ["    a.move((0, 0))"]),
    (dict(mirror=12.5), ["    a.mirror(p1=(12.5, 0), p2=(12.5, 1)).move((0, 0))"]),
    (dict(rotation=90, mirror=True), ["    a.rotate(90.0).mirror().move((0, 0))"]),
]


@pytest.mark.parametrize(
    ("fields", "lines"), [pytest.param(f, lines, id=repr(f)) for f, lines in ORIGINAL_LINES]
)
def test_original_lines(upstream, Placement, fields, lines):
    assert upstream._generate_placement_code("a", Placement(**fields)) == lines


def test_original_writes_a_text_rotation_as_it_stands(upstream, Placement):
    """A record made without validation keeps a text rotation, and the
    original lines carry that text unconverted."""
    record = Placement.model_construct(rotation="abc")
    assert upstream._generate_placement_code("a", record) == ["    a.rotate(abc).move((0, 0))"]


def test_module_lines_for_a_validated_record(mod, upstream, Placement):
    """What a user's own run prints for a rotated, mirrored record: the shifts'
    default 0 gives the module's lines a move too."""
    record = Placement(rotation=90, mirror=True)
    assert mod._generate_placement_code("a", record) == [
        "    a.rotate(90.0)",
        "    a.mirror_y()",
        "    a.rotate(180.0)",
        "    a.move((0, 0))",
    ]
