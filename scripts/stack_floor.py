"""Prints, for each cycle of rebound module functions in tests/cycles.py, the
smallest thread stack in which an ordinary placement call works and the
cycle then ends in RecursionError rather than in a crash, found by bisection
over thread stack sizes, one process per try:

    PYTHON scripts/stack_floor.py [--max-kib N]

With --handlers it prints instead the table of handlers (tests/cycles.py,
TABLE) that the deepest frame of a cycle may run on the RecursionError:
whether the process survives each (the cycle ends in RecursionError) or how
it dies, in threads of 48 to 512 KiB and on a main thread under a stack
limit of 256 KiB, for the module beside tests/model.py run the same way.

With --needs it prints how much stack each of those handlers takes below
the deepest frame of the module's cycle, and one level of the cycle, which
the guard's minimum margin (core/stack.cpp) is set from (x86-64 Linux).

PYTHON is the interpreter of a venv with the module installed.  Set
LD_PRELOAD and the sanitizer options in the environment to probe a
sanitizer build.
"""

from __future__ import annotations

import argparse
import math
import os
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from cycles import COVERED, CYCLES, TABLE, handler_program, program  # noqa: E402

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


# The stacks of the table of handlers: threads from 48 KiB, the smallest in
# which a plain-Python cycle gets to its deepest level on every version, to
# 512 KiB, and a main thread under a stack limit of 256 KiB.
HANDLER_STACKS_KIB = (48, 64, 96, 128, 192, 256, 384, 512)
MAIN_STACK_KIB = 256

# Sets the main thread's stack limit, then runs the interpreter again with
# the remaining arguments: the new process's main thread has a stack of that
# size.
LAUNCHER = (
    "import os, resource, sys; "
    "limits = int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_STACK)[1]; "
    "resource.setrlimit(resource.RLIMIT_STACK, limits); "
    "os.execv(sys.executable, [sys.executable, *sys.argv[2:]])"
)


def run_handler(
    handler: str,
    stack_size: int | None,
    implementation: str,
    main_stack: int | None = None,
    probe: str = "",
) -> subprocess.CompletedProcess[str]:
    """Runs the handler's program in a process of its own: in a thread of
    `stack_size` bytes, or on the main thread (`stack_size` None) under a
    stack limit of `main_stack` bytes."""
    env = dict(os.environ, PYTHONPATH=str(ROOT / "tests" / "upstream"))
    with tempfile.TemporaryDirectory() as work:
        script = Path(work) / "handler.py"
        script.write_text(handler_program(handler, stack_size, implementation, probe=probe))
        command = [sys.executable, str(script)]
        if main_stack is not None:
            command = [sys.executable, "-c", LAUNCHER, str(main_stack), str(script)]
        return subprocess.run(
            command, capture_output=True, text=True, env=env, cwd=work, timeout=300
        )


def handler_outcome(
    handler: str, stack_size: int | None, implementation: str, main_stack: int | None = None
) -> str:
    """ "ok" when the process survives the handler at the deepest level and the
    cycle ends in RecursionError, else the signal or exit status that ended
    the process, or what it printed."""
    result = run_handler(handler, stack_size, implementation, main_stack)
    if result.returncode < 0:
        return signal.Signals(-result.returncode).name.removeprefix("SIG")
    if result.returncode > 0:
        return f"exit {result.returncode}"
    return "ok" if result.stdout.split()[:1] == ["RecursionError"] else result.stdout.strip()


def handler_table() -> None:
    """Where each handler of the table survives at the deepest level of a
    cycle, the module beside its plain-Python twin (tests/model.py)."""
    stacks = [(f"{kib}k", kib * KIB, None) for kib in HANDLER_STACKS_KIB]
    stacks.append((f"main {MAIN_STACK_KIB}k", None, MAIN_STACK_KIB * KIB))
    print(f"Python {sys.version.split()[0]}: a handler at the deepest level of a cycle")
    print("  each cell: the module / its twin in plain Python (ok: the process lives on)")
    print(f"  {'':22}" + "".join(f"{name:>12}" for name, _, _ in stacks))
    worse = 0
    for handler in TABLE:
        cells = []
        for _, size, main in stacks:
            module = handler_outcome(handler, size, "module", main)
            twin = handler_outcome(handler, size, "model", main)
            worse += module != "ok" and twin == "ok"
            cells.append(f"{module}/{twin}")
        print(f"  {handler:22}" + "".join(f"{cell:>12}" for cell in cells), flush=True)
    print(f"  the module died where its twin lived: {worse} of {len(TABLE) * len(stacks)} cells")


# Measures, at the deepest level of the cycle, how much stack the handler
# takes: the stack below the frame that runs it is painted first, and what is
# no longer painted afterwards is what the handler touched. The need is
# counted from the guard's line (where the margin begins), so that it holds
# the part of a level that the refused entry lies below that line.  It
# also takes the stack pointer at each level, so that the deepest two give
# one level's size.  x86-64 Linux: getcontext() stores the stack pointer in
# uc_mcontext.gregs[REG_RSP], 160 bytes into the context.
NEED_PROBE = """
import ctypes, struct
_libc = ctypes.CDLL(None)
_libc.pthread_self.restype = ctypes.c_ulong
_libc.pthread_getattr_np.argtypes = (ctypes.c_ulong, ctypes.c_void_p)
_libc.pthread_attr_getstack.argtypes = (
    ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)
)
_libc.pthread_attr_destroy.argtypes = (ctypes.c_void_p,)
_libc.getcontext.argtypes = (ctypes.c_void_p,)
_context = ctypes.create_string_buffer(4096)
_PAINT = 0xA5
# Left unpainted just below the frame: room for the calls that paint and
# read the paint back.
_CLEAR = 8 * 1024
_levels = []

def _stack_pointer():
    _libc.getcontext(_context)
    return struct.unpack_from("<Q", _context.raw, 160)[0]

def at_level():
    _levels.append(_stack_pointer())

def run_handler():
    attr = ctypes.create_string_buffer(256)
    _libc.pthread_getattr_np(_libc.pthread_self(), attr)
    low, size = ctypes.c_void_p(), ctypes.c_size_t()
    _libc.pthread_attr_getstack(attr, ctypes.byref(low), ctypes.byref(size))
    _libc.pthread_attr_destroy(attr)
    here = _stack_pointer()
    top = here - _CLEAR
    ctypes.memset(low.value, _PAINT, top - low.value)
    try:
        handle()
    finally:
        painted = ctypes.string_at(low.value, top - low.value)
        lowest = low.value + len(painted) - len(painted.lstrip(bytes([_PAINT])))
        level = _levels[-2] - _levels[-1]
        print("need", low.value, size.value, here, lowest, level, file=sys.stderr)
"""

# The threads the needs are measured in: 512 KiB, whose guard leaves 128 KiB,
# and, for a handler that takes more, 1 MiB, whose guard leaves 256 KiB (the
# cycle is deeper there, and on 3.11 and 3.12 the count of C levels it has
# used leaves too few for a deep handler).
NEED_STACKS_KIB = (512, 1024)
# The minimum margin is a multiple of this.
MARGIN_STEP_KIB = 4


def handler_need(handler: str) -> tuple[float, float, str]:
    """The KiB the handler takes below the deepest frame of the module's
    cycle, the KiB of one level of the cycle, and how it was measured (or
    why it was not: nan KiB)."""
    for kib in NEED_STACKS_KIB:
        result = run_handler(handler, kib * KIB, "module", probe=NEED_PROBE)
        if result.returncode < 0:
            continue  # the handler took more than the margin: a larger thread
        found = [line.split() for line in result.stderr.splitlines() if line.startswith("need ")]
        if result.returncode != 0 or not found:
            raise SystemExit(f"{handler}: exit status {result.returncode}\n{result.stderr[-2000:]}")
        low, size, here, lowest, level = map(int, found[-1][1:])
        if result.stdout.split() != ["RecursionError", "handled"]:
            return math.nan, level / KIB, f"raised {result.stdout.split()[1:]} ({kib} KiB)"
        # The guard's line in these threads: a quarter of the stack above its
        # low end. The refused entry lies less than a level below it, the
        # handler's frame (here) about there too.
        line = low + size // 4
        floor = " (or less)" if here - lowest <= 8 * KIB else ""
        return (line - lowest) / KIB, level / KIB, f"a {kib} KiB thread{floor}"
    return math.nan, math.nan, f"died in a thread of {NEED_STACKS_KIB[-1]} KiB too"


def needs() -> None:
    print(
        f"Python {sys.version.split()[0]}: stack a handler takes below the deepest frame of a"
        " cycle, in KiB"
    )
    measured = {}
    for handler in TABLE:
        need, level, how = measured[handler] = handler_need(handler)
        covered = "covered" if handler in COVERED else "       "
        print(
            f"  {handler:22} {need:7.1f}   one level {level:4.1f}   {covered}   {how}", flush=True
        )
    need, level, _ = max(measured[handler] for handler in COVERED)
    margin = math.ceil((need + level) / MARGIN_STEP_KIB) * MARGIN_STEP_KIB
    print(
        f"  the covered kinds with one level to spare: {need + level:.1f} KiB,"
        f" a minimum margin of {margin} KiB"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-kib", type=int, default=8192)
    parser.add_argument("--handlers", action="store_true")
    parser.add_argument("--needs", action="store_true")
    args = parser.parse_args()
    if args.handlers:
        handler_table()
        return
    if args.needs:
        needs()
        return
    print(f"Python {sys.version.split()[0]}: smallest thread stack that survives each cycle")
    for cycle in CYCLES:
        print(f"  {cycle:32} {floor(cycle, args.max_kib)}", flush=True)


if __name__ == "__main__":
    main()
