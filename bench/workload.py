"""Workloads of the benchmark.

* A mixed table of placement records with their instance names: first one
  record for each branch of the generators, then seeded random records drawn
  from the same kinds of value.  The records are written as the tests' own
  plain records (``records.Plain``: the fields a record leaves unset stay
  None, shifts included, so that every branch can be taken) and run as
  ``Record``s, which hold every field on the instance as the upstream
  library's records do.  Every process that
  measures makes its table afresh with ``make_table`` and nothing asks for a
  record's ``__dict__`` (which would turn the instance's inline values into a
  dict and change the cost of every read), so every figure is taken on
  records in the same state.
* Two sets of upstream helpers to install on the stand-in's generator module:
  its own Python functions ("realistic"), and C-level callables that return a
  str at once ("trivial"), so that what remains is the generators' own cost.
"""

from __future__ import annotations

import importlib
import math
import random
import sys
from collections import Counter
from collections.abc import Callable
from typing import Any

from catalog import EDGES, FIELDS, HELPERS, PLACEMENT, POSITIONS, UPSTREAM
from records import Plain

upstream = importlib.import_module(UPSTREAM)

# The stand-in's own helpers, taken before anything replaces them.
REALISTIC: dict[str, Callable[..., object]] = {name: getattr(upstream, name) for name in HELPERS}

# C-level callables that return a str at once, the cheapest found: each costs
# about as much as a call of an empty C function.  The texts they return are
# not expressions, but the generators take them as they come.
TRIVIAL: dict[str, Callable[..., object]] = {
    # A port name (a str literal, so interned already) comes back as itself.
    "_format_value": sys.intern,
    # dict.get(key, default) of an empty dict: the second argument, a str.
    "_get_anchor_point_code": {}.get,
    # inst_name.replace(anchor, coord): inst_name, unchanged unless it holds anchor.
    "_get_anchor_value_code": str.replace,
    "_generate_position_code": {}.get,
}

HELPER_SETS = {"realistic": REALISTIC, "trivial": TRIVIAL}


def install(helpers: dict[str, Callable[..., object]]) -> None:
    """Binds `helpers` on the upstream generator module."""
    for name, fn in helpers.items():
        setattr(upstream, name, fn)


class Record:
    """A placement record whose eleven fields all live on the instance, set in
    one order by ``__init__``; the class holds none of them.

    The stand-in's dataclass keeps its defaults on the class, and in 3.12 a
    class attribute of the same name keeps the interpreter from specialising
    an instance-attribute read, which would make the Python twin pay for
    reads that it does not pay for on real records.
    """

    def __init__(
        self,
        x: Any = None,
        y: Any = None,
        xmin: Any = None,
        xmax: Any = None,
        ymin: Any = None,
        ymax: Any = None,
        dx: Any = None,
        dy: Any = None,
        port: Any = None,
        rotation: Any = 0,
        mirror: Any = False,
    ) -> None:
        self.x = x
        self.y = y
        self.xmin = xmin
        self.xmax = xmax
        self.ymin = ymin
        self.ymax = ymax
        self.dx = dx
        self.dy = dy
        self.port = port
        self.rotation = rotation
        self.mirror = mirror

    def __repr__(self) -> str:
        # The fields that differ from the defaults, as the constructor takes them.
        default = Record.__init__.__defaults__ or ()
        fields = ", ".join(
            f"{name}={getattr(self, name)!r}"
            for name, value in zip(FIELDS, default, strict=True)
            if getattr(self, name) is not value
        )
        return f"Record({fields})"


Table = list[tuple[str, Record]]

assert not any(name in vars(Record) for name in FIELDS)
assert tuple(vars(Record())) == FIELDS


def record(placement: Plain, **changes: Any) -> Record:
    """The Record of the same values as `placement`, with `changes`."""
    values = {name: getattr(placement, name) for name in FIELDS}
    values.update(changes)
    return Record(**values)


PORTS = ("o1", "o2", "e1", "e2", "in0", "out0")

# One record per branch, in the order the generators test them.
BRANCH_CASES: list[Plain] = [
    Plain(),
    Plain(rotation=90),
    Plain(rotation=-90, port="o1"),
    Plain(rotation=0.0),
    Plain(rotation=180.0, port=""),
    Plain(rotation=45.5),
    Plain(mirror=True, port="o1"),
    Plain(mirror=True),
    Plain(mirror="o2"),
    Plain(mirror="e1", port="o1"),
    Plain(mirror=10.5),
    Plain(mirror=1),
    Plain(x=10, y="u3,o1"),
    Plain(x="u2,e1", y=-7.25),
    Plain(xmin=5),
    Plain(xmax="u2,e1"),
    Plain(ymin=0),
    Plain(ymax=-3.5),
    # Refused, as the builder refuses them: more than one position on an axis.
    Plain(xmin=1, xmax=2, ymin="u1,o2", ymax=4),
    Plain(x=3, xmin=1, y=4, ymax=2),
    Plain(dx=10),
    Plain(dy=2.5),
    Plain(dx=0, dy=0),
    Plain(port="o1"),
    Plain(port="o2", x="u5,o1", dx=5),
    # Refused: a port with an edge.
    Plain(rotation=270, mirror=True, port="e2", xmax=12.5, ymin="u0,o1", dx=-1, dy=3),
    Plain(rotation=90, mirror="o1", port="in0", x=0, y=0, dx=2.5, dy=-2.5),
]


def _position(rng: random.Random, count: int) -> str | float:
    """A number, or an ``"instance,port"`` reference."""
    if rng.random() < 0.55:
        return rng.choice((0, 10, -25, 12.5, 100.25, 1e3, -0.5, 7))
    return f"u{rng.randrange(count)},{rng.choice(PORTS)}"


def _random_record(rng: random.Random, count: int) -> Plain:
    r = rng.random()
    rotation: float = 0 if r < 0.45 else rng.choice((90, 180, 270, -90, 90.0, 45.5))
    port = None if rng.random() < 0.5 else rng.choice(PORTS + ("",))
    r = rng.random()
    mirror: bool | str | float
    if r < 0.55:
        mirror = False
    elif r < 0.75:
        mirror = True
    elif r < 0.9:
        mirror = rng.choice(PORTS)
    else:
        mirror = rng.choice((1, 10.5, -3.0))
    fields: dict[str, object] = {}
    for axis in "xy":
        r = rng.random()
        # One position per axis at most: the builder refuses more (the
        # branch cases hold such records).
        if r < 0.3:
            fields[axis] = _position(rng, count)
        elif r < 0.45:
            fields[axis + "min"] = _position(rng, count)
        elif r < 0.6:
            fields[axis + "max"] = _position(rng, count)
    for shift in ("dx", "dy"):
        if rng.random() < 0.4:
            fields[shift] = rng.choice((0, 1, -5, 2.5, 10, 0.125))
    return Plain(rotation=rotation, port=port, mirror=mirror, **fields)


def _inst_name(rng: random.Random, i: int) -> str:
    r = rng.random()
    if r < 0.8:
        return f"u{i}"
    if r < 0.95:
        return f"{rng.choice(('mmi', 'ring', 'taper', 'bend_euler'))}_{i}"
    # Names of wider character kinds: Latin-1 and UCS-2.
    return rng.choice(("résonateur_", "环形_")) + str(i)


def make_table(count: int = 1000, seed: int = 20240601) -> list[tuple[str, Record]]:
    """`count` (instance name, placement record) pairs, the branch cases first."""
    rng = random.Random(seed)
    table: list[tuple[str, Record]] = []
    for i in range(count):
        name = _inst_name(rng, i)
        if i < len(BRANCH_CASES):
            table.append((name, record(BRANCH_CASES[i])))
        else:
            table.append((name, record(_random_record(rng, count))))
    return table


# The fields that hold numbers: the positions, the shifts and the rotation.
NUMERIC_FIELDS = (*POSITIONS, "dx", "dy", "rotation")


def _numbers(
    table: list[tuple[str, Record]], big: Callable[[float], object]
) -> list[tuple[str, Record]]:
    """`table` with every non-zero number (not bool) of the numeric fields
    replaced by `big` of it; zeros stay, so every record takes its branches."""

    def swap(value: object) -> object:
        if type(value) in (int, float) and value != 0:
            return big(value)  # type: ignore[arg-type]
        return value

    return [
        (name, record(p, **{f: swap(getattr(p, f)) for f in NUMERIC_FIELDS})) for name, p in table
    ]


def _big_int(digits: int) -> Callable[[float], object]:
    base = 10 ** (digits - 1) + 7

    def big(value: float) -> object:
        return base if value > 0 else -base

    return big


def _long_float(value: float) -> object:
    # A float whose repr needs 17 significant digits.
    return math.copysign(abs(value) + 0.1234567890123456, value)


def growth_tables(count: int) -> dict[str, list[tuple[str, Record]]]:
    """Variants of the mixed table, by what makes their text longer: instance
    names of 1, 100 and 10,000 characters, ints of 20, 300 and 4,000 digits,
    and floats of 17 significant digits in every numeric field."""
    table = make_table(count)
    tables: dict[str, list[tuple[str, Record]]] = {}
    for length in (1, 100, 10_000):
        name = "u" * length
        unit = "character" if length == 1 else "characters"
        tables[f"name of {length:,} {unit}"] = [(name, p) for _, p in table]
    for digits in (20, 300, 4000):
        tables[f"ints of {digits:,} digits"] = _numbers(table, _big_int(digits))
    tables["floats of 17 digits"] = _numbers(table, _long_float)
    return tables


def branches(placement: Any) -> list[str]:
    """The branches of the generators that `placement` takes, from its values."""
    p = placement
    taken = []
    if p.rotation and p.rotation != 0:
        taken.append("rotate with port" if p.port else "rotate")
    if p.mirror is True:
        taken.append("mirror True with port" if p.port else "mirror True")
    elif isinstance(p.mirror, str) and p.mirror:
        taken.append("mirror port name")
    elif p.mirror:
        taken.append("mirror number")
    set_positions = [a for a in POSITIONS if getattr(p, a) is not None]
    if p.port and set(set_positions) & set(EDGES):
        taken.append("port with an edge refused")
        return taken
    if any(sum(a[0] == axis for a in set_positions) > 1 for axis in "xy"):
        taken.append("positions of an axis refused")
        return taken
    if p.port:
        taken.append("port anchor")
    for axis in "xy":
        for attr in (axis, axis + "min", axis + "max"):
            if getattr(p, attr) is not None:
                taken.append(attr)
                break
    taken += [shift for shift in ("dx", "dy") if getattr(p, shift) is not None]
    if not taken:
        taken.append("no placement")
    return taken


ALL_BRANCHES = (
    "no placement",
    "rotate",
    "rotate with port",
    "mirror True with port",
    "mirror True",
    "mirror port name",
    "mirror number",
    "port with an edge refused",
    "positions of an axis refused",
    "port anchor",
    "x",
    "xmin",
    "xmax",
    "y",
    "ymin",
    "ymax",
    "dx",
    "dy",
)


def coverage(table: list[tuple[str, Record]]) -> Counter[str]:
    """How many records of `table` take each branch."""
    counts: Counter[str] = Counter()
    for _, placement in table:
        counts.update(branches(placement))
    return counts


def reexport_calls(module: Any, table: list[tuple[str, Record]]) -> dict[str, tuple[Any, ...]]:
    """The argument tuples with which the module's generators call each re-export
    over `table`, caught by rebinding the module's globals for one pass."""
    caught: dict[str, list[tuple[Any, ...]]] = {name: [] for name in HELPERS}
    saved = {name: getattr(module, name) for name in HELPERS}

    def catcher(name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def catch(*args: Any) -> Any:
            caught[name].append(args)
            return fn(*args)

        return catch

    for name in HELPERS:
        setattr(module, name, catcher(name, saved[name]))
    try:
        for args in table:
            getattr(module, PLACEMENT)(*args)
    finally:
        for name, fn in saved.items():
            setattr(module, name, fn)
    return {name: tuple(args) for name, args in caught.items()}


def work_for(
    module: Any, table: list[tuple[str, Record]], fns: tuple[str, ...]
) -> dict[str, tuple[Any, ...]]:
    """The argument tuples each of `fns` is driven with: the records of
    `table` for a generator, the calls the generators make over them for a
    re-export."""
    pairs = tuple(table)
    calls = reexport_calls(module, table) if set(fns) & set(HELPERS) else {}
    return {fn: calls[fn] if fn in HELPERS else pairs for fn in fns}
