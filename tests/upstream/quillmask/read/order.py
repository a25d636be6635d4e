"""The order in which instances are placed and connected.

The generator writes the placement and connect lines in this order, and the
builder places in it, applying a placement each time it comes.  An instance
depends on the instances its positions read (``"other,port"`` in any of
``x``, ``y`` and the edges) and on those it is connected to.  The order
starts from the instances that depend on none, in the order the description
lists them.  After each, it takes the instances connected to it and then
those placed from it, each in the order listed, depth first: a dependent
comes after each instance it depends on, once for each of them, and what
depends on it follows each time.  An instance reached twice from one
starting instance comes the first time only.  An instance's connections are
made where it is reached as connected, after its placement.

Dependencies that form a loop (an instance placed from its own port among
them) are refused.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, NamedTuple

from quillmask.read.description import Description

POSITIONS = ("x", "y", "xmin", "xmax", "ymin", "ymax")
CYCLE = "Cyclical references when placing / connecting instances:"


class Step(NamedTuple):
    """One turn of an instance: its placement (when it has one), then its
    connections (when it is reached as connected)."""

    name: str
    place: bool
    connect: bool


def position_sources(placement: Any, listed: Mapping[str, Any]) -> list[str]:
    """The listed instances whose ports or edges the positions of ``placement`` read."""
    sources = []
    for key in POSITIONS:
        value = getattr(placement, key)
        if isinstance(value, str):
            inst, comma, _ = value.partition(",")
            if comma and inst.strip() in listed:
                sources.append(inst.strip())
    return list(dict.fromkeys(sources))


def placement_order(description: Description) -> list[Step]:
    """The steps, in order; RuntimeError when the dependencies form a loop."""
    names = list(description.instances)
    placed_from = {
        name: position_sources(description.placements[name], description.instances)
        if name in description.placements
        else []
        for name in names
    }
    connected_to: dict[str, list[str]] = {name: [] for name in names}
    for inst, _, other, _ in description.connections:
        if other not in connected_to[inst]:
            connected_to[inst].append(other)
    _refuse_loops(names, placed_from, connected_to)

    connected = {name: [d for d in names if name in connected_to[d]] for name in names}
    placed = {
        name: [d for d in names if name in placed_from[d] and name not in connected_to[d]]
        for name in names
    }
    steps: list[Step] = []

    def visit(name: str, as_connected: bool, seen: set[str]) -> None:
        if name in seen:
            return
        seen.add(name)
        step = Step(name, name in description.placements, as_connected)
        if step.place or step.connect:
            steps.append(step)
        for dependent in connected[name]:
            visit(dependent, True, seen)
        for dependent in placed[name]:
            visit(dependent, False, seen)

    for name in names:
        if not placed_from[name] and not connected_to[name]:
            visit(name, False, set())
    return steps


def _refuse_loops(
    names: list[str], placed_from: Mapping[str, list[str]], connected_to: Mapping[str, list[str]]
) -> None:
    done: set[str] = set()

    def follow(name: str, path: list[str]) -> None:
        if name in done:
            return
        if name in path:
            loop = [*path[path.index(name) :], name]
            raise RuntimeError(f"{CYCLE}\n{'->'.join(loop)}")
        for source in dict.fromkeys([*placed_from[name], *connected_to[name]]):
            follow(source, [*path, name])
        done.add(name)

    for name in names:
        follow(name, [])
