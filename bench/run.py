"""Benchmark of the module against its peers, and where its instructions go.

The contenders (``bench/contenders.py``): the module, its Python twin, the
twin compiled with mypyc obeying the module's rule, the twin compiled with
its sibling calls bound at build time (marked ``*``, for comparison), and the
upstream's own placement function, which a user replaces (the stand-in's
original, timed and counted but not held to the module's behaviour).
The workload (``bench/workload.py``): a mixed table of placement records
taking every branch, run once with the upstream stand-in's own helpers
("realistic") and once with C-level helpers ("trivial").

1. The checks (``bench/checks.py``): every contender but the upstream's own
   behaves as the module does; the run stops on a difference.
2. Time per call with pyperf (``bench/timing.py``, worker processes of its
   own), printed first in a few plain lines: the module, the upstream's own
   function and the Python twin.
3. Instructions per call with callgrind (``bench/counts.py``), then the
   module's call split by where its instructions go, and the instructions
   of the stack guard's check per guarded entry.

Every measuring process makes the table afresh and nothing asks for the
records' ``__dict__``, so every column measures records in the same state.
Goals are reported, never enforced; only a difference in behaviour fails.

    python bench/run.py [--quick] [--records N] [--functions] [--growth] [--no-callgrind]
"""

from __future__ import annotations

import argparse
import re
import subprocess
import sys
import tempfile
import textwrap
from collections.abc import Sequence
from pathlib import Path

import checks
import contenders
import counts
import pyperf
import timing
import workload

from catalog import FUNCTIONS, GENERATORS, HELPERS, MODULE, PLACEMENT

# Goal, reported: the module's own code at most this share of a realistic call.
OWN_GOAL = 0.05
NAN = float("nan")


def ratio(a: float, b: float) -> float:
    return a / b if b > 0 else NAN


# ------------------------------------------------------------------ timing


def run_timing(records: int, fns: Sequence[str], quick: bool) -> tuple[dict[str, float], str]:
    """Seconds per call by benchmark name, from pyperf, and how they were taken."""
    settings = (
        ["--processes", "2", "--values", "2", "--warmups", "1", "--min-time", "0.01"]
        if quick
        else []
    )
    how = (
        "pyperf, 2 worker processes of 2 values (quick)"
        if quick
        else "pyperf defaults: 20 worker processes of 3 values after 1 warm-up"
    )
    contenders.BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="pyperf-", dir=contenders.BUILD) as tmp:
        out = Path(tmp) / "times.json"
        cmd = [sys.executable, timing.__file__, "--quiet", "-o", str(out), *settings]
        cmd += ["--records", str(records), "--fns", ",".join(fns)]
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            sys.exit(f"bench: timing failed (exit {res.returncode}):\n{res.stderr[-4000:]}")
        suite = pyperf.BenchmarkSuite.load(str(out))
        return {b.get_name(): b.median() for b in suite.get_benchmarks()}, how + ", median"


# ------------------------------------------------------------------ output


def print_contenders(
    fns: Sequence[str], times: dict[str, float], how: str, irs: counts.Run, records: int
) -> None:
    """One table per helper set: Ir and ns per call of each contender, and
    their ratios to the module."""
    for helpers_name in workload.HELPER_SETS:
        print(f"\nContenders, mixed table, {helpers_name} helpers")
        print(f"  {records} records; ns: {how}; Ir: callgrind")
        head = (
            f"  {'contender':<30} {'Ir/call':>9} {'ns/call':>9} {'Ir/module':>10} {'t/module':>9}"
        )
        for fn in fns:
            if len(fns) > 1:
                print(f"  {fn}")
            print(head)
            print("  " + "-" * (len(head) - 2))
            row = {}
            for who in contenders.MEASURED:
                if not contenders.offers(who, fn, helpers_name):
                    continue
                found = counts.find(irs.passes, helpers=helpers_name, fn=fn, who=who)
                ir = found.per_call if found else NAN
                ns = times[timing.name_of(helpers_name, fn, who)] * 1e9
                row[who] = (ir, ns)
            for who, (ir, ns) in row.items():
                print(
                    f"  {contenders.LABELS[who]:<30} {ir:9.0f} {ns:9.1f}"
                    f" {ratio(ir, row['module'][0]):10.2f} {ratio(ns, row['module'][1]):9.2f}"
                )
    print(f"\n  {contenders.BOUND_NOTE}")
    print(f"  {UPSTREAM_NOTE}")
    if irs.why_not:
        print(f"  no instruction counts: {irs.why_not}")


UPSTREAM_NOTE = (
    "upstream's own: the stand-in's original _generate_placement_code, which writes the"
    " released generator's lines (one chained line per record), in plain Python"
)


def print_plain(times: dict[str, float], how: str, records: int) -> None:
    """The few lines a user reads first: the time of one placement call."""
    ns = {
        who: times[timing.name_of("realistic", PLACEMENT, who)] * 1e9
        for who in ("module", contenders.UPSTREAM_OWN, "twin")
    }
    print(f"\nIn short: one call of {PLACEMENT}, on {records} mixed records")
    print(f"  (the stand-in upstream library's own helpers; {how})")
    rows = {
        "module": "this module",
        contenders.UPSTREAM_OWN: "the upstream's own, which apply() replaces",
        "twin": "the module's rules in plain Python (tests/model.py)",
    }
    for who, label in rows.items():
        times_module = "" if who == "module" else f"  {ns[who] / ns['module']:5.2f} x the module"
        print(f"  {label:<52} {ns[who]:8.0f} ns{times_module}")
    say(
        """The upstream's own function here is the stand-in's double of the released one: it
        writes the released lines in plain Python, so its time stands for that of the
        released function, not for it exactly.  Below, "Ir" is instructions retired, counted
        by callgrind (valgrind): unlike a time, it is the same on every run of the same
        build, so it is what the rest of this report divides up."""
    )


def say(text: str, indent: str = "  ") -> None:
    """Prints a paragraph of commentary, wrapped and indented."""
    print(
        textwrap.fill(
            " ".join(text.split()), width=96, initial_indent=indent, subsequent_indent="    "
        )
    )


def short(function: str) -> str:
    """A C++ function's name without its namespaces and parameters."""
    name = re.sub(r"\(.*", "", function.replace("(anonymous namespace)::", ""))
    return name.rsplit("::", 1)[-1]


def print_split(split: counts.Split, calls: int, helpers_name: str) -> float:
    """The table of where one call's instructions go; returns the share of
    the module's own code."""
    entered = split.entered or 1
    print(f"\nWhere a call's instructions go: {PLACEMENT}, {helpers_name} helpers")
    print(
        f"  {split.entered / calls:.0f} Ir per call inside the module's entry"
        f" (the C loop's step around it: {(split.total - split.entered) / calls:.0f} more)"
    )
    head = f"  {'category':<24} {'Ir/call':>8} {'share':>6}  {'whose':<12} {'under the rules'}"
    print(head)
    print("  " + "-" * (len(head) + 8))
    for name, whose, rules in counts.CATEGORIES:
        ir = split.by_category.get(name, 0)
        if not ir and name == "other calls out":
            continue
        print(f"  {name:<24} {ir / calls:8.0f} {ir / entered:6.1%}  {whose:<12} {rules}")
    shown = sum(split.by_category.values())
    print(f"  {'sum':<24} {shown / calls:8.0f} {shown / entered:6.1%}")
    if split.other:
        top = sorted(split.other.items(), key=lambda kv: -kv[1])[:5]
        print("  other calls out: " + ", ".join(f"{n} {c / calls:.0f}" for n, c in top))
    if split.named:
        top = sorted(split.own.items(), key=lambda kv: -kv[1])[:6]
        print(
            "  largest parts of the module's own code: "
            + ", ".join(f"{short(n)} {c / calls:.0f}" for n, c in top)
        )
    else:
        print("  (the module's symbols are missing: its own code is not divided further)")
    return split.by_category.get(counts.MODULE_OWN, 0) / entered


LEGEND = """
    How: every instruction is either the module's own (its object file) or inside a call
    it makes out of it, put in a category by the function called; the module's own
    functions that write numbers or copy the lines' pieces count there.  "rules": the work
    is what the module's rules ask for, done by the interpreter's own functions (each
    helper called, each attribute read afresh, the truth of values, a str per line, one
    list); "cacheable": the rules ask for the lookup's result, which a cache could give;
    "choice": how the module does it is its own (the recursion guard against cycles of
    rebound functions, the copying of the pieces, the number formatter, the binding,
    exact-str tests and control flow).
"""


def print_savings(prof: counts.Profile, split: counts.Split, calls: int) -> None:
    """What an implementation could still save, derived from the counts."""
    per = 1 / calls
    entered = split.entered or 1
    get_module = split.out.get("PyImport_GetModule", (0, 0))[1]
    fetch = split.out.get("_PyObject_LookupAttr", split.out.get("PyObject_GetOptionalAttr", (0, 0)))
    lookups = split.by_category.get("global lookups", 0)
    n_init, initialising = counts.edge(prof, "PyImport_GetModule", "import_ensure_initialized")
    modules = get_module - initialising
    cacheable = lookups + modules + fetch[1]
    reads = split.out.get("PyObject_GetAttr", (0, 0))
    _, generic = counts.edge(prof, "PyObject_GetAttr", "PyObject_GenericGetAttr")
    print()
    say(LEGEND)
    print("\n  What an implementation could still save, from these counts:")
    say(
        f"""- A cache of the lookups, kept valid with the dict-watcher API: at most the global
        lookups ({lookups * per:.0f} Ir), the sys.modules lookups inside PyImport_GetModule
        ({modules * per:.0f} Ir: its {get_module * per:.0f} less the initialising test) and
        the fetch of the helper from the upstream module ({fetch[1] * per:.0f} Ir), together
        {cacheable * per:.0f} Ir per call ({cacheable / entered:.1%}), less a check of the
        cache at each use.  Price: watchers on the module's globals, the builtins, sys.modules
        and the upstream module's dict; another path for 3.11, which has no watcher API; more
        process state, cleared by every write to those dicts; and the order of the lookups,
        which the rules fix, stated a second time in the cache."""
    )
    if initialising:
        say(
            f"""- Skipping the interpreter's test for a module still being initialised, inside
            PyImport_GetModule ({n_init * per:.1f} tests per call), would save
            {initialising * per:.0f} Ir more; the from-import steps must keep it, so that
            saving is outside the rules; the twin (tests/model.py) makes the same test, on the
            upstream module's __spec__."""
        )
    say(
        f"""So a call with such a cache would count no fewer than about
        {(split.entered - cacheable) * per:.0f} Ir under the module's rules (its
        {split.entered * per:.0f} less {cacheable * per:.0f}), and about
        {(split.entered - cacheable - initialising) * per:.0f} Ir with the initialising test
        skipped as well.""",
        indent="    ",
    )
    if generic:
        say(
            f"""- Calling the record type's tp_getattro directly instead of PyObject_GetAttr
            ({reads[0] * per:.1f} reads per call) would save the wrapper, at most
            {(reads[1] - generic) * per:.0f} Ir (PyObject_GetAttr's {reads[1] * per:.0f} less
            the {generic * per:.0f} of PyObject_GenericGetAttr it calls), at the price of
            restating its checks (a str name, a type without the slot) in the module."""
        )
    say(
        """- The module's own code is what an implementation chooses: these counts show where it
        goes, not how much less another one would need."""
    )


def print_guard(found: counts.Counted) -> None:
    """What the stack guard's check costs one guarded entry."""
    n = int(found.label["calls"])  # type: ignore[call-overload]
    version = sys.version.split()[0]
    ir = counts.source_cost(found.profile, counts.GUARD_SOURCE)
    # The module's only thread-local variables are the guard's.
    tls = sum(
        cost
        for ((c_obj, _), (_, t_fn)), (_, cost) in found.profile.edges.items()
        if counts.is_module(c_obj) and t_fn == "__tls_get_addr"
    )
    print(f"\nThe stack guard on Python {version}, per guarded entry")
    if ir is None:
        print("  no line information in the module: the guard's check is not told apart")
        return
    print(
        f"  {ir / n:.1f} Ir in the guard's check (core/{counts.GUARD_SOURCE}, inlined, with the"
        f" calls it makes), {tls / n:.1f} of them in __tls_get_addr"
    )
    say(
        f"""Counted on {n} calls of {counts.GUARD_FN} with an unrotated record, each of them one
        entry into the module under the guard that does next to nothing else there
        ({found.per_call:.0f} Ir per call in all): the instructions the unstripped copy's line
        tables place in core/{counts.GUARD_SOURCE}, and the calls made from them, the lookup of
        the thread's own bounds among them where the thread-local variable's model needs a
        call."""
    )


def print_growth(run: counts.Run) -> None:
    """Ir per call and the own code's share as the text grows."""
    if run.why_not:
        print(f"\nGrowth: no counts ({run.why_not})")
        return
    tables = list(dict.fromkeys(str(p.label["table"]) for p in run.passes))
    print(f"\nGrowth: {PLACEMENT}, Ir per call and the module's own code in it")
    print(f"  {'':<28} {'realistic helpers':^30}   {'trivial helpers':^30}")
    head = f"  {'table':<28}" + f" {'Ir/call':>9} {'own':>7} {'share':>6} {'text':>6}" * 2
    print(head)
    print("  " + "-" * (len(head) - 2))
    for table in tables:
        cells = []
        for helpers_name in workload.HELPER_SETS:
            found = counts.find(run.passes, table=table, helpers=helpers_name)
            if found is None:
                cells.append(f" {'':>9} {'':>7} {'':>6} {'':>6}")
                continue
            split = counts.split(found.profile)
            n = int(found.label["calls"])  # type: ignore[call-overload]
            own = split.by_category.get(counts.MODULE_OWN, 0)
            text = split.by_category.get("building the lines", 0) + split.by_category.get(
                "number text", 0
            )
            cells.append(
                f" {split.entered / n:9.0f} {own / n:7.0f} {own / (split.entered or 1):6.1%}"
                f" {text / n:6.0f}"
            )
        print(f"  {table:<28}" + "".join(cells))
    print("  (own: the module's own code; text: building the lines and number text)")


# ---------------------------------------------------------------- main


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: few records, short timing")
    ap.add_argument("--records", type=int, help="records in the table (default 1000, quick 100)")
    ap.add_argument("--no-callgrind", action="store_true", help="skip the instruction counts")
    ap.add_argument(
        "--functions",
        action="store_true",
        help="rows for every function (rotation, mirror, move, re-exports), not only placement",
    )
    ap.add_argument(
        "--growth", action="store_true", help="Ir per call against name length and number size"
    )
    args = ap.parse_args(argv)

    fns = (
        tuple(f for f in FUNCTIONS if f in GENERATORS or f in HELPERS)
        if args.functions
        else (PLACEMENT,)
    )
    # The same records for every column: the time and the counts.
    records = args.records or (100 if args.quick else 1000)

    loaded = contenders.load()
    module = loaded["module"]

    table = workload.make_table(records)
    covered = workload.coverage(table)
    missing = [b for b in workload.ALL_BRANCHES if not covered[b]]
    if missing:
        print(f"bench: the table misses branches: {', '.join(missing)}", file=sys.stderr)
        return 1
    calls = workload.reexport_calls(module, table)
    try:
        checked, rebound = checks.check_behaviour(loaded, table, calls)
    except checks.BehaviourMismatch as exc:
        print(f"bench: the contenders do not behave as the module does: {exc}", file=sys.stderr)
        return 1
    where = module.__file__

    times, how = run_timing(records, fns, args.quick)
    print_plain(times, how, records)

    print(f"\nmodule: {MODULE} from {where}")
    print(f"python: {sys.version.split()[0]} at {sys.executable}")
    print(f"table: {records} records, every branch taken (fewest: {min(covered.values())} records)")
    print(
        f"checks: {checked} passed: the module's output on every record and re-export call,"
        " its reads and helper calls in order, no field on the records' class, no names"
        " written into a module's globals"
    )
    print(
        "rebound siblings seen: "
        + ", ".join(f"{c} {'yes' if rebound[c] else 'NO'}" for c in contenders.NAMES)
    )
    del table, calls, loaded, module
    no_counts = counts.Run([], "", "skipped (--no-callgrind)")
    irs = no_counts if args.no_callgrind else counts.run(contenders.MEASURED, fns, records)
    print_contenders(fns, times, how, irs, records)
    if args.no_callgrind:
        return 0

    copy = contenders.MODULE_COPY
    named = counts.run(("module",), (PLACEMENT,), records, module_path=copy, guard_calls=records)
    if named.why_not:
        print(f"\nWhere a call's instructions go: no counts ({named.why_not})")
        return 0
    shares = {}
    for helpers_name in workload.HELPER_SETS:
        found = counts.find(named.passes, helpers=helpers_name, fn=PLACEMENT)
        installed = counts.find(irs.passes, helpers=helpers_name, fn=PLACEMENT, who="module")
        if found is None:
            continue
        n = int(found.label["calls"])  # type: ignore[call-overload]
        split = counts.split(found.profile)
        shares[helpers_name] = print_split(split, n, helpers_name)
        if installed is not None:
            where = Path(named.module).resolve().relative_to(contenders.REPO)
            print(
                f"  counted on the unstripped copy {where}: {found.per_call:.0f} Ir per call"
                f" in all, the installed module {installed.per_call:.0f}"
            )
        if helpers_name == "realistic":
            print_savings(found.profile, split, n)
    guard = counts.find(named.passes, table=counts.GUARD_TABLE)
    if guard is not None:
        print_guard(guard)
    if "realistic" in shares:
        share = shares["realistic"]
        verdict = "met" if share <= OWN_GOAL else "not met"
        print(
            f"\n  goal: the module's own code at most {OWN_GOAL:.0%} of a realistic call:"
            f" {share:.1%}, {verdict} (reported, never enforced)"
        )
    if args.growth:
        print_growth(counts.run(("module",), (PLACEMENT,), 100 if args.quick else 300, True, copy))
    return 0


if __name__ == "__main__":
    sys.exit(main())
