"""The re-exports: the upstream helper of the same name, fetched at each call."""

from __future__ import annotations

import sys
import types
from collections import OrderedDict
from decimal import Decimal

import pytest

from catalog import HELPERS, MODULE, UPSTREAM, UPSTREAM_PACKAGES
from conftest import compiled, frames
from records import Text

# The arguments each re-export is called with.
ARGUMENTS = [("o1",), ("u1", "o1"), ("u1", "o1", "x"), (2.5, "y")]
CALLS = list(zip(HELPERS, ARGUMENTS, strict=True))


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
def test_calls_upstream_helper(impl, upstream, name, args):
    assert getattr(impl, name)(*args) == getattr(upstream, name)(*args)
    calls = []
    result = "result"
    setattr(upstream, name, lambda *a: calls.append(a) or result)
    assert getattr(impl, name)(*args) is result
    assert calls == [args]


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
@pytest.mark.parametrize(
    ("result", "message"),
    [
        # A message of None: the result is handed back.
        (None, None),
        (Text("x"), "Expected str, got Text"),
        (3, "Expected str, got int"),
        (2.5, "Expected str, got float"),
        # A type defined in C is named with its module, as its C name has it.
        (Decimal("2.5"), "Expected str, got decimal.Decimal"),
        (OrderedDict(), "Expected str, got collections.OrderedDict"),
    ],
    ids=["none", "str-subclass", "int", "float", "decimal", "ordered-dict"],
)
def test_result_must_be_str_or_none(impl, upstream, name, args, result, message):
    setattr(upstream, name, lambda *a: result)
    if message is None:
        assert getattr(impl, name)(*args) is None
        return
    with pytest.raises(TypeError) as info:
        getattr(impl, name)(*args)
    assert str(info.value) == message
    if compiled(impl):
        assert frames(info.value) == [f"{MODULE}.{name}"]


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
def test_helper_errors_pass_through(impl, upstream, name, args):
    def broken(*a):
        raise LookupError("upstream")

    setattr(upstream, name, broken)
    with pytest.raises(LookupError, match="upstream") as info:
        getattr(impl, name)(*args)
    if compiled(impl):
        assert frames(info.value) == [
            f"{MODULE}.{name}",
            "broken",
        ]


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
def test_missing_helper(impl, upstream, name, args):
    delattr(upstream, name)
    with pytest.raises(ImportError) as info:
        getattr(impl, name)(*args)
    assert str(info.value) == f"cannot import name {name}"


def test_imports_upstream_on_first_call(impl, monkeypatch):
    from conftest import UPSTREAM_DIR

    assert UPSTREAM not in sys.modules
    monkeypatch.syspath_prepend(str(UPSTREAM_DIR))
    assert impl._format_value("o1") == "'o1'"
    assert UPSTREAM in sys.modules
    # Later calls find the loaded module, whatever the import path says now.
    monkeypatch.setattr(sys, "path", [])
    assert impl._generate_position_code(1, "x") == "1"


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
def test_loaded_upstream_takes_the_quick_path(impl, upstream, name, args):
    """With the upstream module loaded, a call reads only the helper from it,
    besides the __spec__ that the sys.modules lookup itself checks, and never
    enters the import machinery, which would read __spec__ again and __path__."""
    setattr(upstream, name, lambda *a: "r")
    reads = []

    class Logged(types.ModuleType):
        def __getattribute__(self, attr):
            reads.append(attr)
            return super().__getattribute__(attr)

    upstream.__class__ = Logged
    try:
        assert getattr(impl, name)(*args) == "r"
    finally:
        upstream.__class__ = types.ModuleType
    assert reads == ["__spec__", name]


@pytest.mark.parametrize(("name", "args"), CALLS, ids=HELPERS)
def test_failing_attribute_access(impl, upstream, name, args):
    """An error other than AttributeError from reading the helper counts as
    absence on the quick path; the fetch then fails with ImportError, the
    error kept as its context."""

    class Failing(types.ModuleType):
        def __getattribute__(self, attr):
            if attr == name:
                raise LookupError(attr)
            return super().__getattribute__(attr)

    upstream.__class__ = Failing
    try:
        with pytest.raises(ImportError) as info:
            getattr(impl, name)(*args)
    finally:
        upstream.__class__ = types.ModuleType
    assert str(info.value) == f"cannot import name {name}"
    assert type(info.value.__context__) is LookupError


def test_upstream_missing(impl):
    with pytest.raises(ModuleNotFoundError) as info:
        impl._format_value(1)
    assert info.value.name == UPSTREAM_PACKAGES[0]


def test_submodule_fallback(impl, upstream):
    # A name that the module lacks but a loaded submodule of that name supplies.
    fake = type(sys)(f"{UPSTREAM}._format_value")
    sys.modules[fake.__name__] = fake
    try:
        delattr(upstream, "_format_value")
        with pytest.raises(TypeError, match="'module' object is not callable"):
            impl._format_value(1)
    finally:
        del sys.modules[fake.__name__]


def test_non_str_anchor_is_refused_before_import(impl):
    with pytest.raises(TypeError):
        impl._get_anchor_point_code("u1", 1)
    assert not any(name.startswith(UPSTREAM_PACKAGES[0]) for name in sys.modules)


def test_passes_values_unchanged(impl, upstream):
    seen = []
    upstream._format_value = lambda value: seen.append(value) or "v"
    upstream._generate_position_code = lambda value, coord: seen.append(value) or "p"
    values = [1, None, [2], 2.5]
    for value in values:
        impl._format_value(value)
        impl._generate_position_code(value, "x")
    assert all(a is b for a, b in zip(seen, [v for v in values for _ in (0, 1)], strict=True))
