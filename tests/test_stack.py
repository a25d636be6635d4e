"""Cycles of rebound module functions end in RecursionError whatever the
size of the thread's stack: never in a crash.  Each row runs in a process of
its own, so that a crash fails that row alone."""

from __future__ import annotations

import json
import os
import resource
import subprocess
import sys
from pathlib import Path

import pytest

from catalog import MODULE
from conftest import SANITIZED, UPSTREAM_DIR
from cycles import COVERED, CYCLES, LIGHT, PRELUDE, handler_program, import_line, program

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
@pytest.mark.parametrize("handler", LIGHT)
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


# Sets the main thread's stack limit, then runs the interpreter again with
# the remaining arguments: the new process's main thread has a stack of that
# size.
LAUNCHER = (
    "import os, resource, sys; "
    "limits = int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_STACK)[1]; "
    "resource.setrlimit(resource.RLIMIT_STACK, limits); "
    "os.execv(sys.executable, [sys.executable, *sys.argv[2:]])"
)


def run_program(
    code: str, main_stack: int | None = None, cwd: Path | None = None, check: bool = True
) -> subprocess.CompletedProcess[str]:
    """Runs `code` (source, or the path of a script when `cwd` is given) in an
    interpreter of its own, whose main thread has a stack of `main_stack`
    bytes (the inherited size when None); with `check`, fails the test if the
    process does not end well."""
    command = [sys.executable, code] if cwd is not None else [sys.executable, "-c", code]
    if main_stack is not None:
        hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
        if hard != resource.RLIM_INFINITY and hard < main_stack:
            pytest.skip(f"the stack limit cannot be raised to {main_stack} bytes here")
        command = [sys.executable, "-c", LAUNCHER, str(main_stack), *command[1:]]
    env = dict(os.environ, PYTHONPATH=str(UPSTREAM_DIR))
    result = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=300)
    if check:
        assert result.returncode == 0, f"exit status {result.returncode}\n{result.stderr[-2000:]}"
    return result


# Where the handlers that the guard's least margin is set for run at the
# deepest level: threads from the smallest with room for that margin and the
# 8 KiB a thread's start takes (64 KiB: 3.12's margin is 52 KiB; a smaller
# thread gets all of its stack but those 8 KiB, too little for them on 3.12),
# to 512 KiB, and a main thread under a stack limit of 256 KiB.
# thread's stack (None: the main thread's), main thread's stack
COVERED_STACKS = {
    **{f"thread-{kib}k": (kib * KIB, None) for kib in (64, 96, 128, 192, 512)},
    "main-thread-256k": (None, 256 * KIB),
}


@pytest.mark.parametrize("stack", COVERED_STACKS)
@pytest.mark.parametrize("handler", COVERED)
def test_covered_handler_survives_where_plain_python_does(tmp_path, handler, stack):
    """A handler that formats or parses a line of 20 nested calls, or pickles
    or prints a list 200 deep, at the deepest level of a cycle: the module's
    process lives on wherever the same cycle and handler in plain Python
    (tests/model.py) live on."""
    stack_size, main_stack = COVERED_STACKS[stack]
    outcomes = {}
    for implementation in ("model", "module"):
        script = tmp_path / f"{implementation}.py"
        script.write_text(handler_program(handler, stack_size, implementation))
        outcomes[implementation] = run_program(
            str(script), main_stack=main_stack, cwd=tmp_path, check=False
        )
    twin, module = outcomes["model"], outcomes["module"]
    if twin.returncode != 0:
        pytest.skip(f"plain Python dies here too (exit status {twin.returncode})")
    assert module.returncode == 0, f"exit status {module.returncode}\n{module.stderr[-2000:]}"
    cycle, *handled = module.stdout.split()
    assert cycle == "RecursionError" and handled in (["handled"], ["RecursionError"])


# An ordinary call, then the cycle of a port property that calls the
# placement again, on the main thread, in a thread of 32 KiB and in two
# workers of a thread pool of 64 KiB threads made after it, in the order given.
PLACES = (
    PRELUDE
    + """
import threading
from concurrent.futures import ThreadPoolExecutor

ordinary = Placement(rotation=90, port="o1", mirror=True, x="b,o2", dy=1)

class Cyclic(Record):
    @property
    def port(self):
        return m._generate_placement_code("u", self)

def attempt():
    try:
        m._generate_placement_code("u", ordinary)
    except BaseException as error:
        first = type(error).__name__
    else:
        first = "ok"
    try:
        m._generate_placement_code("u", Cyclic())
    except BaseException as error:
        second = type(error).__name__
    else:
        second = "no exception"
    return f"{first}-{second}"

def in_thread():
    threading.stack_size(32 * 1024)
    outcome = []
    thread = threading.Thread(target=lambda: outcome.append(attempt()))
    thread.start()
    thread.join()
    return outcome

def in_pool():
    threading.stack_size(64 * 1024)
    with ThreadPoolExecutor(2) as pool:
        return list(pool.map(lambda _: attempt(), range(4)))

run = {"main": lambda: [attempt()], "thread": in_thread, "pool": in_pool}
for place in ORDER:
    print(place, *run[place]())
"""
)


@pytest.mark.parametrize(
    "places",
    [("main", "thread", "pool"), ("thread", "pool", "main")],
    ids=["main-then-threads", "threads-then-main"],
)
def test_bounds_are_each_threads_own(places):
    """Each thread's calls are held against its own stack, whichever thread
    called first: ordinary calls work everywhere and every cycle ends in
    RecursionError.  The main thread's stack is 256 KiB, so that it needs the
    guard too."""
    result = run_program(PLACES.replace("ORDER", repr(list(places))), main_stack=256 * KIB)
    outcomes = [line.split() for line in result.stdout.splitlines()]
    assert [line[0] for line in outcomes] == list(places)
    for place, *attempts in outcomes:
        assert attempts and set(attempts) == {"ok-RecursionError"}, (place, result.stderr[-2000:])


def test_guard_leaves_deep_calls_alone():
    """A call made deep in the main thread's stack, at the bottom of 500
    nested maps (300 to 360 KiB down, megabytes still free), works: the guard
    fires only near the real end of the stack."""
    result = run_program(
        f"""
{import_line("module")}
from quillmask.schematic import Placement
record = Placement(rotation=90, port="o1", mirror=True, x="b,o2", dy=1)
def level(n):
    if n == 0:
        return m._generate_placement_code("u", record)
    return list(map(level, [n - 1]))[0]
print(len(level(500)))
"""
    )
    assert result.stdout.split() == ["3"]


# The depth a thread can reach, measured by json.dumps of nested lists before
# and after refused calls of module functions: every version's count ends
# json's recursion before the thread's stack does.  Refused by the stack
# guard: the deepest frame of the cycle of a port property calls the placement
# again 2,000 times, each call refused at once.  Refused by the interpreter's
# count: the cycle of a property that is a partial of the placement, in which
# only the module's own entries count, ends 20 times in the module's refusal.
REFUSALS = (
    PRELUDE
    + """
import json, sys, threading

def encodes(depth):
    nested = []
    for _ in range(depth):
        nested = [nested]
    try:
        json.dumps(nested)
    except RecursionError:
        return False
    return True

def reach():
    \"\"\"The deepest nesting that json.dumps encodes.\"\"\"
    fails = 1
    while encodes(fails):
        fails *= 2
    works = fails // 2
    while fails - works > 1:
        middle = (works + fails) // 2
        works, fails = (middle, fails) if encodes(middle) else (works, middle)
    return works

refused = []

class Cyclic(Record):
    @property
    def port(self):
        try:
            return m._generate_placement_code("u", self)
        except RecursionError:
            # The deepest frame only: its calls are refused at once.
            if not refused:
                for _ in range(2000):
                    try:
                        m._generate_placement_code("u", self)
                    except RecursionError:
                        refused.append(None)
            raise

class Partial(Record):
    port = property(functools.partial(m._generate_placement_code, "u"))

def run():
    sys.setrecursionlimit(LIMIT)
    before = reach()
    for _ in range(CYCLES):
        try:
            m._generate_placement_code("u", RECORD())
        except RecursionError:
            refused.append(None)
    print(before, reach(), len(refused))

if STACK is None:
    run()
else:
    threading.stack_size(STACK)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
"""
)

# A thread whose stack holds json's recursion to the end of the count, and
# in which the cycle meets the stack guard first: 3.13's count allows 10,000
# C levels, which json takes 1.5 MiB for; there the Python frames of the cycle
# count apart, up to the recursion limit, which is raised to let them.
if sys.version_info >= (3, 13):
    REFUSAL_THREAD, REFUSAL_LIMIT = 2048 * KIB, 10**5
else:
    REFUSAL_THREAD, REFUSAL_LIMIT = 512 * KIB, 1000

# thread's stack (None: the main thread's), main thread's stack, recursion
# limit, record, cycles run, refusals
REFUSAL_PLACES = {
    "thread-stack-refusals": (REFUSAL_THREAD, None, REFUSAL_LIMIT, "Cyclic", 1, 2001),
    # A main thread of 64 MiB, whose stack outlasts every version's count.
    "main-thread-count-refusals": (None, 64 << 20, 1000, "Partial", 20, 20),
}


@pytest.mark.parametrize("place", REFUSAL_PLACES)
def test_refusals_leave_the_depth_alone(place):
    """A refusal by the guard leaves the thread's recursion depth as it found
    it: a level taken or given back by each refusal would show."""
    stack, main_stack, limit, record, cycles, refusals = REFUSAL_PLACES[place]
    code = REFUSALS.replace("STACK", repr(stack)).replace("LIMIT", str(limit))
    code = code.replace("RECORD", record).replace("CYCLES", str(cycles))
    result = run_program(code, main_stack=main_stack)
    before, after, refused = map(int, result.stdout.split())
    assert refused == refusals
    assert after == before


# A cycle run once; what ended it is printed: its message and the last three
# traceback entries, where the refused call is.
REFUSAL_SEEN = (
    PRELUDE
    + """
import json, threading, traceback

def run():
    namespace = dict(globals())
    exec(CYCLE, namespace)
    try:
        namespace["call"]()
    except RecursionError as error:
        entries = [entry.name for entry in traceback.extract_tb(error.__traceback__)]
        print(json.dumps([str(error), entries[-3:]]))

if STACK is None:
    run()
else:
    threading.stack_size(STACK)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
"""
)

PLACEMENT_ENTRY = f"{MODULE}._generate_placement_code"
MOVE_ENTRY = f"{MODULE}._generate_move_code"


@pytest.mark.parametrize(
    ("stack", "main_stack", "cycle", "entries"),
    [
        # The port property's call is refused: below the property's frame.
        (32 * KIB, None, "port-property-calls-placement", [MOVE_ENTRY, "port", PLACEMENT_ENTRY]),
        # Only the module's own entries count in this cycle: the count runs
        # out at one of them, below the move generator that read the port.
        (
            None,
            64 << 20,
            "port-partial-of-placement",
            [PLACEMENT_ENTRY, MOVE_ENTRY, PLACEMENT_ENTRY],
        ),
    ],
    ids=["thread-32k-stack-refusal", "main-thread-count-refusal"],
)
def test_refusal_message_and_traceback(stack, main_stack, cycle, entries):
    """The guard's RecursionError says where it comes from, and the refused
    function adds its traceback entry, as every failing module function does."""
    code = REFUSAL_SEEN.replace("STACK", repr(stack)).replace("CYCLE", repr(CYCLES[cycle]))
    message, last = json.loads(run_program(code, main_stack=main_stack).stdout)
    assert message == "maximum recursion depth exceeded while calling a module function"
    assert last == entries
