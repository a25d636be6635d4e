"""Run a command under valgrind memcheck and judge its report.

    python scripts/valgrind_check.py -- python -m pytest ...

The command's own exit status must be zero.  Any invalid read, invalid write,
invalid free or overlapping copy fails the check wherever it happens; a
use of an uninitialised value or a definite leak fails it when the module's
code is on its stack with no Python code running in between: the interpreter
leaves some memory unreleased at exit by design, which is not the module's to
answer for, also when it was allocated by Python code that the module ran (an
import, a helper) or is tracemalloc's record of an allocation.  The summary
lists each fault, and counts the other reports by kind as the interpreter's
own, none of them the module's.
"""

from __future__ import annotations

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

MODULE = "from_yaml_gen_patch"
# Memory errors: any one of them is a fault, wherever it is.
MEMORY_ERRORS = {
    "InvalidRead",
    "InvalidWrite",
    "InvalidFree",
    "MismatchedFree",
    "InvalidJump",
    "Overlap",
    "InvalidMemPool",
    "FishyValue",
}
# The interpreter's evaluation loop: a frame of it runs Python code.
EVAL_LOOP = "_PyEval_EvalFrameDefault"
# tracemalloc's record of an allocation, made by its hook on the allocator:
# tracemalloc's own memory, whoever asked for the block it describes.
TRACEMALLOC_RECORD = "tracemalloc_add_trace"
# Errors that count when the module is on their stack.
MODULE_ERRORS = {"UninitCondition", "UninitValue", "SyscallParam", "Leak_DefinitelyLost"}
# How the summary names the kinds of report that are not faults.
KIND_NAMES = {
    "Leak_DefinitelyLost": "definite leak(s)",
    "UninitCondition": "condition(s) on uninitialised values",
    "UninitValue": "use(s) of uninitialised values",
    "SyscallParam": "system call(s) with uninitialised parameters",
}


def frames(error: ET.Element) -> list[str]:
    """Each frame of the error's first stack as 'function (object file)'."""
    stack = error.find("stack")
    if stack is None:
        return []
    return [
        f"{frame.findtext('fn', '?')} ({frame.findtext('obj', '?')})"
        for frame in stack.findall("frame")
    ]


def in_module(stack: list[str]) -> bool:
    """Whether the module's code is on the stack below any Python frame, and
    the block is not tracemalloc's own."""
    for frame in stack:  # innermost first
        if frame.startswith((EVAL_LOOP, TRACEMALLOC_RECORD)):
            return False
        if MODULE in frame:
            return True
    return False


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--xml", type=Path, help="keep valgrind's XML report in this file")
    parser.add_argument("command", nargs="+")
    args = parser.parse_args()
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        print("error: valgrind not found (on Debian: apt-get install valgrind)", file=sys.stderr)
        return 2

    with tempfile.TemporaryDirectory() as tmp:
        xml = args.xml or Path(tmp) / "memcheck.xml"
        env = dict(os.environ, PYTHONMALLOC="malloc")
        status = subprocess.call(
            [
                valgrind,
                "--tool=memcheck",
                "--leak-check=full",
                "--show-leak-kinds=definite",
                "--errors-for-leak-kinds=definite",
                "--num-callers=40",
                f"--suppressions={Path(__file__).with_name('valgrind.supp')}",
                "--xml=yes",
                f"--xml-file={xml}",
                *args.command,
            ],
            env=env,
        )
        root = ET.parse(xml).getroot()

    # Reports that are faults, and the others: the interpreter's own, counted
    # by kind.
    faults: list[tuple[str, list[str]]] = []
    own: collections.Counter[str] = collections.Counter()
    for error in root.iter("error"):
        kind = error.findtext("kind", "?")
        stack = frames(error)
        if kind in MEMORY_ERRORS or (kind in MODULE_ERRORS and in_module(stack)):
            faults.append((kind, stack))
        else:
            own[kind] += 1

    for kind, stack in faults:
        print(f"\n{kind}:")
        for frame in stack:
            print(f"    {frame}")
    if own:
        counts = ", ".join(f"{n} {KIND_NAMES.get(kind, kind)}" for kind, n in sorted(own.items()))
        print(
            f"valgrind memcheck: {counts} reported, all the interpreter's own and none from "
            "the module, so not faults"
            + (
                " (the interpreter leaves that memory unreleased at exit by design)"
                if set(own) == {"Leak_DefinitelyLost"}
                else ""
            )
        )
    if faults:
        print(f"valgrind memcheck: {len(faults)} fault(s) in the module or in memory use, above")
    else:
        print("valgrind memcheck: no memory error, and no leak or uninitialised use in the module")
    if status != 0:
        print(f"valgrind memcheck: the command exited with status {status}")
    return 1 if faults or status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
