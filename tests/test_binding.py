"""Argument binding, exact-str tests and traceback entries of the module's
function objects.  The exact-str tests hold for the model too; binding and
traceback entries are the compiled module's own (the model's binding is the
interpreter's, which words its errors differently)."""

from __future__ import annotations

from collections import OrderedDict
from datetime import date
from decimal import Decimal

import pytest

from catalog import MODULE, SUBCLASS_NOTE
from conftest import compiled, frames
from records import Text


def takes(name, n, given):
    noun = "argument" if n == 1 else "arguments"
    return f"{name}() takes exactly {n} positional {noun} ({given} given)"


# function, positional arguments, keyword arguments, message
BINDING_ERRORS = [
    ("_format_value", (), {}, takes("_format_value", 1, 0)),
    ("_format_value", (1, 2), {}, takes("_format_value", 1, 2)),
    ("_get_anchor_point_code", ("a", "b", "c"), {}, takes("_get_anchor_point_code", 2, 3)),
    (
        "_get_anchor_point_code",
        ("a", "b"),
        {"anchor": "c"},
        "_get_anchor_point_code() got multiple values for keyword argument 'anchor'",
    ),
    (
        "_get_anchor_point_code",
        ("a", "b"),
        {"other": "c"},
        "_get_anchor_point_code() got an unexpected keyword argument 'other'",
    ),
    ("_generate_mirror_code", ("a", "b", "c"), {"scale": 1}, takes("_generate_mirror_code", 2, 3)),
    (
        "_get_anchor_value_code",
        (),
        {"inst_name": "a", "coord": "x"},
        takes("_get_anchor_value_code", 3, 1),
    ),
    (
        "_get_anchor_value_code",
        (),
        {"anchor": "a", "coord": "x"},
        takes("_get_anchor_value_code", 3, 0),
    ),
    (
        "_generate_move_code",
        ("u1",),
        {"inst_name": "u2"},
        "_generate_move_code() got multiple values for keyword argument 'inst_name'",
    ),
    (
        "_generate_move_code",
        ("u1",),
        {"scale": 2},
        "_generate_move_code() got an unexpected keyword argument 'scale'",
    ),
    # The first failing keyword ends the binding, in the order of the call.
    (
        "_generate_move_code",
        (),
        {"placement": None, "scale": 2, "inst_name": 1},
        "_generate_move_code() got an unexpected keyword argument 'scale'",
    ),
    ("_generate_placement_code", ("u1",), {}, takes("_generate_placement_code", 2, 1)),
]


def call_id(name, args, kwargs):
    """A row's id: the call it makes."""
    shown = [*map(repr, args), *(f"{key}={value!r}" for key, value in kwargs.items())]
    return f"{name}({', '.join(shown)})"


@pytest.mark.parametrize(
    ("name", "args", "kwargs", "message"),
    [pytest.param(*row, id=call_id(*row[:3])) for row in BINDING_ERRORS],
)
def test_binding_errors(mod, name, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        getattr(mod, name)(*args, **kwargs)
    assert str(info.value) == message
    assert frames(info.value) == [f"{MODULE}.{name}"]


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((1,), {}, "apply() takes no arguments (1 given)"),
        ((), {"x": 1}, "apply() takes no keyword arguments"),
        ((1, 2), {"x": 1}, "apply() takes no keyword arguments"),
    ],
    ids=["apply(1)", "apply(x=1)", "apply(1, 2, x=1)"],
)
def test_apply_refuses_arguments(mod, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        mod.apply(*args, **kwargs)
    assert str(info.value) == message
    assert frames(info.value) == []


class Outer:
    class Inner:
        """A class of Python's, nested and claiming another module: its C name
        is still its bare name."""

    Inner.__module__ = "elsewhere"


# A class whose name is 201 bytes of UTF-8: its C name is cut to 200 of them,
# through the middle of a character.
LONG_NAME = "a" + "\u0416" * 100
Long = type(LONG_NAME, (), {})

# function, arguments, parameter refused, type name: the type's C name, which
# for a type defined in C names its module.
EXACT_STR_ERRORS = [
    ("_generate_rotation_code", (None, None), "inst_name", "NoneType"),
    ("_generate_placement_code", (b"u1", None), "inst_name", "bytes"),
    ("_get_anchor_point_code", (1, 2), "inst_name", "int"),
    ("_get_anchor_point_code", ("u1", 2.0), "anchor", "float"),
    ("_get_anchor_value_code", ("u1", "o1", None), "coord", "NoneType"),
    ("_generate_position_code", (1, 1), "coord", "int"),
    ("_generate_move_code", (Text("u1"), None), "inst_name", "Text"),
    ("_get_anchor_value_code", ("u1", Text("o1"), "x"), "anchor", "Text"),
    ("_generate_placement_code", (Decimal("1.5"), None), "inst_name", "decimal.Decimal"),
    ("_get_anchor_point_code", ("u1", OrderedDict()), "anchor", "collections.OrderedDict"),
    ("_get_anchor_value_code", ("u1", "o1", date(2024, 1, 2)), "coord", "datetime.date"),
    ("_generate_mirror_code", (Outer.Inner(), None), "inst_name", "Inner"),
    ("_generate_position_code", (0, Long()), "coord", LONG_NAME[:100] + "\ufffd"),
]


@pytest.mark.parametrize(
    ("name", "args", "param", "type_name"),
    [
        pytest.param(*row, id=f"{row[0]}-{row[2]}-{row[3] if len(row[3]) < 40 else 'long-name'}")
        for row in EXACT_STR_ERRORS
    ],
)
def test_exact_str_arguments(impl, upstream, name, args, param, type_name):
    called = []
    for helper in ("_get_anchor_point_code", "_get_anchor_value_code", "_generate_position_code"):
        setattr(upstream, helper, lambda *a: called.append(a))
    with pytest.raises(TypeError) as info:
        getattr(impl, name)(*args)
    assert str(info.value) == (
        f"Argument '{param}' has incorrect type (expected str, got {type_name})"
    )
    if compiled(impl):
        assert frames(info.value) == []
    notes = getattr(info.value, "__notes__", [])
    assert notes == ([SUBCLASS_NOTE] if type_name == "Text" else [])
    assert called == []


def test_keywords_bind_in_any_order(mod, record_type):
    record = record_type(rotation=90)
    expected = ["    u1.rotate(90)"]
    assert mod._generate_rotation_code("u1", placement=record) == expected
    assert mod._generate_rotation_code(placement=record, inst_name="u1") == expected
    # Keyword names that are not interned are matched by value.
    name = "".join(["inst", "_name"])
    assert mod._generate_rotation_code(**{name: "u1", "placement": record}) == expected


def test_position_code_accepts_any_value(impl, upstream):
    upstream._generate_position_code = lambda value, coord: f"{value!r}@{coord}"
    assert impl._generate_position_code([1], "x") == "[1]@x"
    assert impl._generate_position_code(value=None, coord="y") == "None@y"


def test_failure_passes_through_each_function(mod, upstream, record_type):
    def broken(inst_name, anchor):
        raise LookupError(anchor)

    upstream._get_anchor_point_code = broken
    with pytest.raises(LookupError) as info:
        mod._generate_placement_code("u1", record_type(rotation=90, port="o1"))
    assert frames(info.value) == [
        f"{MODULE}._generate_placement_code",
        f"{MODULE}._generate_rotation_code",
        f"{MODULE}._get_anchor_point_code",
        "broken",
    ]
