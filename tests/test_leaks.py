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
import importlib
import os
import sys
import tracemalloc
import types
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from catalog import FIELDS, FUNCTIONS, HELPERS, MODULE, UPSTREAM, UPSTREAM_PACKAGES
from records import Text

# One worker runs them all, one after another, when the suite runs side by side.
pytestmark = pytest.mark.xdist_group("leaks")

# Calls measured per case, after the warm-up: FYGP_LEAK_CALLS, 2,000 unless
# set (CI measures 20,000).  One leak per call shows as that many references
# or blocks, whatever the number.
CALLS = int(os.environ.get("FYGP_LEAK_CALLS", "2000"))
WARMUP = 1000
# Growth allowed over all measured calls.  One leaked object per call, the
# smallest possible leak, is at least 16 bytes and one block per call, far
# above both bounds; the bounds only absorb interpreter free lists and caches
# that settle within the first few calls.  The interpreter's caches that are
# not settled by then are cleared before each reading (see `settle`).
TRACED_SLACK = 4096
BLOCKS_SLACK = 64
assert CALLS * 16 > TRACED_SLACK and CALLS > BLOCKS_SLACK
# With PYTHONMALLOC=malloc the interpreter counts no blocks at all.
BLOCKS_COUNTED = sys.getallocatedblocks() > 0
# The small ints (-5 to 256) are single objects that the whole interpreter
# shares.  From 3.12 on they are immortal: their reference count never moves,
# so a leak of one cannot show there, and none is allowed to.  On 3.11 they
# are counted like any object, and the interpreter's own references to them
# come and go: with PYTHONMALLOC=malloc the count of 0 ends one off after
# 20,000 calls as after one call, without any leak.  So on 3.11 a small int's
# count may move by SHARED_SLACK, far below the CALLS references that one
# leaked reference per call adds; every other object's count must not move.
SHARED_SLACK = 2 if sys.version_info < (3, 12) else 0
assert CALLS > 100 * SHARED_SLACK


def slack(obj: object) -> int:
    """How far the reference count of `obj` may move without a leak."""
    return SHARED_SLACK if type(obj) is int and -5 <= obj <= 256 else 0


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
    record_type: type
    monkeypatch: pytest.MonkeyPatch
    tmp_path: Any
    extra: list[object] = field(default_factory=list)

    def P(self, **values: object) -> object:  # noqa: N802 - reads like the upstream type
        return self.record_type(**values)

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
        for name in UPSTREAM_PACKAGES:
            self.monkeypatch.delitem(sys.modules, name, raising=False)

    def upstream_none(self) -> None:
        """The upstream modules marked as not importable in sys.modules."""
        for name in UPSTREAM_PACKAGES:
            self.monkeypatch.setitem(sys.modules, name, None)

    def broken_upstream(self) -> None:
        """An upstream generator module that raises while it is imported."""
        *packages, leaf = UPSTREAM.split(".")
        directory = self.tmp_path
        for package in packages:
            directory = directory / package
            directory.mkdir()
            (directory / "__init__.py").write_text("")
        (directory / f"{leaf}.py").write_text("raise RuntimeError('broken')\n")
        self.no_upstream()
        self.monkeypatch.syspath_prepend(str(self.tmp_path))

    def package_without_read(self) -> None:
        """The generator module is loaded, but its package offers no `read`."""
        top, read = UPSTREAM_PACKAGES[:2]
        self.monkeypatch.setitem(sys.modules, top, types.ModuleType(top))
        self.monkeypatch.delitem(sys.modules, read)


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
    # Instance names that cannot stand in code as names.
    ("name-dash", "_generate_rotation_code", None, lambda e: ((fresh("a-b"), e.P()), {}),
     ValueError, "not a Python identifier"),
    ("name-line-break", "_generate_mirror_code", None,
     lambda e: ((fresh("u\nimport os"), e.P(mirror=True)), {}), ValueError, "not a Python"),
    ("name-keyword", "_generate_move_code", None, lambda e: ((fresh("class"), e.P(dx=1.5)), {}),
     ValueError, "is a Python keyword"),
    ("name-debug", "_generate_placement_code", None,
     lambda e: ((fresh("__debug__"), e.P(**FULL)), {}), ValueError, "cannot be bound"),
    # Normalised through unicodedata to be known as __debug__, or as a name.
    ("name-debug-as-read", "_generate_mirror_code", None,
     lambda e: ((fresh("__\U0001d41debug__"), e.P(mirror=True)), {}), ValueError,
     "cannot be bound"),
    ("name-compatibility-form", "_generate_rotation_code", None,
     lambda e: ((fresh("\uff49\uff46"), e.P(rotation=90)), {}), None, None),
    # A module global deleted: NameError where it is looked up.
    *[
        (kind, name, lambda e, g=deleted: e.delete(g), args, NameError, deleted)
        for kind, name, deleted, args in (
            ("no-global", "_generate_rotation_code", "_get_anchor_point_code",
             rec(rotation=90.5, port=PORT)),
            ("no-global", "_generate_mirror_code", "_get_anchor_value_code",
             rec(mirror=True, port=PORT)),
            ("no-global-str", "_generate_mirror_code", "_format_value", rec(mirror=PORT)),
            ("no-global", "_generate_move_code", "_get_anchor_point_code", rec(port=PORT, dx=1.5)),
            ("no-global-edge", "_generate_move_code", "_generate_position_code", rec(xmin=1.5)),
            ("no-global", "_generate_placement_code", "_generate_move_code",
             rec(rotation=90.5, mirror=True)),
            ("no-global", "apply", "_generate_placement_code", pos()),
        )
    ],
    # The upstream library not importable.
    ("no-upstream", "_get_anchor_point_code", Env.no_upstream, pos(INST, PORT),
     ModuleNotFoundError, UPSTREAM_PACKAGES[0]),
    ("no-upstream", "apply", Env.no_upstream, pos(), ModuleNotFoundError, UPSTREAM_PACKAGES[0]),
    *[
        ("upstream-none", name, Env.upstream_none, args, ImportError, "halted")
        for name, args in (
            ("_format_value", pos(PORT)),
            ("_get_anchor_value_code", pos(INST, PORT, fresh("xx"))),
            ("_generate_position_code", pos(BIG, fresh("xx"))),
            ("_generate_rotation_code", rec(rotation=BIG, port=PORT)),
            ("_generate_mirror_code", rec(mirror=PORT)),
            ("_generate_move_code", rec(y=1.5)),
            ("_generate_placement_code", rec(**FULL)),
        )
    ],
    ("broken-upstream", "_get_anchor_value_code", Env.broken_upstream,
     pos(INST, PORT, fresh("xx")), RuntimeError, "broken"),
    # An upstream helper missing: ImportError "cannot import name".
    *[
        ("no-helper", name, lambda e, h=helper: e.upstream_lacks(h), args,
         ImportError, f"cannot import name {helper}")
        for name, helper, args in (
            ("_format_value", "_format_value", pos(PORT)),
            ("_get_anchor_point_code", "_get_anchor_point_code", pos(INST, PORT)),
            ("_get_anchor_value_code", "_get_anchor_value_code", pos(INST, PORT, fresh("xx"))),
            ("_generate_position_code", "_generate_position_code", pos(1.5, fresh("xx"))),
            ("_generate_move_code", "_generate_position_code", rec(ymax=1.5)),
        )
    ],
    ("no-read", "apply", Env.package_without_read, pos(), ImportError, "cannot import name read"),
    # An upstream helper raising, called directly or through a generator.
    *[
        ("helper-raises", name, lambda e, h=helper: e.upstream_raises(h), args, Boom, "")
        for name, helper, args in (
            ("_format_value", "_format_value", pos(BIG)),
            ("_get_anchor_point_code", "_get_anchor_point_code", pos(INST, PORT)),
            ("_get_anchor_value_code", "_get_anchor_value_code", pos(INST, PORT, fresh("xx"))),
            ("_generate_position_code", "_generate_position_code", pos(None, fresh("xx"))),
            ("_generate_mirror_code", "_get_anchor_value_code", rec(mirror=True, port=PORT)),
            ("_generate_placement_code", "_generate_position_code", rec(**FULL)),
        )
    ],
    # An upstream helper returning neither an exact str nor None, called
    # directly or through a generator.
    *[
        (f"helper-returns-{kind}", name, lambda e, h=helper, r=result: e.upstream_returns(h, r),
         args, TypeError, f"Expected str, got {kind}")
        for name, helper, args, results in (
            ("_format_value", "_format_value", pos(PORT), (("int", BIG), ("Text", Text("o1")))),
            ("_get_anchor_point_code", "_get_anchor_point_code", pos(INST, PORT),
             (("int", BIG), ("Text", Text("o1")))),
            ("_get_anchor_value_code", "_get_anchor_value_code", pos(INST, PORT, fresh("xx")),
             (("int", BIG), ("Text", Text("o1")))),
            ("_generate_position_code", "_generate_position_code", pos(1.5, fresh("yy")),
             (("int", BIG), ("Text", Text("o1")))),
            ("_generate_rotation_code", "_get_anchor_point_code", rec(rotation=1.5, port=PORT),
             (("int", BIG),)),
            ("_generate_placement_code", "_generate_position_code", rec(**FULL),
             (("Text", Text("o1")),)),
        )
        for kind, result in results
    ],
    # A module global rebound to a helper whose result cannot be written.
    *[
        (kind, name, lambda e, g=rebound, f=replacement: e.rebind(g, f), args, error, message)
        for kind, name, rebound, replacement, args, error, message in (
            ("position-not-str", "_generate_move_code", "_generate_position_code",
             lambda v, c: 1.5, rec(port=PORT, x=BIG), TypeError, "sequence item 1"),
            ("format-not-str", "_generate_mirror_code", "_format_value",
             lambda v: Hostile("format", BIG), rec(mirror=PORT), TypeError, "__format__"),
            ("format-raises", "_generate_rotation_code", "_get_anchor_point_code",
             lambda i, p: Hostile("format"), rec(rotation=BIG, port=PORT), Boom, ""),
            ("format-raises", "_generate_move_code", "_get_anchor_point_code",
             lambda i, p: Hostile("format"), rec(port=PORT), Boom, ""),
            ("format-raises", "_generate_mirror_code", "_get_anchor_value_code",
             lambda i, p, c: Hostile("format"), rec(mirror=True, port=PORT), Boom, ""),
        )
    ],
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
            ("_generate_move_code", "dx", {"xmin": 1.5, "ymax": 1.5}),
            ("_generate_move_code", "dy", {"port": PORT, "y": 1.5, "dx": 1.5}),
            ("_generate_placement_code", "dy", FULL),
        )
    ],
    ("missing-attr", "_generate_move_code", None, odd(missing="ymin", port=PORT, xmin=1.5),
     AttributeError, "ymin"),
    # A placement value whose truth, equality, format or str raises.
    *[
        (f"{attr}-{dunder}", name, None, rec(**values, **{attr: Hostile(dunder)}), Boom, "")
        for name, attr, dunder, values in (
            ("_generate_rotation_code", "rotation", "bool", {}),
            ("_generate_rotation_code", "rotation", "eq", {}),
            ("_generate_rotation_code", "rotation", "format", {}),
            ("_generate_mirror_code", "mirror", "bool", {}),
            ("_generate_move_code", "port", "bool", {}),
            ("_generate_move_code", "dy", "str", {"port": PORT, "x": 1.5}),
        )
    ],
    ("port-not-str", "_generate_move_code", None, rec(port=BIG), TypeError, "'anchor'"),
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
    ("ok-str", "_generate_mirror_code", None, rec(mirror=Text("o2")), None, None),
    ("ok-number", "_generate_mirror_code", None, rec(mirror=10.5), None, None),
    ("ok-xy", "_generate_move_code", None, rec(port=PORT, x=1.5, y=fresh("ref,e"), dx=BIG, dy=2.5),
     None, None),
    ("ok-edges", "_generate_move_code", None, rec(xmin=1.5, ymax=fresh("ref,w"), dy=BIG),
     None, None),
    ("ok-port-edges", "_generate_move_code", None,
     rec(port=PORT, xmin=1.5, ymax=fresh("ref,w")), None, None),
    ("ok-clash", "_generate_move_code", None, rec(x=1.5, xmin=BIG, xmax=fresh("ref,w")),
     None, None),
    ("ok-clash-y", "_generate_placement_code", None, rec(ymin=BIG, y=1.5, rotation=90.5),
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
    ref_slack: dict[str, int]
    traced: int
    blocks: int

    def check(self) -> None:
        # Shown with the failure, and with -s: the figures behind the verdict.
        print(f"growth over {CALLS} calls: {self.traced} bytes traced, {self.blocks} blocks")
        moved = {name: d for name, d in self.refs.items() if abs(d) > self.ref_slack[name]}
        assert moved == {}, f"reference counts grew over {CALLS} calls: {moved}"
        assert self.traced <= TRACED_SLACK, f"traced memory grew by {self.traced} bytes"
        assert self.blocks <= BLOCKS_SLACK, f"allocated blocks grew by {self.blocks}"


def settle() -> None:
    """Frees what the interpreter's caches alone still hold, before a reading.

    The type attribute cache keeps a strong reference to the name of each
    lookup it caches, and the C code under an import makes some of its lookup
    names afresh at every call (strs of about 45 bytes made in io.open_code,
    for one), so after each call some cache entries hold a new str.  How many
    differ between two readings depends on which entries collide, which
    changes with the hash seed and with what ran before: on the failing-import
    path, from a few to about two hundred blocks on 3.12 and 3.13, and none
    once the cache is cleared.  Clearing it drops only the cache's own
    references: an object the calls leak keeps the reference that leaks it
    and is still counted.
    """
    gc.collect()
    sys._clear_type_cache()


def suspend_monitoring() -> Callable[[], None]:
    """Switches every registered `sys.monitoring` tool off; returns what turns
    them back on.

    A tool may stay registered after the test that started it: hypothesis keeps
    its own from the first example it traces (the explain phase of a failing
    test) until the process exits, and is told of every code object run for the
    first time.  A failing import runs a new module code object at each call,
    which such a tool keeps in its bookkeeping: 13 MB over the calls of one case.
    With its events and callbacks off, what the calls allocate is the module's.
    """
    monitoring = getattr(sys, "monitoring", None)  # 3.12 and later
    if monitoring is None:
        return lambda: None
    kinds = [
        value
        for name, value in vars(monitoring.events).items()
        if name.isupper() and value and value & (value - 1) == 0
    ]
    saved = []
    for tool in range(6):
        if monitoring.get_tool(tool) is not None:
            callbacks = {kind: monitoring.register_callback(tool, kind, None) for kind in kinds}
            saved.append((tool, monitoring.get_events(tool), callbacks))
            monitoring.set_events(tool, 0)

    def resume() -> None:
        for tool, events, callbacks in saved:
            for kind, callback in callbacks.items():
                monitoring.register_callback(tool, kind, callback)
            monitoring.set_events(tool, events)

    return resume


def reallocate(table: dict[str, Any]) -> None:
    """Has `table` compact its storage into a new block now.

    The calls of a failing import add entries to sys.modules and take them out
    again.  A dict never reuses the slot of an entry taken out, and once its
    slots are used up it compacts its entries into a new block, after a number
    of calls that depends on how many modules the process holds: a thousand
    warm-up calls are not always enough.  The first block made under tracing
    replaces one that tracing never saw, so that its whole size would count as
    growth; made here, before the warm-up, it is part of the baseline, and
    every later compaction frees a traced block as it makes one.

    Every slot of a dict's storage takes at least 16 bytes of its size, so
    that many additions, each taken out again at once, use up every slot left
    and make it compact at least once, into a block of the size its entries
    need (so it does not grow from one case to the next).  A case that has put
    something else than a dict in sys.modules is left as it is.
    """
    if type(table) is not dict:
        return
    for _ in range(sys.getsizeof(table) // 16 + 1):
        table[PLACEHOLDER] = None
        del table[PLACEHOLDER]


# A key that names no module.
PLACEHOLDER = "\0placeholder"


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

    names, objects, getrefcount = list(watched), list(watched.values()), sys.getrefcount

    def counts() -> list[int]:
        # No attribute is looked up between the settling and the counts: on
        # 3.11 a cleared type cache holds None in every entry, and each lookup
        # that fills one drops a reference to None, a value the calls may be
        # handed.  Both readings make the same lookups, none.
        settle()
        return list(map(getrefcount, objects))

    # Tracing starts before the warm-up: a container made earlier that the
    # calls make grow (sys.modules, on a failing import) is then reallocated
    # under tracing before the baseline is taken, and not counted as growth.
    resume_monitoring = suspend_monitoring()
    tracemalloc.start()
    try:
        reallocate(sys.modules)
        run(WARMUP)
        before = counts()
        blocks = sys.getallocatedblocks()
        traced = tracemalloc.get_traced_memory()[0]
        run(CALLS)
        settle()
        traced = tracemalloc.get_traced_memory()[0] - traced
        blocks = sys.getallocatedblocks() - blocks
    finally:
        tracemalloc.stop()
        resume_monitoring()
    after = counts()
    refs = {name: a - b for name, a, b in zip(names, after, before, strict=True)}
    return Growth(refs, {name: slack(obj) for name, obj in watched.items()}, traced, blocks)


def watch(env: Env, args: tuple[object, ...], kwargs: dict[str, object]) -> dict[str, object]:
    """Every object a call is handed or may fetch, by a readable name."""
    watched: dict[str, object] = {}
    for i, arg in enumerate([*args, *kwargs.values()]):
        watched[f"argument {i}"] = arg
        for name in FIELDS:
            value = getattr(type(arg), name, None)
            if not isinstance(value, property) and getattr(arg, name, None) is not None:
                watched[f"argument {i}.{name}"] = getattr(arg, name, None)
    for name in FUNCTIONS:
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
def env(mod, upstream, record_type, monkeypatch, tmp_path):
    """The environment of a case, with pytest's assertion-rewriting finder
    taken off sys.meta_path.

    At every import the calls make (a reimport, a failing import of the
    upstream library) that finder interns the parts of a path.  On 3.11 and
    3.13, where interned strs are freed again, that fills the interpreter's
    table of interned strs with freed slots until it is resized: a block of
    kilobytes to megabytes that is no growth of the calls' but shows as one
    when it falls between the readings.
    """
    finders = [f for f in sys.meta_path if not type(f).__module__.startswith("_pytest")]
    monkeypatch.setattr(sys, "meta_path", finders)
    return Env(mod, upstream, record_type, monkeypatch, tmp_path)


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
    growth.check()


def test_no_leak_on_reimport(env):
    """Importing the module again after it left sys.modules gives the same
    module and keeps nothing of the import."""

    def reimport() -> None:
        del sys.modules[MODULE]
        assert importlib.import_module(MODULE) is env.mod

    measure(reimport, {"module": env.mod, "module dict": vars(env.mod)}, None).check()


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


@pytest.mark.skipif(not hasattr(sys, "monitoring"), reason="sys.monitoring is 3.12 and later")
def test_measurement_ignores_a_monitoring_tool(env):
    """A tool left registered by an earlier test, which keeps every new code
    object it is told of, does not count as the calls' growth."""
    monitoring = sys.monitoring
    tool = next(i for i in range(6) if monitoring.get_tool(i) is None)
    seen: list[object] = []

    def keep(code, offset):
        seen.append(code)

    monitoring.use_tool_id(tool, "keeps code objects")
    try:
        monitoring.register_callback(tool, monitoring.events.PY_START, keep)
        monitoring.set_events(tool, monitoring.events.PY_START)
        env.broken_upstream()
        args = (INST, PORT, fresh("xx"))
        call = lambda: env.mod._get_anchor_value_code(*args)  # noqa: E731
        growth = measure(call, watch(env, args, {}), RuntimeError)
        # Still registered afterwards, and told of new code again.
        seen.clear()
        with pytest.raises(RuntimeError):
            call()
        assert seen
    finally:
        monitoring.set_events(tool, 0)
        monitoring.register_callback(tool, monitoring.events.PY_START, None)
        monitoring.free_tool_id(tool)
    growth.check()
