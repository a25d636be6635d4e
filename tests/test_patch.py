"""Assembly of the placement lines and installation with apply()."""

from __future__ import annotations

import sys
import types

import pytest

from conftest import MODULE, frames
from records import full


def test_empty_placement_gives_a_new_list(mod, upstream, placement_type):
    record = placement_type()
    first = mod._generate_placement_code("u1", record)
    assert first == [] and mod._generate_placement_code("u1", record) is not first


def test_lines_in_order(mod, upstream, placement_type):
    record = placement_type(rotation=90, mirror=True, ymin=0, dx=1)
    expected = [
        "    u1.rotate(90)",
        "    u1.mirror_y()",
        "    u1.rotate(180)",
        "    _target_ymin = 0",
        "    _y_offset = _target_ymin - u1.ymin",
        "    u1.move((1, _y_offset))",
    ]
    assert mod._generate_placement_code("u1", record) == expected
    assert mod._generate_placement_code(placement=record, inst_name="u1") == expected


def test_a_list_a_generator_keeps_is_left_alone(mod, upstream, placement_type):
    # The result is a new list even when the first generator returns a list
    # that something else still holds.
    kept = ["    r"]
    mod._generate_rotation_code = lambda inst, placement: kept
    lines = mod._generate_placement_code("u1", placement_type(mirror=True))
    assert lines == ["    r", "    u1.mirror_y()"] and lines is not kept
    assert kept == ["    r"]


@pytest.mark.parametrize(
    "make", [tuple, lambda lines: (line for line in lines), lambda lines: [1, None]]
)
def test_any_iterable_extends(mod, upstream, placement_type, make):
    mod._generate_mirror_code = lambda inst, placement: make(["    m1", "    m2"])
    lines = mod._generate_placement_code("u1", placement_type(rotation=90, dx=1))
    assert lines == ["    u1.rotate(90)", *make(["    m1", "    m2"]), "    u1.move((1, 0))"]


def test_generator_failures(mod, upstream, placement_type):
    mod._generate_mirror_code = lambda inst, placement: None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable") as info:
        mod._generate_placement_code("u1", placement_type())
    assert frames(info.value) == [f"{MODULE}._generate_placement_code"]


def test_missing_generator(mod, upstream):
    record = full(rotation=90)
    del mod._generate_move_code
    with pytest.raises(NameError, match="^name '_generate_move_code' is not defined$"):
        mod._generate_placement_code("u1", record)
    # Rotation and mirror ran first: their attributes were read.
    assert record.reads[:3] == ["rotation", "rotation", "port"] and "mirror" in record.reads
    assert "dx" not in record.reads


def test_apply_installs_the_function(mod, upstream, placement_type):
    original = upstream._generate_placement_code
    record = placement_type(mirror=True)
    before = upstream.generate_function("build", [("u1", "cell", record)])
    assert mod.apply() is None
    assert mod.apply() is None
    assert upstream._generate_placement_code is mod._generate_placement_code
    after = upstream.generate_function("build", [("u1", "cell", record)])
    assert "    u1.mirror_y()" in after.splitlines()
    assert before != after and original("u1", record) != mod._generate_placement_code("u1", record)


def test_apply_installs_the_rebound_global(mod, upstream):
    def replacement(inst_name, placement):
        return []

    mod._generate_placement_code = replacement
    mod.apply()
    assert upstream._generate_placement_code is replacement


def test_apply_without_upstream_changes_nothing(mod):
    with pytest.raises(ModuleNotFoundError) as info:
        mod.apply()
    assert frames(info.value)[:1] == [f"{MODULE}.apply"]
    assert "quillmask" not in sys.modules


def test_apply_missing_global(mod, upstream):
    original = upstream._generate_placement_code
    del mod._generate_placement_code
    with pytest.raises(NameError, match="_generate_placement_code"):
        mod.apply()
    assert upstream._generate_placement_code is original


@pytest.mark.parametrize(
    ("package", "attribute", "miss"),
    [
        ("quillmask", "read", "entry removed"),
        ("quillmask", "read", "package renamed"),
        ("quillmask.read", "from_yaml_gen", "package renamed"),
    ],
)
def test_apply_finds_module_through_sys_modules(mod, upstream, package, attribute, miss):
    """Without the package attribute, the module in sys.modules under the
    package's __name__ and the attribute serves; without that too, apply fails."""
    parent = sys.modules[package]
    child = sys.modules[f"{package}.{attribute}"]
    delattr(parent, attribute)
    try:
        mod.apply()
        assert upstream._generate_placement_code is mod._generate_placement_code
        upstream._generate_placement_code = "original"
        if miss == "entry removed":
            del sys.modules[child.__name__]
        else:
            parent.__name__ = "renamed"
        with pytest.raises(ImportError, match=f"^cannot import name {attribute}$") as info:
            mod.apply()
        assert frames(info.value) == [f"{MODULE}.apply"]
        assert upstream._generate_placement_code == "original"
    finally:
        parent.__name__ = package
        setattr(parent, attribute, child)
        sys.modules[child.__name__] = child


def test_apply_refused_assignment(mod, upstream):
    original = upstream._generate_placement_code

    class ReadOnly(types.ModuleType):
        def __setattr__(self, name, value):
            raise PermissionError(f"{name} is read-only")

    upstream.__class__ = ReadOnly
    try:
        with pytest.raises(
            PermissionError, match="^_generate_placement_code is read-only$"
        ) as info:
            mod.apply()
    finally:
        object.__setattr__(upstream, "__class__", types.ModuleType)
    assert frames(info.value) == [
        f"{MODULE}.apply",
        "__setattr__",
    ]
    assert upstream._generate_placement_code is original


@pytest.mark.parametrize("cycle", ["generators", "helper"])
def test_cycles_end_in_recursion_error(mod, upstream, placement_type, cycle):
    if cycle == "generators":
        mod._generate_mirror_code = mod._generate_placement_code
        call = lambda: mod._generate_placement_code("u1", placement_type())  # noqa: E731
    else:
        upstream._format_value = mod._format_value
        call = lambda: mod._format_value(1)  # noqa: E731
    with pytest.raises(RecursionError):
        call()
