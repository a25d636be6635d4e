"""Assembly of the placement lines and installation with apply()."""

from __future__ import annotations

import json
import sys
import types

import pytest

from catalog import MODULE
from conftest import NOT_CHECKED, compiled, frames, import_as_m, run_python
from records import full

# The mirror line of u1 for a mirror True without a port.
OWN_FRAME = "    u1.dcplx_trans *= u1.dcplx_trans.__class__(1, 0, True, 0, 0)"


def test_empty_placement_gives_a_new_list(impl, upstream, record_type):
    record = record_type()
    first = impl._generate_placement_code("u1", record)
    assert first == [] and impl._generate_placement_code("u1", record) is not first


def test_lines_in_order(impl, upstream, record_type):
    record = record_type(rotation=90, mirror=True, ymin=0, dx=1)
    expected = [
        "    u1.rotate(90)",
        OWN_FRAME,
        "    _target_ymin = 0",
        "    _y_offset = _target_ymin - u1.ymin",
        "    u1.move((1, _y_offset))",
    ]
    lines = impl._generate_placement_code("u1", record)
    assert lines == expected
    # Compact ASCII strs, as the interpreter makes them of these characters.
    assert all(line.isascii() for line in lines)
    assert impl._generate_placement_code(placement=record, inst_name="u1") == expected


def test_a_list_a_generator_keeps_is_left_alone(impl, upstream, record_type):
    # The result is a new list even when the first generator returns a list
    # that something else still holds.
    kept = ["    r"]
    impl._generate_rotation_code = lambda inst, placement: kept
    lines = impl._generate_placement_code("u1", record_type(mirror=True))
    assert lines == ["    r", OWN_FRAME] and lines is not kept
    assert kept == ["    r"]


@pytest.mark.parametrize(
    "make",
    [tuple, lambda lines: (line for line in lines), lambda lines: [1, None]],
    ids=["tuple", "generator", "not-strs"],
)
def test_any_iterable_extends(impl, upstream, record_type, make):
    impl._generate_mirror_code = lambda inst, placement: make(["    m1", "    m2"])
    lines = impl._generate_placement_code("u1", record_type(rotation=90, dx=1))
    assert lines == ["    u1.rotate(90)", *make(["    m1", "    m2"]), "    u1.move((1, 0))"]


def test_generator_failures(impl, upstream, record_type):
    impl._generate_mirror_code = lambda inst, placement: None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable") as info:
        impl._generate_placement_code("u1", record_type())
    if compiled(impl):
        assert frames(info.value) == [f"{MODULE}._generate_placement_code"]


def test_missing_generator(impl, upstream):
    record = full(rotation=90)
    del impl._generate_move_code
    with pytest.raises(NameError, match="^name '_generate_move_code' is not defined$"):
        impl._generate_placement_code("u1", record)
    # Rotation and mirror ran first: their attributes were read.
    assert record.reads[:3] == ["rotation", "rotation", "port"] and "mirror" in record.reads
    assert "dx" not in record.reads


def test_apply_installs_the_function(impl, upstream, record_type):
    original = upstream._generate_placement_code
    record = record_type(mirror=True)
    description = "instances: {u1: {component: coupler}}\nplacements: {u1: {mirror: true}}\n"
    before = upstream.from_yaml_to_code(description)
    assert impl.apply() is None
    assert impl.apply() is None
    assert upstream._generate_placement_code is impl._generate_placement_code
    after = upstream.from_yaml_to_code(description)
    assert OWN_FRAME in after.splitlines()
    assert before != after and original("u1", record) != impl._generate_placement_code("u1", record)


def test_apply_imports_the_upstream_module(impl):
    # A fresh process where the upstream package is importable but not imported.
    run_python(
        f"""
        import sys
        {import_as_m(impl)}
        assert "quillmask" not in sys.modules
        assert m.apply() is None
        import quillmask.read.from_yaml_gen as generator
        assert generator._generate_placement_code is m._generate_placement_code
        """
    )


def test_apply_installs_the_rebound_global(impl, upstream):
    def replacement(inst_name, placement):
        return []

    impl._generate_placement_code = replacement
    impl.apply()
    assert upstream._generate_placement_code is replacement


def test_apply_without_upstream_changes_nothing(impl):
    with pytest.raises(ModuleNotFoundError) as info:
        impl.apply()
    if compiled(impl):
        assert frames(info.value)[:1] == [f"{MODULE}.apply"]
    assert "quillmask" not in sys.modules


def test_apply_missing_global(impl, upstream):
    original = upstream._generate_placement_code
    del impl._generate_placement_code
    with pytest.raises(NameError, match="_generate_placement_code"):
        impl.apply()
    assert upstream._generate_placement_code is original


@pytest.mark.parametrize(
    ("package", "attribute", "miss"),
    [
        ("quillmask", "read", "entry removed"),
        ("quillmask", "read", "package renamed"),
        ("quillmask.read", "from_yaml_gen", "package renamed"),
    ],
    ids=["read-entry-removed", "read-package-renamed", "from_yaml_gen-package-renamed"],
)
def test_apply_finds_module_through_sys_modules(impl, upstream, package, attribute, miss):
    """Without the package attribute, the module in sys.modules under the
    package's __name__ and the attribute serves; without that too, apply fails."""
    parent = sys.modules[package]
    child = sys.modules[f"{package}.{attribute}"]
    delattr(parent, attribute)
    try:
        impl.apply()
        assert upstream._generate_placement_code is impl._generate_placement_code
        upstream._generate_placement_code = "original"
        if miss == "entry removed":
            del sys.modules[child.__name__]
        else:
            parent.__name__ = "renamed"
        with pytest.raises(ImportError, match=f"^cannot import name {attribute}$") as info:
            impl.apply()
        if compiled(impl):
            assert frames(info.value) == [f"{MODULE}.apply"]
        assert upstream._generate_placement_code == "original"
    finally:
        parent.__name__ = package
        setattr(parent, attribute, child)
        sys.modules[child.__name__] = child


def test_apply_refused_assignment(impl, upstream):
    original = upstream._generate_placement_code

    class ReadOnly(types.ModuleType):
        def __setattr__(self, name, value):
            raise PermissionError(f"{name} is read-only")

    upstream.__class__ = ReadOnly
    try:
        with pytest.raises(
            PermissionError, match="^_generate_placement_code is read-only$"
        ) as info:
            impl.apply()
    finally:
        object.__setattr__(upstream, "__class__", types.ModuleType)
    if compiled(impl):
        assert frames(info.value) == [f"{MODULE}.apply", "__setattr__"]
    assert upstream._generate_placement_code is original


@pytest.mark.parametrize("cycle", ["generators", "helper"])
def test_cycles_end_in_recursion_error(mod, upstream, record_type, cycle):
    # The compiled module's recursion guard; the model has the interpreter's.
    if cycle == "generators":
        mod._generate_mirror_code = mod._generate_placement_code
        call = lambda: mod._generate_placement_code("u1", record_type())  # noqa: E731
    else:
        upstream._format_value = mod._format_value
        call = lambda: mod._format_value(1)  # noqa: E731
    with pytest.raises(RecursionError):
        call()


# A sibling slot rebound to one of the module's own functions: the sibling is
# entered as a call from Python enters it, through the recursion guard and
# with the binding rules of its own signature.
# function, error type, message
OWN_SIBLINGS = [
    ("_generate_rotation_code", "RecursionError", NOT_CHECKED),
    ("apply", "TypeError", "apply() takes no arguments (2 given)"),
]


@pytest.mark.parametrize(
    ("own", "error", "message"), OWN_SIBLINGS, ids=[s[0] for s in OWN_SIBLINGS]
)
def test_own_function_in_a_sibling_slot(own, error, message):
    # In a process of its own: a cycle the guard misses ends in a crash.  The
    # record's attributes are plain instance attributes, so no Python frame
    # of the record's counts towards the limit; the port is the record itself.
    result = run_python(
        f"""
        import {MODULE} as m
        from quillmask.schematic import Placement
        record = Placement(rotation=90)
        record.port = record
        m._get_anchor_point_code = m.{own}
        try:
            m._generate_rotation_code("u1", record)
        except Exception as error:
            print(type(error).__name__)
            print(error)
        else:
            print("no error")
        """
    )
    name, text = result.stdout.split("\n", 1)
    assert name == error
    if message is not NOT_CHECKED:
        assert text == message + "\n"


# A generator slot of the placement rebound to a module function of another
# signature (a re-export, say): the placement calls it with its own two
# arguments, and it refuses them as its binding does, or binds them and
# refuses them as its body does, with the traceback entries it has when it is
# called so from Python (apply() and an exact-str test add none).
# slot, function bound there, message, its own traceback entry
OTHER_SIGNATURES = [
    (
        "_generate_mirror_code",
        "_format_value",
        "_format_value() takes exactly 1 positional argument (2 given)",
        True,
    ),
    (
        "_generate_rotation_code",
        "_get_anchor_value_code",
        "_get_anchor_value_code() takes exactly 3 positional arguments (2 given)",
        True,
    ),
    ("_generate_move_code", "apply", "apply() takes no arguments (2 given)", False),
    (
        "_generate_mirror_code",
        "_get_anchor_point_code",
        "Argument 'anchor' has incorrect type (expected str, got Placement)",
        False,
    ),
]


@pytest.mark.parametrize(
    ("slot", "function", "message", "own_entry"),
    OTHER_SIGNATURES,
    ids=[f"{row[0]}={row[1]}" for row in OTHER_SIGNATURES],
)
def test_other_signature_in_a_generator_slot(slot, function, message, own_entry):
    # In a process of its own: a generator entry that took the function for
    # one of the generators would crash.
    result = run_python(
        f"""
        import json, traceback
        import {MODULE} as m
        from quillmask.schematic import Placement
        m.{slot} = m.{function}
        try:
            m._generate_placement_code("u1", Placement(rotation=90, mirror=True, dx=1))
        except TypeError as error:
            entries = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
            print(json.dumps([str(error), entries[1:]]))
        """
    )
    text, entries = json.loads(result.stdout)
    assert text == message
    own = [f"{MODULE}.{function}"] if own_entry else []
    assert entries == [f"{MODULE}._generate_placement_code", *own]
