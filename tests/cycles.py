"""Cycles of module functions that recurse in C, for the stack tests and the
stack-size probe.  Each entry is Python source that, with the module imported
as ``m``, the stand-in upstream generator as ``up`` and its ``Placement``,
defines ``call``: a call that recurses until something stops it."""

from __future__ import annotations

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
