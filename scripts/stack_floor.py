"""Prints, for each cycle of rebound module functions in tests/cycles.py, the
smallest thread stack in which an ordinary placement call works and the
cycle then ends in RecursionError rather than in a crash, found by bisection
over thread stack sizes, one process per try:

    PYTHON scripts/stack_floor.py [--max-kib N]

With --handlers it prints instead, for each handler in tests/cycles.py that
the deepest frame of a cycle may run on the RecursionError, whether the
process survives it (the cycle ends in RecursionError) or how it dies, in
threads of 32 KiB to 1 MiB and on the main thread, for the module and for
tests/model.py run the same way.

PYTHON is the interpreter of a venv with the module installed.  Set
LD_PRELOAD and the sanitizer options in the environment to probe a
sanitizer build.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from cycles import CYCLES, HANDLERS, handler_program, program  # noqa: E402

KIB = 1024
# threading.stack_size() accepts nothing below 32 KiB.
SMALLEST_KIB = 32
STEP_KIB = 8


def survives(cycle: str, kib: int) -> bool:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests" / "upstream"))
    result = subprocess.run(
        [sys.executable, "-c", program(cycle, kib * KIB)],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    return result.returncode == 0 and result.stdout.split() == ["ok", "RecursionError"]


def floor(cycle: str, max_kib: int) -> str:
    if survives(cycle, SMALLEST_KIB):
        return f"{SMALLEST_KIB} KiB or less"
    if not survives(cycle, max_kib):
        return f"more than {max_kib} KiB"
    low, high = SMALLEST_KIB, max_kib  # low crashes, high survives
    while high - low > STEP_KIB:
        middle = (low + high) // 2
        if survives(cycle, middle):
            high = middle
        else:
            low = middle
    return f"{high} KiB"


HANDLER_STACKS_KIB = (32, 48, 64, 80, 96, 128, 256, 1024)


def handler_outcome(handler: str, stack_size: int | None, implementation: str) -> str:
    """ "ok" when the cycle ends in RecursionError, else the signal or exit
    status that ended the process, or what it printed."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests" / "upstream"))
    with tempfile.TemporaryDirectory() as work:
        script = Path(work) / "handler.py"
        script.write_text(handler_program(handler, stack_size, implementation))
        result = subprocess.run(
            [sys.executable, str(script)],
            capture_output=True,
            text=True,
            env=env,
            cwd=work,
            timeout=300,
        )
    if result.returncode < 0:
        return signal.Signals(-result.returncode).name
    if result.returncode > 0:
        return f"exit {result.returncode}"
    return "ok" if result.stdout.split()[:1] == ["RecursionError"] else result.stdout.strip()


def handler_table() -> None:
    stacks = [(f"{kib}k", kib * KIB) for kib in HANDLER_STACKS_KIB] + [("main", None)]
    print(f"Python {sys.version.split()[0]}: a handler at the deepest level of a cycle")
    print(f"  {'':24}" + "".join(f"{name:>8}" for name, _ in stacks))
    for implementation in ("module", "model"):
        for handler in HANDLERS:
            row = [handler_outcome(handler, size, implementation) for _, size in stacks]
            print(f"  {implementation:7}{handler:17}" + "".join(f"{x:>8}" for x in row), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-kib", type=int, default=8192)
    parser.add_argument("--handlers", action="store_true")
    args = parser.parse_args()
    if args.handlers:
        handler_table()
        return
    print(f"Python {sys.version.split()[0]}: smallest thread stack that survives each cycle")
    for cycle in CYCLES:
        print(f"  {cycle:32} {floor(cycle, args.max_kib)}", flush=True)


if __name__ == "__main__":
    main()
