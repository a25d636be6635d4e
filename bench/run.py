"""Benchmark of ``tessarin.core.from_yaml_gen_patch``.

Four contenders run the same workloads in one process, interleaved round-robin:

* ``module``: the compiled module, as installed in this interpreter;
* ``twin``: its pure-Python twin, the model of the rules in ``tests/model.py``;
* ``mypyc``: the same twin compiled with mypyc (built by ``bench/build.py``);
* ``floor``: the unavoidable work of each call without building any text, in
  C++ (``bench/native.cpp``, also built by ``bench/build.py``).

Every call is made from a C++ loop (``bench_native.drive``), so the loop costs
the same for all.  The workloads are a mixed table of placement records, run
once with the upstream stand-in's own helpers ("realistic") and once with
C-level helpers ("trivial") installed on it.  Before timing, the outputs of the
twins and of the floor are checked against the module's for every record, and
the attribute reads and helper calls of all four are compared call by call.

The run prints the time per call, the ratios, the targets beside them, and
instruction counts per call from callgrind when valgrind is installed.  It
never fails on a timing; it fails on a difference in behaviour.

    python bench/run.py [--quick] [--rounds N] [--records N] [--no-callgrind]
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
from types import ModuleType
from typing import Any

BENCH = Path(__file__).resolve().parent
REPO = BENCH.parent
BUILD = Path(os.environ.get("BENCH_BUILD_DIR") or REPO / "build" / "bench").resolve()
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

for path in (BUILD / "mypyc", BUILD, BENCH, REPO / "tests", REPO / "tests" / "upstream"):
    if str(path) not in sys.path:
        sys.path.insert(0, str(path))

import workload  # noqa: E402

GENERATORS = (
    "_generate_placement_code",
    "_generate_rotation_code",
    "_generate_mirror_code",
    "_generate_move_code",
)
REEXPORTS = workload.HELPER_NAMES
FUNCTIONS = GENERATORS + REEXPORTS
CONTENDERS = ("module", "twin", "mypyc", "floor")

# Targets for _generate_placement_code on the mixed table: (ratio, helper set,
# bound, whether the ratio must be at least (True) or at most (False) the bound).
TARGETS = (
    ("twin/module", "trivial", 5.0, True),
    ("twin/module", "realistic", 3.0, True),
    ("mypyc/module", "trivial", 1.5, True),
    ("mypyc/module", "realistic", 1.5, True),
    ("module/floor", "trivial", 1.3, False),
    ("module/floor", "realistic", 1.3, False),
)


class BehaviourMismatch(Exception):
    """The contenders do not behave alike on the workload."""


def load_contenders(module_name: str) -> tuple[dict[str, ModuleType], ModuleType]:
    """The four contender modules by name, and the native driver module."""
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        sys.exit(f"bench: cannot import {module_name} ({exc}); install the project first")
    built = {}
    for name in ("bench_native", "mypyc_twin"):
        try:
            built[name] = importlib.import_module(name)
        except ImportError as exc:
            sys.exit(f"bench: cannot import {name} ({exc}); run bench/build.py first")
        origin = built[name].__file__ or ""
        if not origin.endswith(EXT_SUFFIX):
            sys.exit(f"bench: {name} was found at {origin}, not as a compiled extension")
    import model as twin

    contenders = {
        "module": module,
        "twin": twin,
        "mypyc": built["mypyc_twin"],
        "floor": built["bench_native"],
    }
    return contenders, built["bench_native"]


def reexport_calls(
    module: ModuleType, table: Sequence[tuple[str, Any]]
) -> dict[str, tuple[tuple[Any, ...], ...]]:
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


def check_behaviour(
    contenders: dict[str, ModuleType],
    table: Sequence[tuple[str, Any]],
    calls: dict[str, tuple[tuple[Any, ...], ...]],
) -> int:
    """Compares every contender with the module on every workload call; raises
    BehaviourMismatch listing the differences.  Returns the number of checks."""
    module = contenders["module"]
    problems: list[str] = []
    checks = 0

    def differ(what: str, want: Any, got: Any) -> None:
        if len(problems) < 20:
            problems.append(f"{what}:\n      module: {want!r}\n      got:    {got!r}")
        else:
            problems.append("")

    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in GENERATORS:
            for inst_name, placement in table:
                args = (inst_name, placement)
                want = outcome(getattr(module, fn), args)
                if want[0] != "ok" or not all(
                    type(line) is str and line.startswith("    ") for line in want[1]
                ):
                    differ(f"module {fn}{args!r} [{helpers_name}]: not code lines", want, None)
                for name in ("twin", "mypyc"):
                    got = outcome(getattr(contenders[name], fn), args)
                    checks += 1
                    if got != want:
                        differ(f"{name} {fn}{args!r} [{helpers_name}]", want, got)
                got = outcome(getattr(contenders["floor"], fn), args)
                checks += 1
                if want[0] == "ok" and got != ("ok", [None] * len(want[1])):
                    differ(f"floor {fn}{args!r} [{helpers_name}]: line count", want, got)
        for fn in REEXPORTS:
            for args in calls[fn]:
                want = outcome(getattr(module, fn), args)
                for name in ("twin", "mypyc", "floor"):
                    got = outcome(getattr(contenders[name], fn), args)
                    checks += 1
                    if got != want:
                        differ(f"{name} {fn}{args!r} [{helpers_name}]", want, got)

    # Attribute reads and upstream helper calls, in order, with logging helpers.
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
                for name in ("twin", "mypyc", "floor"):
                    checks += 1
                    if traces[name] != traces["module"]:
                        differ(
                            f"{name} {fn}({inst_name!r}, {placement!r}): reads and calls",
                            traces["module"],
                            traces[name],
                        )
    finally:
        workload.install(workload.REALISTIC)

    if problems:
        shown = "\n  ".join(p for p in problems if p)
        raise BehaviourMismatch(f"{len(problems)} difference(s), the first ones:\n  {shown}")
    return checks


def workloads(
    table: Sequence[tuple[str, Any]], calls: dict[str, tuple[tuple[Any, ...], ...]]
) -> dict[str, tuple[tuple[Any, ...], ...]]:
    """The argument tuples each function is driven with."""
    pairs = tuple((inst_name, placement) for inst_name, placement in table)
    return {fn: pairs if fn in GENERATORS else calls[fn] for fn in FUNCTIONS}


Key = tuple[str, str, str]  # helper set, function, contender


def measure(
    contenders: dict[str, ModuleType],
    native: ModuleType,
    work: dict[str, tuple[tuple[Any, ...], ...]],
    rounds: int,
    sample_ns: float,
) -> dict[Key, list[float]]:
    """Nanoseconds per call, one sample per round for each key.  Each round runs
    every helper set, function and contender, the contenders' order rotating
    from round to round; a sample repeats the workload to last about
    `sample_ns` (once when `sample_ns` is 0)."""
    fns = {(c, fn): getattr(contenders[c], fn) for c in CONTENDERS for fn in FUNCTIONS}
    reps: dict[Key, int] = {}
    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in FUNCTIONS:
            for c in CONTENDERS:
                native.drive(fns[c, fn], work[fn], 1)  # warm-up
                once = native.drive(fns[c, fn], work[fn], 1)
                reps[helpers_name, fn, c] = max(1, round(sample_ns / max(once, 1)))
    samples: dict[Key, list[float]] = {key: [] for key in reps}
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            order = CONTENDERS[r % len(CONTENDERS) :] + CONTENDERS[: r % len(CONTENDERS)]
            for helpers_name, helpers in workload.HELPER_SETS.items():
                workload.install(helpers)
                for fn in FUNCTIONS:
                    for c in order:
                        key = (helpers_name, fn, c)
                        ns = native.drive(fns[c, fn], work[fn], reps[key])
                        samples[key].append(ns / (reps[key] * len(work[fn])))
            gc.collect()
    finally:
        gc.enable()
        workload.install(workload.REALISTIC)
    return samples


def ratio(a: float, b: float) -> float:
    return a / b if b > 0 else float("inf")


def print_times(samples: dict[Key, list[float]], rounds: int) -> dict[Key, float]:
    """Prints the table of times and ratios; returns the medians."""
    med = {key: statistics.median(values) for key, values in samples.items()}
    print(f"\nTime per call, ns (median of {rounds} interleaved rounds)")
    head = (
        f"{'helpers':<10} {'function':<25} {'module':>8} {'twin':>8} {'mypyc':>8} {'floor':>8}"
        f" {'twin/mod':>9} {'mypyc/mod':>10} {'mod/floor':>10}"
    )
    print(head)
    print("-" * len(head))
    for helpers_name in workload.HELPER_SETS:
        for fn in FUNCTIONS:
            t = {c: med[helpers_name, fn, c] for c in CONTENDERS}
            print(
                f"{helpers_name:<10} {fn:<25} {t['module']:8.1f} {t['twin']:8.1f}"
                f" {t['mypyc']:8.1f} {t['floor']:8.1f}"
                f" {ratio(t['twin'], t['module']):9.2f} {ratio(t['mypyc'], t['module']):10.2f}"
                f" {ratio(t['module'], t['floor']):10.2f}"
            )
    return med


def print_targets(med: dict[Key, float]) -> None:
    fn = "_generate_placement_code"
    print(f"\nTargets for {fn} on the mixed table (measured in this run)")
    for name, helpers_name, bound, at_least in TARGETS:
        num, den = name.split("/")
        t = {c: med[helpers_name, fn, c] for c in CONTENDERS}
        value = ratio(t[num], t[den])
        met = value >= bound if at_least else value <= bound
        sign = ">=" if at_least else "<="
        label = f"{name}, {helpers_name} helpers"
        verdict = "met" if met else "MISSED"
        # What the ratio would be if the module took no more than the floor.
        best = f"   at the floor {ratio(t[num], t['floor']):5.2f}" if den == "module" else ""
        print(
            f"  {label:<32} target {sign} {bound:4.2f}   measured {value:5.2f}   {verdict:<6}{best}"
        )
    print("  (targets are reported, not enforced)")


# ---------------------------------------------------------------- callgrind


def callgrind_child(out_dir: str, records: int) -> None:
    """Runs under callgrind: one counted pass per helper set, function and
    contender, each dumped under the label helpers/function/contender/calls."""
    contenders, native = load_contenders(os.environ["BENCH_MODULE"])
    if not native.under_valgrind():
        sys.exit("bench: --callgrind-child runs only under valgrind")
    table = workload.make_table(records)
    work = workloads(table, reexport_calls(contenders["module"], table))
    native.start_instrumentation()
    for helpers_name, helpers in workload.HELPER_SETS.items():
        workload.install(helpers)
        for fn in FUNCTIONS:
            for c in CONTENDERS:
                f = getattr(contenders[c], fn)
                native.drive(f, work[fn], 1)  # warm-up, not counted
                native.counted_drive(f, work[fn], 1, f"{helpers_name}/{fn}/{c}/{len(work[fn])}")
    workload.install(workload.REALISTIC)


def read_dumps(out_dir: Path) -> tuple[dict[Key, float], dict[Key, Path]]:
    """Instructions per call and dump file for each labelled dump in `out_dir`."""
    per_call: dict[Key, float] = {}
    files: dict[Key, Path] = {}
    for path in sorted(out_dir.glob("cg.out*")):
        text = path.read_text(errors="replace")
        label = re.search(r"^desc: Trigger: Client Request: (\S+)$", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if not label or not total:
            continue
        helpers_name, fn, c, count = label.group(1).split("/")
        per_call[helpers_name, fn, c] = int(total.group(1)) / int(count)
        files[helpers_name, fn, c] = path
    return per_call, files


def annotate(path: Path, inclusive: bool) -> tuple[int, list[tuple[int, str]]]:
    """Program total and (cost, function) rows of one dump, by callgrind_annotate.
    The frames that were already running when the counters were zeroed (the
    driver and its callers) come out with the whole total; they are left out."""
    tool = shutil.which("callgrind_annotate")
    if tool is None:
        return 0, []
    res = subprocess.run(
        [tool, f"--inclusive={'yes' if inclusive else 'no'}", "--threshold=100", str(path)],
        capture_output=True,
        text=True,
    )
    total = 0
    rows = []
    for line in res.stdout.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(.*)$", line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = cost
        elif not total or cost < 0.995 * total:
            rows.append((cost, m.group(2)))
    return total, rows


def short(where: str) -> str:
    """A function row of callgrind_annotate without its long source path."""
    m = re.match(r"^(.*?):(.*?)(?: \[(.*)\])?$", where)
    if not m:
        return where
    source, function, obj = m.groups()
    origin = Path(obj).name if obj else Path(source).name
    return f"{function}  [{origin}]"


def print_profile(path: Path, floor_path: Path | None, module_file: str, calls: int) -> None:
    """Self cost of the costliest functions in one dump of the module, per call,
    the module's own marked with '*'; the inclusive cost of the module's own
    functions; and the functions on which the module spends more than the floor."""
    total, rows = annotate(path, inclusive=False)
    if not rows:
        print("  (callgrind_annotate not found or gave nothing)")
        return
    print(f"  self cost, Ir per call (all functions: {total / calls:.0f}); * = the module")
    for cost, where in sorted(rows, reverse=True)[:25]:
        mark = "*" if module_file in where else " "
        print(f"  {mark} {cost / calls:7.0f}  {100 * cost / total:5.1f}%  {short(where)[:110]}")
    own = [(c, w) for c, w in rows if module_file in w]
    print(f"  the module's own code: {sum(c for c, _ in own) / calls:.0f} Ir per call, self")
    if any("???:0x" in w for _, w in own):
        print(
            "  (the installed module is stripped: reinstall it with"
            " `pip install -C install.strip=false .` to see its function names)"
        )
    _, inclusive = annotate(path, inclusive=True)
    own = sorted(((c, w) for c, w in inclusive if module_file in w), reverse=True)
    if own:
        print("  inclusive cost of the module's functions, Ir per call:")
        for cost, where in own[:20]:
            print(f"    {cost / calls:7.0f}  {short(where)[:110]}")
    if floor_path is None:
        return
    floor_total, floor_rows = annotate(floor_path, inclusive=False)
    delta: dict[str, int] = {}
    for cost, where in rows:
        delta[short(where)] = delta.get(short(where), 0) + cost
    for cost, where in floor_rows:
        delta[short(where)] = delta.get(short(where), 0) - cost
    print(
        f"  spent beyond the floor: {(total - floor_total) / calls:.0f} Ir per call;"
        " the functions with the largest excess of self cost:"
    )
    for name, cost in sorted(delta.items(), key=lambda item: -item[1])[:20]:
        mark = "*" if module_file in name else " "
        print(f"  {mark} {cost / calls:+7.0f}  {name[:110]}")


def run_callgrind(module_name: str, module_file: str, records: int, profile: bool) -> None:
    print("\nInstructions per call (callgrind)")
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("  skipped: valgrind is not installed (apt-get install valgrind gives the counts)")
        return
    import bench_native

    if not bench_native.HAVE_CALLGRIND:
        print("  skipped: bench_native was built without <valgrind/callgrind.h>")
        return
    BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="callgrind-", dir=BUILD) as tmp:
        out_dir = Path(tmp)
        cmd = [
            valgrind,
            "--tool=callgrind",
            "--instr-atstart=no",
            f"--callgrind-out-file={out_dir / 'cg.out'}",
            sys.executable,
            str(Path(__file__).resolve()),
            "--callgrind-child",
            str(out_dir),
            "--records",
            str(records),
        ]
        env = dict(os.environ, BENCH_MODULE=module_name)
        res = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            print(f"  failed (exit {res.returncode}):\n{res.stdout}\n{res.stderr[-4000:]}")
            return
        per_call, files = read_dumps(out_dir)
        print(f"  {records} records, one counted pass after one warm-up pass, Ir per call")
        head = (
            f"  {'helpers':<10} {'function':<25} {'module':>8} {'twin':>8} {'mypyc':>8}"
            f" {'floor':>8} {'twin/mod':>9} {'mypyc/mod':>10} {'mod/floor':>10}"
        )
        print(head)
        print("  " + "-" * (len(head) - 2))
        for helpers_name in workload.HELPER_SETS:
            for fn in FUNCTIONS:
                ir = {c: per_call.get((helpers_name, fn, c), float("nan")) for c in CONTENDERS}
                print(
                    f"  {helpers_name:<10} {fn:<25} {ir['module']:8.0f} {ir['twin']:8.0f}"
                    f" {ir['mypyc']:8.0f} {ir['floor']:8.0f}"
                    f" {ratio(ir['twin'], ir['module']):9.2f}"
                    f" {ratio(ir['mypyc'], ir['module']):10.2f}"
                    f" {ratio(ir['module'], ir['floor']):10.2f}"
                )
        if profile:
            for helpers_name in workload.HELPER_SETS:
                key = (helpers_name, "_generate_placement_code", "module")
                if key in files:
                    print(
                        f"\n  Where the module's _generate_placement_code spends its"
                        f" instructions, {helpers_name} helpers"
                    )
                    floor_key = (helpers_name, "_generate_placement_code", "floor")
                    print_profile(files[key], files.get(floor_key), module_file, records)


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
        "--profile",
        action=argparse.BooleanOptionalAction,
        help="print where the module's instructions go (default: on, off with --quick)",
    )
    ap.add_argument(
        "--module",
        default="tessarin.core.from_yaml_gen_patch",
        help="module under test (default: %(default)s)",
    )
    ap.add_argument("--callgrind-child", metavar="DIR", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    records = args.records or (300 if args.quick else 1000)
    if args.callgrind_child:
        callgrind_child(args.callgrind_child, records)
        return 0
    rounds = args.rounds or (3 if args.quick else 25)
    sample_ns = 0.0 if args.quick and args.sample_ms is None else (args.sample_ms or 10) * 1e6

    contenders, native = load_contenders(args.module)
    module = contenders["module"]
    print(f"module: {module.__name__} from {module.__file__}")
    print(f"python: {sys.version.split()[0]} at {sys.executable}")

    table = workload.make_table(records)
    counts = workload.coverage(table)
    missing = [b for b in workload.ALL_BRANCHES if not counts[b]]
    if missing:
        print(f"bench: the table misses branches: {', '.join(missing)}", file=sys.stderr)
        return 1
    print(f"table: {records} records; records per branch:")
    print("  " + ", ".join(f"{b} {counts[b]}" for b in workload.ALL_BRANCHES))

    calls = reexport_calls(module, table)
    try:
        checks = check_behaviour(contenders, table, calls)
    except BehaviourMismatch as exc:
        print(f"bench: the contenders do not behave as the module does: {exc}", file=sys.stderr)
        return 1
    print(f"behaviour: twin, mypyc twin and floor agree with the module ({checks} checks)")
    print(
        "note: mypyc binds calls between functions of one compiled module at build time,"
        " so the mypyc twin calls its siblings directly, without the global lookups"
        " that the module, the twin and the floor make"
    )
    work = workloads(table, calls)
    print("calls per pass: " + ", ".join(f"{fn} {len(work[fn])}" for fn in FUNCTIONS))

    samples = measure(contenders, native, work, rounds, sample_ns)
    med = print_times(samples, rounds)
    print_targets(med)

    if args.no_callgrind:
        print("\nInstructions per call (callgrind): skipped (--no-callgrind)")
    else:
        cg_records = 100 if args.quick else min(records, 1000)
        run_callgrind(
            args.module,
            Path(module.__file__ or "").name,
            cg_records,
            profile=not args.quick if args.profile is None else args.profile,
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
