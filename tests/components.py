"""The components the placement tests build, in their own frames: none has
a symmetry, so every wrong rotation or mirror shows."""

from __future__ import annotations

from geometry import Component

# An L shape.  Its edges at x = 0 and y = 0 let some wrong lines land right
# by chance.
BEND = Component(
    "bend",
    outline=((0, 0), (6, 0), (6, 2), (2, 2), (2, 4), (0, 4)),
    ports={"o1": (0, 1), "o2": (6, 1), "o3": (1, 4)},
)
PAD = Component(
    "pad",
    outline=((-1, -1), (3, -1), (3, 2), (-1, 2)),
    ports={"e": (3, 0.5), "w": (-1, 0.5)},
)
# One cell, x -10 .. 15.5 and y -1.25 .. 1.25, with a port at each corner's
# side.  Its left edge is far from x = 0, which is what shows the original
# mirror's line moved by xmin.
CELL = Component(
    "cell",
    outline=((-10, -1.25), (15.5, -1.25), (15.5, 1.25), (-10, 1.25)),
    ports={"o1": (-10, -0.625), "o2": (-10, 0.625), "o3": (15.5, 0.625), "o4": (15.5, -0.625)},
)
