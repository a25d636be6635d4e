"""The re-exports: the upstream helper of the same name, fetched at each call."""

from __future__ import annotations

import sys
import types

import pytest

from conftest import MODULE, frames
from records import Text

UPSTREAM = "quillmask.read.from_yaml_gen"

# name, arguments
HELPERS = [
    ("_format_value", ("o1",)),
    ("_get_anchor_point_code", ("u1", "o1")),
    ("_get_anchor_value_code", ("u1", "o1", "x")),
    ("_generate_position_code", (2.5, "y")),
]
IDS = [name for name, _ in HELPERS]


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
def test_calls_upstream_helper(mod, upstream, name, args):
    assert getattr(mod, name)(*args) == getattr(upstream, name)(*args)
    calls = []
    result = "result"
    setattr(upstream, name, lambda *a: calls.append(a) or result)
    assert getattr(mod, name)(*args) is result
    assert calls == [args]


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
@pytest.mark.parametrize(
    ("result", "message"),
    [
        (None, None),
        (Text("x"), "Expected str, got Text"),
        (3, "Expected str, got int"),
        (2.5, "Expected str, got float"),
    ],
)
def test_result_must_be_str_or_none(mod, upstream, name, args, result, message):
    setattr(upstream, name, lambda *a: result)
    if message is None:
        assert getattr(mod, name)(*args) is None
        return
    with pytest.raises(TypeError) as info:
        getattr(mod, name)(*args)
    assert str(info.value) == message
    assert frames(info.value) == [f"{MODULE}.{name}"]


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
def test_helper_errors_pass_through(mod, upstream, name, args):
    def broken(*a):
        raise LookupError("upstream")

    setattr(upstream, name, broken)
    with pytest.raises(LookupError, match="upstream") as info:
        getattr(mod, name)(*args)
    assert frames(info.value) == [
        f"{MODULE}.{name}",
        "broken",
    ]


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
def test_missing_helper(mod, upstream, name, args):
    delattr(upstream, name)
    with pytest.raises(ImportError) as info:
        getattr(mod, name)(*args)
    assert str(info.value) == f"cannot import name {name}"


def test_imports_upstream_on_first_call(mod, monkeypatch):
    from conftest import UPSTREAM_DIR

    assert UPSTREAM not in sys.modules
    monkeypatch.syspath_prepend(str(UPSTREAM_DIR))
    assert mod._format_value("o1") == "'o1'"
    assert UPSTREAM in sys.modules
    # Later calls find the loaded module, whatever the import path says now.
    monkeypatch.setattr(sys, "path", [])
    assert mod._generate_position_code(1, "x") == "1"


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
def test_loaded_upstream_takes_the_quick_path(mod, upstream, name, args):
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
        assert getattr(mod, name)(*args) == "r"
    finally:
        upstream.__class__ = types.ModuleType
    assert reads == ["__spec__", name]


@pytest.mark.parametrize(("name", "args"), HELPERS, ids=IDS)
def test_failing_attribute_access(mod, upstream, name, args):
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
            getattr(mod, name)(*args)
    finally:
        upstream.__class__ = types.ModuleType
    assert str(info.value) == f"cannot import name {name}"
    assert type(info.value.__context__) is LookupError


def test_upstream_missing(mod):
    with pytest.raises(ModuleNotFoundError) as info:
        mod._format_value(1)
    assert info.value.name == "quillmask"


def test_submodule_fallback(mod, upstream):
    # A name that the module lacks but a loaded submodule of that name supplies.
    fake = type(sys)(f"{UPSTREAM}._format_value")
    sys.modules[fake.__name__] = fake
    try:
        delattr(upstream, "_format_value")
        with pytest.raises(TypeError, match="'module' object is not callable"):
            mod._format_value(1)
    finally:
        del sys.modules[fake.__name__]


def test_non_str_anchor_is_refused_before_import(mod):
    with pytest.raises(TypeError):
        mod._get_anchor_point_code("u1", 1)
    assert not any(name.startswith("quillmask") for name in sys.modules)


def test_passes_values_unchanged(mod, upstream):
    seen = []
    upstream._format_value = lambda value: seen.append(value) or "v"
    upstream._generate_position_code = lambda value, coord: seen.append(value) or "p"
    values = [1, None, [2], 2.5]
    for value in values:
        mod._format_value(value)
        mod._generate_position_code(value, "x")
    assert all(a is b for a, b in zip(seen, [v for v in values for _ in (0, 1)], strict=True))
