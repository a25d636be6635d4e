"""Generated placement code, run on the plane-geometry model of instances.

Each case is a short list of placed instances.  The upstream generator writes
the source of a building function with the patched placement lines; the source
is compiled and run on model instances, and every instance must end up where
its placement says.  Where that is gets worked out here, independently of the
generated text, from what each placement field means to the component builder:

1. rotation: counter-clockwise, in degrees, about the anchor port as the
   component is drawn, or about the origin when there is no port;
2. mirror: ``True`` with a port mirrors about the vertical line through that
   port, ``True`` without one mirrors in the x axis (y -> -y), a port name
   mirrors about the vertical line through the named port, and any other true
   value about the vertical line through the instance's origin;
3. move: the sum of three shifts, all measured after rotation and mirroring:
   the one that takes the anchor port to the origin, then either the absolute
   position (``x`` before ``xmin`` before ``xmax``, likewise for y) or the one
   that takes the named bounding-box edge to its target, then ``dx``/``dy``.

A position is a number or ``"inst,port"``, the coordinate of a port of an
instance placed earlier.
"""

from __future__ import annotations

import re

import pytest

from geometry import Cell, Component, Point, Transform, build

# Placement fields of one instance; each test makes the upstream Placement of them.
P = dict

# An L shape: no symmetry, so every wrong rotation or mirror shows.
BEND = Component(
    "bend",
    outline=((0, 0), (6, 0), (6, 2), (2, 2), (2, 4), (0, 4)),
    ports={"o1": (0, 1), "o2": (6, 1), "o3": (1, 4)},
)
PAD = Component(
    "pad",
    outline=((-1, -1), (3, -1), (3, 2), (-1, 2)),
    ports={"e": (3, 0.5), "w": (-1, 0.5)},
)
LIBRARY = {c.name: c for c in (BEND, PAD)}
REF = ("ref", "pad", P(rotation=90, x=20, y=5))

CASES = [
    pytest.param([("u1", "bend", P(rotation=90))], id="rotate-about-origin"),
    pytest.param([("u1", "bend", P(rotation=45, x=3, y=-2))], id="rotate-45-move-to-xy"),
    pytest.param([("u1", "bend", P(rotation=90, port="o2", xmin=5))], id="rotate-about-port-xmin"),
    pytest.param([("u1", "bend", P(mirror=True))], id="mirror-true-in-x-axis"),
    pytest.param(
        [("u1", "bend", P(rotation=90, mirror=True, port="o2", xmax=10))],
        id="mirror-true-about-port-xmax",
    ),
    pytest.param([("u1", "bend", P(mirror="o3", x=2, y=1))], id="mirror-about-named-port"),
    pytest.param(
        [("u1", "bend", P(rotation=90, port="o2", mirror=10.5, xmin=0))],
        id="mirror-number-about-origin",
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


def bounds(transform: Transform, component: Component) -> tuple[float, float, float, float]:
    xs, ys = zip(*(transform(p) for p in component.outline), strict=True)
    return min(xs), min(ys), max(xs), max(ys)


def vertical_mirror(x: float) -> Transform:
    return Transform(a=-1, e=2 * x)


def expected_transform(
    placement, component: Component, placed: dict[str, tuple[Component, Transform]]
) -> Transform:
    """Where ``placement`` puts ``component``, from the meaning of its fields."""
    anchor = component.ports[placement.port] if placement.port else None
    t = Transform()
    if placement.rotation:
        t = Transform.rotation(placement.rotation, anchor or (0, 0))
    if placement.mirror is True and anchor:
        t = t.then(vertical_mirror(t(anchor)[0]))
    elif placement.mirror is True:
        t = t.then(Transform(d=-1))
    elif isinstance(placement.mirror, str):
        t = t.then(vertical_mirror(t(component.ports[placement.mirror])[0]))
    elif placement.mirror:
        t = t.then(vertical_mirror(t((0, 0))[0]))

    def position(value: float | str, axis: int) -> float:
        if isinstance(value, str):
            inst, port = value.split(",")
            ref_component, ref_transform = placed[inst]
            return ref_transform(ref_component.ports[port])[axis]
        return value

    xmin, ymin, xmax, ymax = bounds(t, component)
    low, high = (xmin, ymin), (xmax, ymax)
    shift = [0.0, 0.0]
    for axis, exact, lo, hi, extra in (
        (0, placement.x, placement.xmin, placement.xmax, placement.dx),
        (1, placement.y, placement.ymin, placement.ymax, placement.dy),
    ):
        if anchor:
            shift[axis] -= t(anchor)[axis]
        if exact is not None:
            shift[axis] += position(exact, axis)
        elif lo is not None:
            shift[axis] += position(lo, axis) - low[axis]
        elif hi is not None:
            shift[axis] += position(hi, axis) - high[axis]
        shift[axis] += extra or 0
    return t.then(Transform.translation(*shift))


def spots(ports: dict[str, Point], outline: list[Point]) -> dict[str, float]:
    """Coordinates of every port and outline corner, keyed for readable failures."""
    named = {f"port {k}": p for k, p in ports.items()}
    named |= {f"corner {i}": p for i, p in enumerate(outline)}
    return {f"{k} {axis}": p[i] for k, p in named.items() for i, axis in enumerate("xy")}


def generate(upstream, instances) -> str:
    return upstream.generate_function(
        "build", [(name, comp, upstream.Placement(**fields)) for name, comp, fields in instances]
    )


@pytest.mark.parametrize("instances", CASES)
def test_patched_code_places_each_instance(upstream, mod, instances):
    mod.apply()
    cell = build(generate(upstream, instances), LIBRARY)

    placed: dict[str, tuple[Component, Transform]] = {}
    for name, component_name, fields in instances:
        component = LIBRARY[component_name]
        expected = expected_transform(upstream.Placement(**fields), component, placed)
        placed[name] = (component, expected)
        inst = cell.instances[name]
        actual_spots = spots(dict(inst.ports), inst.outline)
        expected_spots = spots(
            {k: expected(p) for k, p in component.ports.items()},
            [expected(p) for p in component.outline],
        )
        assert actual_spots == pytest.approx(expected_spots), name


MIRRORED = [
    pytest.param(p.values[0], id=p.id)
    for p in CASES
    if any(fields.get("mirror") for _, _, fields in p.values[0])
]


@pytest.mark.parametrize("instances", MIRRORED)
def test_apply_replaces_reflection_lines(upstream, mod, instances):
    def calls(source: str, name: str) -> list[str]:
        return re.findall(rf"^    {name}\.(\w+)\(", source, re.MULTILINE)

    before = generate(upstream, instances)
    mod.apply()
    after = generate(upstream, instances)

    assert upstream._generate_placement_code is mod._generate_placement_code
    for name, _, fields in instances:
        if fields.get("mirror"):
            assert "mirror" in calls(before, name)
            assert "mirror" not in calls(after, name)
            assert {"dmirror_x", "mirror_y"} & set(calls(after, name))


# Hand-worked plane geometry on BEND: o1 (0, 1), o2 (6, 1), o3 (1, 4), outline
# within x 0..6, y 0..4.  Checks the model itself, which the tests above trust.
MODEL_CASES = [
    pytest.param([("rotate", (90,), {})], {"o2": (-1, 6), "box": (-4, 0, 0, 6)}, id="rotate"),
    pytest.param(
        [("rotate", (90,), {"center": (6, 1)})], {"o2": (6, 1), "x": 7}, id="rotate-about-point"
    ),
    pytest.param([("dmirror_x", (2,), {})], {"o1": (4, 1), "o2": (-2, 1), "x": 4}, id="dmirror_x"),
    pytest.param([("dmirror_x", (), {"x": 2})], {"o2": (-2, 1)}, id="dmirror_x-keyword"),
    pytest.param([("mirror_y", (), {})], {"o3": (1, -4), "box": (0, -4, 6, 0)}, id="mirror_y"),
    pytest.param([("mirror", (), {})], {"o2": (-6, 1)}, id="mirror-default-y-axis"),
    pytest.param(
        [("mirror", (), {"p1": (3, 1), "p2": (3, 0)})], {"o2": (0, 1)}, id="mirror-vertical"
    ),
    pytest.param(
        [("mirror", (), {"p1": (0, 0), "p2": (1, 1)})], {"o2": (1, 6)}, id="mirror-diagonal"
    ),
    pytest.param([("move", ((2, -3),), {})], {"o2": (8, -2), "x": 2}, id="move"),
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
