"""Cycles of module functions that recurse in C, for the stack tests and the
stack-size probe.  Each entry is Python source that, with the module imported
as ``m``, the stand-in upstream generator as ``up`` and its ``Placement``,
defines ``call``: a call that recurses until something stops it."""

from __future__ import annotations

import textwrap
from pathlib import Path

MODEL_PATH = Path(__file__).with_name("model.py")


def import_line(implementation: str) -> str:
    """A line of Python that binds ``m`` to the compiled module ("module") or
    to a fresh copy of tests/model.py ("model")."""
    if implementation == "module":
        return "import tessarin.core.from_yaml_gen_patch as m"
    return (
        f"import importlib.util, sys; sys.path.insert(0, {str(MODEL_PATH.parent)!r}); "
        f"spec = importlib.util.spec_from_file_location('model', {str(MODEL_PATH)!r}); "
        "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)"
    )


PRELUDE = """
import functools
import tessarin.core.from_yaml_gen_patch as m
import quillmask.read.from_yaml_gen as up
from quillmask.schematic import Placement

class Record:
    rotation = 0
    mirror = False
    port = None
    x = y = xmin = xmax = ymin = ymax = dx = dy = None
"""

CYCLES = {
    "mirror-rebound-to-placement": """
m._generate_mirror_code = m._generate_placement_code
call = lambda: m._generate_placement_code("u", Placement(mirror=True))
""",
    "move-rebound-to-placement": """
m._generate_move_code = m._generate_placement_code
call = lambda: m._generate_placement_code("u", Placement(dx=1))
""",
    "port-property-calls-placement": """
class Cyclic(Record):
    @property
    def port(self):
        return m._generate_placement_code("u", self)
call = lambda: m._generate_placement_code("u", Cyclic())
""",
    "anchor-rebound-to-rotation": """
record = Placement(rotation=90, port="o1")
m._get_anchor_point_code = lambda inst, port: m._generate_rotation_code(inst, record)
call = lambda: m._generate_rotation_code("u", record)
""",
    "position-helper-calls-move": """
record = Placement(x=1)
up._generate_position_code = lambda value, coord: m._generate_move_code("u", record)
call = lambda: m._generate_move_code("u", record)
""",
    "port-partial-of-placement": """
class Partial(Record):
    port = property(functools.partial(m._generate_placement_code, "u"))
call = lambda: m._generate_placement_code("u", Partial())
""",
    # Several KiB of C stack per level, spent below the level's entry: the
    # encoder recurses into a list nested 100 deep before the next entry.
    "port-property-dumps-nested-list": """
import json
nested = []
for _ in range(100):
    nested = [nested]
class Dumping(Record):
    @property
    def port(self):
        json.dumps(nested)
        return m._generate_placement_code("u", self)
call = lambda: m._generate_placement_code("u", Dumping())
""",
}


def program(cycle: str, stack_size: int | None) -> str:
    """A program that, on the main thread (``stack_size`` None) or in a thread
    with a stack of that many bytes, makes an ordinary placement call, then
    sets the cycle up and runs it, and prints what became of each: "ok" or
    the name of the exception for the first, the name of the exception that
    ended the cycle for the second."""
    return (
        PRELUDE
        + f"""
import threading
ordinary = Placement(rotation=90, port="o1", mirror=True, x="b,o2", dy=1)
outcome = []
def run():
    try:
        m._generate_placement_code("u", ordinary)
    except BaseException as error:
        outcome.append(type(error).__name__)
    else:
        outcome.append("ok")
    namespace = dict(globals())
    exec({CYCLES[cycle]!r}, namespace)
    try:
        namespace["call"]()
    except BaseException as error:
        outcome.append(type(error).__name__)
    else:
        outcome.append("no exception")
stack_size = {stack_size!r}
if stack_size is None:
    run()
else:
    threading.stack_size(stack_size)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
print(*outcome)
"""
    )


def nested_calls(depth: int, outer: str = "keep") -> str:
    """An expression of `depth` calls nested in each other, `outer` the
    outermost."""
    return outer + "(" + "keep(" * (depth - 1) + "0" + ")" * depth


def format_exc_of_nested_calls(depth: int) -> str:
    """A handler that formats the traceback of an error raised by the
    outermost of `depth` nested calls on one line: the formatting parses the
    whole expression to place its carets."""
    return f"""
try:
    {nested_calls(depth, outer="fail")}
except ValueError:
    traceback.format_exc()
"""


def nested_list(depth: int, use: str) -> str:
    """A handler that runs `use` (pickle.dumps, repr) on a list `depth` deep."""
    return f"""
nested = []
for _ in range({depth}):
    nested = [nested]
{use}(nested)
"""


# What the deepest frame of a cycle may do with the RecursionError before it
# lets it go on, as a logging handler does.  The first ones need the
# interpreter's parser, which takes more C stack than most else such a
# handler runs; the others recurse in C, as pickling or printing nested data
# does.
HANDLERS = {
    # Formats the traceback, which parses each source line to place its carets.
    "format-exc": "traceback.format_exc()",
    # Parses a line of source itself.
    "ast-parse": "ast.parse('lines = m._generate_placement_code(name, placement)[0]')",
    # Lets an object die whose weakref callback runs the cycle again: the
    # interpreter prints that RecursionError as ignored, with its traceback.
    "weakref-callback": """
box = Box()
ref = weakref.ref(box, lambda _: m._generate_placement_code("u", Cyclic()))
del box
""",
    # The kinds of handler whose need the guard's margin is set from
    # (core/stack.cpp), then two heavier ones that it does not cover in
    # every thread.
    "format-exc-20-calls": format_exc_of_nested_calls(20),
    "ast-parse-20-deep": f"ast.parse({nested_calls(20)!r})",
    "pickle-200-deep": nested_list(200, "pickle.dumps"),
    "repr-200-deep": nested_list(200, "repr"),
    "format-exc-50-calls": format_exc_of_nested_calls(50),
    "repr-1000-deep": nested_list(1000, "repr"),
}

# Handlers light enough for every thread, the smallest (32 KiB) included.
LIGHT = ("format-exc", "ast-parse", "weakref-callback")
# The handlers the guard leaves room for on every version, in every thread
# that has room for its least margin, where plain Python code survives them.
COVERED = ("format-exc-20-calls", "ast-parse-20-deep", "pickle-200-deep", "repr-200-deep")
# The rows of the table of handlers that scripts/stack_floor.py prints, in
# order: the covered kinds, then the heavier ones.
TABLE = (*COVERED, "format-exc-50-calls", "repr-1000-deep")

HANDLER_PROGRAM = """
import ast, pickle, sys, threading, traceback, weakref
{import_line}

class Box:
    pass

def keep(value):
    return value

def fail(value):
    raise ValueError("fails")

# Whether the handler ran at the deepest level: None until it starts, then
# "handled" or the name of what it raised itself.
handler = []

def handle():
{handle}

# What runs the handler, and what each level runs first (nothing, unless a
# probe measures them).
run_handler = handle
def at_level():
    pass
{probe}

class Cyclic:
    rotation = 0
    mirror = False
    x = y = xmin = xmax = ymin = ymax = dx = dy = None

    @property
    def port(self):
        at_level()
        try:
            return m._generate_placement_code("u", self)
        except RecursionError:
            if not handler:
                handler.append(None)
                try:
                    run_handler()
                except RecursionError:
                    handler.append("RecursionError")
                    raise
                handler.append("handled")
            raise

outcome = []
def run():
    try:
        m._generate_placement_code("u", Cyclic())
    except BaseException as error:
        outcome.append(type(error).__name__)
    else:
        outcome.append("no exception")

stack_size = {stack_size!r}
if stack_size is None:
    sys.setrecursionlimit({recursion_limit!r})
    run()
else:
    threading.stack_size(stack_size)
    thread = threading.Thread(target=run)
    thread.start()
    thread.join()
print(*outcome, *handler[1:])
"""


def handler_program(
    handler: str,
    stack_size: int | None,
    implementation: str,
    recursion_limit: int = 1000,
    probe: str = "",
) -> str:
    """A program that runs the cycle of a port property that calls the
    placement again, on the main thread (``stack_size`` None, with that
    recursion limit) or in a thread with a stack of that many bytes, where the
    deepest property runs ``handler`` on the RecursionError and lets it go on.
    It prints the name of the exception that ended the cycle, then "handled"
    when the handler ran to its end or "RecursionError" when it raised that
    itself.  Run from a file: the tracebacks then show its source lines.
    ``probe``, source run after the handler is defined, may rebind
    ``run_handler`` and ``at_level`` to measure them."""
    handle = textwrap.indent(textwrap.dedent(HANDLERS[handler]).strip(), "    ")
    return HANDLER_PROGRAM.format(
        import_line=import_line(implementation),
        handle=handle,
        stack_size=stack_size,
        recursion_limit=recursion_limit,
        probe=probe,
    )
