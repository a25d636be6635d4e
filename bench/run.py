"""Benchmark of ``tessarin.core.from_yaml_gen_patch``.

Contenders, run on the same workloads in one process, interleaved round-robin:

* ``module``: the compiled module, as installed in this interpreter;
* ``limit``: the true limit of a call (``bench/limit.cpp``): the module's exact
  output with only the unavoidable work, the same reads, lookups and calls in
  the same order, each line allocated once at its exact size, one result list;
* ``floor``: the same reads, lookups and calls without any text: one list of
  as many None items as there are lines;
* ``twin``: the module's pure-Python twin, the model of the rules in
  ``tests/model.py``;
* ``mypyc``: the twin compiled with mypyc, finding its siblings through its
  module's globals at each call as the module does;
* ``mypyc-bound``: the twin compiled as it is, where mypyc binds the calls
  between its functions at build time: it does not obey that rule and is shown
  for comparison only.

Every call is made from a C++ loop (``bench_native.drive``), so the loop costs
the same for all.  The records hold all their fields in the instance's own
``__dict__``.  The workloads are a mixed table of placement records, run once
with the upstream stand-in's own helpers ("realistic") and once with C-level
helpers ("trivial").  Before timing, the run checks that every contender gives
the module's output on every record (the floor: as many items), makes the
module's attribute reads and helper calls in the same order, sees a rebound
sibling (all but mypyc-bound), and writes nothing into its module's globals.

It prints one table per workload: instructions per call (callgrind, when
valgrind is installed), time per call (median of interleaved rounds), ratios
to the module, and whether the module is within 1.10x of the limit.  It never
fails on a timing; it fails on a difference in behaviour.

    python bench/run.py [--quick] [--functions] [--growth] [--profile] [--rounds N]
                        [--records N] [--no-callgrind]
"""

from __future__ import annotations

import argparse
import gc
import importlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import tempfile
from collections.abc import Callable, Sequence
from pathlib import Path
from types import ModuleType, SimpleNamespace
from typing import Any

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
BUILD = Path(os.environ.get("BENCH_BUILD_DIR") or REPO / "build" / "bench").resolve()
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

for path in (
    BUILD / "mypyc_bound",
    BUILD / "mypyc_twin",
    BUILD,
    BENCH,
    REPO / "tests",
    REPO / "tests" / "upstream",
):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import workload  # noqa: E402

PLACEMENT = "_generate_placement_code"
GENERATORS = (
    PLACEMENT,
    "_generate_rotation_code",
    "_generate_mirror_code",
    "_generate_move_code",
)
REEXPORTS = workload.HELPER_NAMES
FUNCTIONS = GENERATORS + REEXPORTS
CONTENDERS = ("module", "limit", "floor", "twin", "mypyc", "mypyc-bound")
LABELS = {
    "module": "module",
    "limit": "limit (bench/limit.cpp)",
    "floor": "floor (no text)",
    "twin": "twin (Python)",
    "mypyc": "mypyc twin",
    "mypyc-bound": "mypyc twin, bound at build *",
}
# The contenders whose output is the module's, line for line.
SAME_OUTPUT = ("limit", "twin", "mypyc", "mypyc-bound")
# Goal: the module's instructions per call within this factor of the limit's.
GOAL = 1.10


class BehaviourMismatch(Exception):
    """The contenders do not behave alike on the workload."""


def import_built(name: str) -> ModuleType:
    try:
        built = importlib.import_module(name)
    except ImportError as exc:
        sys.exit(f"bench: cannot import {name} ({exc}); run bench/build.py first")
    origin = built.__file__ or ""
    if not origin.endswith(EXT_SUFFIX):
        sys.exit(f"bench: {name} was found at {origin}, not as a compiled extension")
    return built


def load_contenders(module_name: str) -> tuple[dict[str, Any], dict[str, ModuleType], ModuleType]:
    """The contenders by name, the module whose globals each one looks its
    siblings up in, and the native driver module."""
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        sys.exit(f"bench: cannot import {module_name} ({exc}); install the project first")
    native = import_built("bench_native")
    limit = import_built("bench_limit")
    mypyc_twin = import_built("mypyc_twin")
    mypyc_bound = import_built("mypyc_bound")
    import model as twin

    limit.bind(module)
    contenders: dict[str, Any] = {
        "module": module,
        "limit": SimpleNamespace(**limit.entries(True)),
        "floor": SimpleNamespace(**limit.entries(False)),
        "twin": twin,
        "mypyc": mypyc_twin,
        "mypyc-bound": mypyc_bound,
    }
    homes = {
        "module": module,
        "limit": module,
        "floor": module,
        "twin": twin,
        "mypyc": mypyc_twin,
        "mypyc-bound": mypyc_bound,
    }
    return contenders, homes, native


# ------------------------------------------------------------------ checks

Table = Sequence[tuple[str, Any]]
Calls = dict[str, tuple[tuple[Any, ...], ...]]


def reexport_calls(module: ModuleType, table: Table) -> Calls:
    """The argument tuples with which the module's generators call each re-export
    over `table`, caught by rebinding the module's globals for one pass."""
    caught: dict[str, list[tuple[Any, ...]]] = {name: [] for name in REEXPORTS}
    saved = {name: getattr(module, name) for name in REEXPORTS}

    def catcher(name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def catch(*args: Any) -> Any:
            caught[name].append(args)
            return fn(*args)

        return catch

    for name in REEXPORTS:
        setattr(module, name, catcher(name, saved[name]))
    try:
        for inst_name, placement in table:
            module._generate_placement_code(inst_name, placement)
    finally:
        for name, fn in saved.items():
            setattr(module, name, fn)
    return {name: tuple(args) for name, args in caught.items()}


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


def check_records(table: Table, problems: Problems) -> None:
    """The records hold their fields on the instance, none on the class."""
    for inst_name, placement in table:
        cls_fields = [f for f in workload.FIELDS if f in vars(type(placement))]
        own = tuple(vars(placement))
        problems.check(
            not cls_fields and own == workload.FIELDS,
            f"record of {inst_name}: fields on the class {cls_fields}, on the instance",
            workload.FIELDS,
            own,
        )


def check_outputs(
    contenders: dict[str, Any], table: Table, calls: Calls, problems: Problems
) -> None:
    """Every contender against the module on every workload call."""
    module = contenders["module"]
    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in GENERATORS:
            for inst_name, placement in table:
                args = (inst_name, placement)
                want = outcome(getattr(module, fn), args)
                problems.check(
                    want[0] == "ok"
                    and all(type(line) is str and line.startswith("    ") for line in want[1]),
                    f"module {fn}{args!r} [{helpers_name}]: not code lines",
                    want,
                )
                for name in SAME_OUTPUT:
                    got = outcome(getattr(contenders[name], fn), args)
                    problems.check(got == want, f"{name} {fn}{args!r} [{helpers_name}]", want, got)
                got = outcome(getattr(contenders["floor"], fn), args)
                problems.check(
                    want[0] != "ok" or got == ("ok", [None] * len(want[1])),
                    f"floor {fn}{args!r} [{helpers_name}]: line count",
                    want,
                    got,
                )
        for fn in REEXPORTS:
            for args in calls[fn]:
                want = outcome(getattr(module, fn), args)
                for name in CONTENDERS[1:]:
                    got = outcome(getattr(contenders[name], fn), args)
                    problems.check(got == want, f"{name} {fn}{args!r} [{helpers_name}]", want, got)
    workload.install(workload.REALISTIC)


def check_traces(contenders: dict[str, Any], table: Table, problems: Problems) -> None:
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
                for name, contender in contenders.items():
                    log.clear()
                    outcome(getattr(contender, fn), (inst_name, Recorder(placement, log)))
                    traces[name] = list(log)
                for name in CONTENDERS[1:]:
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


def sees_rebound(contender: Any, home: ModuleType) -> dict[str, bool]:
    """Whether `contender`'s placement code calls a rebound mirror generator
    and a rebound position helper, each rebound in `home`'s globals."""
    seen = {"_generate_mirror_code": 0, "_generate_position_code": 0}

    def mirror(inst_name: str, placement: Any) -> list[str]:
        seen["_generate_mirror_code"] += 1
        return [f"    {inst_name}.rebound()"]

    def position(value: Any, coord: str) -> str:
        seen["_generate_position_code"] += 1
        return "REBOUND"

    saved = {name: getattr(home, name) for name in seen}
    home._generate_mirror_code = mirror
    home._generate_position_code = position
    try:
        contender._generate_placement_code(*REBIND_RECORD)
    finally:
        for name, fn in saved.items():
            setattr(home, name, fn)
    return {name: count > 0 for name, count in seen.items()}


def check_rebinding(
    contenders: dict[str, Any], homes: dict[str, ModuleType], problems: Problems
) -> dict[str, bool]:
    """Every contender but mypyc-bound sees rebound siblings; returns what each saw."""
    result = {}
    for name in CONTENDERS:
        seen = sees_rebound(contenders[name], homes[name])
        result[name] = all(seen.values())
        if name != "mypyc-bound":
            problems.check(result[name], f"{name}: a rebound sibling is called", True, seen)
    return result


def check_behaviour(
    contenders: dict[str, Any], homes: dict[str, ModuleType], table: Table, calls: Calls
) -> tuple[int, dict[str, bool]]:
    """All checks; raises BehaviourMismatch listing the differences.  Returns
    the number of checks and which contenders saw a rebound sibling."""
    problems = Problems()
    check_records(table, problems)
    before = {name: set(vars(home)) for name, home in homes.items()}
    check_outputs(contenders, table, calls, problems)
    check_traces(contenders, table, problems)
    rebound = check_rebinding(contenders, homes, problems)
    for name, home in homes.items():
        added = sorted(set(vars(home)) - before[name])
        problems.check(not added, f"{name}: names written into its module's globals", [], added)
    problems.raise_if_any()
    return problems.checks, rebound


# ------------------------------------------------------------------ timing


def workloads(table: Table, calls: Calls) -> dict[str, tuple[tuple[Any, ...], ...]]:
    """The argument tuples each function is driven with."""
    pairs = tuple((inst_name, placement) for inst_name, placement in table)
    return {fn: pairs if fn in GENERATORS else calls[fn] for fn in FUNCTIONS}


Key = tuple[str, str, str]  # helper set, function, contender


def measure(
    contenders: dict[str, Any],
    native: ModuleType,
    work: dict[str, tuple[tuple[Any, ...], ...]],
    fns: Sequence[str],
    rounds: int,
    sample_ns: float,
) -> dict[Key, float]:
    """Median nanoseconds per call for each key.  Each round runs every helper
    set, function and contender, the contenders' order rotating from round to
    round; a sample repeats the workload to last about `sample_ns` (once when
    `sample_ns` is 0)."""
    call = {(c, fn): getattr(contenders[c], fn) for c in CONTENDERS for fn in fns}
    reps: dict[Key, int] = {}
    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in fns:
            for c in CONTENDERS:
                native.drive(call[c, fn], work[fn], 1)  # warm-up
                once = native.drive(call[c, fn], work[fn], 1)
                reps[helpers_name, fn, c] = max(1, round(sample_ns / max(once, 1)))
    samples: dict[Key, list[float]] = {key: [] for key in reps}
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            order = CONTENDERS[r % len(CONTENDERS) :] + CONTENDERS[: r % len(CONTENDERS)]
            for helpers_name, helpers in workload.HELPER_SETS.items():
                workload.install(helpers)
                for fn in fns:
                    for c in order:
                        key = (helpers_name, fn, c)
                        ns = native.drive(call[c, fn], work[fn], reps[key])
                        samples[key].append(ns / (reps[key] * len(work[fn])))
            gc.collect()
    finally:
        gc.enable()
        workload.install(workload.REALISTIC)
    return {key: statistics.median(values) for key, values in samples.items()}


def ratio(a: float, b: float) -> float:
    return a / b if b > 0 else float("nan")


# ---------------------------------------------------------------- callgrind


def callgrind_child(mode: str, records: int, fns: Sequence[str]) -> None:
    """Runs under callgrind: one counted pass per table, helper set, function and
    contender, each dumped under the label table/helpers/function/contender/calls."""
    contenders, _, native = load_contenders(os.environ["BENCH_MODULE"])
    if not native.under_valgrind():
        sys.exit("bench: --callgrind-child runs only under valgrind")
    if mode == "growth":
        tables = workload.growth_tables(records)
        who = ("module", "limit")
    else:
        tables = {"mixed": workload.make_table(records)}
        who = CONTENDERS
    native.start_instrumentation()
    for index, table in enumerate(tables.values()):
        work = workloads(table, reexport_calls(contenders["module"], table))
        for helpers_name, helpers in workload.HELPER_SETS.items():
            workload.install(helpers)
            for fn in fns:
                for c in who:
                    f = getattr(contenders[c], fn)
                    native.drive(f, work[fn], 1)  # warm-up, not counted
                    label = f"{index}/{helpers_name}/{fn}/{c}/{len(work[fn])}"
                    native.counted_drive(f, work[fn], 1, label)
    workload.install(workload.REALISTIC)


CgKey = tuple[int, str, str, str]  # table index, helper set, function, contender


def read_dumps(out_dir: Path) -> tuple[dict[CgKey, float], dict[CgKey, Path]]:
    """Instructions per call and dump file for each labelled dump in `out_dir`."""
    per_call: dict[CgKey, float] = {}
    files: dict[CgKey, Path] = {}
    for path in sorted(out_dir.glob("cg.out*")):
        text = path.read_text(errors="replace")
        label = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if not label or not total:
            continue
        index, helpers_name, fn, c, count = label.group(1).split("/")
        key = (int(index), helpers_name, fn, c)
        per_call[key] = int(total.group(1)) / max(int(count), 1)
        files[key] = path
    return per_call, files


def run_callgrind(
    module_name: str, mode: str, records: int, fns: Sequence[str], keep: Path | None = None
) -> tuple[dict[CgKey, float], dict[CgKey, Path], str]:
    """Instruction counts per call (empty with the reason when they cannot be
    had).  The dumps are kept in `keep` when given."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return {}, {}, "valgrind is not installed (apt-get install valgrind gives the counts)"
    import bench_native

    if not bench_native.HAVE_CALLGRIND:
        return {}, {}, "bench_native was built without <valgrind/callgrind.h>"
    BUILD.mkdir(parents=True, exist_ok=True)
    if keep is not None:
        shutil.rmtree(keep, ignore_errors=True)
        keep.mkdir(parents=True)
    with tempfile.TemporaryDirectory(prefix="callgrind-", dir=BUILD) as tmp:
        out_dir = keep or Path(tmp)
        cmd = [
            valgrind,
            "--tool=callgrind",
            "--instr-atstart=no",
            f"--callgrind-out-file={out_dir / 'cg.out'}",
            sys.executable,
            str(Path(__file__).resolve()),
            "--callgrind-child",
            mode,
            "--records",
            str(records),
            *(["--functions"] if len(fns) > 1 else []),
        ]
        env = dict(os.environ, BENCH_MODULE=module_name)
        res = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            return {}, {}, f"failed (exit {res.returncode}):\n{res.stdout}\n{res.stderr[-4000:]}"
        per_call, files = read_dumps(out_dir)
        return per_call, files, ""


# ------------------------------------------------------------------ output


def print_tables(
    records: int,
    cg_records: int,
    rounds: int,
    times: dict[Key, float],
    irs: dict[CgKey, float],
    fns: Sequence[str],
    why_no_ir: str,
) -> None:
    """One compact table per workload, then the goal."""
    nan = float("nan")
    for helpers_name in workload.HELPER_SETS:
        print(
            f"\nWorkload: mixed table, {helpers_name} helpers"
            f" (time: {records} records, median of {rounds} interleaved rounds;"
            f" Ir: callgrind, {cg_records} records)"
        )
        head = (
            f"  {'contender':<30} {'Ir/call':>9} {'ns/call':>9} {'Ir/module':>10} {'t/module':>9}"
        )
        for fn in fns:
            if len(fns) > 1:
                print(f"  {fn}")
            print(head)
            print("  " + "-" * (len(head) - 2))
            ir_m = irs.get((0, helpers_name, fn, "module"), nan)
            t_m = times[helpers_name, fn, "module"]
            for c in CONTENDERS:
                ir = irs.get((0, helpers_name, fn, c), nan)
                t = times[helpers_name, fn, c]
                print(
                    f"  {LABELS[c]:<30} {ir:9.0f} {t:9.1f} {ratio(ir, ir_m):10.2f}"
                    f" {ratio(t, t_m):9.2f}"
                )
        ir_m = irs.get((0, helpers_name, PLACEMENT, "module"), nan)
        ir_l = irs.get((0, helpers_name, PLACEMENT, "limit"), nan)
        value = ratio(ir_m, ir_l)
        if value == value:
            verdict = "met" if value <= GOAL else "not met"
            print(f"  goal: module <= {GOAL:.2f} x limit in Ir per call: {value:.2f}, {verdict}")
        else:
            print(f"  goal: module <= {GOAL:.2f} x limit in Ir per call: no counts ({why_no_ir})")
    print(
        "\n  * not the module's rule: mypyc binds the calls between functions of one"
        " compiled module at build time, so it does not see a rebound sibling"
        "\n  goals are reported, never enforced"
    )


def print_growth(module_name: str, records: int) -> None:
    """Instructions per call of the module and the limit as the text grows."""
    print(f"\nGrowth: Ir per call of {PLACEMENT}, {records} records of the mixed table")
    irs, _, why = run_callgrind(module_name, "growth", records, (PLACEMENT,))
    if not irs:
        print(f"  skipped: {why}")
        return
    names = list(workload.growth_tables(records))
    head = (
        f"  {'table':<28} {'module':>9} {'limit':>9} {'mod/lim':>8}   "
        f"{'module':>9} {'limit':>9} {'mod/lim':>8}"
    )
    print(f"  {'':<28} {'realistic helpers':^28}   {'trivial helpers':^28}")
    print(head)
    print("  " + "-" * (len(head) - 2))
    for index, name in enumerate(names):
        cells = []
        for helpers_name in workload.HELPER_SETS:
            m = irs.get((index, helpers_name, PLACEMENT, "module"), float("nan"))
            lim = irs.get((index, helpers_name, PLACEMENT, "limit"), float("nan"))
            cells.append(f"{m:9.0f} {lim:9.0f} {ratio(m, lim):8.2f}")
        print(f"  {name:<28} " + "   ".join(cells))


def annotate(path: Path, inclusive: bool) -> tuple[int, dict[str, int]]:
    """Program total and cost by function of one dump, by callgrind_annotate.
    A function's rows from several source files (its inlined parts) are added
    up; the functions of the module and of the limit are prefixed with
    "module:" and "limit:".  The frames that were already running when the
    counters were zeroed (the driver and its callers) come out with the whole
    total; they are left out."""
    tool = shutil.which("callgrind_annotate")
    if tool is None:
        return 0, {}
    res = subprocess.run(
        [
            tool,
            f"--inclusive={'yes' if inclusive else 'no'}",
            "--auto=no",
            "--threshold=100",
            str(path),
        ],
        capture_output=True,
        text=True,
    )
    total = 0
    costs: dict[str, int] = {}
    for line in res.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = cost
        elif not total or cost < 0.995 * total:
            name = function_name(m.group(2))
            costs[name] = costs.get(name, 0) + cost
    return total, costs


def function_name(where: str) -> str:
    """The function of a callgrind_annotate row, without its source, object
    and recursion depth; prefixed by whose code it is when it is the module's
    (by its object or its namespace) or the limit's (by its object or its
    source file)."""
    m = re.match(r"^(.*?):(.*?)(?: \[(.*)\])?$", where)
    if not m:
        return where
    source, function, obj = m.groups()
    function = re.sub(r"'\d+$", "", function)
    obj_name = Path(obj).name if obj else ""
    if obj_name.startswith("from_yaml_gen_patch") or function.startswith("fygp::"):
        return "module: " + function
    if obj_name.startswith("bench_native") or source.endswith("bench/native.cpp"):
        return "driver: " + function
    # The interpreter is C: the limit's C++ names are the only ones in an
    # anonymous namespace outside the module's.
    if (
        obj_name.startswith("bench_limit")
        or source.endswith("bench/limit.cpp")
        or "(anonymous namespace)::" in function
    ):
        return "limit: " + function
    return function


def print_profile(files: dict[CgKey, Path], calls: int) -> None:
    """Where the module's placement call spends its instructions beyond the
    limit's: self cost by interpreter function, module against limit, with
    the module's and the limit's own code each as one row; then the inclusive
    cost of the module's own functions."""
    for helpers_name in workload.HELPER_SETS:
        mod = files.get((0, helpers_name, PLACEMENT, "module"))
        lim = files.get((0, helpers_name, PLACEMENT, "limit"))
        if mod is None or lim is None:
            continue
        print(f"\nProfile: {PLACEMENT}, {helpers_name} helpers, module against the limit")
        m_total, m_self = annotate(mod, inclusive=False)
        l_total, l_self = annotate(lim, inclusive=False)
        if not m_self:
            print("  (callgrind_annotate not found or gave nothing)")
            return
        if any("???:0x" in name or name.startswith("module: 0x") for name in m_self):
            print(
                "  (the installed module is stripped: reinstall it with"
                " `pip install -C install.strip=false .` to see its function names)"
            )
        rows: dict[str, list[int]] = {}
        for costs, i in ((m_self, 0), (l_self, 1)):
            for name, cost in costs.items():
                key = (
                    name.split(":")[0] + "'s own code"
                    if name.startswith(("module:", "limit:"))
                    else name
                )
                rows.setdefault(key, [0, 0])[i] += cost
        print(
            f"  self cost, Ir per call: module {m_total / calls:.0f}, limit {l_total / calls:.0f};"
            " largest differences"
        )
        print(f"    {'module':>7} {'limit':>7} {'excess':>7}  function")
        ranked = sorted(rows.items(), key=lambda item: -abs(item[1][0] - item[1][1]))
        for name, (m, lo) in ranked[:30]:
            print(f"    {m / calls:7.0f} {lo / calls:7.0f} {(m - lo) / calls:+7.0f}  {name[:100]}")
        for who, path in (("module", mod), ("limit", lim)):
            _, incl = annotate(path, inclusive=True)
            own = sorted(((c, n) for n, c in incl.items() if n.startswith(who + ":")), reverse=True)
            print(f"  inclusive cost of the {who}'s own functions, Ir per call:")
            for cost, name in own[:20]:
                print(f"    {cost / calls:7.0f}  {name[len(who) + 2 :][:100]}")


# ---------------------------------------------------------------- main


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: few records, few rounds")
    ap.add_argument("--rounds", type=int, help="interleaved rounds (default 25, quick 3)")
    ap.add_argument("--records", type=int, help="records in the table (default 1000, quick 300)")
    ap.add_argument(
        "--sample-ms", type=float, help="length of one sample (default 10, quick: 1 pass)"
    )
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument(
        "--functions",
        action="store_true",
        help="rows for every function (rotation, mirror, move, re-exports), not only placement",
    )
    ap.add_argument(
        "--growth",
        action="store_true",
        help="Ir per call of module and limit against name length and number size",
    )
    ap.add_argument(
        "--profile",
        action="store_true",
        help="where the module's instructions go beyond the limit's (callgrind_annotate)",
    )
    ap.add_argument(
        "--module",
        default="tessarin.core.from_yaml_gen_patch",
        help="module under test (default: %(default)s)",
    )
    ap.add_argument("--callgrind-child", metavar="MODE", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    fns = FUNCTIONS if args.functions else (PLACEMENT,)
    records = args.records or (300 if args.quick else 1000)
    if args.callgrind_child:
        callgrind_child(args.callgrind_child, records, fns)
        return 0
    rounds = args.rounds or (3 if args.quick else 25)
    sample_ns = 0.0 if args.quick and args.sample_ms is None else (args.sample_ms or 10) * 1e6

    contenders, homes, native = load_contenders(args.module)
    module = contenders["module"]
    print(f"module: {module.__name__} from {module.__file__}")
    print(f"python: {sys.version.split()[0]} at {sys.executable}")

    table = workload.make_table(records)
    counts = workload.coverage(table)
    missing = [b for b in workload.ALL_BRANCHES if not counts[b]]
    if missing:
        print(f"bench: the table misses branches: {', '.join(missing)}", file=sys.stderr)
        return 1
    print(f"table: {records} records, every branch taken (fewest: {min(counts.values())} records)")

    calls = reexport_calls(module, table)
    try:
        checks, rebound = check_behaviour(contenders, homes, table, calls)
    except BehaviourMismatch as exc:
        print(f"bench: the contenders do not behave as the module does: {exc}", file=sys.stderr)
        return 1
    print(
        f"checks: {checks} passed: the module's output (floor: its line count) on every record"
        " and re-export call, its reads and helper calls in order, fields on the instances only,"
        " no names written into a module's globals"
    )
    print(
        "rebound siblings seen: "
        + ", ".join(f"{c} {'yes' if rebound[c] else 'NO'}" for c in CONTENDERS)
    )
    work = workloads(table, calls)

    times = measure(contenders, native, work, fns, rounds, sample_ns)

    cg_records = 100 if args.quick else min(records, 1000)
    irs: dict[CgKey, float] = {}
    files: dict[CgKey, Path] = {}
    why = "skipped (--no-callgrind)"
    if not args.no_callgrind:
        keep = BUILD / "callgrind" if args.profile else None
        irs, files, why = run_callgrind(args.module, "main", cg_records, fns, keep)
    print_tables(records, cg_records, rounds, times, irs, fns, why)
    if args.growth:
        print_growth(args.module, 100 if args.quick else 300)
    if args.profile:
        if files:
            print_profile(files, cg_records)
            print(f"\n  (dumps kept in {BUILD / 'callgrind'})")
        else:
            print(f"\nProfile: no counts ({why})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
