"""Cycles of rebound module functions end in RecursionError whatever the
size of the thread's stack: never in a crash.  Each row runs in a process of
its own, so that a crash fails that row alone."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import UPSTREAM_DIR
from cycles import CYCLES, program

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
