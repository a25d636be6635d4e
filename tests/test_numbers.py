"""Numbers written into the lines: the module writes exact floats and small
exact ints itself, and the text must be the interpreter's repr() to the last
character.

The shift of a move line is the str text of `dx`, which for an int or a float
is its repr, so most numbers are checked through `_generate_move_code`; the
rotation line is checked too.  The
random part draws float bit patterns, so that every exponent and sign is as
likely as every other; FYGP_FLOAT_SAMPLES sets how many (two million unless
set; the run under valgrind sets fewer).  They are the compiled module's
alone: the model writes numbers by the interpreter's own formatting, the text
these tests compare with.
"""

from __future__ import annotations

import math
import os
import random
import struct
import sys

import pytest

SAMPLES = int(os.environ.get("FYGP_FLOAT_SAMPLES", "2000000"))


class Shift:
    """A record that asks only for a shift in x."""

    def __init__(self) -> None:
        self.port = self.x = self.y = None
        self.xmin = self.xmax = self.ymin = self.ymax = None
        self.dx = self.dy = None


def mismatches(mod, values) -> list[tuple[object, str, str]]:
    record = Shift()
    move = mod._generate_move_code
    wrong = []
    for value in values:
        record.dx = value
        (line,) = move("u", record)
        if line != f"    u.move(({value!r}, 0))":
            wrong.append((value, line, repr(value)))
    return wrong


class Turn:
    """A record that asks for a rotation."""

    def __init__(self, rotation: object) -> None:
        self.rotation = rotation
        self.port = None


def test_rotations(mod):
    rng = random.Random(3)
    values = special_floats() + list(struct.unpack("<20000d", rng.randbytes(8 * 20000)))
    values += [rng.randint(-(2**31), 2**31) for _ in range(2000)] + [2**30 - 1, -(2**30), 2**30]
    values = [v for v in values if v != 0]  # a zero rotation writes no line
    wrong = []
    for value in values:
        record = Turn(value)
        rotation = mod._generate_rotation_code("u", record)
        if rotation != [f"    u.rotate({value!r})"]:
            wrong.append((value, rotation))
    assert wrong == []


def neighbours(x: float) -> list[float]:
    return [math.nextafter(x, -math.inf), x, math.nextafter(x, math.inf)]


def special_floats() -> list[float]:
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, -math.nan]
    # The smallest subnormal, the largest subnormal, the smallest normal, the
    # largest float, and their neighbours.
    for x in (5e-324, 2.225073858507201e-308, sys.float_info.min, sys.float_info.max):
        values += neighbours(x) + neighbours(-x)
    # Powers of ten, where the layout switches between positional and
    # exponent form (below 1e-4 and from 1e16), and every other one.
    for k in range(-324, 309):
        x = float(f"1e{k}")
        values += neighbours(x) + [x * 1.5, x * 9.999999999999999]
    # Integers as floats, up to and beyond the last exact one.
    values += [float(n) for n in (1, 7, 10, 123, 10**15, 10**16 - 1, 10**16, 2**52, 2**53)]
    values += [2.0**53 + 2, 2.0**63, 2.0**64, 1e22, 1e23, 123456789012345678.0]
    values += [0.1, 0.2, 0.3, 1 / 3, 2 / 3, 0.1 + 0.2, 1e-5, 1.5e-5, 0.0001, 0.00011]
    return values


def test_special_floats(mod):
    assert mismatches(mod, special_floats()) == []


def test_random_floats(mod):
    rng = random.Random(20261223)
    chunk = 100_000
    for start in range(0, SAMPLES, chunk):
        count = min(chunk, SAMPLES - start)
        values = struct.unpack(f"<{count}d", rng.randbytes(8 * count))
        assert mismatches(mod, values) == []


def test_random_short_floats(mod):
    # Decimal values with few digits, as layouts are written, in every range.
    rng = random.Random(7)
    values = [
        round(rng.uniform(-1, 1) * 10.0 ** rng.randint(-8, 20), rng.randint(0, 6))
        for _ in range(min(SAMPLES, 200_000))
    ]
    assert mismatches(mod, values) == []


# Ints below 2**30 in size are written by the module, all others by the
# interpreter; both sides of the boundary, and bools, which are not ints here.
INTS = [0, 1, -1, 9, 10, -10, 2**30 - 1, -(2**30 - 1), 2**30, -(2**30), 2**31, 2**62, 2**63 - 1]
INTS += [-(2**63), 2**63, 2**64, 10**30, -(10**30), 10**4299, True, False]


@pytest.mark.parametrize("value", INTS, ids=lambda v: f"{type(v).__name__}{str(v)[:12]}")
def test_ints(mod, value):
    assert mismatches(mod, [value]) == []


def test_random_ints(mod):
    rng = random.Random(11)
    values = [rng.randint(-(2**40), 2**40) >> rng.randint(0, 40) for _ in range(100_000)]
    assert mismatches(mod, values) == []
