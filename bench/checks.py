"""The checks that every contender behaves as the module does, run before
anything is measured.

On every record of the table and every re-export call the generators make
over it, with both helper sets: the same lines (or the same exception type);
with logging helpers, the same attribute reads and helper calls in the same
order; every contender but the build-time-bound one calls a rebound sibling;
none writes a name into its module's globals; no field of the records is
held on their class.  The records' own ``__dict__`` is never asked for, so
the records stay in the state in which they are measured.
"""

from __future__ import annotations

from collections.abc import Callable
from types import ModuleType
from typing import Any

import contenders
import workload
from workload import Table

from catalog import FIELDS, GENERATORS, HELPERS, PLACEMENT


class BehaviourMismatch(Exception):
    """The contenders do not behave alike on the workload."""


class Problems:
    """The differences found, the first twenty of them in full."""

    def __init__(self) -> None:
        self.found: list[str] = []
        self.checks = 0

    def check(self, ok: bool, what: str, want: Any = None, got: Any = None) -> None:
        self.checks += 1
        if ok:
            return
        if len(self.found) < 20:
            self.found.append(f"{what}:\n      module: {want!r}\n      got:    {got!r}")
        else:
            self.found.append("")

    def raise_if_any(self) -> None:
        if self.found:
            shown = "\n  ".join(p for p in self.found if p)
            raise BehaviourMismatch(f"{len(self.found)} difference(s), the first ones:\n  {shown}")


def outcome(fn: Callable[..., Any], args: tuple[Any, ...]) -> tuple[str, Any]:
    """("ok", result) or ("raises", exception type name)."""
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # noqa: BLE001 - any failure is an outcome to compare
        return ("raises", type(exc).__name__)


class Recorder:
    """Stands for a placement record and logs the name of every attribute read."""

    __slots__ = ("_target", "_log")

    def __init__(self, target: Any, log: list[Any]) -> None:
        self._target = target
        self._log = log

    def __getattr__(self, name: str) -> Any:
        self._log.append(name)
        return getattr(self._target, name)


def check_records(table: Table, problems: Problems) -> None:
    """No record's class holds one of the fields."""
    for inst_name, placement in table:
        on_class = [f for f in FIELDS if f in vars(type(placement))]
        problems.check(not on_class, f"record of {inst_name}: fields on the class", [], on_class)


def check_outputs(
    loaded: dict[str, ModuleType],
    table: Table,
    calls: dict[str, contenders.Work],
    problems: Problems,
) -> None:
    """Every contender against the module on every workload call."""
    module = loaded["module"]
    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in GENERATORS:
            for args in table:
                want = outcome(getattr(module, fn), args)
                problems.check(
                    want[0] == "ok"
                    and all(type(line) is str and line.startswith("    ") for line in want[1]),
                    f"module {fn}{args!r} [{helpers_name}]: not code lines",
                    want,
                )
                for name in contenders.NAMES[1:]:
                    got = outcome(getattr(loaded[name], fn), args)
                    problems.check(got == want, f"{name} {fn}{args!r} [{helpers_name}]", want, got)
        for fn in HELPERS:
            for args in calls[fn]:
                want = outcome(getattr(module, fn), args)
                for name in contenders.NAMES[1:]:
                    got = outcome(getattr(loaded[name], fn), args)
                    problems.check(got == want, f"{name} {fn}{args!r} [{helpers_name}]", want, got)
    workload.install(workload.REALISTIC)


def check_traces(loaded: dict[str, ModuleType], table: Table, problems: Problems) -> None:
    """Attribute reads and upstream helper calls, in order, with logging helpers."""
    log: list[Any] = []

    def logger(name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def logged(*args: Any) -> Any:
            log.append((name, args))
            return fn(*args)

        return logged

    workload.install({name: logger(name, fn) for name, fn in workload.REALISTIC.items()})
    try:
        for fn in GENERATORS:
            for inst_name, placement in table:
                traces = {}
                for name, contender in loaded.items():
                    log.clear()
                    outcome(getattr(contender, fn), (inst_name, Recorder(placement, log)))
                    traces[name] = list(log)
                for name in contenders.NAMES[1:]:
                    problems.check(
                        traces[name] == traces["module"],
                        f"{name} {fn}({inst_name!r}, {placement!r}): reads and calls",
                        traces["module"],
                        traces[name],
                    )
    finally:
        workload.install(workload.REALISTIC)


# A record that takes the mirror generator and the position helper.
REBIND_RECORD = ("u7", workload.Record(x=3, mirror=True))
REBOUND = ("_generate_mirror_code", "_generate_position_code")


def sees_rebound(contender: ModuleType) -> dict[str, bool]:
    """Whether `contender`'s placement code calls a rebound mirror generator
    and a rebound position helper, each rebound in its module's globals."""
    seen = dict.fromkeys(REBOUND, False)

    def mirror(inst_name: str, placement: Any) -> list[str]:
        seen[REBOUND[0]] = True
        return [f"    {inst_name}.rebound()"]

    def position(value: Any, coord: str) -> str:
        seen[REBOUND[1]] = True
        return "REBOUND"

    saved = {name: getattr(contender, name) for name in REBOUND}
    setattr(contender, REBOUND[0], mirror)
    setattr(contender, REBOUND[1], position)
    try:
        getattr(contender, PLACEMENT)(*REBIND_RECORD)
    finally:
        for name, fn in saved.items():
            setattr(contender, name, fn)
    return seen


def check_rebinding(loaded: dict[str, ModuleType], problems: Problems) -> dict[str, bool]:
    """Every contender but mypyc-bound sees rebound siblings; returns what each saw."""
    result = {}
    for name in contenders.NAMES:
        seen = sees_rebound(loaded[name])
        result[name] = all(seen.values())
        if name != "mypyc-bound":
            problems.check(result[name], f"{name}: a rebound sibling is called", True, seen)
    return result


def check_behaviour(
    loaded: dict[str, ModuleType], table: Table, calls: dict[str, contenders.Work]
) -> tuple[int, dict[str, bool]]:
    """All checks; raises BehaviourMismatch listing the differences.  Returns
    the number of checks and which contenders saw a rebound sibling."""
    problems = Problems()
    check_records(table, problems)
    before = {name: set(vars(home)) for name, home in loaded.items()}
    check_outputs(loaded, table, calls, problems)
    check_traces(loaded, table, problems)
    rebound = check_rebinding(loaded, problems)
    for name, home in loaded.items():
        added = sorted(set(vars(home)) - before[name])
        problems.check(not added, f"{name}: names written into its module's globals", [], added)
    problems.raise_if_any()
    return problems.checks, rebound
