"""What the component builder makes of one placement record.

The reference that generated placement code is held against.  It knows
nothing of the generated lines or of the instance methods they call: it
takes a placement record and the geometry of a part (outline and ports in
the part's own frame) and gives the transform the builder leaves the
instance with, worked out the way the builder works it out.

A transform is a displacement ``d`` and a counter-clockwise rotation by
``angle`` degrees, possibly preceded by a reflection across the part's own
x axis: a point ``p`` of the part lands at ``d + R(angle) . M . p``.

The builder applies, in order:

1. rotation, when the record's rotation is true and not equal to 0: about
   the origin, or about the anchor port's point when a port is named;
2. mirror: ``True`` with a port reflects across the vertical line through
   that port's x as it is after step 1; ``True`` without a port reflects in
   the instance's own frame (the transform is multiplied on the right by the
   reflection across the x axis: angle and displacement stay); a str names a
   port whose x, after step 1, the reflection line goes through; any other
   true value reflects across the vertical line through ``inst.x``, the x of
   the centre of the bounding box;
3. move: the anchor port's point to the origin when a port is named; then
   the absolute position (``x``, ``y``), or else the first edge that is set
   (``xmin`` before ``xmax``, ``ymin`` before ``ymax``) brought to its target;
   then the shifts ``dx``, ``dy``.  A port together with an edge is refused.

A position is a number, or ``"inst,port"``: that coordinate of a port of an
instance placed earlier.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, replace
from typing import Any

from geometry import Component, Instance, Point

EDGES = ("xmin", "xmax", "ymin", "ymax")


def _turn(vector: Point, degrees: float) -> Point:
    """``vector`` turned counter-clockwise by ``degrees``, exactly on right angles."""
    quarters, rest = divmod(degrees, 90)
    if rest == 0:
        cos, sin = ((1, 0), (0, 1), (-1, 0), (0, -1))[int(quarters) % 4]
    else:
        cos, sin = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
    x, y = vector
    return (cos * x - sin * y, sin * x + cos * y)


@dataclass(frozen=True)
class Placed:
    """``p -> d + R(angle) . M . p``, with ``M`` the x-axis reflection when ``mirrored``."""

    dx: float = 0.0
    dy: float = 0.0
    angle: float = 0.0
    mirrored: bool = False

    def __call__(self, point: Point) -> Point:
        x, y = point
        x, y = _turn((x, -y if self.mirrored else y), self.angle)
        return (x + self.dx, y + self.dy)

    def rotated(self, degrees: float, center: Point) -> Placed:
        """Rotated about ``center`` in the parent's frame."""
        cx, cy = center
        x, y = _turn((self.dx - cx, self.dy - cy), degrees)
        return replace(self, dx=x + cx, dy=y + cy, angle=self.angle + degrees)

    def reflected_across_vertical(self, c: float) -> Placed:
        """Followed by (x, y) -> (2c - x, y).

        That reflection is R(180) . M, and M . R(a) = R(-a) . M, so the angle
        becomes 180 - angle and the own-frame reflection flips.
        """
        return Placed(2 * c - self.dx, self.dy, 180 - self.angle, not self.mirrored)

    def reflected_in_own_frame(self) -> Placed:
        """Multiplied on the right by M: the part is reflected before it is turned."""
        return replace(self, mirrored=not self.mirrored)

    def moved(self, x: float, y: float) -> Placed:
        return replace(self, dx=self.dx + x, dy=self.dy + y)


def bounds(placed: Placed, component: Component) -> tuple[float, float, float, float]:
    """xmin, ymin, xmax, ymax of the placed outline."""
    xs, ys = zip(*(placed(p) for p in component.outline), strict=True)
    return min(xs), min(ys), max(xs), max(ys)


def place(
    placement: Any,
    component: Component,
    placed: Mapping[str, tuple[Component, Placed]] | None = None,
) -> Placed:
    """The transform the builder gives ``component`` for ``placement``.

    ``placed`` holds the instances placed before, by name, for positions that
    refer to their ports.
    """
    port = component.ports[placement.port] if placement.port else None
    if port is not None and any(getattr(placement, edge) is not None for edge in EDGES):
        raise ValueError("a port cannot be combined with an edge")
    t = Placed()

    if placement.rotation and placement.rotation != 0:
        t = t.rotated(placement.rotation, port or (0.0, 0.0))

    mirror = placement.mirror
    if mirror is True and port is not None:
        t = t.reflected_across_vertical(t(port)[0])
    elif mirror is True:
        t = t.reflected_in_own_frame()
    elif isinstance(mirror, str) and mirror:
        t = t.reflected_across_vertical(t(component.ports[mirror])[0])
    elif mirror:
        xmin, _, xmax, _ = bounds(t, component)
        t = t.reflected_across_vertical((xmin + xmax) / 2)

    def position(value: float | str, axis: int) -> float:
        if isinstance(value, str):
            inst, name = value.split(",")
            other_component, other = (placed or {})[inst]
            return other(other_component.ports[name])[axis]
        return value

    if port is not None:
        x, y = t(port)
        t = t.moved(-x, -y)
    low, high = bounds(t, component)[:2], bounds(t, component)[2:]
    shift = [0.0, 0.0]
    for axis, exact, lo, hi in (
        (0, placement.x, placement.xmin, placement.xmax),
        (1, placement.y, placement.ymin, placement.ymax),
    ):
        if exact is not None:
            shift[axis] = position(exact, axis)
        elif lo is not None:
            shift[axis] = position(lo, axis) - low[axis]
        elif hi is not None:
            shift[axis] = position(hi, axis) - high[axis]
    t = t.moved(*shift)
    return t.moved(placement.dx or 0, placement.dy or 0)


def layout(
    instances: Iterable[tuple[str, str, Any]], library: Mapping[str, Component]
) -> dict[str, tuple[Component, Placed]]:
    """The builder's transform of each (name, component name, placement) in turn."""
    placed: dict[str, tuple[Component, Placed]] = {}
    for name, component_name, placement in instances:
        component = library[component_name]
        placed[name] = (component, place(placement, component, placed))
    return placed


def where_built(inst: Instance, component: Component, placed: Placed) -> bool:
    """Whether ``inst`` has every port and outline corner where ``placed`` puts them."""
    pairs = [(inst.ports[name].center, placed(p)) for name, p in component.ports.items()]
    pairs += zip(inst.outline, (placed(p) for p in component.outline), strict=True)
    return all(
        math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)
        for got, want in pairs
        for a, b in zip(got, want, strict=True)
    )
