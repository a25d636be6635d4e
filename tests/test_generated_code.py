"""Generated placement code, run on the plane-geometry model of instances and
held against the model of the component builder.

The upstream generator writes the source of a building function with the
patched placement lines; the source is compiled and run on model instances
(``geometry``), and every instance must land exactly where the builder puts
it for the same placement record (``builder``), which is worked out from the
builder's own rules, independently of the generated text.  The lines come
from the compiled module and from its plain-Python model alike.

A position is a number or ``"inst,port"``, the coordinate of a port of an
instance placed earlier.
"""

from __future__ import annotations

import ast
import itertools
import math

import pytest

from builder import EDGES, Placed, layout, place, where_built
from components import BEND, CELL, PAD
from geometry import Cell, Transform, build

# Placement fields of one instance; each test makes the upstream Placement of them.
P = dict

LIBRARY = {c.name: c for c in (BEND, PAD)}
# Placed first wherever another instance takes a position from its ports:
# rotated and mirrored in its own frame, so that a wrong mirror shows there too.
REF = ("ref", "pad", P(rotation=90, mirror=True, x=20, y=5))

CASES = [
    pytest.param([("u1", "bend", P(rotation=90))], id="rotate-about-origin"),
    pytest.param([("u1", "bend", P(rotation=45, x=3, y=-2))], id="rotate-45-move-to-xy"),
    pytest.param([("u1", "bend", P(rotation=90, port="o2", x=5))], id="rotate-about-port-x"),
    pytest.param([("u1", "bend", P(mirror=True))], id="mirror-true-in-x-axis"),
    pytest.param(
        [("u1", "bend", P(rotation=90, mirror=True, port="o2", y=10))],
        id="mirror-true-about-port-y",
    ),
    pytest.param([("u1", "bend", P(mirror="o3", x=2, y=1))], id="mirror-about-named-port"),
    pytest.param(
        [("u1", "bend", P(rotation=90, port="o2", mirror=10.5, x=0))],
        id="mirror-number-about-centre",
    ),
    pytest.param([("u1", "bend", P(rotation=180, xmin=-3, ymax=7))], id="align-xmin-ymax"),
    pytest.param([("u1", "bend", P(rotation=270, xmax=4, ymin=-1))], id="align-xmax-ymin"),
    pytest.param([("u1", "bend", P(port="o2"))], id="anchor-port-at-origin"),
    pytest.param(
        [("u1", "bend", P(port="o3", x=10, y=-5, dx=1.5, dy=-2))], id="anchor-port-at-xy-shift"
    ),
    pytest.param([("u1", "bend", P(dx=4, dy=0))], id="shift-only"),
    pytest.param(
        [("u1", "bend", P(x=1, xmin=50, xmax=-50, y=2, ymin=50, ymax=-50))],
        id="position-before-edges",
    ),
    pytest.param(
        [("u1", "bend", P(xmin=1, xmax=-50, ymin=2, ymax=-50))], id="min-edge-before-max-edge"
    ),
    pytest.param(
        [REF, ("u1", "bend", P(rotation=180, port="o1", x="ref,e", y="ref,e"))],
        id="anchor-on-earlier-port",
    ),
    pytest.param(
        [REF, ("u1", "bend", P(xmin="ref,e", ymin="ref,w", dy=1))],
        id="edges-on-earlier-ports",
    ),
    pytest.param(
        [REF, ("u1", "bend", P(rotation=270, mirror=True, port="o3", x="ref,w", y=0, dx=2))],
        id="rotate-mirror-anchor-shift",
    ),
    pytest.param(
        [
            ("u1", "bend", P(mirror="o1", xmin=1, ymax=2)),
            ("u2", "bend", P(rotation=90, mirror=True, xmax=-1, ymin=3)),
        ],
        id="edges-twice-in-one-function",
    ),
]


def records(instances) -> list[tuple[str, str, object]]:
    """(name, component, the stand-in's validated Placement) of each instance;
    the stand-in upstream library is on the path (the `upstream` fixture)."""
    from quillmask.schematic import Placement

    return [(name, comp, Placement(**fields)) for name, comp, fields in instances]


def generate(upstream, instances) -> str:
    return upstream.generate_function("build", records(instances))


def misplaced(upstream, instances) -> dict[str, dict[str, tuple]]:
    """Instances that the generated code puts elsewhere than the builder does,
    with where each of their ports went and where the builder puts it."""
    cell = build(generate(upstream, instances), LIBRARY)
    built = layout(records(instances), LIBRARY)
    return {
        name: {port: (inst.ports[port].center, placed(p)) for port, p in component.ports.items()}
        for name, (component, placed) in built.items()
        if not where_built(inst := cell.instances[name], component, placed)
    }


# The crossed table: every kind of rotation, of mirror with and without a
# port, and of move, each instance placed after REF.
ROTATIONS = {"r-none": None, "r0": 0, "r90": 90, "r180": 180, "r270": 270, "r30": 30, "r-90": -90}
MIRRORS = {"m-none": False, "m-true": True, "m-port-o3": "o3", "m-number": 10.5}
PORTS = {"no-port": None, "port-o2": "o2"}
MOVES = {
    "stay": {},
    "at-xy": dict(x=3, y=-2),
    "low-edges": dict(xmin=5, ymin=-1),
    "high-edges": dict(xmax=10, ymax=7),
    "shift": dict(dx=1.5, dy=-2),
    "at-xy-shift": dict(x=-4, y=4, dx=2, dy=-1),
    "at-ref-ports": dict(x="ref,e", y="ref,w"),
    "edges-at-ref-ports": dict(xmin="ref,e", ymax="ref,w", dy=1),
}


def crossed(refused: bool):
    """The crossed records that the builder places, or (`refused`) those it
    refuses: a port together with an edge."""
    for (r, rotation), (m, mirror), (p, port), (v, move) in itertools.product(
        ROTATIONS.items(), MIRRORS.items(), PORTS.items(), MOVES.items()
    ):
        if bool(port and any(edge in move for edge in EDGES)) != refused:
            continue
        # An unset rotation is left out: a description cannot set it to None.
        turn = {} if rotation is None else {"rotation": rotation}
        fields = P(**turn, mirror=mirror, port=port, **move)
        yield pytest.param(fields, id=f"{r}-{m}-{p}-{v}")


CROSSED = list(crossed(refused=False))
REFUSED = list(crossed(refused=True))


@pytest.mark.parametrize("fields", REFUSED)
def test_generated_code_refuses_what_the_builder_refuses(upstream, impl, fields):
    """Where the builder refuses a record, the generated function raises too,
    naming the instance, instead of building something."""
    impl.apply()
    instances = [REF, ("u1", "bend", fields)]
    with pytest.raises(ValueError):
        layout(records(instances), LIBRARY)
    with pytest.raises(ValueError, match=r"^u1: a placement with a port cannot also set \w"):
        build(generate(upstream, instances), LIBRARY)


@pytest.mark.parametrize("fields", CROSSED)
def test_crossed_table_lands_where_the_builder_puts_it(upstream, impl, fields):
    impl.apply()
    assert misplaced(upstream, [REF, ("u1", "bend", fields)]) == {}


@pytest.mark.parametrize("instances", CASES)
def test_layouts_land_where_the_builder_puts_them(upstream, impl, instances):
    impl.apply()
    assert misplaced(upstream, instances) == {}


def test_table_catches_a_mirror_in_the_parents_frame(upstream, impl):
    """With mirror_y() alone (reflecting after the rotation, in the parent's
    frame), every rotated mirror without a port lands wrong, and so does all
    that is placed from the rotated and mirrored REF; the rest stays right."""
    own_frame = impl._generate_mirror_code
    impl._generate_mirror_code = lambda inst, placement: own_frame(inst, placement)[:1]
    impl.apply()

    wrong = set()
    for case in CROSSED:
        (fields,) = case.values
        found = misplaced(upstream, [REF, ("u1", "bend", fields)])
        assert "ref" in found, case.id
        if "u1" in found:
            wrong.add(case.id)

    def rotated_mirror(fields):
        return (
            fields["mirror"] is True
            and not fields["port"]
            and fields.get("rotation") in (90, 270, 30, -90)
        )

    def from_ref(fields):
        return any(isinstance(v, str) and v.startswith("ref,") for v in fields.values())

    expected = {c.id for c in CROSSED if rotated_mirror(c.values[0]) or from_ref(c.values[0])}
    assert wrong == expected
    assert len(expected) > 0


def from_ref_x(fields) -> bool:
    """Whether the record takes an x position from a port of REF."""
    return any(
        isinstance(fields.get(key), str) and fields[key].startswith("ref,")
        for key in ("x", "xmin", "xmax")
    )


def rotated_by_an_edge(fields) -> bool:
    """Whether the record is rotated, by other than a multiple of 360 degrees,
    and placed by an edge: the original lines read the edge before they
    rotate, so they align the edge the instance had before the rotation."""
    rotation = fields.get("rotation")
    return bool(rotation) and rotation % 360 != 0 and any(fields.get(e) is not None for e in EDGES)


NO_WRONG_MIRROR = [
    case
    for case in CROSSED
    if not case.values[0]["mirror"] or (case.values[0]["mirror"] is True and case.values[0]["port"])
]


@pytest.mark.parametrize("fields", NO_WRONG_MIRROR)
def test_original_without_a_wrong_mirror(upstream, fields):
    """The upstream generator's own lines, for every record without a mirror
    and every True mirror about a port: right, unless the record is rotated
    and placed by an edge, or its x comes from a port of REF, which they
    mirror wrongly."""
    found = misplaced(upstream, [REF, ("u1", "bend", fields)])
    assert "ref" in found
    assert ("u1" in found) == (from_ref_x(fields) or rotated_by_an_edge(fields))


# Each record on CELL, with the displacement, angle and mirroring the builder
# gives it and that the upstream generator's own lines give it, as measured
# on the library.
M, N = True, False
MEASURED = [
    ("{mirror: true}", (0, 0, 0, M), (20, 0, 180, M)),
    ("{rotation: 90, mirror: true}", (0, 0, 90, M), (2.5, 0, 90, M)),
    ("{rotation: 180, mirror: true}", (0, 0, 180, M), (31, 0, 0, M)),
    ("{rotation: 270, mirror: true, x: 5, y: 5}", (5, 5, 270, M), (7.5, 5, 270, M)),
    ("{mirror: o3}", (31, 0, 180, M), (51, 0, 180, M)),
    ("{rotation: 90, mirror: o3}", (-1.25, 0, 90, M), (1.25, 0, 90, M)),
    ("{mirror: 12.5}", (5.5, 0, 180, M), (45, 0, 180, M)),
    ("{rotation: 90, mirror: 12.5}", (0, 0, 90, M), (27.5, 0, 90, M)),
    ("{mirror: true, port: o2}", (-10, -0.625, 180, M), (-10, -0.625, 180, M)),
    (
        "{rotation: 90, mirror: true, port: o4, x: 1, y: 2}",
        (1.625, -13.5, 90, M),
        (1.625, -13.5, 90, M),
    ),
    # Rotated and placed by an edge: the original lines align the edge the
    # cell had before the rotation.
    ("{rotation: 90, xmin: 0}", (1.25, 0, 90, N), (10, 0, 90, N)),
    ("{rotation: 180, xmax: 5}", (-5, 0, 180, N), (-10.5, 0, 180, N)),
    ("{rotation: 90, ymin: 1}", (0, 11, 90, N), (0, 2.25, 90, N)),
    ("{rotation: 270, xmin: 0, ymax: 0}", (1.25, -10, 270, N), (10, -1.25, 270, N)),
    # The rotated cell's left corner is at -11.25 / sqrt(2), about -7.955.
    ("{rotation: 45, xmin: 0}", (11.25 / math.sqrt(2), 0, 45, N), (10, 0, 45, N)),
    ("{rotation: 0, xmin: 3}", (13, 0, 0, N), (13, 0, 0, N)),
    ("{rotation: 90, x: 5, y: 2}", (5, 2, 90, N), (5, 2, 90, N)),
    ("{xmin: 2, ymax: 1}", (12, -0.25, 0, N), (12, -0.25, 0, N)),
]


def affine(placed: Placed) -> tuple[float, ...]:
    """The coefficients (a, b, c, d, e, f) of ``placed`` as a Transform has them."""
    e, f = placed((0, 0))
    a, c = (v - w for v, w in zip(placed((1, 0)), (e, f), strict=True))
    b, d = (v - w for v, w in zip(placed((0, 1)), (e, f), strict=True))
    return (a, b, c, d, e, f)


def coefficients(transform: Transform) -> tuple[float, ...]:
    return tuple(getattr(transform, k) for k in "abcdef")


def description(record: str) -> str:
    return f"name: row\ninstances:\n  u1: {{component: cell}}\nplacements:\n  u1: {record}\n"


@pytest.mark.parametrize(
    ("record", "builder", "original"), [pytest.param(*row, id=row[0]) for row in MEASURED]
)
def test_measured_table(upstream, impl, record, builder, original):
    """The builder model and the upstream generator's own code, each as
    measured; after apply() the code lands where the builder puts it."""
    yaml_text = description(record)
    ((_, _, placement),) = upstream.read_description(yaml_text)[1]
    want = affine(Placed(*builder))
    assert affine(place(placement, CELL)) == pytest.approx(want, abs=1e-12)

    before = build(upstream.from_yaml_to_code(yaml_text), {"cell": CELL})
    got = coefficients(before.instances["u1"].transform)
    assert got == pytest.approx(affine(Placed(*original)), abs=1e-12)
    assert (got == pytest.approx(want, abs=1e-12)) == (original == builder)

    impl.apply()
    after = build(upstream.from_yaml_to_code(yaml_text), {"cell": CELL})
    assert coefficients(after.instances["u1"].transform) == pytest.approx(want, abs=1e-12)


def test_description_gives_the_function_of_its_records(upstream, Placement):
    yaml_text = """
name: pair
instances:
  b: {component: bend}
  a: {component: pad}
placements:
  a: {rotation: 90, mirror: o1, xmin: "b,o2", dy: -1.5}
"""
    records = [
        ("b", "bend", Placement()),
        ("a", "pad", Placement(rotation=90, mirror="o1", xmin="b,o2", dy=-1.5)),
    ]
    assert upstream.from_yaml_to_code(yaml_text) == upstream.generate_function("pair", records)
    named = upstream.from_yaml_to_code(yaml_text, function_name="build_pair")
    assert named == upstream.generate_function("build_pair", records)


@pytest.mark.parametrize(
    ("placements", "message"),
    [
        pytest.param("u2: {x: 1}", "placements for instances not listed: u2", id="unlisted"),
        pytest.param("u1: {angle: 90}", "u1: not placement fields: angle", id="unknown-field"),
    ],
)
def test_description_errors(upstream, placements, message):
    yaml_text = f"name: bad\ninstances:\n  u1: {{component: bend}}\nplacements:\n  {placements}\n"
    with pytest.raises(ValueError, match=f"^{message}$"):
        upstream.from_yaml_to_code(yaml_text)


MIRRORED = [
    pytest.param(p.values[0], id=p.id)
    for p in CASES
    if any(fields.get("mirror") for _, _, fields in p.values[0])
]


@pytest.mark.parametrize("instances", MIRRORED)
def test_apply_replaces_reflection_lines(upstream, impl, instances):
    def calls(source: str, name: str) -> list[str]:
        """The methods called on ``name``, chained calls included."""
        found = []
        for node in ast.walk(ast.parse(source)):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
                receiver = node.func.value
                while isinstance(receiver, ast.Call) and isinstance(receiver.func, ast.Attribute):
                    receiver = receiver.func.value
                if isinstance(receiver, ast.Name) and receiver.id == name:
                    found.append(node.func.attr)
        return found

    before = generate(upstream, instances)
    impl.apply()
    after = generate(upstream, instances)

    assert upstream._generate_placement_code is impl._generate_placement_code
    for name, _, fields in instances:
        if fields.get("mirror"):
            assert "mirror" in calls(before, name)
            assert "mirror" not in calls(after, name)
            assert {"dmirror_x", "mirror_y"} & set(calls(after, name))


# Hand-worked plane geometry on BEND: o1 (0, 1), o2 (6, 1), o3 (1, 4), outline
# within x 0..6, y 0..4; "x" is the centre of the bounding box.  Checks the
# geometry model itself, which the tests above trust.
MODEL_CASES = [
    pytest.param([("rotate", (90,), {})], {"o2": (-1, 6), "box": (-4, 0, 0, 6)}, id="rotate"),
    pytest.param(
        [("rotate", (90,), {"center": (6, 1)})], {"o2": (6, 1), "x": 5}, id="rotate-about-point"
    ),
    pytest.param([("dmirror_x", (2,), {})], {"o1": (4, 1), "o2": (-2, 1), "x": 1}, id="dmirror_x"),
    pytest.param([("dmirror_x", (), {"x": 2})], {"o2": (-2, 1)}, id="dmirror_x-keyword"),
    pytest.param([("mirror_y", (), {})], {"o3": (1, -4), "box": (0, -4, 6, 0)}, id="mirror_y"),
    pytest.param([("mirror", (), {})], {"o2": (-6, 1)}, id="mirror-default-y-axis"),
    pytest.param(
        [("mirror", (), {"p1": (3, 1), "p2": (3, 0)})], {"o2": (0, 1)}, id="mirror-vertical"
    ),
    pytest.param(
        [("mirror", (), {"p1": (0, 0), "p2": (1, 1)})], {"o2": (1, 6)}, id="mirror-diagonal"
    ),
    # The library's mirror() takes its line left by the instance's xmin, here 2.
    pytest.param(
        [("move", ((2, 0),), {}), ("mirror", (), {"p1": (3, 0), "p2": (3, 1)})],
        {"o2": (-6, 1), "box": (-6, 0, 0, 4)},
        id="mirror-vertical-less-xmin",
    ),
    pytest.param(
        [("move", ((2, 0),), {}), ("mirror", (), {})], {"o2": (-12, 1)}, id="mirror-less-xmin"
    ),
    pytest.param([("move", ((2, -3),), {})], {"o2": (8, -2), "x": 5}, id="move"),
    pytest.param(
        [("rotate", (90,), {}), ("move", ((1, 0),), {})], {"o2": (0, 6)}, id="rotate-then-move"
    ),
    pytest.param(
        [("move", ((1, 0),), {}), ("rotate", (90,), {})], {"o2": (-1, 7)}, id="move-then-rotate"
    ),
    pytest.param(
        [("rotate", (90,), {}), ("mirror_y", (), {})], {"o2": (-1, -6)}, id="rotate-then-mirror"
    ),
    pytest.param(
        [("mirror_y", (), {}), ("rotate", (90,), {})], {"o2": (1, 6)}, id="mirror-then-rotate"
    ),
]


@pytest.mark.parametrize(("calls", "expected"), MODEL_CASES)
def test_model_follows_plane_geometry(calls, expected):
    inst = Cell({"bend": BEND}).add_ref("bend", name="u1")
    for method, args, kwargs in calls:
        assert getattr(inst, method)(*args, **kwargs) is inst
    for key, value in expected.items():
        if key == "x":
            assert inst.x == pytest.approx(value)
        elif key == "box":
            assert (inst.xmin, inst.ymin, inst.xmax, inst.ymax) == pytest.approx(value)
        else:
            assert inst.ports[key].center == pytest.approx(value)
            assert (inst.ports[key].x, inst.ports[key].y) == pytest.approx(value)


# The builder model, worked by hand on BEND (see above) and PAD: e (3, 0.5).
# fields, then the expected points of named ports
BUILDER_CASES = [
    # R(90) . M: o2 (6, 1) -> (6, -1) -> (1, 6); the instance keeps its angle.
    pytest.param(P(rotation=90, mirror=True), {"o2": (1, 6), "o3": (4, 1)}, id="own-frame-mirror"),
    # About o2, which stays; then o2 to the origin.
    pytest.param(P(rotation=90, port="o2"), {"o2": (0, 0), "o1": (0, -6)}, id="rotate-about-port"),
    # R(180): o3 -> (-1, -4), o2 -> (-6, -1); across x = -1: o2 -> (4, -1).
    pytest.param(P(rotation=180, mirror="o3"), {"o3": (-1, -4), "o2": (4, -1)}, id="port-mirror"),
    # Across the centre of the box, x = 3; the number itself plays no part.
    pytest.param(P(mirror=10.5), {"o2": (0, 1), "o1": (6, 1)}, id="number-mirror"),
    # Across x = 0 through o1, then o1 to the origin.
    pytest.param(P(mirror=True, port="o1"), {"o1": (0, 0), "o2": (-6, 0)}, id="true-mirror-port"),
    # R(270): box x 0..4, y -6..0; xmax to 10 and ymin to -1 shift by (6, 5).
    pytest.param(P(rotation=270, xmax=10, ymin=-1), {"o2": (7, -1)}, id="edges"),
    pytest.param(P(dx=2, dy=-1.5, x=1), {"o1": (3, -0.5)}, id="position-and-shift"),
    # An empty port name is false: no mirror, as the generators take it.
    pytest.param(P(mirror=""), {"o2": (6, 1), "o3": (1, 4)}, id="empty-mirror"),
]


@pytest.mark.parametrize(("fields", "points"), BUILDER_CASES)
def test_builder_model_follows_plane_geometry(record_type, fields, points):
    placed = place(record_type(**fields), BEND)
    for port, point in points.items():
        assert placed(BEND.ports[port]) == pytest.approx(point)


def test_builder_model_takes_positions_from_earlier_ports(record_type):
    # REF: e (3, 0.5) -> M (3, -0.5) -> R(90) (0.5, 3) -> moved by (20, 5).
    ref = place(record_type(**REF[2]), PAD)
    assert ref(PAD.ports["e"]) == pytest.approx((20.5, 8))
    placed = place(record_type(x="ref,e", y="ref,e"), BEND, {"ref": (PAD, ref)})
    assert placed(BEND.ports["o1"]) == pytest.approx((20.5, 9))


def test_builder_model_refuses_a_port_with_an_edge(record_type):
    with pytest.raises(ValueError):
        place(record_type(port="o1", ymax=3), BEND)
