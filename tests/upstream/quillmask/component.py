"""Components, their instances and the transforms that place them.

A component has ports (a name, a centre and the direction it faces) and a
bounding box, in its own frame.  An instance of it, added to another
component with ``add_ref``, carries one transform, ``dcplx_trans``: a
rotation about the origin by an angle in degrees, counter-clockwise,
possibly preceded by the reflection across the component's own x axis, and
then a displacement.  A point ``p`` of the component lands at
``d + R(angle) . M . p``.

The instance's operations (``rotate``, ``mirror``, ``dmirror_x``,
``mirror_y``, ``move``, ``connect``) each compose a further transform after
its own, in the parent's frame.  As in the released library, positions are
kept in database units of 0.001: the displacement of an instance is rounded
to that grid whenever its transform is set, and its bounding box is the box
of its component's corners, each rounded to the grid.  The ports of an
instance are where its transform puts them, unrounded.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from typing import NamedTuple

Point = tuple[float, float]

# The grid positions are kept on, in the layout's units (um).
DBU = 0.001


def on_grid(value: float) -> float:
    """``value`` rounded to the database unit, halves away from zero."""
    units = value / DBU
    units = math.floor(units + 0.5) if units >= 0 else math.ceil(units - 0.5)
    return units * DBU if units else 0.0


def _cos_sin(degrees: float) -> tuple[float, float]:
    """cos and sin of an angle, exact on right angles."""
    quarters, rest = divmod(degrees, 90)
    if rest == 0:
        return ((1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0))[int(quarters) % 4]
    radians = math.radians(degrees)
    return math.cos(radians), math.sin(radians)


class DCplxTrans:
    """A transform of the plane: ``p -> (x, y) + R(rot) . M . p``.

    ``DCplxTrans(mag, rot, mirror, x, y)``; the magnification must be 1.
    ``a * b`` is ``b`` followed by ``a``, so ``t *= u`` applies ``u`` first,
    in the frame that ``t`` then maps: a multiplication on the right acts in
    the instance's own frame.
    """

    __slots__ = ("angle", "is_mirror", "disp")

    def __init__(
        self, mag: float = 1.0, rot: float = 0.0, mirror: bool = False, x: float = 0.0, y: float = 0.0
    ) -> None:
        if mag != 1:
            raise ValueError("only a magnification of 1 is supported")
        self.angle = float(rot) % 360.0
        self.is_mirror = bool(mirror)
        self.disp = (float(x), float(y))

    def __call__(self, point: Point) -> Point:
        x, y = point
        if self.is_mirror:
            y = -y
        cos, sin = _cos_sin(self.angle)
        return (cos * x - sin * y + self.disp[0], sin * x + cos * y + self.disp[1])

    def direction(self, degrees: float) -> float:
        """Where a direction of the frame this maps from points afterwards."""
        return ((-degrees if self.is_mirror else degrees) + self.angle) % 360.0

    def __mul__(self, other: DCplxTrans) -> DCplxTrans:
        if not isinstance(other, DCplxTrans):
            return NotImplemented
        x, y = self(other.disp)
        return DCplxTrans(1, self.direction(other.angle), self.is_mirror != other.is_mirror, x, y)

    def inverted(self) -> DCplxTrans:
        cos, sin = _cos_sin(-self.angle)
        dx, dy = -self.disp[0], -self.disp[1]
        x, y = cos * dx - sin * dy, sin * dx + cos * dy
        if self.is_mirror:
            y = -y
        return DCplxTrans(1, self.angle if self.is_mirror else -self.angle, self.is_mirror, x, y)

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, DCplxTrans):
            return NotImplemented
        return (self.angle, self.is_mirror, self.disp) == (other.angle, other.is_mirror, other.disp)

    def __hash__(self) -> int:
        return hash((self.angle, self.is_mirror, self.disp))

    def __repr__(self) -> str:
        mirror = ", mirrored" if self.is_mirror else ""
        return f"DCplxTrans(r{self.angle:g}{mirror}, {self.disp[0]:g},{self.disp[1]:g})"


def rotation(degrees: float, center: Point = (0.0, 0.0)) -> DCplxTrans:
    """The rotation by ``degrees`` about ``center``."""
    cx, cy = center
    turned = DCplxTrans(1, degrees)(( -cx, -cy))
    return DCplxTrans(1, degrees, False, turned[0] + cx, turned[1] + cy)


def reflection_across_vertical(x: float) -> DCplxTrans:
    """The reflection across the vertical line at ``x``: (u, v) -> (2x - u, v)."""
    return DCplxTrans(1, 180, True, 2 * x, 0)


@dataclass(frozen=True)
class Port:
    """A port: where it is and the direction it faces, in degrees."""

    name: str
    center: Point
    orientation: float

    @property
    def x(self) -> float:
        return self.center[0]

    @property
    def y(self) -> float:
        return self.center[1]

    def transformed(self, trans: DCplxTrans) -> Port:
        return Port(self.name, trans(self.center), trans.direction(self.orientation))


class Box(NamedTuple):
    xmin: float
    ymin: float
    xmax: float
    ymax: float


def _number(value: object, what: str) -> float:
    if not isinstance(value, int | float) or isinstance(value, bool):
        raise TypeError(f"{what} must be a number, got {value!r}")
    return float(value)


def _point(value: object, what: str) -> Point:
    """A pair of numbers, as the instance methods require."""
    if not (isinstance(value, tuple | list) and len(value) == 2):
        raise TypeError(f"{what} must be a pair of numbers, got {value!r}")
    return (_number(value[0], what), _number(value[1], what))


class Ports(Mapping[str, Port]):
    """The ports of an instance, by name, where its transform puts them now."""

    def __init__(self, inst: Instance) -> None:
        self._inst = inst

    def __getitem__(self, name: str) -> Port:
        return self._inst.cell.ports[name].transformed(self._inst.dcplx_trans)

    def __iter__(self) -> Iterator[str]:
        return iter(self._inst.cell.ports)

    def __len__(self) -> int:
        return len(self._inst.cell.ports)


class SizeInfo:
    """The edges of an instance's bounding box by compass point."""

    def __init__(self, inst: Instance) -> None:
        self._inst = inst

    @property
    def west(self) -> float:
        return self._inst.xmin

    @property
    def east(self) -> float:
        return self._inst.xmax

    @property
    def south(self) -> float:
        return self._inst.ymin

    @property
    def north(self) -> float:
        return self._inst.ymax


class Instance:
    """A component placed in another: what ``add_ref`` returns."""

    def __init__(self, cell: Component, name: str | None = None) -> None:
        self.cell = cell
        self.name = name
        self._trans = DCplxTrans()

    @property
    def dcplx_trans(self) -> DCplxTrans:
        return self._trans

    @dcplx_trans.setter
    def dcplx_trans(self, trans: DCplxTrans) -> None:
        if not isinstance(trans, DCplxTrans):
            raise TypeError(f"dcplx_trans must be a DCplxTrans, got {trans!r}")
        x, y = trans.disp
        self._trans = DCplxTrans(1, trans.angle, trans.is_mirror, on_grid(x), on_grid(y))

    def transform(self, trans: DCplxTrans) -> Instance:
        """Applies ``trans`` after the instance's own transform, in the parent's frame."""
        self.dcplx_trans = trans * self._trans
        return self

    def rotate(self, angle: float, center: Point | None = None) -> Instance:
        """Rotates counter-clockwise by ``angle`` degrees about the origin or ``center``."""
        pivot = (0.0, 0.0) if center is None else _point(center, "center")
        return self.transform(rotation(_number(angle, "angle"), pivot))

    def mirror(self, p1: Point = (0.0, 1.0), p2: Point = (0.0, 0.0)) -> Instance:
        """Reflects across the line through ``p1`` and ``p2`` moved left by ``xmin``.

        This is what the released library's ``mirror`` does: ``mirror(p1=(X, 0),
        p2=(X, 1))`` reflects across x = X - xmin and ``mirror()`` across
        x = -xmin, with ``xmin`` the instance's left edge at the time of the call.
        """
        (x1, y1), (x2, y2) = _point(p1, "p1"), _point(p2, "p2")
        if (x1, y1) == (x2, y2):
            raise ValueError("a reflection line needs two distinct points")
        shift = self.xmin
        x1, x2 = x1 - shift, x2 - shift
        # The reflection across a line at angle a through p1: R(2a) . M, about p1.
        angle = math.degrees(math.atan2(y2 - y1, x2 - x1))
        across = DCplxTrans(1, 2 * angle, True)
        moved = across((-x1, -y1))
        return self.transform(DCplxTrans(1, 2 * angle, True, moved[0] + x1, moved[1] + y1))

    def dmirror_x(self, x: float) -> Instance:
        """Reflects across the vertical line at ``x``."""
        return self.transform(reflection_across_vertical(_number(x, "x")))

    def mirror_y(self) -> Instance:
        """Reflects across the x axis: y -> -y."""
        return self.transform(DCplxTrans(1, 0, True))

    def move(self, offset: Point) -> Instance:
        """Shifts by ``offset``, a pair (dx, dy)."""
        dx, dy = _point(offset, "offset")
        return self.transform(DCplxTrans(1, 0, False, dx, dy))

    def connect(self, port: str, other: Instance, other_port_name: str) -> Instance:
        """Places the instance so that its port ``port`` meets the other's port,
        facing it.  Its rotation and displacement are replaced; whether it is
        mirrored is kept."""
        own = self.cell.ports[port]
        target = other.ports[other_port_name]
        into_port = DCplxTrans(1, own.orientation, False, *own.center).inverted()
        facing = DCplxTrans(1, target.orientation + 180, False, *target.center)
        self.dcplx_trans = facing * DCplxTrans(1, 0, self._trans.is_mirror) * into_port
        return self

    @property
    def ports(self) -> Ports:
        return Ports(self)

    @property
    def dsize_info(self) -> SizeInfo:
        return SizeInfo(self)

    @property
    def box(self) -> Box:
        """The bounding box, each corner of the component's box on the grid."""
        x0, y0, x1, y1 = self.cell.box
        corners = [self._trans(p) for p in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]
        xs = [on_grid(x) for x, _ in corners]
        ys = [on_grid(y) for _, y in corners]
        return Box(min(xs), min(ys), max(xs), max(ys))

    @property
    def xmin(self) -> float:
        return self.box.xmin

    @property
    def xmax(self) -> float:
        return self.box.xmax

    @property
    def ymin(self) -> float:
        return self.box.ymin

    @property
    def ymax(self) -> float:
        return self.box.ymax

    @property
    def x(self) -> float:
        """The x of the centre of the bounding box."""
        box = self.box
        return (box.xmin + box.xmax) / 2

    @property
    def y(self) -> float:
        """The y of the centre of the bounding box."""
        box = self.box
        return (box.ymin + box.ymax) / 2

    def __repr__(self) -> str:
        return f"<Instance {self.name} of {self.cell.name}: {self._trans!r}>"


@dataclass(frozen=True)
class Label:
    text: str
    position: Point


class Component:
    """A cell: its ports and box, and the instances placed in it.

    A component of the component library has a fixed box and ports; one
    that a building function makes gets its instances, labels and ports from
    that function, and its box from its instances.
    """

    def __init__(
        self,
        name: str | None = None,
        *,
        box: tuple[float, float, float, float] | None = None,
        ports: Mapping[str, Port] | None = None,
    ) -> None:
        self.name = name
        self._box = None if box is None else Box(*box)
        self.ports: dict[str, Port] = dict(ports or {})
        self.instances: dict[str, Instance] = {}
        self.labels: list[Label] = []
        self.routes: list[tuple[list[Port], list[Port]]] = []

    @property
    def box(self) -> Box:
        if self._box is not None:
            return self._box
        boxes = [inst.box for inst in self.instances.values()]
        if not boxes:
            return Box(0.0, 0.0, 0.0, 0.0)
        return Box(
            min(b.xmin for b in boxes),
            min(b.ymin for b in boxes),
            max(b.xmax for b in boxes),
            max(b.ymax for b in boxes),
        )

    def add_ref(self, component: Component, name: str | None = None) -> Instance:
        if not isinstance(component, Component):
            raise TypeError(f"add_ref takes a Component, got {component!r}")
        inst = Instance(component, name)
        key = name if name is not None else f"_{len(self.instances)}"
        if key in self.instances:
            raise ValueError(f"{self.name}: there is already an instance named {key}")
        self.instances[key] = inst
        return inst

    def add_port(self, name: str, port: Port) -> Port:
        if not isinstance(port, Port):
            raise TypeError(f"add_port takes a Port, got {port!r}")
        self.ports[name] = Port(name, port.center, port.orientation)
        return self.ports[name]

    def __repr__(self) -> str:
        return f"<Component {self.name}: {len(self.instances)} instances>"
