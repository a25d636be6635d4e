"""Rotation, mirror and move lines: every case, the attributes read and the
siblings called."""

from __future__ import annotations

import builtins
import math

import pytest

from conftest import MODULE, frames
from records import EMPTY, OnRead, Record, full, in_turn, raising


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


# rotation, port, line (None: no line), attribute reads
ROTATIONS = [
    (None, "o1", None, ["rotation"]),
    (False, "o1", None, ["rotation"]),
    (0, "o1", None, ["rotation"]),
    (0.0, "o1", None, ["rotation"]),
    (-0.0, "o1", None, ["rotation"]),
    ("", "o1", None, ["rotation"]),
    (Zero(), "o1", None, ["rotation", "rotation"]),
    # The zero test compares with the integer 0 itself.
    (IntZero(), "o1", None, ["rotation", "rotation"]),
    (90, None, "u1.rotate(90)", ["rotation", "rotation", "port", "rotation"]),
    (90, "", "u1.rotate(90)", ["rotation", "rotation", "port", "rotation"]),
    (90.0, None, "u1.rotate(90.0)", None),
    (-90, None, "u1.rotate(-90)", None),
    (450, None, "u1.rotate(450)", None),
    (10**30, None, f"u1.rotate({10**30})", None),
    (True, None, "u1.rotate(True)", None),
    (math.nan, None, "u1.rotate(nan)", None),
    (1e16, None, "u1.rotate(1e+16)", None),
    ("0", None, "u1.rotate(0)", None),
    ("90", None, "u1.rotate(90)", None),
    (
        90,
        "o1",
        "u1.rotate(90, center=A(u1,o1))",
        ["rotation", "rotation", "port", "port", "rotation"],
    ),
]


@pytest.mark.parametrize(("rotation", "port", "line", "reads"), ROTATIONS)
def test_rotation(mod, fakes, rotation, port, line, reads):
    record = Record(rotation=rotation, port=port)
    assert mod._generate_rotation_code("u1", record) == ([] if line is None else ["    " + line])
    if reads is not None:
        assert record.reads == reads
    assert fakes == ([("_get_anchor_point_code", ("u1", port))] if line and port else [])


# mirror, port, line (None: no line), attribute reads
MIRRORS = [
    (None, "o1", None, ["mirror"]),
    (False, "o1", None, ["mirror"]),
    (0, "o1", None, ["mirror"]),
    ("", "o1", None, ["mirror"]),
    (True, None, "u1.mirror_y()", ["mirror", "mirror", "port", "rotation"]),
    (True, "", "u1.mirror_y()", ["mirror", "mirror", "port", "rotation"]),
    (True, "o1", "u1.dmirror_x(x=V(u1,o1,x))", ["mirror", "mirror", "port", "port"]),
    (1, "o1", "u1.dmirror_x(x=u1.x)", ["mirror"] * 3),
    (1.0, None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3),
    (10.5, None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3),
    ([1], None, "u1.dmirror_x(x=u1.x)", ["mirror"] * 3),
    ("o2", "o1", "u1.dmirror_x(u1.ports[F(o2)].x)", ["mirror"] * 4),
]


@pytest.mark.parametrize(("mirror", "port", "line", "reads"), MIRRORS)
def test_mirror(mod, fakes, mirror, port, line, reads):
    record = Record(mirror=mirror, port=port, rotation=None)
    assert mod._generate_mirror_code("u1", record) == ([] if line is None else ["    " + line])
    assert record.reads == reads


# A mirror True without a port reflects in the instance's own frame: after the
# rotation line's rotate(a), mirror_y() and then rotate(2a).
# rotation, the rotate line after mirror_y (None: no such line), rotation reads
OWN_FRAME_MIRRORS = [
    (None, None, 1),
    (0, None, 1),
    (-0.0, None, 1),
    ("", None, 1),
    (Zero(), None, 2),
    (90, "u1.rotate(180)", 3),
    (180, "u1.rotate(360)", 3),
    (-90, "u1.rotate(-180)", 3),
    (45.5, "u1.rotate(91.0)", 3),
    (90.0, "u1.rotate(180.0)", 3),
    (10**30, f"u1.rotate({2 * 10**30})", 3),
    (math.nan, "u1.rotate(nan)", 3),
    (True, "u1.rotate(2 * (True))", 3),
    ("90", "u1.rotate(2 * (90))", 3),
    (Formats("a"), "u1.rotate(2 * (a))", 3),
]


@pytest.mark.parametrize(("rotation", "line", "rotation_reads"), OWN_FRAME_MIRRORS)
def test_mirror_in_own_frame(mod, fakes, rotation, line, rotation_reads):
    record = Record(mirror=True, port=None, rotation=rotation)
    expected = ["    u1.mirror_y()"] + ([] if line is None else ["    " + line])
    assert mod._generate_mirror_code("u1", record) == expected
    assert record.reads == ["mirror", "mirror", "port"] + ["rotation"] * rotation_reads
    assert fakes == []


def test_mirror_str_subclass_is_a_port_name(mod, fakes):
    class Name(str):
        pass

    lines = mod._generate_mirror_code("u1", Record(mirror=Name("o2")))
    assert lines == ["    u1.dmirror_x(u1.ports[F(o2)].x)"]
    assert fakes == [("_format_value", (Name("o2"),))]


# attributes set, lines, attribute reads (None: not checked)
MOVES = [
    ({}, [], ["port", "x", "xmin", "xmax", "y", "ymin", "ymax", "dx", "dy"]),
    ({"port": ""}, [], None),
    ({"dx": 10}, ["u1.move((10, 0))"], None),
    ({"dy": 2.5}, ["u1.move((0, 2.5))"], None),
    ({"dx": 0}, ["u1.move((0, 0))"], None),
    ({"dx": "w / 2"}, ["u1.move((w / 2, 0))"], None),
    ({"port": "o1"}, ["u1.move((-A(u1,o1)[0], -A(u1,o1)[1]))"], None),
    (
        {"port": "o1", "x": "b1,o2", "dx": 5},
        ["u1.move((-A(u1,o1)[0] + P(b1,o2,x) + 5, -A(u1,o1)[1]))"],
        ["port", "port", "x", "x", "y", "ymin", "ymax", "dx", "dx", "dy"],
    ),
    ({"x": 0}, ["u1.move((P(0,x), 0))"], None),
    (
        {"x": 3, "xmin": 4, "xmax": 5},
        ["u1.move((P(3,x), 0))"],
        ["port", "x", "x", "y", "ymin", "ymax", "dx", "dy"],
    ),
    (
        {"xmin": 4, "xmax": 5},
        ["_target_xmin = P(4,x)", "_x_offset = _target_xmin - u1.xmin", "u1.move((_x_offset, 0))"],
        ["port", "x", "xmin", "xmin", "y", "ymin", "ymax", "dx", "dy"],
    ),
    (
        {"xmax": 5, "dx": -1},
        [
            "_target_xmax = P(5,x)",
            "_x_offset = _target_xmax - u1.xmax",
            "u1.move((_x_offset + -1, 0))",
        ],
        None,
    ),
    (
        {"y": "b1,o2", "dy": 1},
        ["u1.move((0, P(b1,o2,y) + 1))"],
        None,
    ),
    (
        {"ymin": 0},
        ["_target_ymin = P(0,y)", "_y_offset = _target_ymin - u1.ymin", "u1.move((0, _y_offset))"],
        None,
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
        None,
    ),
    (
        {"port": "o1", "xmax": 1, "ymin": 2, "dx": 3, "dy": 4},
        [
            "_target_xmax = P(1,x)",
            "_x_offset = _target_xmax - u1.xmax",
            "_target_ymin = P(2,y)",
            "_y_offset = _target_ymin - u1.ymin",
            "u1.move((-A(u1,o1)[0] + _x_offset + 3, -A(u1,o1)[1] + _y_offset + 4))",
        ],
        None,
    ),
]


@pytest.mark.parametrize(("values", "lines", "reads"), MOVES)
def test_move(mod, fakes, values, lines, reads):
    record = full(**values)
    assert mod._generate_move_code("u1", record) == ["    " + line for line in lines]
    if reads is not None:
        assert record.reads == reads
    if not lines:
        assert fakes == []


def test_move_reads_only_what_it_needs(mod, fakes):
    # x and y decide alone: the edge attributes may be missing altogether.
    record = Record(port=None, x=1, y=2, dx=None, dy=None)
    assert mod._generate_move_code("u1", record) == ["    u1.move((P(1,x), P(2,y)))"]


def test_generator_lines_join_any_characters(mod, fakes):
    # One name of each character width, including a lone surrogate.
    for name in ["u1", "\xe9t\xe9", "\u03a9", "\U0001d518", "\ud800x"]:
        record = full(rotation="\u2220", port="p\U0001f600", mirror="\ud801", dx="\xff")
        lines = mod._generate_placement_code(name, record)
        assert lines == [
            f"    {name}.rotate(\u2220, center=A({name},p\U0001f600))",
            f"    {name}.dmirror_x({name}.ports[F(\ud801)].x)",
            f"    {name}.move((-A({name},p\U0001f600)[0] + \xff, -A({name},p\U0001f600)[1]))",
        ]


@pytest.mark.parametrize("char", ["a", "\xe9", "\u03a9", "\U0001d518"])
def test_generator_lines_join_pieces_of_every_length(mod, char):
    # Short pieces are copied by words that overlap: every length from empty
    # to past the longest such copy, at each character width, beside a piece
    # of another width.
    for length in range(40):
        name = "".join(chr(ord(char) + i % 7) for i in range(length))
        for angle in (name + "0", "9" * length + "\ud7ff"):
            lines = mod._generate_rotation_code(name, full(rotation=angle))
            assert lines == [f"    {name}.rotate({angle})"]


class BadStr:
    def __str__(self):
        return 1


class Number(int):
    def __format__(self, spec):
        return "number"


def test_formatted_text_goes_through_format(mod, fakes):
    assert mod._generate_rotation_code("u1", Record(rotation=Number(5), port=None)) == [
        "    u1.rotate(number)"
    ]
    assert mod._generate_rotation_code("u1", Record(rotation=Formats("r"), port=None)) == [
        "    u1.rotate(r)"
    ]


# function, record, exception type, message (None: not checked)
FAILURES = [
    ("rotation", Record(), AttributeError, "rotation"),
    ("rotation", Record(rotation=raising(KeyError("r"))), KeyError, None),
    ("rotation", Record(rotation=BadEq(), port=None), ArithmeticError, "no comparison"),
    ("rotation", Record(rotation=in_turn(1, 1, None)), AttributeError, "port"),
    (
        "rotation",
        Record(rotation=Formats(1), port=None),
        TypeError,
        "__format__ must return a str, not int",
    ),
    ("rotation", Record(rotation=Formats(ValueError("f")), port=None), ValueError, "f"),
    (
        "rotation",
        Record(rotation=90, port=1),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
    ),
    ("rotation", Record(rotation=BadBool(RuntimeError("b"))), RuntimeError, "b"),
    (
        "rotation",
        Record(rotation=BadBool(2)),
        TypeError,
        "__bool__ should return bool, returned int",
    ),
    ("rotation", Record(rotation=EqBadBool()), OSError, "truth of equality"),
    ("rotation", Record(rotation=90, port=BadBool(KeyError("p"))), KeyError, "p"),
    ("mirror", Record(mirror=BadBool(RuntimeError("m"))), RuntimeError, "m"),
    ("mirror", Record(mirror=True, port=BadBool(RuntimeError("p"))), RuntimeError, "p"),
    ("mirror", Record(mirror=True), AttributeError, "port"),
    ("mirror", Record(mirror=True, port=None), AttributeError, "rotation"),
    ("mirror", Record(mirror=True, port="", rotation=BadEq()), ArithmeticError, "no comparison"),
    (
        "mirror",
        Record(mirror=True, port=None, rotation=OnRead(lambda n: 1 if n < 2 else 1 / 0)),
        ZeroDivisionError,
        None,
    ),
    (
        "mirror",
        Record(mirror=True, port=None, rotation=10**4300 // 2),
        ValueError,
        "Exceeds the limit (4300 digits) for integer string conversion; "
        "use sys.set_int_max_str_digits() to increase the limit",
    ),
    (
        "mirror",
        Record(mirror=True, port=None, rotation=in_turn(1, 1, Formats(ValueError("f")))),
        ValueError,
        "f",
    ),
    (
        "mirror",
        Record(mirror=True, port=2),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
    ),
    ("mirror", Record(mirror=OnRead(lambda n: "o1" if n < 3 else 1 / 0)), ZeroDivisionError, None),
    ("move", Record(port=None, x=None, xmin=1), AttributeError, "y"),
    (
        "move",
        full(port=3),
        TypeError,
        "Argument 'anchor' has incorrect type (expected str, got int)",
    ),
    ("move", full(dx=BadStr()), TypeError, "__str__ returned non-string (type int)"),
    ("move", full(port=BadBool(RuntimeError("p"))), RuntimeError, "p"),
    ("move", full(port="o1", dy=raising(MemoryError())), MemoryError, None),
]


@pytest.mark.parametrize(("function", "record", "error", "message"), FAILURES)
def test_failures(mod, upstream, function, record, error, message):
    name = f"_generate_{function}_code"
    with pytest.raises(error) as info:
        getattr(mod, name)("u1", record)
    if message is not None:
        assert str(info.value).strip("'") == message
    assert f"{MODULE}.{name}" in frames(info.value)


@pytest.mark.parametrize(
    ("attr", "result", "outcome"),
    [
        ("x", None, TypeError("sequence item 0: expected str instance, NoneType found")),
        ("y", 7, TypeError("sequence item 0: expected str instance, int found")),
        ("xmin", None, ["_target_xmin = None", "_x_offset = _target_xmin - u1.xmin"]),
        ("ymax", 7, ["_target_ymax = 7", "_y_offset = _target_ymax - u1.ymax"]),
    ],
)
def test_move_position_results_unchecked(mod, upstream, attr, result, outcome):
    calls = []
    mod._generate_position_code = lambda value, coord: calls.append((value, coord)) or result
    record = full(port="o1", dx=1, **{attr: "v"})
    if isinstance(outcome, Exception):
        with pytest.raises(TypeError) as info:
            mod._generate_move_code("u1", record)
        # The x (or y) parts are [anchor, position, shift]: the position is item 1.
        assert str(info.value) == str(outcome).replace("item 0", "item 1")
        # The join comes last, after both shifts have been read.
        assert record.reads[-1] == "dy"
    else:
        lines = mod._generate_move_code("u1", record)
        assert lines[:2] == ["    " + line for line in outcome]
    assert calls == [("v", attr[0])]


def test_anchor_none_is_written_as_none(mod, upstream):
    upstream._get_anchor_point_code = lambda inst, port: None
    upstream._get_anchor_value_code = lambda inst, port, coord: None
    upstream._format_value = lambda value: None
    assert mod._generate_move_code("u1", full(port="o1")) == ["    u1.move((-None[0], -None[1]))"]
    assert mod._generate_rotation_code("u1", Record(rotation=9, port="o1")) == [
        "    u1.rotate(9, center=None)"
    ]
    assert mod._generate_mirror_code("u1", Record(mirror=True, port="o1")) == [
        "    u1.dmirror_x(x=None)"
    ]
    assert mod._generate_mirror_code("u1", Record(mirror="o1")) == [
        "    u1.dmirror_x(u1.ports[None].x)"
    ]


@pytest.mark.parametrize(
    ("function", "sibling", "record"),
    [
        ("rotation", "_get_anchor_point_code", Record(rotation=90, port="o1")),
        ("mirror", "_get_anchor_value_code", Record(mirror=True, port="o1")),
        ("mirror", "_format_value", Record(mirror="o1")),
        ("move", "_get_anchor_point_code", full(port="o1")),
        ("move", "_generate_position_code", full(x=1)),
        ("move", "_generate_position_code", full(ymax=1)),
    ],
)
def test_siblings_are_module_globals(mod, upstream, function, sibling, record):
    name = f"_generate_{function}_code"
    calls = []
    setattr(mod, sibling, lambda *args: calls.append(args) or "S")
    getattr(mod, name)("u1", record)
    assert len(calls) == 1 and "S" in "".join(getattr(mod, name)("u1", record))

    delattr(mod, sibling)
    with pytest.raises(NameError) as info:
        getattr(mod, name)("u1", record)
    assert str(info.value) == f"name '{sibling}' is not defined"
    assert frames(info.value) == [f"{MODULE}.{name}"]


@pytest.mark.parametrize("in_builtins", [True, False], ids=["builtin", "nowhere"])
def test_failing_globals_search_falls_back_to_builtins(mod, upstream, monkeypatch, in_builtins):
    """A globals key that collides with the name and whose comparison raises
    makes the search fail: that counts as a miss, and builtins are searched."""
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


def test_sibling_not_looked_up_when_unused(mod, upstream):
    del mod._get_anchor_point_code
    assert mod._generate_rotation_code("u1", Record(rotation=90, port=None)) == [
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
)
def test_sibling_found_before_its_argument_is_read(mod, upstream, function, sibling, attr, values):
    """The read that feeds a sibling deletes the sibling's global: the call
    still goes to the sibling found before."""
    calls = []
    setattr(mod, sibling, lambda *args: calls.append(args) or "S")
    # Reads of the attribute before the one that feeds the sibling.
    reads_before = {"port": 1, "mirror": 3, "xmin": 1}[attr]

    def produce(n):
        if n == reads_before:
            vars(mod).pop(sibling, None)
        return "o1"

    record = full(**values, **{attr: OnRead(produce)})
    getattr(mod, f"_generate_{function}_code")("u1", record)
    assert len(calls) == 1


def test_value_read_again_for_use(mod, fakes):
    # The first read decides the test, the second is the value written.
    record = full(dx=in_turn(1, 2), rotation=in_turn(1, 5, 9), mirror=in_turn(3, 3, "o1", "o9"))
    assert mod._generate_placement_code("u1", record) == [
        "    u1.rotate(9)",
        "    u1.dmirror_x(u1.ports[F(o9)].x)",
        "    u1.move((2, 0))",
    ]


def test_unset_empty_record_calls_nothing(mod, fakes, placement_type):
    assert mod._generate_placement_code("u1", placement_type()) == []
    assert fakes == []
    assert set(EMPTY) == set(vars(placement_type()))
