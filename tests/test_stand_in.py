"""The stand-in upstream library against what the released library does, as
measured on it: what its ``Placement`` makes of a description's values, the
lines its own ``_generate_placement_code`` writes, the whole text its
``from_yaml_to_code`` writes, where its builder puts every instance and
where running the released text puts it (the record in ``data/released``).
The README, the demo and the other tests show the released library's
behaviour through the stand-in, so it must be its double."""

from __future__ import annotations

import re
import textwrap

import pytest
from pydantic import ValidationError

import released

pytestmark = pytest.mark.stand_in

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
        "    a.dcplx_trans *= a.dcplx_trans.__class__(1, 0, True, 0, 0)",
        "    a.move((0, 0))",
    ]


# --- the whole text -----------------------------------------------------------

HEAD = """\
import quillmask as qm
from quillmask.component import Component
from quillmask.library import active_library
from quillmask.labels import add_label


@qm.cell
"""

# description, function_name, the released generator's text
TEXTS = [
    pytest.param(
        """\
        name: demo_chip
        instances:
          a:
            component: splitter
            settings: {length: 10}
          b:
            component: arc
        placements:
          a: {rotation: 90, mirror: true}
          b: {port: o1, x: 'a,o2', y: 'a,o2'}
        connections:
          b,o2: a,o3
        ports:
          o1: a,o1
        """,
        None,
        HEAD
        + """\
def create_component() -> Component:
    \"\"\"Create demo_chip component.\"\"\"
    lib = active_library()
    c = Component()

    # Create instances
    a = c.add_ref(lib.cell('splitter', length=10), name='a')
    b = c.add_ref(lib.cell('arc'), name='b')

    # Place instances and make connections
    a.rotate(90.0).mirror().move((0, 0))
    b.move((-b.ports['o1'].center[0] + a.ports['o2'].x + 0, -b.ports['o1'].center[1] + a.ports['o2'].y + 0))
    b.connect('o2', other=a, other_port_name='o3')

    # Add instance labels
    add_label(c, a, instance_name='a')
    add_label(c, b, instance_name='b')

    # Expose ports
    c.add_port('o1', port=a.ports['o1'])

    c.name = 'demo_chip'

    return c""",  # noqa: E501
        id="first-example",
    ),
    pytest.param(
        """\
        instances:
          a: {component: wire}
        placements:
          a: {x: 1}
        """,
        None,
        HEAD
        + """\
def create_component() -> Component:
    lib = active_library()
    c = Component()

    # Create instances
    a = c.add_ref(lib.cell('wire'), name='a')

    # Place instances and make connections
    a.move((1.0 + 0, 0))

    # Add instance labels
    add_label(c, a, instance_name='a')

    return c""",
        id="without-a-name",
    ),
    pytest.param(
        """\
        name: joined
        instances:
          a:
            component: splitter
          b:
            component: wire
        routes:
          r1:
            links:
              a,o3: b,o2
        """,
        "build_joined",
        HEAD
        + """\
def build_joined() -> Component:
    \"\"\"Create joined component.\"\"\"
    lib = active_library()
    c = Component()

    # Create instances
    a = c.add_ref(lib.cell('splitter'), name='a')
    b = c.add_ref(lib.cell('wire'), name='b')

    # Add routes
    # Route: r1
    lib.routers['bundle'](c, ports1=[a.ports['o3']], ports2=[b.ports['o2']])


    # Add instance labels
    add_label(c, a, instance_name='a')
    add_label(c, b, instance_name='b')

    c.name = 'joined'

    return c""",
        id="routes-without-placements",
    ),
]


@pytest.mark.parametrize(("description", "function_name", "text"), TEXTS)
def test_whole_text(upstream, description, function_name, text):
    assert upstream.from_yaml_to_code(textwrap.dedent(description), function_name) == text


def test_routes_follow_the_placements(upstream):
    text = upstream.from_yaml_to_code(
        "instances: {a: {component: wire}, b: {component: wire}}\n"
        "placements: {a: {x: 1}}\n"
        "routes: {r1: {links: {'a,o2': 'b,o1'}}}\n"
    )
    assert (
        "    a.move((1.0 + 0, 0))\n\n    # Add routes\n    # Route: r1\n"
        "    lib.routers['bundle'](c, ports1=[a.ports['o2']], ports2=[b.ports['o1']])\n\n\n"
        "    # Add instance labels\n"
    ) in text


# placements, connections (instances a b d e f, all listed), then the
# instances whose placement or connect lines come, in order, as measured
ORDERS = [
    ("a: {x: 1}, b: {x: 'd,o2'}, d: {x: 3}", None, "a, d, b"),
    ("b: {x: 'a,o2'}, a: {x: 1}", None, "a, b"),
    ("e: {x: 'b,o2', y: 'd,o3'}, b: {x: 2}, d: {x: 3}", None, "b, e, d, e"),
    ("e: {x: 'b,o2', y: 'd,o3'}, d: {x: 3}", None, "e, d, e"),
    ("e: {x: 'b,o2', y: 'd,o3'}, d: {y: 'a,o1'}, a: {x: 1}", None, "a, d, e, e"),
    ("e: {x: 'b,o2', y: 'd,o3'}, d: {x: 3}", "'b,o1': 'a,o2'", "b.connect, e, d, e"),
    ("a: {x: 1}, d: {x: 3}", "'b,o1': 'a,o2'", "a, b.connect, d"),
    ("d: {x: 3}", "'b,o1': 'a,o2', 'e,o1': 'b,o2'", "b.connect, e.connect, d"),
    ("e: {x: 'd,o3'}, d: {x: 'b,o1'}", "'b,o1': 'a,o2'", "b.connect, d, e"),
    (
        "a: {rotation: 30, y: -12.261}, b: {rotation: 45}, d: {rotation: -90}, "
        "e: {rotation: 270, x: 'b,o2', y: 'd,o3', dx: 10}, "
        "f: {mirror: true, x: -16, y: 'e,o2', dy: -2}",
        "'b,o2': 'a,o1'",
        "a, b, b.connect, e, f, d, e, f",
    ),
    ("a: {x: 'b,o2'}, b: {x: 'd,o1'}, d: {x: 1}", None, "d, b, a"),
]


def line_order(text: str) -> str:
    """The instances whose lines come in the placement section, in order."""
    section = text.partition("    # Place instances and make connections\n")[2]
    order = []
    for line in section.partition("\n\n")[0].splitlines():
        if not line.lstrip().startswith("_"):  # an edge's target and offset
            name, call = re.match(r" +(\w+)\.(connect)?", line).groups()
            order.append(f"{name}.connect" if call else name)
    return ", ".join(order)


@pytest.mark.parametrize(("placements", "connections", "order"), ORDERS)
def test_order_of_the_lines(upstream, placements, connections, order):
    text = (
        "instances: {"
        + ", ".join(f"{n}: {{component: wire}}" for n in "abdef")
        + "}\nplacements: {"
        + placements
        + "}\n"
        + (f"connections: {{{connections}}}\n" if connections else "")
    )
    assert line_order(upstream.from_yaml_to_code(text)) == order


@pytest.mark.parametrize(
    "placements",
    ["a: {x: 'b,o1'}, b: {y: 'a,o2'}", "a: {xmin: 'a,east'}", "a: {x: 'b,o1'}, d: {x: 1}"],
    ids=["two-instances", "its-own-anchor", "through-a-connection"],
)
def test_loops_are_refused(upstream, placements):
    text = (
        "instances: {a: {component: wire}, b: {component: wire}, d: {component: wire}}\n"
        f"placements: {{{placements}}}\nconnections: {{'b,o1': 'd,o2', 'd,o1': 'b,o2'}}\n"
        if "d:" in placements
        else "instances: {a: {component: wire}, b: {component: wire}}\n"
        f"placements: {{{placements}}}\n"
    )
    with pytest.raises(RuntimeError) as info:
        upstream.from_yaml_to_code(text)
    first, loop = str(info.value).splitlines()
    assert first == "Cyclical references when placing / connecting instances:"
    assert re.fullmatch(r"(\w)(->\w)*->\1", loop)


# --- the record -----------------------------------------------------------------

CASES = released.cases()


def case_ids(case: released.Case) -> str:
    return case.name


def first_line(error: BaseException) -> str:
    return f"{type(error).__name__}: {str(error).splitlines()[0]}"


@pytest.mark.parametrize("case", CASES, ids=case_ids)
def test_released_text(upstream, case):
    if case.released_text is None:
        with pytest.raises(Exception) as info:
            upstream.from_yaml_to_code(case.description)
        assert first_line(info.value) == case.released_fails
    else:
        assert upstream.from_yaml_to_code(case.description) == case.released_text


@pytest.mark.parametrize("case", CASES, ids=case_ids)
def test_builder(upstream, case):
    if case.builder is None:
        with pytest.raises(Exception) as info:
            released.build(case.description)
        assert first_line(info.value) == case.builder_refuses
    else:
        assert released.disagreeing(released.build(case.description), case.builder) == {}


@pytest.mark.parametrize("case", [c for c in CASES if c.released_run], ids=case_ids)
def test_running_the_released_text(upstream, case):
    got = released.run(case.released_text)
    assert released.disagreeing(got, case.released_run) == {}
    if case.builder is not None:
        assert set(released.disagreeing(got, case.builder)) == case.released_wrong


@pytest.mark.parametrize("case", CASES, ids=case_ids)
def test_patched_text_places_as_the_builder(upstream, impl, case):
    """After apply(), the generated code puts every instance where the builder
    does, and raises where the builder refuses."""
    impl.apply()
    if case.builder_refuses and case.builder_refuses.startswith("RuntimeError"):
        with pytest.raises(RuntimeError):
            upstream.from_yaml_to_code(case.description)
        return
    text = upstream.from_yaml_to_code(case.description)
    if case.builder is None:
        with pytest.raises(ValueError):
            released.run(text)
    else:
        assert released.disagreeing(released.run(text), case.builder) == {}


# Measured with `wire` (o1 at (0, 0), o2 at (10, 0)): e comes twice, after b
# and after d, and the builder applies its placement each time.
TWICE = """\
instances: {a: {component: wire}, b: {component: wire}, d: {component: wire}, e: {component: wire}}
placements:
  e: {x: 'b,o2', y: 'd,o2', mirror: true, rotation: 90}
  b: {x: 2, y: 1}
  d: {x: 3, y: 5}
"""


@pytest.mark.parametrize(
    ("description", "builder", "released_code"),
    [
        (TWICE, (12, 17, 180, False), (32, 17.5, 0, False)),
        (TWICE.replace("mirror: true", "dx: 1"), (13, 18, 180, False), (13, 18, 180, False)),
    ],
    ids=["mirrored", "shifted"],
)
def test_an_instance_placed_twice(upstream, impl, description, builder, released_code):
    assert line_order(upstream.from_yaml_to_code(description)) == "b, e, d, e"
    assert released.agree(released.build(description)["e"], builder)
    assert released.agree(released.run(upstream.from_yaml_to_code(description))["e"], released_code)
    impl.apply()
    assert released.agree(released.run(upstream.from_yaml_to_code(description))["e"], builder)


def test_the_library_keeps_one_cell_per_name(upstream):
    """Two runs of code that define the same function name return the first
    run's component, as measured."""
    import quillmask

    first = upstream.from_yaml_to_code("instances: {a: {component: wire}}\nplacements: {a: {x: 1}}")
    second = first.replace("x: 1", "").replace("1.0 + 0", "5.0")
    with released.building():
        built = []
        for text in (first, second):
            namespace: dict = {}
            exec(compile(text, "<generated>", "exec"), namespace)
            built.append(namespace["create_component"]())
        assert built[0] is built[1]
        assert quillmask.cells == {"create_component": built[0]}
    assert quillmask.cells == {}
