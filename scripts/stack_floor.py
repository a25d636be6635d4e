"""Prints, for each cycle of rebound module functions in tests/cycles.py, the
smallest thread stack in which an ordinary placement call works and the
cycle then ends in RecursionError rather than in a crash, found by bisection
over thread stack sizes, one process per try:

    PYTHON scripts/stack_floor.py [--max-kib N]

PYTHON is the interpreter of a venv with the module installed.  Set
LD_PRELOAD and the sanitizer options in the environment to probe a
sanitizer build.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from cycles import CYCLES, program  # noqa: E402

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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-kib", type=int, default=8192)
    args = parser.parse_args()
    print(f"Python {sys.version.split()[0]}: smallest thread stack that survives each cycle")
    for cycle in CYCLES:
        print(f"  {cycle:32} {floor(cycle, args.max_kib)}", flush=True)


if __name__ == "__main__":
    main()
