"""Reference and memory leaks of the module's functions, on every path.

Each case puts one function on one path, a success or one kind of failure,
and calls it many times.  A reference the function fails to release shows as
a growing reference count of an object it was handed or fetched: an
argument, the placement record or a value the record holds, a module global,
the upstream module or one of its helpers.  An object the function fails to
free shows as growing traced memory and a growing number of allocated blocks.
Strs and numbers given to the calls are made at run time and kept outside the
small-int range, so none of them is immortal and every count can move.
"""

from __future__ import annotations

import ctypes
import gc
import sys
import tracemalloc
import types
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from records import Text

# Calls measured per case, after the warm-up.
CALLS = 20000
WARMUP = 1000
# Growth allowed over all measured calls.  One leaked object per call, the
# smallest possible leak, is at least 16 bytes and one block per call, far
# above both bounds; the bounds only absorb interpreter free lists and caches
# that settle within the first few calls, and the import machinery's own
# bookkeeping on the paths where an import runs and fails (a few dozen blocks
# at most, whatever the number of calls).
TRACED_SLACK = 4096
BLOCKS_SLACK = 64
# Where each call executes a broken upstream module, the import machinery
# keeps a few kilobytes that do not grow with the number of calls (about
# 12 KiB after 1,000 calls and 6 KiB after 20,000 with PYTHONMALLOC=malloc).
IMPORT_SLACK = 65536
assert CALLS * 16 > IMPORT_SLACK and CALLS > BLOCKS_SLACK
# With PYTHONMALLOC=malloc the interpreter counts no blocks at all.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0

MODULE_FUNCTIONS = (
    "_format_value",
    "_get_anchor_point_code",
    "_get_anchor_value_code",
    "_generate_position_code",
    "_generate_rotation_code",
    "_generate_mirror_code",
    "_generate_move_code",
    "_generate_placement_code",
    "apply",
)
HELPERS = MODULE_FUNCTIONS[:4]
UPSTREAM_NAMES = ("quillmask", "quillmask.read", "quillmask.read.from_yaml_gen")


def fresh(text: str) -> str:
    """A new, non-interned str equal to `text` (at least two characters)."""
    return text[:1] + text[1:]


class Boom(Exception):
    pass


def boom(*_args: object) -> Any:
    raise Boom("boom")


class Hostile:
    """A value whose dunder `name` raises, or returns `result` when given."""

    def __init__(self, name: str, result: object = None) -> None:
        self.name = name
        self.result = result

    def _act(self) -> Any:
        if self.result is None:
            raise Boom(self.name)
        return self.result

    def __bool__(self) -> bool:
        return self._act() if self.name == "bool" else True

    def __eq__(self, other: object) -> bool:
        return self._act() if self.name == "eq" else NotImplemented

    __hash__ = object.__hash__

    def __format__(self, spec: str) -> str:
        return self._act() if self.name == "format" else "hostile"

    def __str__(self) -> str:
        return self._act() if self.name == "str" else "hostile"


FIELDS = ("x", "y", "xmin", "xmax", "ymin", "ymax", "dx", "dy", "port", "rotation", "mirror")


def record_with(raising: str | None = None, missing: str | None = None, **values: object) -> object:
    """A record whose attribute `raising` raises Boom and `missing` does not exist."""
    namespace: dict[str, object] = {name: values.get(name) for name in FIELDS}
    if raising is not None:
        namespace[raising] = property(boom)
    if missing is not None:
        del namespace[missing]
    return type("Record", (), namespace)()


@dataclass
class Env:
    """What a case may change: the module, the upstream module and sys.path."""

    mod: types.ModuleType
    up: types.ModuleType
    placement_type: type
    monkeypatch: pytest.MonkeyPatch
    tmp_path: Any
    extra: list[object] = field(default_factory=list)

    def P(self, **values: object) -> object:  # noqa: N802 - reads like the upstream type
        return self.placement_type(**values)

    def rebind(self, name: str, value: object) -> None:
        vars(self.mod)[name] = value
        self.extra.append(value)

    def delete(self, name: str) -> None:
        del vars(self.mod)[name]

    def upstream_returns(self, name: str, result: object) -> None:
        setattr(self.up, name, lambda *args: result)
        self.extra.append(result)

    def upstream_raises(self, name: str) -> None:
        setattr(self.up, name, boom)

    def upstream_lacks(self, name: str) -> None:
        delattr(self.up, name)

    def no_upstream(self) -> None:
        """The upstream library neither loaded nor on sys.path (an empty one, so that
        the import machinery gives up quickly).  Only the interpreter's own finders
        stay on sys.meta_path: finders that packages install keep caches of their
        own that would show as growth."""
        self.monkeypatch.setattr(sys, "path", [])
        own = [f for f in sys.meta_path if getattr(f, "__module__", "").startswith("_frozen")]
        self.monkeypatch.setattr(sys, "meta_path", own)
        for name in UPSTREAM_NAMES:
            self.monkeypatch.delitem(sys.modules, name, raising=False)

    def upstream_none(self) -> None:
        """The upstream modules marked as not importable in sys.modules."""
        for name in UPSTREAM_NAMES:
            self.monkeypatch.setitem(sys.modules, name, None)

    def broken_upstream(self) -> None:
        """An upstream generator module that raises while it is imported."""
        package = self.tmp_path / "quillmask"
        (package / "read").mkdir(parents=True)
        (package / "__init__.py").write_text("")
        (package / "read" / "__init__.py").write_text("")
        (package / "read" / "from_yaml_gen.py").write_text("raise RuntimeError('broken')\n")
        self.no_upstream()
        self.monkeypatch.syspath_prepend(str(self.tmp_path))

    def package_without_read(self) -> None:
        """The generator module is loaded, but its package offers no `read`."""
        self.monkeypatch.setitem(sys.modules, "quillmask", types.ModuleType("quillmask"))
        self.monkeypatch.delitem(sys.modules, "quillmask.read")


INST = fresh("inst_1")
PORT = fresh("port_o1")
BIG = 10**30


# id, function, setup (or None), arguments from the environment, expected
# exception and a part of its message (None for a success).
Setup = Callable[[Env], None] | None
Args = Callable[[Env], tuple[tuple[object, ...], dict[str, object]]]


def pos(*args: object) -> Args:
    return lambda env: (args, {})


def kw(*args: object, **kwargs: object) -> Args:
    return lambda env: (args, kwargs)


def rec(**values: object) -> Args:
    """(instance name, upstream Placement record of `values`)."""
    return lambda env: ((INST, env.P(**values)), {})


def odd(**values: object) -> Args:
    """(instance name, a record_with(**values))."""
    return lambda env: ((INST, record_with(**values)), {})


FULL = {
    "rotation": 90.5,
    "mirror": True,
    "port": PORT,
    "x": 1.5,
    "y": fresh("ref,e"),
    "dx": BIG,
    "dy": 2.5,
}

# fmt: off
CASES = [
    # Binding errors.
    ("bind-count", "_format_value", None, pos(), TypeError, "exactly 1 positional argument"),
    ("bind-count", "_get_anchor_point_code", None, pos(INST, PORT, PORT), TypeError, "(3 given)"),
    ("bind-missing", "_get_anchor_value_code", None, kw(inst_name=INST, coord=fresh("xx")),
     TypeError, "(1 given)"),
    ("bind-multiple", "_generate_position_code", None, kw(1.5, fresh("xx"), coord=fresh("yy")),
     TypeError, "multiple values"),
    ("bind-count", "_generate_rotation_code", None, pos(INST, None, None), TypeError, "3 given"),
    ("bind-unexpected", "_generate_mirror_code", None, kw(INST, placement=None, scale=2.5),
     TypeError, "unexpected keyword"),
    ("bind-count", "_generate_move_code", None, pos(INST), TypeError, "(1 given)"),
    ("bind-multiple", "_generate_placement_code", None, kw(INST, None, inst_name=INST),
     TypeError, "multiple values"),
    ("bind-count", "apply", None, pos(INST), TypeError, "takes no arguments"),
    ("bind-keyword", "apply", None, kw(scale=2.5), TypeError, "no keyword arguments"),
    # Exact-str tests; a str subclass also gets a note.
    ("str-none", "_get_anchor_point_code", None, pos(None, PORT), TypeError, "'inst_name'"),
    ("str-subclass", "_get_anchor_point_code", None, pos(INST, Text("o1")), TypeError, "'anchor'"),
    ("str-float", "_get_anchor_value_code", None, pos(INST, PORT, 1.5), TypeError, "'coord'"),
    ("str-subclass", "_generate_position_code", None, pos(1.5, Text("x")), TypeError, "'coord'"),
    ("str-subclass", "_generate_rotation_code", None, pos(Text("u1"), None), TypeError, "inst_"),
    ("str-float", "_generate_mirror_code", None, pos(1.5, None), TypeError, "got float"),
    ("str-bytes", "_generate_move_code", None, pos(b"u1", None), TypeError, "got bytes"),
    ("str-subclass", "_generate_placement_code", None, kw(Text("u1"), placement=None),
     TypeError, "got Text"),
    # A module global deleted: NameError where it is looked up.
    ("no-global", "_generate_rotation_code", lambda e: e.delete("_get_anchor_point_code"),
     rec(rotation=90.5, port=PORT), NameError, "_get_anchor_point_code"),
    ("no-global", "_generate_mirror_code", lambda e: e.delete("_get_anchor_value_code"),
     rec(mirror=True, port=PORT), NameError, "_get_anchor_value_code"),
    ("no-global-str", "_generate_mirror_code", lambda e: e.delete("_format_value"),
     rec(mirror=PORT), NameError, "_format_value"),
    ("no-global", "_generate_move_code", lambda e: e.delete("_get_anchor_point_code"),
     rec(port=PORT, dx=1.5), NameError, "_get_anchor_point_code"),
    ("no-global-edge", "_generate_move_code", lambda e: e.delete("_generate_position_code"),
     rec(port=PORT, xmin=1.5), NameError, "_generate_position_code"),
    ("no-global", "_generate_placement_code", lambda e: e.delete("_generate_move_code"),
     rec(rotation=90.5, mirror=True), NameError, "_generate_move_code"),
    ("no-global", "apply", lambda e: e.delete("_generate_placement_code"), pos(),
     NameError, "_generate_placement_code"),
    # The upstream library not importable.
    ("no-upstream", "_get_anchor_point_code", Env.no_upstream, pos(INST, PORT),
     ModuleNotFoundError, "quillmask"),
    ("no-upstream", "apply", Env.no_upstream, pos(), ModuleNotFoundError, "quillmask"),
    ("upstream-none", "_format_value", Env.upstream_none, pos(PORT), ImportError, "halted"),
    ("upstream-none", "_get_anchor_value_code", Env.upstream_none, pos(INST, PORT, fresh("xx")),
     ImportError, "halted"),
    ("upstream-none", "_generate_position_code", Env.upstream_none, pos(BIG, fresh("xx")),
     ImportError, "halted"),
    ("upstream-none", "_generate_rotation_code", Env.upstream_none, rec(rotation=BIG, port=PORT),
     ImportError, "halted"),
    ("upstream-none", "_generate_mirror_code", Env.upstream_none, rec(mirror=PORT),
     ImportError, "halted"),
    ("upstream-none", "_generate_move_code", Env.upstream_none, rec(y=1.5), ImportError, "halted"),
    ("upstream-none", "_generate_placement_code", Env.upstream_none, rec(**FULL),
     ImportError, "halted"),
    ("broken-upstream", "_get_anchor_value_code", Env.broken_upstream,
     pos(INST, PORT, fresh("xx")), RuntimeError, "broken"),
    # An upstream helper missing: ImportError "cannot import name".
    ("no-helper", "_format_value", lambda e: e.upstream_lacks("_format_value"), pos(PORT),
     ImportError, "cannot import name _format_value"),
    ("no-helper", "_get_anchor_point_code", lambda e: e.upstream_lacks("_get_anchor_point_code"),
     pos(INST, PORT), ImportError, "cannot import name"),
    ("no-helper", "_get_anchor_value_code", lambda e: e.upstream_lacks("_get_anchor_value_code"),
     pos(INST, PORT, fresh("xx")), ImportError, "cannot import name"),
    ("no-helper", "_generate_position_code",
     lambda e: e.upstream_lacks("_generate_position_code"), pos(1.5, fresh("xx")),
     ImportError, "cannot import name"),
    ("no-helper", "_generate_move_code", lambda e: e.upstream_lacks("_generate_position_code"),
     rec(port=PORT, ymax=1.5), ImportError, "cannot import name"),
    ("no-read", "apply", Env.package_without_read, pos(), ImportError, "cannot import name read"),
    # An upstream helper raising.
    ("helper-raises", "_format_value", lambda e: e.upstream_raises("_format_value"), pos(BIG),
     Boom, ""),
    ("helper-raises", "_get_anchor_point_code",
     lambda e: e.upstream_raises("_get_anchor_point_code"), pos(INST, PORT), Boom, ""),
    ("helper-raises", "_get_anchor_value_code",
     lambda e: e.upstream_raises("_get_anchor_value_code"), pos(INST, PORT, fresh("xx")), Boom, ""),
    ("helper-raises", "_generate_position_code",
     lambda e: e.upstream_raises("_generate_position_code"), pos(None, fresh("xx")), Boom, ""),
    ("helper-raises", "_generate_mirror_code",
     lambda e: e.upstream_raises("_get_anchor_value_code"), rec(mirror=True, port=PORT), Boom, ""),
    ("helper-raises", "_generate_placement_code",
     lambda e: e.upstream_raises("_generate_position_code"), rec(**FULL), Boom, ""),
    # An upstream helper returning neither an exact str nor None.
    *[
        (f"helper-returns-{kind}", name, lambda e, n=name, r=result: e.upstream_returns(n, r),
         args, TypeError, f"Expected str, got {kind}")
        for name, args in (
            ("_format_value", pos(PORT)),
            ("_get_anchor_point_code", pos(INST, PORT)),
            ("_get_anchor_value_code", pos(INST, PORT, fresh("xx"))),
            ("_generate_position_code", pos(1.5, fresh("yy"))),
        )
        for kind, result in (("int", BIG), ("Text", Text("o1")))
    ],
    ("helper-returns-int", "_generate_rotation_code",
     lambda e: e.upstream_returns("_get_anchor_point_code", BIG), rec(rotation=1.5, port=PORT),
     TypeError, "Expected str"),
    ("helper-returns-Text", "_generate_placement_code",
     lambda e: e.upstream_returns("_generate_position_code", Text("o1")), rec(**FULL),
     TypeError, "Expected str"),
    # A module global rebound to a helper whose result cannot be written.
    ("position-not-str", "_generate_move_code",
     lambda e: e.rebind("_generate_position_code", lambda v, c: 1.5), rec(port=PORT, x=BIG),
     TypeError, "sequence item 1"),
    ("format-not-str", "_generate_mirror_code",
     lambda e: e.rebind("_format_value", lambda v: Hostile("format", BIG)), rec(mirror=PORT),
     TypeError, "__format__"),
    ("format-raises", "_generate_rotation_code",
     lambda e: e.rebind("_get_anchor_point_code", lambda i, p: Hostile("format")),
     rec(rotation=BIG, port=PORT), Boom, ""),
    ("format-raises", "_generate_move_code",
     lambda e: e.rebind("_get_anchor_point_code", lambda i, p: Hostile("format")),
     rec(port=PORT), Boom, ""),
    ("format-raises", "_generate_mirror_code",
     lambda e: e.rebind("_get_anchor_value_code", lambda i, p, c: Hostile("format")),
     rec(mirror=True, port=PORT), Boom, ""),
    # A placement attribute, or its value, raising.
    *[
        (f"attr-{attr}", name, None, odd(raising=attr, **values), Boom, "")
        for name, attr, values in (
            ("_generate_rotation_code", "rotation", {}),
            ("_generate_rotation_code", "port", {"rotation": BIG}),
            ("_generate_mirror_code", "mirror", {}),
            ("_generate_mirror_code", "port", {"mirror": True}),
            ("_generate_move_code", "port", {}),
            ("_generate_move_code", "x", {"port": PORT}),
            ("_generate_move_code", "xmin", {"port": PORT}),
            ("_generate_move_code", "xmax", {"port": PORT}),
            ("_generate_move_code", "y", {"xmin": 1.5}),
            ("_generate_move_code", "ymin", {"xmax": 1.5}),
            ("_generate_move_code", "ymax", {"x": 1.5}),
            ("_generate_move_code", "dx", {"port": PORT, "xmin": 1.5, "ymax": 1.5}),
            ("_generate_move_code", "dy", {"port": PORT, "xmax": 1.5, "y": 1.5, "dx": 1.5}),
            ("_generate_placement_code", "dy", FULL),
        )
    ],
    ("missing-attr", "_generate_move_code", None, odd(missing="ymin", port=PORT, xmin=1.5),
     AttributeError, "ymin"),
    ("rotation-bool", "_generate_rotation_code", None, rec(rotation=Hostile("bool")), Boom, ""),
    ("rotation-eq", "_generate_rotation_code", None, rec(rotation=Hostile("eq")), Boom, ""),
    ("rotation-format", "_generate_rotation_code", None, rec(rotation=Hostile("format")),
     Boom, ""),
    ("mirror-bool", "_generate_mirror_code", None, rec(mirror=Hostile("bool")), Boom, ""),
    ("mirror-rotation-eq", "_generate_mirror_code", None,
     rec(mirror=True, rotation=Hostile("eq")), Boom, ""),
    ("mirror-rotation-format", "_generate_mirror_code", None,
     rec(mirror=True, rotation=Hostile("format")), Boom, ""),
    ("mirror-rotation-huge", "_generate_mirror_code", None,
     rec(mirror=True, rotation=10**4300 // 2), ValueError, "4300 digits"),
    ("port-bool", "_generate_move_code", None, rec(port=Hostile("bool")), Boom, ""),
    ("port-not-str", "_generate_move_code", None, rec(port=BIG), TypeError, "'anchor'"),
    ("dy-str", "_generate_move_code", None, rec(port=PORT, x=1.5, dy=Hostile("str")), Boom, ""),
    # A generator rebound to return something list.extend refuses, or that
    # fails while it is iterated.
    ("extend-none", "_generate_placement_code",
     lambda e: e.rebind("_generate_mirror_code", lambda i, p: None), rec(**FULL), TypeError, ""),
    ("extend-int", "_generate_placement_code",
     lambda e: e.rebind("_generate_move_code", lambda i, p: BIG), rec(**FULL), TypeError, ""),
    ("extend-raises", "_generate_placement_code",
     lambda e: e.rebind("_generate_rotation_code", lambda i, p: map(boom, [fresh("xx")])),
     rec(**FULL), Boom, ""),
    # Success paths.
    ("ok-str", "_format_value", None, pos(PORT), None, None),
    ("ok-none", "_format_value", lambda e: e.upstream_returns("_format_value", None), pos(BIG),
     None, None),
    ("ok", "_get_anchor_point_code", None, pos(INST, PORT), None, None),
    ("ok", "_get_anchor_value_code", None, pos(INST, PORT, fresh("xx")), None, None),
    ("ok-ref", "_generate_position_code", None, pos(fresh("ref,e"), fresh("yy")), None, None),
    ("ok-number", "_generate_position_code", None, pos(1.5, fresh("xx")), None, None),
    ("ok-port", "_generate_rotation_code", None, rec(rotation=90.5, port=PORT), None, None),
    ("ok-wide", "_generate_rotation_code", None,
     lambda e: ((fresh("ü_ünst"), e.P(rotation=fresh("9\U0001f600"))), {}), None, None),
    ("ok-zero", "_generate_rotation_code", None, rec(rotation=-0.0, port=PORT), None, None),
    ("ok-true-port", "_generate_mirror_code", None, rec(mirror=True, port=PORT), None, None),
    ("ok-true", "_generate_mirror_code", None, rec(mirror=True), None, None),
    ("ok-true-rotated", "_generate_mirror_code", None, rec(mirror=True, rotation=90.5),
     None, None),
    ("ok-true-rotated-big", "_generate_mirror_code", None, rec(mirror=True, rotation=BIG),
     None, None),
    ("ok-true-rotated-str", "_generate_mirror_code", None,
     rec(mirror=True, rotation=fresh("9\U0001f600")), None, None),
    ("ok-str", "_generate_mirror_code", None, rec(mirror=Text("o2")), None, None),
    ("ok-number", "_generate_mirror_code", None, rec(mirror=10.5), None, None),
    ("ok-xy", "_generate_move_code", None, rec(port=PORT, x=1.5, y=fresh("ref,e"), dx=BIG, dy=2.5),
     None, None),
    ("ok-edges", "_generate_move_code", None, rec(xmin=1.5, ymax=fresh("ref,w"), dy=BIG),
     None, None),
    ("ok-edges-none", "_generate_move_code",
     lambda e: e.rebind("_generate_position_code", lambda v, c: None), rec(xmax=BIG, ymin=1.5),
     None, None),
    ("ok-full", "_generate_placement_code", None, rec(**FULL), None, None),
    ("ok-empty", "_generate_placement_code", None, rec(), None, None),
    ("ok-tuple", "_generate_placement_code",
     lambda e: e.rebind("_generate_mirror_code", lambda i, p: (fresh("    a"), fresh("    b"))),
     lambda e: ((), {"placement": e.P(rotation=BIG), "inst_name": INST}), None, None),
    ("ok", "apply", None, pos(), None, None),
    ("ok-rebound", "apply", lambda e: e.rebind("_generate_placement_code", object()), pos(),
     None, None),
]
# fmt: on


@dataclass
class Growth:
    refs: dict[str, int]
    traced: int
    blocks: int

    def check(self, traced_slack: int = TRACED_SLACK) -> None:
        # Shown with the failure, and with -s: the figures behind the verdict.
        print(f"growth over {CALLS} calls: {self.traced} bytes traced, {self.blocks} blocks")
        moved = {name: d for name, d in self.refs.items() if d}
        assert moved == {}, f"reference counts grew over {CALLS} calls: {moved}"
        assert self.traced <= traced_slack, f"traced memory grew by {self.traced} bytes"
        assert self.blocks <= BLOCKS_SLACK, f"allocated blocks grew by {self.blocks}"


def measure(
    call: Callable[[], object], watched: dict[str, object], expected: type[BaseException] | None
) -> Growth:
    """Growth of reference counts and memory over CALLS calls, after a warm-up."""
    caught = expected or ()

    def run(times: int) -> None:
        for _ in range(times):
            try:
                call()
            except caught:
                pass

    # Tracing starts before the warm-up: a container made earlier that the
    # calls make grow (sys.modules, on a failing import) is then reallocated
    # under tracing before the baseline is taken, and not counted as growth.
    tracemalloc.start()
    try:
        run(WARMUP)
        gc.collect()
        before = {name: sys.getrefcount(obj) for name, obj in watched.items()}
        blocks = sys.getallocatedblocks()
        traced = tracemalloc.get_traced_memory()[0]
        run(CALLS)
        gc.collect()
        traced = tracemalloc.get_traced_memory()[0] - traced
        blocks = sys.getallocatedblocks() - blocks
    finally:
        tracemalloc.stop()
    after = {name: sys.getrefcount(obj) for name, obj in watched.items()}
    return Growth({name: after[name] - before[name] for name in watched}, traced, blocks)


def watch(env: Env, args: tuple[object, ...], kwargs: dict[str, object]) -> dict[str, object]:
    """Every object a call is handed or may fetch, by a readable name."""
    watched: dict[str, object] = {}
    for i, arg in enumerate([*args, *kwargs.values()]):
        watched[f"argument {i}"] = arg
        for name in FIELDS:
            value = getattr(type(arg), name, None)
            if not isinstance(value, property) and getattr(arg, name, None) is not None:
                watched[f"argument {i}.{name}"] = getattr(arg, name, None)
    for name in MODULE_FUNCTIONS:
        if name in vars(env.mod):
            watched[f"global {name}"] = vars(env.mod)[name]
    watched["upstream module"] = env.up
    for name in HELPERS:
        if hasattr(env.up, name):
            watched[f"upstream {name}"] = getattr(env.up, name)
    for i, obj in enumerate(env.extra):
        watched[f"extra {i}"] = obj
    return watched


@pytest.fixture
def env(mod, upstream, placement_type, monkeypatch, tmp_path):
    return Env(mod, upstream, placement_type, monkeypatch, tmp_path)


@pytest.mark.parametrize(
    ("name", "setup", "make_args", "expected", "message"),
    [pytest.param(*case[1:], id=f"{case[1]}-{case[0]}") for case in CASES],
)
def test_no_leak(env, name, setup, make_args, expected, message):
    if setup is not None:
        setup(env)
    args, kwargs = make_args(env)
    function = getattr(env.mod, name)

    # The case takes the path it is meant to take.
    if expected is None:
        result = function(*args, **kwargs)
        assert result is None or isinstance(result, str | list)
    else:
        with pytest.raises(expected) as info:
            function(*args, **kwargs)
        assert message in str(info.value)

    growth = measure(lambda: function(*args, **kwargs), watch(env, args, kwargs), expected)
    growth.check(IMPORT_SLACK if setup is Env.broken_upstream else TRACED_SLACK)


# The measurement itself must see the smallest leak: one reference or one
# object per call, leaked by a generator the module calls.
def leak_reference(inst_name, placement):
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(placement))
    return []


KEPT: list[object] = []


def leak_object(inst_name, placement):
    KEPT.append(object())
    return []


@pytest.mark.parametrize("leaky", [leak_reference, leak_object])
def test_measurement_sees_one_leak_per_call(env, leaky):
    env.rebind("_generate_mirror_code", leaky)
    record = env.P(rotation=90.5, port=PORT, dx=1.5)
    growth = measure(
        lambda: env.mod._generate_placement_code(INST, record), watch(env, (INST, record), {}), None
    )
    KEPT.clear()
    if leaky is leak_reference:
        assert growth.refs["argument 1"] == CALLS
        assert growth.traced <= TRACED_SLACK
    else:
        assert growth.traced >= 16 * CALLS
        assert growth.blocks >= CALLS or not BLOCKS_COUNTED
    with pytest.raises(AssertionError):
        growth.check()
