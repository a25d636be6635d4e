"""Instruction counts of the benchmark, taken with callgrind.

One process under callgrind (this file, run with ``--child``) makes the
table afresh, as every measuring process does, and drives each contender over
it with ``contenders.drive``.  Only the instructions executed inside the C
loop's steps (``starmap_next`` of the interpreter's itertools) are collected,
and a call of ``os.getppid`` between two passes dumps the counts of the pass
before it, so each dump holds one pass and nothing else: no start-up, no
warm-up, no bookkeeping of this script.  The child writes the labels of its
passes in order; ``run`` reads the dumps back under those labels.

``split`` divides one pass of the module by where its instructions go: every
instruction is either the module's own (its object file) or inside a call
that the module's code makes out of its object, which is put in a category by
the function called (the interpreter's C API, the C library).  With the
module's symbols (an unstripped build), its own code is divided further into
number text, line building and the rest.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from collections.abc import Iterable, Sequence
from dataclasses import dataclass, field
from pathlib import Path

import contenders
import workload

from catalog import MODULE

# The interpreter function whose run is counted: one step of the C loop.
COLLECT = "starmap_next"
# The interpreter function whose call ends a pass.
MARK = "os_getppid"


# ------------------------------------------------------------- the child


# The pass that counts the stack guard: calls that each enter the module
# once, under the guard, and do next to nothing else there (an unrotated
# record's rotation lines: one attribute read, an empty list).
GUARD_TABLE = "guard"
GUARD_FN = "_generate_rotation_code"
GUARD_CALL = ("u1", workload.record(workload.Plain()))
# The header whose inlined code is the guard's check.
GUARD_SOURCE = "stack.hpp"


def child(
    out: Path,
    who: Sequence[str],
    fns: Sequence[str],
    tables: dict[str, workload.Table],
    guard_calls: int = 0,
) -> None:
    """Counted passes over every table, helper set, function and contender,
    then, with `guard_calls`, the module's guard pass of that many calls;
    writes their labels, in order, to `out`."""
    loaded = contenders.load(MODULE, tuple(who))
    labels: list[dict[str, object]] = []
    os.getppid()  # ends what was counted before the first pass (nothing)
    for table_name, table in tables.items():
        work = workload.work_for(loaded["module"], table, tuple(fns))
        for helpers_name, helpers in workload.HELPER_SETS.items():
            workload.install(helpers)
            for fn in fns:
                for name in who:
                    if not contenders.offers(name, fn, helpers_name):
                        continue
                    call = getattr(loaded[name], fn)
                    for args in work[fn]:  # warm-up, outside the C loop: not counted
                        call(*args)
                    contenders.drive(call, work[fn])
                    os.getppid()
                    labels.append(
                        {
                            "table": table_name,
                            "helpers": helpers_name,
                            "fn": fn,
                            "who": name,
                            "calls": len(work[fn]),
                        }
                    )
    if guard_calls:
        call = getattr(loaded["module"], GUARD_FN)
        work = (GUARD_CALL,) * guard_calls
        for args in work:  # warm-up, outside the C loop: not counted
            call(*args)
        contenders.drive(call, work)
        os.getppid()
        labels.append(
            {
                "table": GUARD_TABLE,
                "helpers": "",
                "fn": GUARD_FN,
                "who": "module",
                "calls": guard_calls,
            }
        )
    workload.install(workload.REALISTIC)
    out.write_text(json.dumps({"module": loaded["module"].__file__, "passes": labels}))


# ------------------------------------------------------------- the dumps


Node = tuple[str, str]  # object file, function


@dataclass
class Profile:
    """One dump: the total, each function's own cost, each call edge's
    number of calls and inclusive cost, and, where the object has debug
    information, the cost of the instructions of each source file (inlined
    code counts in the file it was written in) with the inclusive cost of
    the calls they make."""

    total: int = 0
    own: dict[Node, int] = field(default_factory=dict)
    edges: dict[tuple[Node, Node], list[int]] = field(default_factory=dict)
    by_file: dict[tuple[str, str], int] = field(default_factory=dict)


def parse(path: Path) -> Profile:
    """Reads a callgrind dump (the format's name compression, relative
    positions, inclusive costs after ``calls=`` lines)."""
    names: dict[str, dict[str, str]] = {"ob": {}, "fl": {}, "fn": {}}
    kinds = {
        "ob": "ob",
        "cob": "ob",
        "fl": "fl",
        "fi": "fl",
        "fe": "fl",
        "cfi": "fl",
        "cfl": "fl",
        "fn": "fn",
        "cfn": "fn",
    }
    prof = Profile()
    ob = fn = cob = cfn = ""
    # The function's source file (fl=), and the file of the cost lines that
    # follow, which fi= and fe= switch to and from inlined code.
    fl = here = ""
    calls = 0
    pending_call = False
    for line in path.read_text(errors="replace").splitlines():
        if not line:
            continue
        head = line[0]
        if head.isdigit() or head in "+-*":
            parts = line.split()
            cost = int(parts[1]) if len(parts) > 1 else 0
            prof.by_file[ob, here] = prof.by_file.get((ob, here), 0) + cost
            if pending_call:
                edge = prof.edges.setdefault(((ob, fn), (cob or ob, cfn)), [0, 0])
                edge[0] += calls
                edge[1] += cost
                pending_call = False
                cob = ""
            else:
                prof.own[ob, fn] = prof.own.get((ob, fn), 0) + cost
            continue
        key, _, value = line.partition("=")
        if key in kinds:
            m = re.match(r"^\((\d+)\)(?: (.*))?$", value)
            table = names[kinds[key]]
            if m:
                if m.group(2) is not None:
                    table[m.group(1)] = m.group(2)
                value = table.get(m.group(1), value)
            if key == "ob":
                ob = value
            elif key == "fl":
                fl = here = value
            elif key in ("fi", "fe"):
                here = value
            elif key == "fn":
                fn = re.sub(r"'\d+$", "", value)
                here = fl
            elif key == "cob":
                cob = value
            elif key == "cfn":
                cfn = re.sub(r"'\d+$", "", value)
        elif key == "calls":
            calls = int(value.split()[0])
            pending_call = True
        elif line.startswith(("summary:", "totals:")):
            prof.total = int(line.split()[1])
    return prof


@dataclass
class Counted:
    """A pass: its label, its number of calls and its dump."""

    label: dict[str, object]
    profile: Profile

    @property
    def per_call(self) -> float:
        return self.profile.total / max(int(self.label["calls"]), 1)  # type: ignore[call-overload]


@dataclass
class Run:
    """The counted passes of one child, and the file its module was loaded from."""

    passes: list[Counted]
    module: str
    why_not: str = ""  # why there are no passes


def run(
    who: Sequence[str],
    fns: Sequence[str],
    records: int,
    growth: bool = False,
    module_path: Path | None = None,
    guard_calls: int = 0,
) -> Run:
    """The counted passes (none, with the reason, when they cannot be had).
    With `module_path`, the module is loaded from there; with `guard_calls`,
    the guard pass follows the others."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        return Run([], "", "valgrind is not installed (apt-get install valgrind gives the counts)")
    contenders.BUILD.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="callgrind-", dir=contenders.BUILD) as tmp:
        out = Path(tmp)
        cmd = [
            valgrind,
            "--tool=callgrind",
            "--collect-atstart=no",
            f"--toggle-collect={COLLECT}",
            f"--dump-before={MARK}",
            f"--callgrind-out-file={out / 'cg.out'}",
            sys.executable,
            str(Path(__file__).resolve()),
            "--child",
            str(out / "labels.json"),
            "--records",
            str(records),
            "--who",
            ",".join(who),
            "--fns",
            ",".join(fns),
            *(["--growth"] if growth else []),
            *(["--guard-calls", str(guard_calls)] if guard_calls else []),
        ]
        # One hash seed, so that the dicts probe alike from run to run.
        env = dict(os.environ, PYTHONHASHSEED="0")
        if module_path is not None:
            env["PYTHONPATH"] = os.pathsep.join(
                filter(None, [str(module_path), env.get("PYTHONPATH")])
            )
        res = subprocess.run(cmd, env=env, capture_output=True, text=True)
        if res.returncode != 0:
            return Run([], "", f"failed (exit {res.returncode}):\n{res.stderr[-4000:]}")
        written = json.loads((out / "labels.json").read_text())
        labels = written["passes"]
        dumps = sorted(
            (p for p in out.glob("cg.out.*") if p.suffix[1:].isdigit()),
            key=lambda p: int(p.suffix[1:]),
        )
        # The first dump holds what ran before the first pass; one dump per pass after it.
        if len(dumps) < len(labels) + 1:
            why = f"{len(dumps)} dumps for {len(labels)} passes: is {MARK} in the interpreter?"
            return Run([], "", why)
        passes = [
            Counted(label, parse(path)) for label, path in zip(labels, dumps[1:], strict=False)
        ]
        if not passes or passes[0].profile.total == 0:
            return Run([], "", f"nothing counted: is {COLLECT} a symbol of the interpreter?")
        return Run(passes, written["module"])


def find(passes: Iterable[Counted], **want: object) -> Counted | None:
    """The pass whose label has the values given."""
    for counted in passes:
        if all(counted.label.get(k) == v for k, v in want.items()):
            return counted
    return None


# ------------------------------------------------------------ the split

MODULE_OWN = "the module's own code"

# Categories of the calls the module's code makes out of its object, by the
# function called: (category, pattern of the function's name).
OUTSIDE = (
    (
        "record reads",
        r"^(PyObject_GetAttr|PyObject_GenericGetAttr|_PyObject_GenericGetAttrWithDict)$",
    ),
    (
        "from-import steps",
        r"^(PyImport_GetModule|_PyObject_LookupAttr|PyObject_GetOptionalAttr|PyImport_ImportModuleLevelObject)$",
    ),
    (
        "global lookups",
        r"^(PyDict_GetItemWithError|PyDict_GetItemRef|_PyDict_GetItem_KnownHash|PyDict_GetItem)$",
    ),
    (
        "upstream helpers",
        r"vectorcall|Vectorcall|^PyObject_Call|^_PyObject_MakeTpCall$|^cfunction_|^method_",
    ),
    ("truth and zero tests", r"^(PyObject_IsTrue|PyObject_RichCompare|PyObject_RichCompareBool)$"),
    (
        "number text",
        r"^(PyObject_Str|PyObject_Repr|PyObject_Format|PyNumber_Multiply|PyLong_\w+|PyFloat_\w+)$",
    ),
    ("the result list", r"^(PyList_\w+|_PyList_\w+|list_\w+)$"),
    (
        "building the lines",
        r"^(PyUnicode_\w+|_PyUnicode_\w+|mem(cpy|move|set)\S*|__mem\w+|PyMem_\w+|PyObject_Malloc|malloc)$",
    ),
    ("releasing temporaries", r"^(_Py_Dealloc|\w+_dealloc|PyObject_Free|PyMem_Free|free)$"),
    (
        "recursion guard",
        r"^(Py_EnterRecursiveCall|Py_LeaveRecursiveCall|_Py_CheckRecursiveCall|PyThreadState_Get|_PyThreadState_GetCurrent|__tls_get_addr|pthread_\w+)$",
    ),
)

# The module's own functions that write number text or build the lines, by name.
OWN = (
    ("recursion guard", r"stack::"),
    ("number text", r"to_chars|_repr\b|Shown::number|\bryu|__detail::"),
    (
        "building the lines",
        r"\bjoin\b|copy_piece|copy_bytes|copy_two_words|\bwiden\b|copy_text|\bfill\b|Lines::",
    ),
)


# The categories in the order of the table: whose code runs there, and what
# the module's rules leave of it ("rules": the work itself is what the rules
# ask for; "cacheable": the rules ask for the lookup's result, which a cache
# could give; "choice": how the module does it is its own).
CATEGORIES = (
    ("upstream helpers", "upstream", "rules"),
    ("record reads", "interpreter", "rules"),
    ("from-import steps", "interpreter", "rules, part cacheable"),
    ("global lookups", "interpreter", "cacheable"),
    ("truth and zero tests", "interpreter", "rules"),
    ("recursion guard", "interpreter", "choice"),
    ("building the lines", "both", "rules, copying choice"),
    ("releasing temporaries", "interpreter", "rules"),
    ("number text", "both", "rules, formatter choice"),
    ("the result list", "interpreter", "rules"),
    ("other calls out", "interpreter", "?"),
    (MODULE_OWN, "module", "choice"),
)


def edge(prof: Profile, caller: str, callee: str) -> tuple[int, int]:
    """Calls and inclusive cost of `caller`'s calls of `callee`."""
    calls = cost = 0
    for ((_, c_fn), (_, t_fn)), (n, ir) in prof.edges.items():
        if c_fn == caller and t_fn == callee:
            calls += n
            cost += ir
    return calls, cost


def is_module(obj: str) -> bool:
    return Path(obj).name.startswith(MODULE.rsplit(".", 1)[-1])


def source_cost(prof: Profile, source: str) -> int | None:
    """The instructions of the module's code written in the file named
    `source` (inlined code included) and of the calls that code makes; None
    when the module has no line information."""
    files = [(ob, fl) for ob, fl in prof.by_file if is_module(ob)]
    if not any(fl.endswith((".cpp", ".hpp")) for _, fl in files):
        return None
    return sum(prof.by_file[ob, fl] for ob, fl in files if Path(fl).name == source)


def category(name: str, table: Sequence[tuple[str, str]], default: str) -> str:
    for cat, pattern in table:
        if re.search(pattern, name):
            return cat
    return default


@dataclass
class Split:
    """Where one pass's instructions go, in Ir (not per call)."""

    total: int
    entered: int  # inclusive cost of the module's entries from outside
    by_category: dict[str, int]
    other: dict[str, int]  # functions called out under "other calls out"
    named: bool  # whether the module's own functions have names
    # Calls and inclusive cost of the module's calls out, by function called.
    out: dict[str, tuple[int, int]]
    # The module's own code, by function (its own cost).
    own: dict[str, int]


def split(prof: Profile) -> Split:
    """The categories of one pass of the module."""
    by: dict[str, int] = {}
    other: dict[str, int] = {}
    own: dict[str, int] = {}
    named = False
    for (obj, fn), cost in prof.own.items():
        if is_module(obj):
            named = named or not fn.startswith("0x")
            cat = category(fn, OWN, MODULE_OWN)
            by[cat] = by.get(cat, 0) + cost
            if cat == MODULE_OWN:
                own[fn] = own.get(fn, 0) + cost
    entered = 0
    out: dict[str, tuple[int, int]] = {}
    for ((c_obj, _), (t_obj, t_fn)), (calls, cost) in prof.edges.items():
        inside, target_inside = is_module(c_obj), is_module(t_obj)
        if inside and not target_inside:
            cat = category(t_fn, OUTSIDE, "other calls out")
            by[cat] = by.get(cat, 0) + cost
            if cat == "other calls out":
                other[t_fn] = other.get(t_fn, 0) + cost
            got = out.get(t_fn, (0, 0))
            out[t_fn] = (got[0] + calls, got[1] + cost)
        elif target_inside and not inside:
            entered += cost
    return Split(prof.total, entered, by, other, named, out, own)


# ---------------------------------------------------------------- main


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description="The callgrind child of the benchmark.")
    ap.add_argument("--child", type=Path, required=True, help="where the labels go")
    ap.add_argument("--records", type=int, required=True)
    ap.add_argument("--who", required=True)
    ap.add_argument("--fns", required=True)
    ap.add_argument("--growth", action="store_true")
    ap.add_argument("--guard-calls", type=int, default=0)
    args = ap.parse_args(argv)
    tables = (
        workload.growth_tables(args.records)
        if args.growth
        else {"mixed": workload.make_table(args.records)}
    )
    child(args.child, args.who.split(","), args.fns.split(","), tables, args.guard_calls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
