"""Cycles of rebound module functions end in RecursionError whatever the
size of the thread's stack: never in a crash.  Each row runs in a process of
its own, so that a crash fails that row alone."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import SANITIZED, UPSTREAM_DIR
from cycles import CYCLES, HANDLERS, handler_program, program

KIB = 1024
# The main thread's stack, the smallest thread stack there is, and threads
# with small stacks, as servers and thread pools give them.
STACKS = {
    "main-thread": None,
    "thread-32k": 32 * KIB,
    "thread-256k": 256 * KIB,
    "thread-512k": 512 * KIB,
    "thread-1m": 1024 * KIB,
}


@pytest.mark.parametrize("stack", STACKS)
@pytest.mark.parametrize("cycle", CYCLES)
def test_cycle_ends_in_recursion_error(cycle, stack):
    env = dict(os.environ, PYTHONPATH=str(UPSTREAM_DIR))
    result = subprocess.run(
        [sys.executable, "-c", program(cycle, STACKS[stack])],
        capture_output=True,
        text=True,
        env=env,
        timeout=300,
    )
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-2000:]}"
    # An ordinary call first works there, then the cycle ends in RecursionError.
    assert result.stdout.split() == ["ok", "RecursionError"], result.stderr[-2000:]


@pytest.mark.parametrize("stack", ["thread-128k", "thread-256k"])
def test_guard_leaves_ordinary_calls_alone(stack):
    """In a small thread an ordinary placement, with its helpers and a
    rebound generator in Python, still gets its lines."""
    code = f"""
import threading
import tessarin.core.from_yaml_gen_patch as m
from quillmask.schematic import Placement
m._generate_mirror_code = lambda inst, p: m._generate_rotation_code(inst, p)
record = Placement(rotation=90, port="o1", x="b,o2", dy=1)
outcome = []
threading.stack_size({128 * KIB if stack == "thread-128k" else 256 * KIB})
thread = threading.Thread(target=lambda: outcome.append(m._generate_placement_code("u", record)))
thread.start()
thread.join()
print(len(outcome[0]))
"""
    env = dict(os.environ, PYTHONPATH=str(UPSTREAM_DIR))
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "3", result.stderr[-2000:]


# Where a handler runs at the deepest level of a cycle: threads of the
# smallest size up, with the stack guard ending the cycle, and the main
# thread, at the default recursion limit (the interpreter's count ends the
# cycle there) and at a limit of a million.
# stack size, recursion limit of the main thread
HANDLER_STACKS = {
    **{f"thread-{kib}k": (kib * KIB, 1000) for kib in (32, 48, 64, 80, 128, 256)},
    "thread-1m": (1024 * KIB, 1000),
    "main-thread": (None, 1000),
    "main-thread-limit-1e6": (None, 10**6),
}


@pytest.mark.parametrize("stack", HANDLER_STACKS)
@pytest.mark.parametrize("handler", HANDLERS)
def test_handler_at_the_deepest_level(tmp_path, handler, stack):
    """The deepest frame of a cycle handles the RecursionError as a logging
    handler does, with the interpreter's parser, in whatever stack the guard
    left it: the process lives on and the cycle still ends in RecursionError."""
    stack_size, limit = HANDLER_STACKS[stack]
    if SANITIZED and sys.version_info[:2] == (3, 12) and stack_size == 32 * KIB:
        # The sanitizer's frames make one level of the cycle 6 KiB instead of
        # 1.7, and 3.12's parser takes up to 22 KiB: together more than the
        # 26.5 KiB a 32 KiB thread has left below its first call.
        pytest.skip("3.12 with the sanitizer: no room for the parser in a 32 KiB thread")
    script = tmp_path / "handler.py"
    script.write_text(handler_program(handler, stack_size, "module", limit))
    env = dict(os.environ, PYTHONPATH=str(UPSTREAM_DIR))
    result = subprocess.run(
        [sys.executable, str(script)],
        capture_output=True,
        text=True,
        env=env,
        cwd=tmp_path,
        timeout=300,
    )
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-2000:]}"
    cycle, *handled = result.stdout.split()
    assert cycle == "RecursionError", result.stderr[-2000:]
    if stack_size is None:
        # Where the count ended the cycle, the handler's own calls may find
        # it exhausted too.
        assert handled in (["handled"], ["RecursionError"])
    else:
        # The guard ended the cycle with the count far from its end.
        assert handled == ["handled"], result.stderr[-2000:]
        if handler == "weakref-callback":
            assert "Exception ignored" in result.stderr
            assert "RecursionError" in result.stderr
