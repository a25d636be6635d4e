"""The component builder: what the library itself makes of a description.

``from_yaml`` builds the component a layout description describes without
generating any code: it adds each instance, then places and connects them in
the order the generator writes its lines (``quillmask.read.order``), applying
an instance's placement each time it comes, as the released builder does.
``place`` applies one placement record to one instance:

1. rotation, when the record's rotation is true and not equal to 0: about
   the origin, or about the port's point when a port is named;
2. mirror: ``True`` with a port reflects across the vertical line through
   that port's x as it is after step 1; ``True`` without a port reflects in
   the instance's own frame (its transform is multiplied on the right by the
   reflection across its x axis: angle and displacement stay); a str names a
   port whose x, after step 1, the reflection line goes through; any other
   true value reflects across the vertical line through the centre of the
   instance's box;
3. move: the port's point to the origin when a port is named; then the
   position (``x``, ``y``) added, or else the edge that is set brought to its
   target; then the shifts ``dx``, ``dy``.

A port together with an edge is refused, and so is more than one of ``x``,
``xmin``, ``xmax`` (or of ``y``, ``ymin``, ``ymax``), each when the
instance's turn comes.  A position is a number, ``"inst,port"`` (that
coordinate of the port) or ``"inst,anchor"`` (``east``, ``west``,
``north``, ``south``: that edge of the instance's box).
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import quillmask
from quillmask.component import DCplxTrans, Instance
from quillmask.library import active_library

EDGES = ("xmin", "xmax", "ymin", "ymax")
AXES = (("x", "xmin", "xmax"), ("y", "ymin", "ymax"))
ANCHORS = {"east": "xmax", "west": "xmin", "north": "ymax", "south": "ymin"}


def _text(value: object) -> str:
    return "None" if value is None else str(value)


def refuse(placement: Any) -> None:
    """ValueError for a record the builder refuses."""
    if placement.port and any(getattr(placement, edge) is not None for edge in EDGES):
        given = ", ".join(f"{key}={_text(getattr(placement, key))}" for key in ("port", *EDGES))
        raise ValueError(
            f"Cannot combine 'port' setting with any of (xmin, xmax, ymin, ymax).Got:\n{given}"
        )
    for axis in AXES:
        if sum(getattr(placement, key) is not None for key in axis) > 1:
            given = ", ".join(f"{key}={_text(getattr(placement, key))}" for key in axis)
            raise ValueError(f"Can only set one of {', '.join(axis)}. Got: {given}")


def position(value: Any, axis: int, instances: Mapping[str, Instance]) -> float:
    """The coordinate on ``axis`` (0 for x, 1 for y) that a position gives."""
    if isinstance(value, str):
        inst, comma, point = (part.strip() for part in value.partition(","))
        if not comma or inst not in instances:
            raise ValueError(f"{value!r} is not a number, a port or an anchor of an instance")
        other = instances[inst]
        if point in ANCHORS:
            return getattr(other, ANCHORS[point])
        return other.ports[point].center[axis]
    return float(value)


def place(inst: Instance, placement: Any, instances: Mapping[str, Instance]) -> None:
    """Applies ``placement`` to ``inst``; ``instances`` holds the others by name."""
    refuse(placement)
    port = placement.port or None
    if placement.rotation and placement.rotation != 0:
        inst.rotate(placement.rotation, center=inst.ports[port].center if port else None)

    mirror = placement.mirror
    if mirror is True and port:
        inst.dmirror_x(inst.ports[port].x)
    elif mirror is True:
        inst.dcplx_trans = inst.dcplx_trans * DCplxTrans(1, 0, True, 0, 0)
    elif isinstance(mirror, str) and mirror:
        inst.dmirror_x(inst.ports[mirror].x)
    elif mirror:
        inst.dmirror_x(inst.x)

    if port:
        x, y = inst.ports[port].center
        inst.move((-x, -y))
    shift = [0.0, 0.0]
    for axis, (exact, low, high) in enumerate(AXES):
        if getattr(placement, exact) is not None:
            shift[axis] = position(getattr(placement, exact), axis, instances)
        elif getattr(placement, low) is not None:
            shift[axis] = position(getattr(placement, low), axis, instances) - getattr(inst, low)
        elif getattr(placement, high) is not None:
            shift[axis] = position(getattr(placement, high), axis, instances) - getattr(inst, high)
    inst.move((shift[0] + float(placement.dx or 0), shift[1] + float(placement.dy or 0)))


def from_yaml(yaml_text: str):
    """The component that the description in ``yaml_text`` describes, built
    with the active component library.  Like a building function's, it is
    built once per name: a description whose name was built before gives the
    component built then."""
    from quillmask.component import Component
    from quillmask.read.description import load
    from quillmask.read.order import placement_order

    description = load(yaml_text)
    name = description.name
    if name is not None and name in quillmask.cells:
        return quillmask.cells[name]
    steps = placement_order(description)
    lib = active_library()
    component = Component(name)
    for inst_name, (cell_name, settings) in description.instances.items():
        component.add_ref(lib.cell(cell_name, **settings), name=inst_name)
    instances = component.instances
    for step in steps:
        inst = instances[step.name]
        if step.place:
            place(inst, description.placements[step.name], instances)
        if step.connect:
            for name_, port, other, other_port in description.connections:
                if name_ == step.name:
                    inst.connect(port, other=instances[other], other_port_name=other_port)
    for links in description.routes.values():
        lib.routers["bundle"](
            component,
            ports1=[instances[i].ports[p] for i, p, _, _ in links],
            ports2=[instances[o].ports[p] for _, _, o, p in links],
        )
    for port, (inst_name, inst_port) in description.ports.items():
        component.add_port(port, port=instances[inst_name].ports[inst_port])
    if name is not None:
        quillmask.cells[name] = component
    return component
