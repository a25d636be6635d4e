"""Generated code, run on the stand-in's instances and held against its builder.

The upstream generator writes the released generator's text for a layout
description, with the patched placement lines after ``apply()``; the text is
compiled and run with the tests' component library active, and every
instance must land where the stand-in's builder (``quillmask.read.from_yaml``,
held to the released builder by the record in ``data/released``) puts it
from the same description.  Both place in the same order and apply an
instance's placement as often as it comes, so an instance placed from two
others is placed twice, the second time from a transform that is not the
identity.  The lines come from the compiled module and from its plain-Python
model alike.
"""

from __future__ import annotations

import ast
import itertools
import random

import pytest
import yaml

import released

pytestmark = pytest.mark.stand_in

# Placement fields of one instance, as a description gives them.
P = dict

# Placed first wherever another instance takes a position from its ports:
# rotated and mirrored in its own frame, so that a wrong mirror shows there too.
REF = ("ref", "pad", P(rotation=90, mirror=True, x=20, y=5))
EDGES = ("xmin", "xmax", "ymin", "ymax")


def description(instances, connections=None) -> str:
    """A description of (name, cell, fields) instances; fields None for no placement."""
    data = {
        "name": "row",
        "instances": {name: {"component": cell} for name, cell, _ in instances},
        "placements": {name: fields for name, _, fields in instances if fields is not None},
    }
    if connections:
        data["connections"] = connections
    return yaml.safe_dump(data, sort_keys=False)


def misplaced(upstream, instances, connections=None) -> dict[str, tuple]:
    """The instances that the generated code puts elsewhere than the builder,
    with both placements."""
    text = description(instances, connections)
    return released.disagreeing(
        released.run(upstream.from_yaml_to_code(text)), released.build(text)
    )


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
    pytest.param([("u1", "bend", P(x=1, xmin=None, y=2, ymax=None))], id="none-is-no-edge"),
    pytest.param(
        [REF, ("u1", "bend", P(rotation=180, port="o1", x="ref,e", y="ref,e"))],
        id="anchor-on-earlier-port",
    ),
    pytest.param(
        [REF, ("u1", "bend", P(xmin="ref,e", ymin="ref,w", dy=1))],
        id="edges-on-earlier-ports",
    ),
    pytest.param(
        [REF, ("u1", "bend", P(xmax="ref,east", ymin="ref,north"))],
        id="edges-on-earlier-anchors",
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


def twice(mirror: P) -> list:
    """u3 placed from u1 and from u2, so placed twice: after each of them."""
    return [
        ("u1", "bend", P(rotation=30, x=2, y=1)),
        ("u2", "pad", P(mirror=True, x=3, y=5)),
        ("u3", "bend", P(rotation=90, x="u1,o2", y="u2,e", **mirror)),
        ("u4", "pad", P(rotation=180, xmin="u3,o3", dy=1)),
    ]


# The released generator writes u3's lines twice, and the builder places it
# twice: the second time from where the first left it.  Each kind of mirror.
TWICE = [
    pytest.param(twice(mirror), id=f"placed-twice-{name}")
    for name, mirror in [
        ("no-mirror", P()),
        ("mirror-true", P(mirror=True)),
        ("mirror-true-port", P(mirror=True, port="o1")),
        ("mirror-port-name", P(mirror="o3")),
        ("mirror-number", P(mirror=2.5)),
    ]
]


@pytest.mark.parametrize("instances", CASES + TWICE)
def test_layouts_land_where_the_builder_puts_them(upstream, impl, instances):
    impl.apply()
    assert misplaced(upstream, instances) == {}


@pytest.mark.parametrize(
    "connections",
    [{"u3,o1": "u1,o2"}, {"u1,o2": "u2,e", "u3,o1": "u1,o3"}, {"u4,e": "u3,o1"}],
    ids=["connected", "chain", "connected-to-the-twice-placed"],
)
def test_connected_layouts_land_where_the_builder_puts_them(upstream, impl, connections):
    impl.apply()
    assert misplaced(upstream, twice(P(mirror=True)), connections) == {}


def test_placed_twice_is_wrong_with_the_released_lines(upstream):
    """The released lines put the mirrored instance placed twice elsewhere."""
    assert "u3" in misplaced(upstream, twice(P(mirror=True)))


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


@pytest.mark.parametrize("fields", CROSSED)
def test_crossed_table_lands_where_the_builder_puts_it(upstream, impl, fields):
    impl.apply()
    assert misplaced(upstream, [REF, ("u1", "bend", fields)]) == {}


# What the builder refuses, and the message the generated code raises with.
# A position or an edge that is None is not set; 0 is.
CLASHES = [
    pytest.param(P(x=1, xmin=2), r"with x cannot also set xmin", id="x-and-xmin"),
    pytest.param(P(x=0, xmin=0), r"with x cannot also set xmin", id="zero-and-zero"),
    pytest.param(P(xmin=1, xmax=5), r"with xmin cannot also set xmax", id="xmin-and-xmax"),
    pytest.param(P(x=1, xmin=2, xmax=3), r"with x cannot also set xmin and xmax", id="all-three"),
    pytest.param(P(y=2, ymax=-1, x=3), r"with y cannot also set ymax", id="y-and-ymax"),
    pytest.param(
        P(x="ref,e", xmax="ref,w"), r"with x cannot also set xmax", id="a-reference-with-an-edge"
    ),
    pytest.param(P(x=1, xmin=2, y=1, ymin=2), r"with x cannot also set xmin", id="x-axis-first"),
    pytest.param(P(port="o1", ymin=3), r"with a port cannot also set ymin", id="port-and-edge"),
    pytest.param(
        P(port="o1", x=1, xmin=2), r"with a port cannot also set xmin", id="port-refusal-first"
    ),
]


@pytest.mark.parametrize(("fields", "message"), CLASHES)
def test_generated_code_refuses_what_the_builder_refuses(upstream, impl, fields, message):
    """Where the builder refuses a record, the generated function raises too,
    naming the instance, instead of building something."""
    impl.apply()
    text = description([REF, ("u1", "bend", fields)])
    with pytest.raises(ValueError, match=r"^(Cannot combine 'port'|Can only set one of)"):
        released.build(text)
    with pytest.raises(ValueError, match=rf"^u1: a placement {message}$"):
        released.run(upstream.from_yaml_to_code(text))


@pytest.mark.parametrize("fields", REFUSED)
def test_every_port_with_an_edge_is_refused(upstream, impl, fields):
    impl.apply()
    text = description([REF, ("u1", "bend", fields)])
    with pytest.raises(ValueError):
        released.build(text)
    with pytest.raises(ValueError, match=r"^u1: a placement with a port cannot also set \w"):
        released.run(upstream.from_yaml_to_code(text))


def test_table_catches_a_mirror_in_the_parents_frame(upstream, impl):
    """With mirror_y() for a mirror without a port (reflecting after the
    rotation, in the parent's frame), every mirror of a rotation off 0 and
    180 lands wrong, and so does all that is placed from the rotated and
    mirrored REF; the rest stays right."""
    own_frame = impl._generate_mirror_code

    def parents_frame(inst, placement):
        if placement.mirror is True and not placement.port:
            return [f"    {inst}.mirror_y()"]
        return own_frame(inst, placement)

    impl._generate_mirror_code = parents_frame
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


# Each record on `coupler` (x -10 .. 15.5, y -1.25 .. 1.25, ports o1 (-10,
# -0.625), o2 (-10, 0.625), o3 (15.5, 0.625), o4 (15.5, -0.625)), with the
# displacement, angle and mirroring the builder gives it and that the
# upstream generator's own lines give it, as measured on the library.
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
    # The rotated cell's left corner is at -11.25 / sqrt(2), about -7.955, on
    # the grid -7.955.
    ("{rotation: 45, xmin: 0}", (7.955, 0, 45, N), (10, 0, 45, N)),
    ("{rotation: 0, xmin: 3}", (13, 0, 0, N), (13, 0, 0, N)),
    ("{rotation: 90, x: 5, y: 2}", (5, 2, 90, N), (5, 2, 90, N)),
    ("{xmin: 2, ymax: 1}", (12, -0.25, 0, N), (12, -0.25, 0, N)),
]


@pytest.mark.parametrize(
    ("record", "builder", "original"), [pytest.param(*row, id=row[0]) for row in MEASURED]
)
def test_measured_table(upstream, impl, record, builder, original):
    """The builder and the upstream generator's own code, each as measured;
    after apply() the code lands where the builder puts it."""
    text = f"name: row\ninstances:\n  u1: {{component: coupler}}\nplacements:\n  u1: {record}\n"
    assert released.agree(released.build(text)["u1"], builder)
    before = released.run(upstream.from_yaml_to_code(text))["u1"]
    assert released.agree(before, original)
    impl.apply()
    assert released.agree(released.run(upstream.from_yaml_to_code(text))["u1"], builder)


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
    def reflections(source: str, name: str) -> list[str]:
        """The methods called on ``name``, chained calls included, and its
        transform multiplied in place."""
        found = []
        for node in ast.walk(ast.parse(source)):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute):
                receiver = node.func.value
                while isinstance(receiver, ast.Call) and isinstance(receiver.func, ast.Attribute):
                    receiver = receiver.func.value
                if isinstance(receiver, ast.Name) and receiver.id == name:
                    found.append(node.func.attr)
            if isinstance(node, ast.AugAssign) and isinstance(node.target, ast.Attribute):
                target = node.target
                if isinstance(target.value, ast.Name) and target.value.id == name:
                    found.append(f"{target.attr} *=")
        return found

    text = description(instances)
    before = upstream.from_yaml_to_code(text)
    impl.apply()
    after = upstream.from_yaml_to_code(text)

    assert upstream._generate_placement_code is impl._generate_placement_code
    for name, _, fields in instances:
        if fields.get("mirror"):
            assert "mirror" in reflections(before, name)
            assert "mirror" not in reflections(after, name)
            assert {"dmirror_x", "dcplx_trans *="} & set(reflections(after, name))


# --- the patched lines from any transform ----------------------------------------


def random_record(rng: random.Random) -> P:
    """A record the builder accepts, positions only numbers."""
    fields: P = {}
    if rng.random() < 0.8:
        fields["rotation"] = rng.choice([0, 90, 180, 270, 30, -90, 45.5])
    fields["mirror"] = rng.choice([False, True, True, "o1", "o3", 2.5])
    if rng.random() < 0.4:
        fields["port"] = rng.choice(["o1", "o2", "o3"])
    for axis in "xy":
        keys = [axis] if fields.get("port") else [axis, f"{axis}min", f"{axis}max"]
        if rng.random() < 0.7:
            fields[rng.choice(keys)] = rng.choice([0, 3, -2.5])
    if rng.random() < 0.5:
        fields["dx"], fields["dy"] = rng.choice([1, -0.5]), rng.choice([2, 0])
    return fields


def test_patched_lines_from_a_prior_transform(upstream, impl, Placement):
    """The patched lines of a record, run on an instance that was already
    rotated, displaced and mirrored, leave it where the builder's placement
    of the same record leaves it from that transform (seeded, the same every
    run)."""
    from quillmask.component import DCplxTrans, Instance
    from quillmask.read.builder import place

    import cells

    bend = cells.make("bend", cells.SPECS["bend"])
    rng = random.Random(26)
    for _ in range(400):
        fields = random_record(rng)
        prior = DCplxTrans(
            1,
            rng.choice([0, 90, 180, 270, 30, -45]),
            rng.random() < 0.5,
            rng.choice([0, 7.5, -3]),
            rng.choice([0, 2, -11.25]),
        )
        placement = Placement(**fields)
        built, ran = Instance(bend, "u1"), Instance(bend, "u1")
        built.dcplx_trans = ran.dcplx_trans = prior
        place(built, placement, {})
        lines = impl._generate_placement_code("u1", placement)
        exec(compile("\n".join(line.strip() for line in lines), "<lines>", "exec"), {"u1": ran})
        got, want = released.transform_of(ran), released.transform_of(built)
        assert released.agree(got, want), (fields, prior, lines)


# --- the stand-in's instances ------------------------------------------------------

# Hand-worked plane geometry on `bend`: o1 (0, 1), o2 (6, 1), o3 (1, 4), box
# x 0..6, y 0..4; "x" is the centre of the box.  Checks the instances the
# tests above trust.
OPERATIONS = [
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
    # In the own frame: R(90) . M, o2 (6, 1) -> (6, -1) -> (1, 6).
    pytest.param(
        [("rotate", (90,), {}), ("own-frame-mirror", (), {})],
        {"o2": (1, 6), "o3": (4, 1)},
        id="rotate-then-own-frame-mirror",
    ),
    # Displacements stay on the grid of 0.001.
    pytest.param([("move", ((0.00049, 1.0006),), {})], {"o1": (0, 2.001)}, id="on-the-grid"),
]


@pytest.mark.parametrize(("calls", "expected"), OPERATIONS)
def test_instances_follow_plane_geometry(upstream, calls, expected):
    from quillmask.component import DCplxTrans, Instance

    import cells

    inst = Instance(cells.make("bend", cells.SPECS["bend"]), "u1")
    for method, args, kwargs in calls:
        if method == "own-frame-mirror":
            inst.dcplx_trans *= inst.dcplx_trans.__class__(1, 0, True, 0, 0)
            assert isinstance(inst.dcplx_trans, DCplxTrans)
        else:
            assert getattr(inst, method)(*args, **kwargs) is inst
    for key, value in expected.items():
        if key == "x":
            assert inst.x == pytest.approx(value)
        elif key == "box":
            assert (inst.xmin, inst.ymin, inst.xmax, inst.ymax) == pytest.approx(value)
        else:
            assert inst.ports[key].center == pytest.approx(value)
            assert (inst.ports[key].x, inst.ports[key].y) == pytest.approx(value)


def test_connect_meets_the_other_port_facing_it(upstream):
    from quillmask.component import Instance

    import cells

    bend, pad = (cells.make(n, cells.SPECS[n]) for n in ("bend", "pad"))
    other = Instance(pad, "p").rotate(90).move((5, 5))
    for mirrored in (False, True):
        inst = Instance(bend, "b").rotate(30)
        if mirrored:
            inst.mirror_y()
        inst.connect("o1", other=other, other_port_name="e")
        assert inst.ports["o1"].center == pytest.approx(other.ports["e"].center)
        turn = (inst.ports["o1"].orientation - other.ports["e"].orientation) % 360
        assert turn == pytest.approx(180)
        assert inst.dcplx_trans.is_mirror is mirrored


# The builder, worked by hand on `bend` (see above).  fields, then the
# expected points of named ports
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
def test_builder_follows_plane_geometry(upstream, record_type, fields, points):
    from quillmask.component import Instance
    from quillmask.read.builder import place

    import cells

    inst = Instance(cells.make("bend", cells.SPECS["bend"]), "u1")
    place(inst, record_type(**fields), {})
    for port, point in points.items():
        assert inst.ports[port].center == pytest.approx(point)
