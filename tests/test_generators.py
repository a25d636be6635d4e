"""Rotation, mirror and move lines: every case, the attributes read and the
siblings called."""

from __future__ import annotations

import builtins
import keyword
import math
import types

import pytest

from catalog import EDGES, GENERATORS, MODULE
from conftest import NOT_CHECKED, compiled, frames
from records import EMPTY, OnRead, Record, Text, full, in_turn, raising


@pytest.fixture
def fakes(upstream):
    """Upstream helpers that return tagged texts and log their calls."""
    calls = []

    def helper(name, make):
        def call(*args):
            calls.append((name, args))
            return make(*args)

        setattr(upstream, name, call)

    helper("_get_anchor_point_code", lambda inst, port: f"A({inst},{port})")
    helper("_get_anchor_value_code", lambda inst, port, coord: f"V({inst},{port},{coord})")
    helper("_format_value", lambda value: f"F({value})")
    helper("_generate_position_code", lambda value, coord: f"P({value},{coord})")
    return calls


class Zero:
    """True, and equal to 0 by its own comparison."""

    def __bool__(self):
        return True

    def __eq__(self, other):
        return other == 0

    def __format__(self, spec):
        return "Zero"


class IntZero:
    """True, and equal to the integer 0 only: not to 0.0 or False."""

    def __bool__(self):
        return True

    def __eq__(self, other):
        return type(other) is int and other == 0

    def __format__(self, spec):
        return "IntZero"


class Turn(int):
    """An angle whose equality works modulo a full turn: Turn(360) == 0."""

    def __eq__(self, other):
        return int(self) % 360 == other % 360

    __hash__ = int.__hash__


class BadEq:
    def __eq__(self, other):
        raise ArithmeticError("no comparison")


class BadBool:
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


class EqBadBool:
    """True, and its equality with 0 gives an object whose truth fails."""

    def __eq__(self, other):
        return BadBool(OSError("truth of equality"))


class Formats:
    def __init__(self, result):
        self.result = result

    def __bool__(self):
        return True

    def __eq__(self, other):
        return False

    def __format__(self, spec):
        assert spec == ""
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


# No line written.
NO_LINE = "no line"

ROTATION_READS = ["rotation", "rotation", "port", "rotation"]

# rotation, port, line, attribute reads
ROTATIONS = [
    pytest.param(None, "o1", NO_LINE, ["rotation"], id="none"),
    pytest.param(False, "o1", NO_LINE, ["rotation"], id="false"),
    pytest.param(0, "o1", NO_LINE, ["rotation"], id="0"),
    pytest.param(0.0, "o1", NO_LINE, ["rotation"], id="0.0"),
    pytest.param(-0.0, "o1", NO_LINE, ["rotation"], id="-0.0"),
    pytest.param("", "o1", NO_LINE, ["rotation"], id="empty-str"),
    pytest.param(Zero(), "o1", NO_LINE, ["rotation", "rotation"], id="equal-to-0"),
    # The zero test compares with the integer 0 itself.
    pytest.param(IntZero(), "o1", NO_LINE, ["rotation", "rotation"], id="equal-to-int-0-only"),
    # An int subclass is compared by its own equality, not by its value.
    pytest.param(Turn(360), "o1", NO_LINE, ["rotation", "rotation"], id="int-subclass-equal-to-0"),
    pytest.param(90, None, "u1.rotate(90)", ROTATION_READS, id="90"),
    pytest.param(90, "", "u1.rotate(90)", ROTATION_READS, id="90-empty-port"),
    pytest.param(90.0, None, "u1.rotate(90.0)", NOT_CHECKED, id="90.0"),
    pytest.param(-90, None, "u1.rotate(-90)", NOT_CHECKED, id="-90"),
    pytest.param(450, None, "u1.rotate(450)", NOT_CHECKED, id="450"),
    pytest.param(10**30, None, f"u1.rotate({10**30})", NOT_CHECKED, id="big-int"),
    pytest.param(True, None, "u1.rotate(True)", NOT_CHECKED, id="true"),
    pytest.param(math.nan, None, "u1.rotate(nan)", NOT_CHECKED, id="nan"),
    pytest.param(1e16, None, "u1.rotate(1e+16)", NOT_CHECKED, id="1e16"),
    pytest.param("0", None, "u1.rotate(0)", NOT_CHECKED, id="str-0"),
    pytest.param("90", None, "u1.rotate(90)", NOT_CHECKED, id="str-90"),
    pytest.param(
        90,
        "o1",
        "u1.rotate(90, center=A(u1,o1))",
        ["rotation", "rotation", "port", "port", "rotation"],
        id="90-port",
    ),
]


def written(*lines: str) -> list[str]:
    """The indented lines of a table row, none for NO_LINE."""
    return ["    " + line for line in lines if line is not NO_LINE]


def compact(lines: list[str]) -> bool:
    """Whether every line of ASCII characters is a compact ASCII str, as the
    interpreter makes such a str: one built at a wider character size
    compares equal but is not ASCII to str.isascii() (nor to the C API)."""
    return all(line.isascii() for line in lines)


@pytest.mark.parametrize(("rotation", "port", "line", "reads"), ROTATIONS)
def test_rotation(impl, fakes, rotation, port, line, reads):
    record = Record(rotation=rotation, port=port)
    lines = impl._generate_rotation_code("u1", record)
    assert lines == written(line) and compact(lines)
    if reads is not NOT_CHECKED:
        assert record.reads == reads
    called = line is not NO_LINE and port
    assert fakes == ([("_get_anchor_point_code", ("u1", port))] if called else [])


# The mirror True without a port: the instance's transform times the
# reflection across its own x axis, as the builder multiplies it.
OWN_FRAME = "u1.dcplx_trans *= u1.dcplx_trans.__class__(1, 0, True, 0, 0)"

# mirror, port, line, attribute reads
MIRRORS = [
    pytest.param(None, "o1", NO_LINE, ["mirror"], id="none"),
    pytest.param(False, "o1", NO_LINE, ["mirror"], id="false"),
    pytest.param(0, "o1", NO_LINE, ["mirror"], id="0"),
    pytest.param("", "o1", NO_LINE, ["mirror"], id="empty-str"),
    pytest.param(True, None, OWN_FRAME, ["mirror", "mirror", "port"], id="true"),
    pytest.param(True, "", OWN_FRAME, ["mirror", "mirror", "port"], id="true-empty-port"),
    pytest.param(
        True,
        "o1",
        "u1.dmirror_x(x=V(u1,o1,x))",
        ["mirror", "mirror", "port", "port"],
        id="true-port",
    ),
    pytest.param(1, "o1", "u1.dmirror_x(x=u1.x)", ["mirror"] * 3, id="1-port"),
    pytest.param(1.0, None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3, id="1.0"),
    pytest.param(10.5, None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3, id="10.5"),
    pytest.param([1], None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3, id="list"),
    pytest.param("o2", "o1", "u1.dmirror_x(u1.ports[F(o2)].x)", ["mirror"] * 4, id="port-name"),
    # True is told by identity: a value read as true, then as False, is not True.
    pytest.param(
        in_turn(1, False), "o1", "u1.dmirror_x(x=u1.x)", ["mirror"] * 3, id="true-then-false"
    ),
]


@pytest.mark.parametrize(("mirror", "port", "line", "reads"), MIRRORS)
def test_mirror(impl, fakes, mirror, port, line, reads):
    # No rotation attribute: the mirror never reads one.
    record = Record(mirror=mirror, port=port)
    lines = impl._generate_mirror_code("u1", record)
    assert lines == written(line) and compact(lines)
    assert record.reads == reads


@pytest.mark.parametrize(
    "rotation",
    [0, 90, -90.0, 45.5, 10**30, math.nan, "90", BadEq(), raising(KeyError("r"))],
    ids=["0", "90", "-90.0", "45.5", "big-int", "nan", "str-90", "bad-eq", "read-fails"],
)
def test_mirror_in_own_frame_whatever_the_rotation(impl, fakes, rotation):
    """One line for every rotation: the rotation is not read at all."""
    record = Record(mirror=True, port=None, rotation=rotation)
    lines = impl._generate_mirror_code("u1", record)
    assert lines == written(OWN_FRAME) and compact(lines)
    assert record.reads == ["mirror", "mirror", "port"]
    assert fakes == []


class Trans:
    """A transform that shows the products it is taken in, factors in order."""

    def __init__(self, *factors):
        self.factors = factors

    def __mul__(self, other):
        return Trans(self, other)


@pytest.mark.parametrize("inst", ["u1", "type", "Trans", "__class__"])
def test_own_frame_mirror_runs_with_the_instance_alone(impl, fakes, inst):
    """The line needs no name but the instance's, whatever it is called, and
    multiplies the transform it finds by the reflection on the right."""
    [line] = impl._generate_mirror_code(inst, Record(mirror=True, port=None))
    start = Trans("placed before")
    instance = types.SimpleNamespace(dcplx_trans=start)
    exec(line.strip(), {"__builtins__": {}, inst: instance})
    product = instance.dcplx_trans
    assert product.factors[0] is start
    assert product.factors[1].factors == (1, 0, True, 0, 0)


def test_mirror_str_subclass_is_a_port_name(impl, fakes):
    class Name(str):
        pass

    lines = impl._generate_mirror_code("u1", Record(mirror=Name("o2")))
    assert lines == ["    u1.dmirror_x(u1.ports[F(o2)].x)"]
    assert fakes == [("_format_value", (Name("o2"),))]


def refusal(edges: str, inst: str = "u1", subject: str = "a port") -> str:
    message = f"{inst}: a placement with {subject} cannot also set {edges}"
    return f"raise ValueError({message!r})"


# Every position tested once, in this order, for the refusal of clashing
# positions; then the steps that use them read them again.
CLASH_READS = ["x", "xmin", "xmax", "y", "ymin", "ymax"]

# attributes set, lines, attribute reads
MOVES = [
    ({}, [], ["port", *CLASH_READS, "x", "xmin", "xmax", "y", "ymin", "ymax", "dx", "dy"]),
    ({"port": ""}, [], NOT_CHECKED),
    ({"dx": 10}, ["u1.move((10, 0))"], NOT_CHECKED),
    ({"dy": 2.5}, ["u1.move((0, 2.5))"], NOT_CHECKED),
    ({"dx": 0}, ["u1.move((0, 0))"], NOT_CHECKED),
    ({"dx": "w / 2"}, ["u1.move((w / 2, 0))"], NOT_CHECKED),
    # A term is written as it is, an empty one too: only an axis without
    # terms stands as 0.
    ({"dx": ""}, ["u1.move((, 0))"], NOT_CHECKED),
    ({"port": "o1"}, ["u1.move((-A(u1,o1)[0], -A(u1,o1)[1]))"], NOT_CHECKED),
    (
        {"port": "o1", "x": "b1,o2", "dx": 5},
        ["u1.move((-A(u1,o1)[0] + P(b1,o2,x) + 5, -A(u1,o1)[1]))"],
        ["port", *EDGES, *CLASH_READS, "port", "x", "x", "y", "ymin", "ymax", "dx", "dx", "dy"],
    ),
    ({"x": 0}, ["u1.move((P(0,x), 0))"], NOT_CHECKED),
    # More than one position on an axis: the builder refuses it, and the
    # generated code raises when it runs, naming the first axis that has more
    # than one; only the port and the positions are read.
    ({"x": 3, "xmin": 4}, [refusal("xmin", subject="x")], ["port", *CLASH_READS]),
    ({"x": 0, "xmin": 0}, [refusal("xmin", subject="x")], NOT_CHECKED),
    ({"x": 3, "xmax": 5, "dx": 1}, [refusal("xmax", subject="x")], NOT_CHECKED),
    ({"x": 3, "xmin": 4, "xmax": 5}, [refusal("xmin and xmax", subject="x")], NOT_CHECKED),
    ({"xmin": 4, "xmax": 5}, [refusal("xmax", subject="xmin")], NOT_CHECKED),
    ({"y": 1, "ymax": 2, "xmin": 0}, [refusal("ymax", subject="y")], NOT_CHECKED),
    ({"ymin": "", "ymax": 0}, [refusal("ymax", subject="ymin")], NOT_CHECKED),
    (
        {"x": 1, "xmax": 2, "y": 3, "ymin": 4},
        [refusal("xmax", subject="x")],
        ["port", *CLASH_READS],
    ),
    # None is no position: only the one set counts.
    (
        {"x": 1, "xmin": None, "xmax": None, "ymin": 2, "ymax": None},
        [
            "_target_ymin = P(2,y)",
            "_y_offset = _target_ymin - u1.ymin",
            "u1.move((P(1,x), _y_offset))",
        ],
        NOT_CHECKED,
    ),
    (
        {"xmax": 5, "dx": -1},
        [
            "_target_xmax = P(5,x)",
            "_x_offset = _target_xmax - u1.xmax",
            "u1.move((_x_offset + -1, 0))",
        ],
        NOT_CHECKED,
    ),
    (
        {"y": "b1,o2", "dy": 1},
        ["u1.move((0, P(b1,o2,y) + 1))"],
        NOT_CHECKED,
    ),
    (
        {"ymin": 0},
        ["_target_ymin = P(0,y)", "_y_offset = _target_ymin - u1.ymin", "u1.move((0, _y_offset))"],
        NOT_CHECKED,
    ),
    (
        {"xmin": 1, "ymax": 2},
        [
            "_target_xmin = P(1,x)",
            "_x_offset = _target_xmin - u1.xmin",
            "_target_ymax = P(2,y)",
            "_y_offset = _target_ymax - u1.ymax",
            "u1.move((_x_offset, _y_offset))",
        ],
        NOT_CHECKED,
    ),
    # A port with an edge: the builder refuses it, and the generated code
    # raises when it runs; only the port and the edges are read.
    (
        {"port": "o1", "xmax": 1, "ymin": 2, "dx": 3, "dy": 4},
        [refusal("xmax and ymin")],
        ["port", *EDGES],
    ),
    ({"port": "o1", "xmin": 0}, [refusal("xmin")], NOT_CHECKED),
    # The port's refusal comes first, and names the edges only.
    ({"port": "o1", "x": 3, "ymax": None, "xmax": 4}, [refusal("xmax")], ["port", *EDGES]),
    ({"port": "o1", "y": 3, "ymin": 4, "ymax": 5}, [refusal("ymin and ymax")], NOT_CHECKED),
    (
        {"port": "o1", "xmin": 1, "xmax": 2, "ymin": 3},
        [refusal("xmin, xmax and ymin")],
        NOT_CHECKED,
    ),
    (
        {"port": "o1", "xmin": 1, "xmax": 2, "ymin": 3, "ymax": ""},
        [refusal("xmin, xmax, ymin and ymax")],
        NOT_CHECKED,
    ),
    # A false port is no port: the edge alone counts.
    (
        {"port": "", "xmin": 4},
        ["_target_xmin = P(4,x)", "_x_offset = _target_xmin - u1.xmin", "u1.move((_x_offset, 0))"],
        ["port", *CLASH_READS, "x", "xmin", "xmin", "y", "ymin", "ymax", "dx", "dy"],
    ),
]


def move_id(values: dict[str, object]) -> str:
    return "-".join(f"{name}={value!r}" for name, value in values.items()) or "nothing-set"


@pytest.mark.parametrize(
    ("values", "lines", "reads"), [pytest.param(*move, id=move_id(move[0])) for move in MOVES]
)
def test_move(impl, fakes, values, lines, reads):
    record = full(**values)
    result = impl._generate_move_code("u1", record)
    assert result == written(*lines) and compact(result)
    if reads is not NOT_CHECKED:
        assert record.reads == reads
    if not lines or lines[0].startswith("raise "):
        assert fakes == []


@pytest.mark.parametrize("inst", ["u1", "\xe9t\xe9", "\u03a9", "\U0001d518x", "_\u0660"])
def test_refusal_line_quotes_any_instance_name(impl, fakes, inst):
    """The instance name stands in a string literal of the generated code:
    whatever its characters, the line is one valid statement raising that
    message."""
    [line] = impl._generate_move_code(inst, full(port="o1", ymin=1))
    tree = compile(line.strip(), "<line>", "exec", flags=0x400)  # ast.PyCF_ONLY_AST
    [statement] = tree.body
    message = statement.exc.args[0].value
    assert message == f"{inst}: a placement with a port cannot also set ymin"


@pytest.mark.parametrize("missing", CLASH_READS)
def test_move_tests_every_position_before_any_helper(impl, fakes, missing):
    """Every position is tested for a clash before anything is written: a
    missing one fails the call, even beside an absolute position, and no
    helper has been called."""
    record = full(port="o1", x=1, y=2)
    del record._values[missing]
    with pytest.raises(AttributeError, match=f"^{missing}$"):
        impl._generate_move_code("u1", record)
    assert fakes == []


def test_generator_lines_join_any_characters(impl, fakes):
    # One name of each character width, including a lone surrogate.
    for name in ["u1", "\xe9t\xe9", "\u03a9", "\U0001d518", "x\U0001d518"]:
        record = full(rotation="\u2220", port="p\U0001f600", mirror="\ud801", dx="\xff")
        lines = impl._generate_placement_code(name, record)
        assert lines == [
            f"    {name}.rotate(\u2220, center=A({name},p\U0001f600))",
            f"    {name}.dmirror_x({name}.ports[F(\ud801)].x)",
            f"    {name}.move((-A({name},p\U0001f600)[0] + \xff, -A({name},p\U0001f600)[1]))",
        ]


@pytest.mark.parametrize("char", ["a", "\xe9", "\u03a9", "\U0001d518"])
def test_generator_lines_join_pieces_of_every_length(impl, char):
    # Short pieces are copied by words that overlap: every length from empty
    # to past the longest such copy, at each character width, beside a piece
    # of another width. The name is a piece of one character at least, the
    # angle of any length.
    for length in range(40):
        letters = "".join(chr(ord(char) + i % 5) for i in range(length))
        name = letters or char
        for angle in (letters + "0", "9" * length + "\ud7ff"):
            lines = impl._generate_rotation_code(name, full(rotation=angle))
            assert lines == [f"    {name}.rotate({angle})"]


class BadStr:
    def __str__(self):
        return 1


class Number(int):
    def __format__(self, spec):
        return "number"


class Label(str):
    def __format__(self, spec):
        return "label"


def test_formatted_text_goes_through_format(impl, fakes):
    assert impl._generate_rotation_code("u1", Record(rotation=Number(5), port=None)) == [
        "    u1.rotate(number)"
    ]
    assert impl._generate_rotation_code("u1", Record(rotation=Formats("r"), port=None)) == [
        "    u1.rotate(r)"
    ]
    assert impl._generate_rotation_code("u1", Record(rotation=Label("90"), port=None)) == [
        "    u1.rotate(label)"
    ]


# function, record, exception type, message
FAILURES = [
    pytest.param("rotation", Record(), AttributeError, "rotation", id="rotation-missing"),
    pytest.param(
        "rotation",
        Record(rotation=raising(KeyError("r"))),
        KeyError,
        NOT_CHECKED,
        id="rotation-read-fails",
    ),
    pytest.param(
        "rotation",
        Record(rotation=BadEq(), port=None),
        ArithmeticError,
        "no comparison",
        id="rotation-equality-fails",
    ),
    pytest.param(
        "rotation",
        Record(rotation=in_turn(1, 1, None)),
        AttributeError,
        "port",
        id="rotation-port-missing",
    ),
    pytest.param(
        "rotation",
        Record(rotation=Formats(1), port=None),
        TypeError,
        "__format__ must return a str, not int",
        id="rotation-format-not-str",
    ),
    pytest.param(
        "rotation",
        Record(rotation=Formats(ValueError("f")), port=None),
        ValueError,
        "f",
        id="rotation-format-fails",
    ),
    pytest.param(
        "rotation",
        Record(rotation=90, port=1),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
        id="rotation-port-not-str",
    ),
    pytest.param(
        "rotation",
        Record(rotation=BadBool(RuntimeError("b"))),
        RuntimeError,
        "b",
        id="rotation-truth-fails",
    ),
    pytest.param(
        "rotation",
        Record(rotation=BadBool(2)),
        TypeError,
        "__bool__ should return bool, returned int",
        id="rotation-truth-not-bool",
    ),
    pytest.param(
        "rotation",
        Record(rotation=EqBadBool()),
        OSError,
        "truth of equality",
        id="rotation-truth-of-equality-fails",
    ),
    pytest.param(
        "rotation",
        Record(rotation=90, port=BadBool(KeyError("p"))),
        KeyError,
        "p",
        id="rotation-port-truth-fails",
    ),
    pytest.param(
        "mirror",
        Record(mirror=BadBool(RuntimeError("m"))),
        RuntimeError,
        "m",
        id="mirror-truth-fails",
    ),
    pytest.param(
        "mirror",
        Record(mirror=True, port=BadBool(RuntimeError("p"))),
        RuntimeError,
        "p",
        id="mirror-true-port-truth-fails",
    ),
    pytest.param(
        "mirror", Record(mirror=True), AttributeError, "port", id="mirror-true-port-missing"
    ),
    pytest.param(
        "mirror",
        Record(mirror=True, port=2),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
        id="mirror-true-port-not-str",
    ),
    pytest.param(
        "mirror",
        Record(mirror=OnRead(lambda n: "o1" if n < 3 else 1 / 0)),
        ZeroDivisionError,
        NOT_CHECKED,
        id="mirror-port-name-fourth-read-fails",
    ),
    pytest.param(
        "move",
        Record(port=None, x=None, xmin=1, xmax=None),
        AttributeError,
        "y",
        id="move-y-missing",
    ),
    pytest.param(
        "move",
        full(port=3),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
        id="move-port-not-str",
    ),
    pytest.param(
        "move",
        full(dx=BadStr()),
        TypeError,
        "__str__ returned non-string (type int)",
        id="move-dx-str-not-str",
    ),
    pytest.param(
        "move",
        full(port=BadBool(RuntimeError("p"))),
        RuntimeError,
        "p",
        id="move-port-truth-fails",
    ),
    pytest.param(
        "move",
        full(port="o1", dy=raising(MemoryError())),
        MemoryError,
        NOT_CHECKED,
        id="move-dy-read-fails",
    ),
]


@pytest.mark.parametrize(("function", "record", "error", "message"), FAILURES)
def test_failures(impl, upstream, function, record, error, message):
    name = f"_generate_{function}_code"
    with pytest.raises(error) as info:
        getattr(impl, name)("u1", record.anew())
    if message is not NOT_CHECKED:
        assert str(info.value).strip("'") == message
    if compiled(impl):
        assert f"{MODULE}.{name}" in frames(info.value)


@pytest.mark.parametrize(
    ("angle", "error"),
    [("90", KeyError("centre")), (Formats(ValueError("angle")), ValueError("angle"))],
    ids=["centre-fails", "both-fail"],
)
def test_rotation_formats_the_angle_before_the_centre(impl, upstream, angle, error):
    impl._get_anchor_point_code = lambda inst, port: Formats(KeyError("centre"))
    with pytest.raises(type(error)) as info:
        impl._generate_rotation_code("u1", Record(rotation=angle, port="o1"))
    assert info.value.args == error.args


@pytest.mark.parametrize(
    ("attr", "result", "outcome"),
    [
        ("x", None, TypeError("sequence item 0: expected str instance, NoneType found")),
        ("y", 7, TypeError("sequence item 0: expected str instance, int found")),
        ("xmin", None, ["_target_xmin = None", "_x_offset = _target_xmin - u1.xmin"]),
        ("ymax", 7, ["_target_ymax = 7", "_y_offset = _target_ymax - u1.ymax"]),
    ],
    ids=["x-none", "y-int", "xmin-none", "ymax-int"],
)
def test_move_position_results_unchecked(impl, upstream, attr, result, outcome):
    calls = []
    impl._generate_position_code = lambda value, coord: calls.append((value, coord)) or result
    # The x and y results follow the anchor term; an edge goes without a port,
    # which the builder would refuse.
    record = full(port="o1" if attr in "xy" else None, dx=1, **{attr: "v"})
    if isinstance(outcome, Exception):
        with pytest.raises(TypeError) as info:
            impl._generate_move_code("u1", record)
        # The x (or y) parts are [anchor, position, shift]: the position is item 1.
        assert str(info.value) == str(outcome).replace("item 0", "item 1")
        # The join comes last, after both shifts have been read.
        assert record.reads[-1] == "dy"
    else:
        lines = impl._generate_move_code("u1", record)
        assert lines[:2] == ["    " + line for line in outcome]
    assert calls == [("v", attr[0])]


def test_anchor_none_is_written_as_none(impl, upstream):
    upstream._get_anchor_point_code = lambda inst, port: None
    upstream._get_anchor_value_code = lambda inst, port, coord: None
    upstream._format_value = lambda value: None
    assert impl._generate_move_code("u1", full(port="o1")) == ["    u1.move((-None[0], -None[1]))"]
    assert impl._generate_rotation_code("u1", Record(rotation=9, port="o1")) == [
        "    u1.rotate(9, center=None)"
    ]
    assert impl._generate_mirror_code("u1", Record(mirror=True, port="o1")) == [
        "    u1.dmirror_x(x=None)"
    ]
    assert impl._generate_mirror_code("u1", Record(mirror="o1")) == [
        "    u1.dmirror_x(u1.ports[None].x)"
    ]


# generator, the sibling it calls for the record, record
SIBLING_CALLS = [
    pytest.param(
        "rotation", "_get_anchor_point_code", Record(rotation=90, port="o1"), id="rotation-port"
    ),
    pytest.param(
        "mirror", "_get_anchor_value_code", Record(mirror=True, port="o1"), id="mirror-true-port"
    ),
    pytest.param("mirror", "_format_value", Record(mirror="o1"), id="mirror-port-name"),
    pytest.param("move", "_get_anchor_point_code", full(port="o1"), id="move-port"),
    pytest.param("move", "_generate_position_code", full(x=1), id="move-x"),
    pytest.param("move", "_generate_position_code", full(ymax=1), id="move-ymax"),
]


@pytest.mark.parametrize(("function", "sibling", "record"), SIBLING_CALLS)
def test_siblings_are_module_globals(impl, upstream, function, sibling, record):
    name = f"_generate_{function}_code"
    calls = []
    setattr(impl, sibling, lambda *args: calls.append(args) or "S")
    getattr(impl, name)("u1", record.anew())
    assert len(calls) == 1 and "S" in "".join(getattr(impl, name)("u1", record.anew()))

    delattr(impl, sibling)
    with pytest.raises(NameError) as info:
        getattr(impl, name)("u1", record.anew())
    assert str(info.value) == f"name '{sibling}' is not defined"
    assert info.value.name == sibling
    if compiled(impl):
        assert frames(info.value) == [f"{MODULE}.{name}"]


@pytest.mark.parametrize(
    ("function", "sibling", "record"),
    [
        *SIBLING_CALLS,
        pytest.param(
            "placement", "_generate_rotation_code", full(rotation=90), id="placement-rotation"
        ),
        pytest.param(
            "placement", "_generate_mirror_code", full(mirror=True), id="placement-mirror"
        ),
        pytest.param("placement", "_generate_move_code", full(dx=1), id="placement-move"),
    ],
)
def test_builtin_never_shadows_a_global(impl, fakes, monkeypatch, function, sibling, record):
    """A builtin of a sibling's name is never called while the module global
    of that name is bound, to the module's own function or to another."""
    name = f"_generate_{function}_code"
    expected = getattr(impl, name)("u1", record.anew())
    called = []
    monkeypatch.setattr(builtins, sibling, lambda *args: called.append(args), raising=False)
    assert getattr(impl, name)("u1", record.anew()) == expected
    own = getattr(impl, sibling)
    setattr(impl, sibling, lambda *args: own(*args))
    assert getattr(impl, name)("u1", record.anew()) == expected
    assert called == []


@pytest.mark.parametrize("in_builtins", [True, False], ids=["builtin", "nowhere"])
def test_failing_globals_search_falls_back_to_builtins(mod, upstream, monkeypatch, in_builtins):
    """A globals key that collides with the name and whose comparison raises
    makes the search fail: that counts as a miss, and builtins are searched.

    The compiled module's own search: the model finds its siblings by the
    interpreter's name lookup, which passes the comparison's error on."""
    name = "_get_anchor_point_code"

    class Collider:
        def __hash__(self):
            return hash(name)

        def __eq__(self, other):
            raise ArithmeticError("comparison")

    if in_builtins:
        monkeypatch.setattr(builtins, name, lambda inst, port: "B", raising=False)
    namespace = vars(mod)
    del namespace[name]
    collider = Collider()
    namespace[collider] = None
    try:
        if in_builtins:
            lines = mod._generate_rotation_code("u1", Record(rotation=90, port="o1"))
            assert lines == ["    u1.rotate(90, center=B)"]
        else:
            with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
                mod._generate_rotation_code("u1", Record(rotation=90, port="o1"))
    finally:
        del namespace[collider]


def test_sibling_not_looked_up_when_unused(impl, upstream):
    del impl._get_anchor_point_code
    assert impl._generate_rotation_code("u1", Record(rotation=90, port=None)) == [
        "    u1.rotate(90)"
    ]


@pytest.mark.parametrize(
    ("function", "sibling", "attr", "values"),
    [
        ("rotation", "_get_anchor_point_code", "port", dict(rotation=90)),
        ("mirror", "_get_anchor_value_code", "port", dict(mirror=True)),
        ("mirror", "_format_value", "mirror", dict(port=None)),
        ("move", "_generate_position_code", "xmin", {}),
    ],
    ids=["rotation-port", "mirror-true-port", "mirror-port-name", "move-xmin"],
)
def test_sibling_found_before_its_argument_is_read(impl, upstream, function, sibling, attr, values):
    """The read that feeds a sibling deletes the sibling's global: the call
    still goes to the sibling found before."""
    calls = []
    setattr(impl, sibling, lambda *args: calls.append(args) or "S")
    # Reads of the attribute before the one that feeds the sibling.
    reads_before = {"port": 1, "mirror": 3, "xmin": 2}[attr]

    def produce(n):
        if n == reads_before:
            vars(impl).pop(sibling, None)
        return "o1"

    record = full(**values, **{attr: OnRead(produce)})
    getattr(impl, f"_generate_{function}_code")("u1", record)
    assert len(calls) == 1


def test_value_read_again_for_use(impl, fakes):
    # The first read decides the test, the second is the value written.
    record = full(dx=in_turn(1, 2), rotation=in_turn(1, 5, 9), mirror=in_turn(3, 3, "o1", "o9"))
    assert impl._generate_placement_code("u1", record) == [
        "    u1.rotate(9)",
        "    u1.dmirror_x(u1.ports[F(o9)].x)",
        "    u1.move((2, 0))",
    ]


def test_unset_empty_record_calls_nothing(impl, fakes, record_type):
    assert impl._generate_placement_code("u1", record_type()) == []
    assert fakes == []
    assert set(EMPTY) == set(vars(record_type()))


# Instance names the generated code could not bind, and why.
NOT_AN_IDENTIFIER = "is not a Python identifier"
A_KEYWORD = "is a Python keyword"
CANNOT_BE_BOUND = "is __debug__ as Python reads it, which cannot be bound"
BAD_NAMES = [
    pytest.param("a-b", NOT_AN_IDENTIFIER, id="dash"),
    pytest.param("u1\nimport os", NOT_AN_IDENTIFIER, id="line-break"),
    pytest.param("u1 ", NOT_AN_IDENTIFIER, id="trailing-space"),
    pytest.param("", NOT_AN_IDENTIFIER, id="empty"),
    pytest.param("1u", NOT_AN_IDENTIFIER, id="leading-digit"),
    pytest.param("u.x", NOT_AN_IDENTIFIER, id="dot"),
    pytest.param("\ud800", NOT_AN_IDENTIFIER, id="lone-surrogate"),
    pytest.param("class", A_KEYWORD, id="keyword"),
    pytest.param("None", A_KEYWORD, id="none"),
    pytest.param("__debug__", CANNOT_BE_BOUND, id="debug"),
    pytest.param("__\U0001d41debug__", CANNOT_BE_BOUND, id="debug-as-python-reads-it"),
]


@pytest.mark.parametrize("function", GENERATORS)
@pytest.mark.parametrize(("inst", "why"), BAD_NAMES)
def test_instance_name_refused(impl, fakes, function, inst, why):
    """Refused before anything is read or called, with the name's repr, and
    one traceback entry: the function's own."""
    record = full(rotation=90, mirror=True, port="o1", x=1, dy=2)
    with pytest.raises(ValueError) as info:
        getattr(impl, function)(inst, record)
    assert str(info.value) == f"instance name {inst!r} {why}"
    assert record.reads == [] and fakes == []
    if compiled(impl):
        assert frames(info.value) == [f"{MODULE}.{function}"]


@pytest.mark.parametrize("word", keyword.kwlist)
def test_every_keyword_is_refused(impl, fakes, word):
    # A str made at run time, equal to the keyword but not the same object.
    name = word[:1] + word[1:]
    with pytest.raises(ValueError, match=f"^instance name {word!r} is a Python keyword$"):
        impl._generate_placement_code(name, full())


def test_soft_keywords_and_look_alikes_are_names(impl, fakes):
    # "ｉｆ" binds `if`: Python knows a keyword by the name as written.
    names = [*keyword.softkwlist, "type", "_", "Class", "none", "true", "__debug", "print", "self"]
    names += ["\uff49\uff46", "ﬁx"]
    for name in names:
        assert impl._generate_placement_code(name, full(dx=1)) == [f"    {name}.move((1, 0))"]


@pytest.mark.parametrize("function", GENERATORS)
@pytest.mark.parametrize(
    "inst", [Text("a-b"), Text("class"), b"a-b"], ids=["subclass", "subclass-keyword", "bytes"]
)
def test_exact_str_test_comes_first(impl, function, inst):
    """A name that is not exactly a str gets the TypeError, whatever it
    holds; in the module, without a traceback entry of its own."""
    with pytest.raises(TypeError, match="^Argument 'inst_name' has incorrect type") as info:
        getattr(impl, function)(inst, full())
    if compiled(impl):
        assert frames(info.value) == []
