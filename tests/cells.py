"""The component library the tests and the demo build with.

The five cells the released library was measured with (``data/released/
cells.json``): ``wire``, ``splitter`` and ``coupler`` are symmetric about
the x axis, ``arc`` and ``hook`` are not.  Then ``bend`` and ``pad``, whose
ports and boxes have no symmetry at all, so that every wrong rotation or
mirror shows on them; ``bend``'s box reaches x = 0 and y = 0, where some
wrong lines land right by chance.

The cells are made of the stand-in's classes as they are imported when
``library()`` is called: the tests import the stand-in afresh for each test.
"""

from __future__ import annotations

import json
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

RELEASED = Path(__file__).parent / "data" / "released"

# name: box, and each port's x, y and orientation
Spec = tuple[tuple[float, float, float, float], dict[str, tuple[float, float, float]]]


def _released() -> dict[str, Spec]:
    cells = json.loads((RELEASED / "cells.json").read_text())
    return {
        name: (
            tuple(spec["box"]),
            {p["name"]: (*p["center"], p["orientation"]) for p in spec["ports"]},
        )
        for name, spec in cells.items()
    }


SPECS: dict[str, Spec] = {
    **_released(),
    "bend": ((0, 0, 6, 4), {"o1": (0, 1, 180), "o2": (6, 1, 0), "o3": (1, 4, 90)}),
    "pad": ((-1, -1, 3, 2), {"e": (3, 0.5, 0), "w": (-1, 0.5, 180)}),
}
SYMMETRIC = ("wire", "splitter", "coupler")


def make(name: str, spec: Spec) -> Any:
    """A fixed cell of the stand-in's component library."""
    from quillmask.component import Component, Port

    box, ports = spec
    return Component(
        name,
        box=box,
        ports={p: Port(p, (x, y), orientation) for p, (x, y, orientation) in ports.items()},
    )


def library(specs: dict[str, Spec] = SPECS) -> Any:
    """The tests' component library: each cell takes no settings."""
    from quillmask.library import Library

    def fixed(component: Any):
        return lambda: component

    return Library("tests", {name: fixed(make(name, spec)) for name, spec in specs.items()})


@contextmanager
def active(specs: dict[str, Spec] = SPECS) -> Iterator[Any]:
    """The library of ``specs`` active while the block runs, then the one active before."""
    from quillmask.library import activate

    lib = library(specs)
    before = activate(lib)
    try:
        yield lib
    finally:
        activate(before)
