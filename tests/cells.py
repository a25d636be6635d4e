"""The component library the tests and the demo build with.

The five cells the released library was measured with (``data/released/
cells.json``): ``wire``, ``splitter`` and ``coupler`` are symmetric about
the x axis, ``arc`` and ``hook`` are not.  Then ``bend`` and ``pad``, whose
ports and boxes have no symmetry at all, so that every wrong rotation or
mirror shows on them, and ``bend``'s box reaches x = 0 and y = 0, where some
wrong lines land right by chance.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from pathlib import Path

from quillmask.component import Component, Port
from quillmask.library import Library, activate

RELEASED = Path(__file__).parent / "data" / "released"


def cell(name: str, box: tuple[float, ...], ports: dict[str, tuple[float, float, float]]):
    """A fixed cell: its box, and each port's x, y and orientation."""
    return Component(
        name,
        box=box,
        ports={p: Port(p, (x, y), orientation) for p, (x, y, orientation) in ports.items()},
    )


def _released() -> dict[str, Component]:
    cells = json.loads((RELEASED / "cells.json").read_text())
    return {
        name: cell(
            name,
            tuple(spec["box"]),
            {p["name"]: (*p["center"], p["orientation"]) for p in spec["ports"]},
        )
        for name, spec in cells.items()
    }


CELLS: dict[str, Component] = {
    **_released(),
    "bend": cell("bend", (0, 0, 6, 4), {"o1": (0, 1, 180), "o2": (6, 1, 0), "o3": (1, 4, 90)}),
    "pad": cell("pad", (-1, -1, 3, 2), {"e": (3, 0.5, 0), "w": (-1, 0.5, 180)}),
}


def fixed(component: Component) -> Callable[[], Component]:
    def make() -> Component:
        return component

    return make


LIBRARY = Library("tests", {name: fixed(c) for name, c in CELLS.items()})


@contextmanager
def active(library: Library = LIBRARY) -> Iterator[Library]:
    """``library`` active while the block runs, then the one active before."""
    before = activate(library)
    try:
        yield library
    finally:
        activate(before)
