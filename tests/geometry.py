"""Plane geometry of placed instances, for running generated placement code.

A component is an outline polygon with named ports, both in the component's
own frame.  An instance of it carries one affine transform of the plane; each
``rotate``, ``dmirror_x``, ``mirror_y``, ``mirror`` and ``move`` call composes a
further transform after the ones already applied, in the layout's frame, so
the calls act in the order the generated code makes them.  The instance's
ports and bounding box are those of the component under the current
transform; its ``x`` and ``y`` are the centre of that box.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import NamedTuple

Point = tuple[float, float]


@dataclass(frozen=True)
class Transform:
    """Affine map (x, y) -> (a*x + b*y + e, c*x + d*y + f)."""

    a: float = 1.0
    b: float = 0.0
    c: float = 0.0
    d: float = 1.0
    e: float = 0.0
    f: float = 0.0

    def __call__(self, point: Point) -> Point:
        x, y = point
        return (self.a * x + self.b * y + self.e, self.c * x + self.d * y + self.f)

    def then(self, other: Transform) -> Transform:
        """This transform followed by ``other``."""
        return Transform(
            other.a * self.a + other.b * self.c,
            other.a * self.b + other.b * self.d,
            other.c * self.a + other.d * self.c,
            other.c * self.b + other.d * self.d,
            other.a * self.e + other.b * self.f + other.e,
            other.c * self.e + other.d * self.f + other.f,
        )

    @property
    def is_reflection(self) -> bool:
        return self.a * self.d - self.b * self.c < 0

    @classmethod
    def translation(cls, dx: float, dy: float) -> Transform:
        return cls(e=dx, f=dy)

    @classmethod
    def rotation(cls, degrees: float, center: Point = (0.0, 0.0)) -> Transform:
        """Counter-clockwise rotation by ``degrees`` about ``center``."""
        quarters, rest = divmod(degrees, 90)
        if rest == 0:  # exact values for right angles keep coordinates clean
            cos, sin = ((1, 0), (0, 1), (-1, 0), (0, -1))[int(quarters) % 4]
        else:
            cos, sin = math.cos(math.radians(degrees)), math.sin(math.radians(degrees))
        cx, cy = center
        return cls(cos, -sin, sin, cos, cx - cos * cx + sin * cy, cy - sin * cx - cos * cy)

    @classmethod
    def reflection(cls, p1: Point, p2: Point) -> Transform:
        """Reflection about the line through ``p1`` and ``p2``."""
        ux, uy = p2[0] - p1[0], p2[1] - p1[1]
        norm = math.hypot(ux, uy)
        if norm == 0:
            raise ValueError("a reflection line needs two distinct points")
        ux, uy = ux / norm, uy / norm
        a, b, d = 2 * ux * ux - 1, 2 * ux * uy, 2 * uy * uy - 1
        x, y = p1
        return cls(a, b, b, d, x - a * x - b * y, y - b * x - d * y)


@dataclass(frozen=True)
class Component:
    """Outline and named ports of a component in its own frame."""

    name: str
    outline: tuple[Point, ...]
    ports: Mapping[str, Point]


class Port(NamedTuple):
    x: float
    y: float

    @property
    def center(self) -> Point:
        return (self.x, self.y)


def _point(value: object, what: str) -> Point:
    """Check that ``value`` is a pair of numbers, as the instance methods require."""
    if not (
        isinstance(value, tuple)
        and len(value) == 2
        and all(isinstance(v, int | float) and not isinstance(v, bool) for v in value)
    ):
        raise TypeError(f"{what} must be a pair of numbers, got {value!r}")
    return (float(value[0]), float(value[1]))


def _number(value: object, what: str) -> float:
    if not isinstance(value, int | float) or isinstance(value, bool):
        raise TypeError(f"{what} must be a number, got {value!r}")
    return float(value)


@dataclass
class Instance:
    """A placed component: what ``add_ref`` returns to the generated code."""

    component: Component
    name: str | None = None
    transform: Transform = field(default_factory=Transform)

    def _apply(self, transform: Transform) -> Instance:
        self.transform = self.transform.then(transform)
        return self

    def rotate(self, angle: float, center: Point | None = None) -> Instance:
        """Rotate counter-clockwise by ``angle`` degrees about the origin or ``center``."""
        angle = _number(angle, "angle")
        pivot = (0.0, 0.0) if center is None else _point(center, "center")
        return self._apply(Transform.rotation(angle, pivot))

    def dmirror_x(self, x: float) -> Instance:
        """Reflect about the vertical line at ``x``."""
        x = _number(x, "x")
        return self._apply(Transform.reflection((x, 1.0), (x, 0.0)))

    def mirror_y(self) -> Instance:
        """Mirror in the x axis: y -> -y."""
        return self._apply(Transform.reflection((0.0, 0.0), (1.0, 0.0)))

    def mirror(self, p1: Point = (0.0, 1.0), p2: Point = (0.0, 0.0)) -> Instance:
        """Reflect about the line through ``p1`` and ``p2``, moved left by ``xmin``.

        This is what the library does: ``mirror(p1=(X, 0), p2=(X, 1))``
        reflects across x = X - xmin, and ``mirror()`` across x = -xmin, with
        ``xmin`` the instance's left edge at the time of the call.
        """
        (x1, y1), (x2, y2) = _point(p1, "p1"), _point(p2, "p2")
        shift = self.xmin
        return self._apply(Transform.reflection((x1 - shift, y1), (x2 - shift, y2)))

    def move(self, offset: Point) -> Instance:
        """Shift by ``offset``, a pair (dx, dy)."""
        return self._apply(Transform.translation(*_point(offset, "offset")))

    @property
    def ports(self) -> dict[str, Port]:
        return {name: Port(*self.transform(p)) for name, p in self.component.ports.items()}

    @property
    def outline(self) -> list[Point]:
        return [self.transform(p) for p in self.component.outline]

    @property
    def x(self) -> float:
        """The x of the centre of the bounding box."""
        return (self.xmin + self.xmax) / 2

    @property
    def y(self) -> float:
        """The y of the centre of the bounding box."""
        return (self.ymin + self.ymax) / 2

    @property
    def xmin(self) -> float:
        return min(x for x, _ in self.outline)

    @property
    def xmax(self) -> float:
        return max(x for x, _ in self.outline)

    @property
    def ymin(self) -> float:
        return min(y for _, y in self.outline)

    @property
    def ymax(self) -> float:
        return max(y for _, y in self.outline)


class Cell:
    """Container the generated function builds into; components are found by name."""

    def __init__(self, library: Mapping[str, Component]) -> None:
        self.library = library
        self.instances: dict[str, Instance] = {}

    def add_ref(self, component: str | Component, name: str | None = None) -> Instance:
        if isinstance(component, str):
            component = self.library[component]
        inst = Instance(component, name)
        self.instances[name or f"_{len(self.instances)}"] = inst
        return inst


def build(source: str, library: Mapping[str, Component]) -> Cell:
    """Compile the source of one generated ``def name(c):``, run it on a new cell."""
    namespace: dict[str, object] = {}
    exec(compile(source, "<generated>", "exec"), namespace)
    (function,) = (v for k, v in namespace.items() if k != "__builtins__")
    cell = Cell(library)
    function(cell)
    return cell
