"""Property-based fuzzing of the placement generators.

Each generator is called on random placement records -- hostile values,
attributes that change between reads, fail or are missing -- with random
rebindings of the module's helper globals and of the upstream helpers, and
the outcome is compared with a small reference model of the placement rules
below: the same lines (or the same exception, message and notes), the same
attribute reads in the same order and the same helper calls. A second
property runs realistic records through the stand-in upstream helpers and
checks that every line compiles.

Profiles are chosen with HYPOTHESIS_PROFILE: "dev" (default), "ci"
(derandomized, bounded), "valgrind" (a few derandomized examples, for runs
under valgrind) and "long" (deep runs).
"""

from __future__ import annotations

import builtins
import keyword
import math
import os
import string
import sys
from collections import OrderedDict
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import date
from decimal import Decimal
from typing import Any, ClassVar

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from catalog import (
    FIELDS,
    FUNCTIONS,
    HELPERS,
    MODULE,
    PARTS,
    PLACEMENT,
    POSITIONS,
    SIBLINGS,
    UPSTREAM,
)
from conftest import frames, load_model, patch_module
from records import OnRead, Record

# The fixtures used below are set up once per test, not per example; every
# example arranges and restores its own state (see `arranged`).
_COMMON: dict[str, Any] = dict(
    deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
settings.register_profile("dev", max_examples=300, **_COMMON)
settings.register_profile(
    "ci", max_examples=1000, derandomize=True, database=None, print_blob=True, **_COMMON
)
settings.register_profile(
    "valgrind", max_examples=15, derandomize=True, database=None, print_blob=True, **_COMMON
)
settings.register_profile("long", max_examples=25_000, **_COMMON)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "dev"))

# The generators, the parts first, as the tests below index them.
GENERATORS = (*PARTS, PLACEMENT)

# Taken at collection, before any test has rebound anything.
PRISTINE = dict(vars(patch_module))
ORIGINAL = {name: PRISTINE[name] for name in FUNCTIONS}


# --- Reference model --------------------------------------------------------
#
# The plain-Python model of the nine functions in tests/model.py, loaded here
# as a private copy, behind argument binding by count (the interpreter's own
# binding words it differently). Its functions find each other through their
# own module's globals, which each example arranges as it arranges the
# compiled module's: the model world and the compiled world get the same
# rebindings, each with its own functions.


def bound(name: str, function: Callable[..., Any]) -> Callable[..., Any]:
    """`function` behind the binding of the compiled function of that name."""
    count = ORIGINAL[name].__code__.co_argcount

    def call(*args: Any) -> Any:
        if count == 0 and args:
            raise TypeError(f"{name}() takes no arguments ({len(args)} given)")
        if len(args) != count:
            plural = "" if count == 1 else "s"
            raise TypeError(
                f"{name}() takes exactly {count} positional argument{plural} ({len(args)} given)"
            )
        return function(*args)

    return call


MODEL_MODULE = load_model("fuzz_model")
MODEL = {name: bound(name, getattr(MODEL_MODULE, name)) for name in ORIGINAL}
vars(MODEL_MODULE).update(MODEL)


@dataclass(frozen=True)
class World:
    """Where one side of the comparison runs: the namespace in which its
    functions find their siblings, and its own nine functions."""

    namespace: dict[str, Any]
    functions: dict[str, Callable[..., Any]]


COMPILED = World(vars(patch_module), ORIGINAL)
MODELLED = World(vars(MODEL_MODULE), MODEL)
MODEL_PRISTINE = dict(vars(MODEL_MODULE))


# --- Hostile values ---------------------------------------------------------


class Planted(Exception):
    """Raised on purpose by the fuzzed values, records and helpers."""


@dataclass(frozen=True)
class Raise:
    tag: str

    def produce(self) -> Any:
        raise Planted(self.tag)


@dataclass(frozen=True)
class Tally:
    """A text that changes at each use: the tag and the number of Tally uses so
    far in this run (reset by `arranged`), so that it shows how often and in
    which order values are formatted or converted."""

    tag: str
    uses: ClassVar[list[int]] = [0]

    def produce(self) -> str:
        self.uses[0] += 1
        return f"{self.tag}#{self.uses[0]}"


def give(outcome: Any) -> Any:
    return outcome.produce() if isinstance(outcome, Raise | Tally) else outcome


@dataclass(frozen=True, eq=False, repr=False)
class Odd:
    """A value whose truth, equality with anything, format and str text are
    fixed results (of any type) or raise; it may also claim to be a str."""

    truth: Any = True
    equals: Any = NotImplemented
    formats: Any = None  # None: object's own __format__, which gives the str text
    text: Any = "odd"
    poses_as_str: bool = False

    __hash__ = object.__hash__

    def __bool__(self) -> Any:
        return give(self.truth)

    def __eq__(self, other: object) -> Any:
        return give(self.equals)

    def __format__(self, spec: str) -> Any:
        return object.__format__(self, spec) if self.formats is None else give(self.formats)

    def __str__(self) -> Any:
        return give(self.text)

    @property  # type: ignore[misc]
    def __class__(self) -> type:
        return str if self.poses_as_str else Odd

    def __repr__(self) -> str:
        fields = (self.truth, self.equals, self.formats, self.text, self.poses_as_str)
        return f"Odd{fields!r}"


class Styled(str):
    """A str subclass whose format and str texts differ from its characters."""

    def __format__(self, spec: str) -> str:
        return f"<{str.__str__(self)}>"

    def __str__(self) -> str:
        return f"[{str.__str__(self)}]"

    def __repr__(self) -> str:
        return f"Styled({str.__repr__(self)})"


class Plain(str):
    def __repr__(self) -> str:
        return f"Plain({str.__repr__(self)})"


class Count(int):
    """An int subclass with its own format and str texts."""

    def __format__(self, spec: str) -> str:
        return f"count{int(self)}"

    def __str__(self) -> str:
        return f"#{int(self)}"

    def __repr__(self) -> str:
        return f"Count({int(self)})"


def either(first: st.SearchStrategy[Any], second: st.SearchStrategy[Any]) -> Any:
    """One of two strategies with even odds, however many branches each has."""
    return st.booleans().flatmap(lambda pick: first if pick else second)


# Around the interpreter's limit of 4300 digits for int to str conversion.
HUGE = [10**4299, -(10**4299), 10**4300, -(10**5000), 2**63, -(2**64)]
numbers = st.one_of(st.integers(), st.floats(), st.booleans(), st.sampled_from(HUGE))
texts = st.text(st.characters(exclude_categories=()), max_size=6)  # surrogates included
names = st.text(string.ascii_letters + string.digits + "_", min_size=1, max_size=4)
raises = names.map(Raise)  # tagged, so that the first of two failures is told apart
odd_results = st.one_of(
    texts, texts.map(Styled), names.map(Tally), raises, st.sampled_from([1, None])
)
odds = st.builds(
    Odd,
    truth=st.one_of(st.sampled_from([True, True, False, 2]), raises),
    equals=st.one_of(
        st.sampled_from([True, False, NotImplemented, NotImplemented]),
        raises,
        st.builds(Odd, truth=st.one_of(st.booleans(), raises)),
    ),
    formats=st.one_of(st.none(), odd_results),
    text=odd_results,
    poses_as_str=st.booleans(),
)
# Values of types defined in C, whose names in messages carry their module.
c_typed = st.sampled_from([Decimal("1.5"), OrderedDict(a=1), date(2024, 1, 2)])
values = st.one_of(
    st.none(),
    numbers,
    c_typed,
    names,
    texts,
    texts.map(Styled),
    texts.map(Plain),
    st.integers(-3, 3).map(Count),
    odds,
    odds,
    st.just([1]),
)


# --- Rebinding of globals ---------------------------------------------------


@dataclass(frozen=True)
class Delete:
    pass


@dataclass(frozen=True)
class ToBuiltins:
    """Leaves the module's own function reachable through the builtins only."""


@dataclass(frozen=True)
class Swap:
    name: str  # the module's own function of this name takes the global


@dataclass(frozen=True)
class Bind:
    value: Any  # not callable


@dataclass(frozen=True)
class Returns:
    value: Any

    def produce(self) -> Any:
        return self.value


@dataclass(frozen=True)
class Fresh:
    """A new iterable of the items at each call; "failing" raises after them."""

    items: tuple[Any, ...]
    kind: str

    def produce(self) -> Any:
        if self.kind == "list":
            return list(self.items)
        if self.kind == "tuple":
            return tuple(self.items)

        def iterate() -> Iterator[Any]:
            yield from self.items
            if self.kind == "failing":
                raise Planted("iteration")

        return iterate()


Action = Delete | ToBuiltins | Swap | Bind | Returns | Fresh | Raise
line_items = st.one_of(names.map(lambda s: "    " + s), values)
common_actions = st.one_of(
    st.just(Delete()),
    st.just(ToBuiltins()),
    st.sampled_from(sorted(ORIGINAL)).map(Swap),
    st.sampled_from([3, None, "text"]).map(Bind),
    raises,
)
helper_actions = either(values.map(Returns), common_actions)
generator_actions = st.one_of(
    common_actions,
    st.one_of(values, st.lists(line_items, max_size=3)).map(Returns),
    st.builds(
        Fresh,
        st.lists(line_items, max_size=3).map(tuple),
        st.sampled_from(["list", "tuple", "iterator", "failing"]),
    ),
)
upstream_actions = st.one_of(st.just(Delete()), raises, values.map(Returns))
plans = st.lists(
    st.one_of(
        st.tuples(st.sampled_from(HELPERS), helper_actions),
        st.tuples(st.sampled_from(GENERATORS[:3]), generator_actions),
    ),
    max_size=3,
).map(dict)
upstream_plans = st.one_of(
    st.just({}), st.dictionaries(st.sampled_from(HELPERS), upstream_actions, max_size=2)
)

Log = list[tuple[str, tuple[Any, ...]]]


def logged(label: str, produce: Callable[..., Any], log: Log) -> Callable[..., Any]:
    def call(*args: Any) -> Any:
        log.append((label, args))
        return produce(*args)

    return call


def rebind(world: World, name: str, action: Action, log: Log) -> None:
    namespace = world.namespace
    namespace.pop(name, None)
    if isinstance(action, ToBuiltins):
        setattr(builtins, name, world.functions[name])
    elif isinstance(action, Swap):
        namespace[name] = world.functions[action.name]
    elif isinstance(action, Bind):
        namespace[name] = action.value
    elif not isinstance(action, Delete):
        namespace[name] = logged(name, lambda *_: action.produce(), log)


@contextmanager
def arranged(
    world: World, plan: dict[str, Action], upstream_plan: dict[str, Action], log: Log
) -> Iterator[None]:
    """Applies the rebindings for one call and undoes them afterwards, in place:
    the functions and the upstream helpers hold these dicts."""
    namespaces = [world.namespace, vars(sys.modules[UPSTREAM])]
    saved = [dict(namespace) for namespace in namespaces]
    upstream = namespaces[1]
    Tally.uses[0] = 0
    try:
        for name in HELPERS:
            action = upstream_plan.get(name)
            label = f"upstream {name}"
            if isinstance(action, Delete):
                del upstream[name]
            elif action is not None:
                upstream[name] = logged(label, lambda *_, a=action: a.produce(), log)
            else:
                upstream[name] = logged(label, upstream[name], log)
        for name, action in plan.items():
            rebind(world, name, action, log)
        yield
    finally:
        for namespace, old in zip(namespaces, saved, strict=True):
            namespace.clear()
            namespace.update(old)
        for name in ORIGINAL:
            vars(builtins).pop(name, None)


# --- Records ----------------------------------------------------------------

identifiers = st.from_regex(r"[A-Za-z_][A-Za-z0-9_]{0,7}", fullmatch=True).filter(
    lambda s: not keyword.iskeyword(s)
)
literals = st.one_of(
    st.integers(), st.floats(), st.booleans(), st.sampled_from([10**4299, -(10**4299)])
)
ports = st.one_of(names, st.text(max_size=4))
references = st.builds(lambda inst, port: f"{inst},{port}", identifiers, names)
positions = st.one_of(st.none(), literals, references)
FIELD_VALUES = {
    "rotation": st.one_of(st.just(0), literals),
    "mirror": st.one_of(st.just(True), st.booleans(), st.none(), ports, literals),
    "port": st.one_of(st.none(), names, ports),
    **{attr: positions for attr in POSITIONS},
    "dx": st.one_of(st.none(), literals),
    "dy": st.one_of(st.none(), literals),
}


def merged(*parts: st.SearchStrategy[dict[str, Any]]) -> st.SearchStrategy[dict[str, Any]]:
    return st.tuples(*parts).map(lambda dicts: {k: v for d in dicts for k, v in d.items()})


def axis_positions(axis: str, value: st.SearchStrategy[Any]) -> st.SearchStrategy[dict[str, Any]]:
    """The three positions of one axis (x, xmin, xmax): none of them or one of
    them set, and one time in ten two or all three, which the builder refuses.
    Drawn apart, each set as often as not, an axis would have more than one
    nearly every time, and the lines after the refusal would go untried."""
    names = (axis, f"{axis}min", f"{axis}max")
    clashes = [names[:2], names[1:], names[::2], names]

    def picked(k: int) -> st.SearchStrategy[tuple[str, ...]]:
        if k < 3:
            return st.just(())
        return st.sampled_from([(n,) for n in names] if k < 9 else clashes)

    return (
        st.integers(0, 9)
        .flatmap(picked)
        .flatmap(
            lambda chosen: st.fixed_dictionaries(
                {n: value if n in chosen else st.none() for n in names}
            )
        )
    )


def with_axes(
    fields: dict[str, st.SearchStrategy[Any]], value: Callable[[str], st.SearchStrategy[Any]]
) -> st.SearchStrategy[dict[str, Any]]:
    """Records of the `fields` that are not positions, and of both axes'
    positions drawn by axis_positions, with the values `value` gives a field."""
    others = st.fixed_dictionaries({a: s for a, s in fields.items() if a not in POSITIONS})
    return merged(others, axis_positions("x", value("x")), axis_positions("y", value("y")))


set_positions = positions.filter(lambda v: v is not None)
realistic = with_axes(FIELD_VALUES, lambda axis: set_positions)


@dataclass(frozen=True)
class Missing:
    pass


@dataclass(frozen=True)
class InTurn:
    values: tuple[Any, ...]  # one per read, the last for every later read


@dataclass(frozen=True)
class Meddles:
    """An attribute whose read number `at` rebinds a module global first."""

    value: Any
    at: int
    target: str
    action: Action


# The sibling that each attribute's value is passed to.
CONSUMERS = {
    "port": ("_get_anchor_point_code", "_get_anchor_value_code"),
    "mirror": ("_format_value",),
    **dict.fromkeys(POSITIONS, ("_generate_position_code",)),
}


def wild(attr: str) -> st.SearchStrategy[Any]:
    """A hostile value for `attr`, or a read of it that fails, changes the value
    or rebinds a global (most often the sibling that the value is passed to)."""
    targets = st.sampled_from(CONSUMERS.get(attr, SIBLINGS))
    return st.one_of(
        values,
        values,
        st.just(Missing()),
        raises,
        st.lists(values, min_size=2, max_size=3).map(tuple).map(InTurn),
        st.builds(
            Meddles,
            names,
            st.integers(0, 3),
            either(targets, st.sampled_from(SIBLINGS)),
            st.one_of(st.just(Delete()), raises, names.map(Returns)),
        ),
    )


TYPICAL_POSITIONS = (None, None, 0, -2.5, "b1,o2", "", "w")
TYPICAL = {
    "rotation": (None, 0, 90, -90.0, -0.0, math.nan, True, "90"),
    "mirror": (None, False, True, True, True, "o2", 1, 10.5),
    "port": (None, "", "o1", "o1", "o1"),
    **dict.fromkeys(POSITIONS, TYPICAL_POSITIONS),
    "dx": (None, None, 0, 10, -1.5, "w / 2"),
    "dy": (None, None, 0, 10, -1.5, "w / 2"),
}


calm_fields = {attr: either(st.sampled_from(TYPICAL[attr]), FIELD_VALUES[attr]) for attr in FIELDS}
# The attributes each generator reads: wild values go where they are read.
READ_BY = {
    "_generate_rotation_code": ("rotation", "port"),
    "_generate_mirror_code": ("mirror", "port"),
    "_generate_move_code": ("port", *FIELDS[:8]),
    "_generate_placement_code": FIELDS,
}


def records_for(name: str) -> st.SearchStrategy[dict[str, Any]]:
    """Records of realistic values where the generator reads, with one to three
    wild attributes, so that calls often get past the first attributes."""
    read = {attr: calm_fields[attr] for attr in READ_BY[name]}
    calm = (
        with_axes(read, lambda axis: either(st.sampled_from(TYPICAL_POSITIONS[2:]), set_positions))
        if "x" in read
        else st.fixed_dictionaries(read)
    )
    wilds = st.lists(
        st.sampled_from(READ_BY[name]).flatmap(lambda attr: st.tuples(st.just(attr), wild(attr))),
        min_size=1,
        max_size=3,
    )
    return st.builds(lambda c, w: {**dict.fromkeys(FIELDS), **c, **dict(w)}, calm, wilds)


RECORDS = {name: records_for(name) for name in GENERATORS}


def build(specs: dict[str, Any], log: Log, world: World) -> Record:
    """A fresh recording record; each run of one example gets its own."""

    def attribute(spec: Any) -> Any:
        if isinstance(spec, Raise):
            return OnRead(lambda _: spec.produce())
        if isinstance(spec, InTurn):
            return OnRead(lambda n: spec.values[min(n, len(spec.values) - 1)])
        if isinstance(spec, Meddles):

            def produce(n: int) -> Any:
                if n == spec.at:
                    rebind(world, spec.target, spec.action, log)
                return spec.value

            return OnRead(produce)
        return spec

    return Record(**{a: attribute(s) for a, s in specs.items() if not isinstance(s, Missing)})


# --- Comparison -------------------------------------------------------------


class Same:
    """Compares by identity, for objects that are not exact str."""

    def __init__(self, obj: Any):
        self.obj = obj

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Same) and other.obj is self.obj

    def __repr__(self) -> str:
        return f"Same({self.obj!r})"


def plain(obj: Any) -> Any:
    if isinstance(obj, Record):
        return "<record>"  # each run has its own record
    return obj if type(obj) is str else Same(obj)


def run(function: Callable[..., Any], inst: Any, record: Record) -> Any:
    try:
        return function(inst, record)
    except Exception as error:
        return error


def describe(result: Any) -> Any:
    if isinstance(result, Exception):
        return (type(result), str(result), len(getattr(result, "__notes__", ())))
    if type(result) is list:
        return [plain(item) for item in result]
    return ("not a list", Same(result))


# Instance names: one in eight is refused as not exactly a str, one in eight
# is a reserved word or a soft keyword (refused or taken), one in eight is
# any text (mostly no identifier: refused); the rest are identifiers, so that
# most calls get past the name.
WORDS = sorted({*keyword.kwlist, *keyword.softkwlist, "__debug__", "type"})
inst_names = st.integers(0, 7).flatmap(
    lambda k: (
        (
            st.one_of(texts.map(Styled), st.none(), st.integers(0, 9), c_typed),
            st.sampled_from(WORDS),
            texts,
        )[k]
        if k < 3
        else identifiers
    )
)


@pytest.mark.parametrize("name", GENERATORS)
@given(inst=inst_names, data=st.data(), plan=plans, upstream_plan=upstream_plans)
def test_calls_agree_with_model(upstream, name, inst, data, plan, upstream_plan):
    # Every example starts from the module as loaded: rebindings never leak
    # out of an example, nor out of a test.
    assert list(vars(patch_module).items()) == list(PRISTINE.items())
    specs = data.draw(RECORDS[name], label="record")
    assert list(vars(MODEL_MODULE).items()) == list(MODEL_PRISTINE.items())
    runs = []
    for world in (COMPILED, MODELLED):
        log: Log = []
        record = build(specs, log, world)
        with arranged(world, plan, upstream_plan, log):
            result = run(world.functions[name], inst, record)
        runs.append((result, record.reads, [(label, tuple(map(plain, a))) for label, a in log]))
    (got, got_reads, got_calls), (want, want_reads, want_calls) = runs

    if isinstance(want, RecursionError):
        # Rebinding made the generators call each other without end; how deep
        # each side gets before it stops differs.
        assert isinstance(got, RecursionError)
        return
    assert describe(got) == describe(want)
    assert got_reads == want_reads
    assert got_calls == want_calls
    if isinstance(got, Exception):
        # One entry for the function called, unless its own instance name was refused.
        assert frames(got)[:1] == ([f"{MODULE}.{name}"] if type(inst) is str else [])
    else:
        # A new list: never one that a rebound generator handed back and keeps.
        kept = [action.value for action in plan.values() if isinstance(action, Returns)]
        assert all(got is not value for value in kept)


# --- Realistic records ------------------------------------------------------


@pytest.mark.parametrize("name", GENERATORS)
@given(inst=identifiers, record_values=realistic)
def test_realistic_lines_compile(upstream, record_type, name, inst, record_values):
    assert list(vars(patch_module).items()) == list(PRISTINE.items())
    record = record_type(**record_values)
    lines = ORIGINAL[name](inst, record)
    assert lines == MODEL[name](inst, record)
    for line in lines:
        assert type(line) is str and line.startswith("    ") and not line[4].isspace()
        assert line.splitlines() == [line]
        compile(line[4:], "<placement line>", "exec")
    compile("\n".join(["def place():", *lines, "    pass"]), "<placement>", "exec")
