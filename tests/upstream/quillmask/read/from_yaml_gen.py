"""Code generator of the stand-in upstream library.

``from_yaml_to_code`` turns a layout description into the source of a
module whose one function builds the component, in the released generator's
text: the same sections, lines and order, with the helper names of the
stand-in.  The helpers return expression texts of the same kind as the
released library's.  ``_generate_placement_code`` is the original generator,
the one the patch replaces: it writes the lines the released library writes,
and they land where the released library's lines land.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from quillmask.schematic import Placement


def _format_value(value: object) -> str:
    """Python literal text for a value written into generated code."""
    if isinstance(value, str):
        return repr(value)
    return str(value)


def _get_anchor_point_code(inst_name: str, anchor: str) -> str:
    """Expression for the point of an instance that ``anchor`` names."""
    return f"{inst_name}.ports[{anchor!r}].center"


# The anchors a position may name instead of a port: an edge of the
# instance's bounding box.
ANCHORS = ("east", "west", "north", "south")


def _get_anchor_value_code(inst_name: str, anchor: str, coord: str) -> str:
    """Expression for one coordinate of the point that ``anchor`` names: a
    port's, or the edge of the box that an anchor names."""
    if anchor in ANCHORS:
        return f"{inst_name}.dsize_info.{anchor}"
    return f"{inst_name}.ports[{anchor!r}].{coord}"


def _generate_position_code(value: str | float, coord: str) -> str:
    """Expression for a position: a number, or ``"inst,port"`` for a port's coordinate."""
    if isinstance(value, str):
        inst, _, port = value.partition(",")
        if port:
            return _get_anchor_value_code(inst.strip(), port.strip(), coord)
        return value
    return str(value)


def _generate_placement_code(inst_name: str, placement: Placement) -> list[str]:
    """Original placement lines: the edge offsets, then one chained call.

    ``NAME.rotate(angle).mirror(...).move((dx, dy))``.  The angle is written
    as the record holds it, unconverted.  The mirror is ``mirror()`` for True
    without a port, and ``mirror(p1=(X, 0), p2=(X, 1))`` with X the port's x
    for True with a port or for a port name, and X the number itself for any
    other value.  When an edge is aligned, its target and offset lines come
    first, so they read the edge the instance has before it is rotated or
    mirrored.
    """
    calls: list[str] = []
    if placement.rotation:
        if placement.port:
            center = _get_anchor_point_code(inst_name, placement.port)
            calls.append(f".rotate({placement.rotation}, center={center})")
        else:
            calls.append(f".rotate({placement.rotation})")
    mirror = placement.mirror
    if mirror:
        if isinstance(mirror, str):
            x = _get_anchor_value_code(inst_name, mirror, "x")
        elif mirror is True and placement.port:
            x = _get_anchor_value_code(inst_name, placement.port, "x")
        elif mirror is True:
            x = None
        else:
            x = _format_value(mirror)
        calls.append(".mirror()" if x is None else f".mirror(p1=({x}, 0), p2=({x}, 1))")

    offsets: list[str] = []
    x_parts: list[str] = []
    y_parts: list[str] = []
    if placement.port:
        anchor = _get_anchor_point_code(inst_name, placement.port)
        x_parts.append(f"-{anchor}[0]")
        y_parts.append(f"-{anchor}[1]")
    for axis, exact, low, high, shift, parts in (
        ("x", placement.x, placement.xmin, placement.xmax, placement.dx, x_parts),
        ("y", placement.y, placement.ymin, placement.ymax, placement.dy, y_parts),
    ):
        if exact is not None:
            parts.append(_generate_position_code(exact, axis))
        else:
            for edge, target in ((f"{axis}min", low), (f"{axis}max", high)):
                if target is not None:
                    offsets.append(f"    _target_{edge} = {_generate_position_code(target, axis)}")
                    offsets.append(f"    _{axis}_offset = _target_{edge} - {inst_name}.{edge}")
                    parts.append(f"_{axis}_offset")
                    break
        if shift is not None:
            parts.append(str(shift))
    move = f".move(({' + '.join(x_parts) or 0}, {' + '.join(y_parts) or 0}))"
    return [*offsets, f"    {inst_name}{''.join(calls)}{move}"]


IMPORTS = (
    "import quillmask as qm",
    "from quillmask.component import Component",
    "from quillmask.library import active_library",
    "from quillmask.labels import add_label",
)
# The function's name when from_yaml_to_code is not given one.
DEFAULT_NAME = "create_component"


def from_yaml_to_code(yaml_text: str, function_name: str | None = None) -> str:
    """Source of a module whose function, ``function_name`` or else
    ``create_component``, builds what the description in ``yaml_text``
    describes.  The text has no final newline.

    The placement lines of each instance come from this module's
    ``_generate_placement_code``, looked up at each call, so a patch
    installed on the module takes effect.  Placements and connections that
    read each other in a loop are refused with RuntimeError.
    """
    from quillmask.read.description import load
    from quillmask.read.order import placement_order

    description = load(yaml_text)
    steps = placement_order(description)
    name = description.name
    lines = [*IMPORTS, "", "", "@qm.cell", f"def {function_name or DEFAULT_NAME}() -> Component:"]
    if name is not None:
        lines.append(f'    """Create {name} component."""')
    lines += ["    lib = active_library()", "    c = Component()", "", "    # Create instances"]
    for inst_name, (component, settings) in description.instances.items():
        given = "".join(f", {key}={_format_value(value)}" for key, value in settings.items())
        lines.append(f"    {inst_name} = c.add_ref(lib.cell({component!r}{given}), name={inst_name!r})")
    lines.append("")

    placing = []
    for step in steps:
        if step.place:
            placing += _generate_placement_code(step.name, description.placements[step.name])
        if step.connect:
            placing += [
                f"    {inst}.connect({port!r}, other={other}, other_port_name={other_port!r})"
                for inst, port, other, other_port in description.connections
                if inst == step.name
            ]
    if placing:
        lines += ["    # Place instances and make connections", *placing, ""]
    if description.routes:
        lines.append("    # Add routes")
        for route, links in description.routes.items():
            ports1 = ", ".join(f"{inst}.ports[{port!r}]" for inst, port, _, _ in links)
            ports2 = ", ".join(f"{other}.ports[{port!r}]" for _, _, other, port in links)
            lines += [
                f"    # Route: {route}",
                f"    lib.routers['bundle'](c, ports1=[{ports1}], ports2=[{ports2}])",
            ]
        lines += ["", ""]
    lines.append("    # Add instance labels")
    lines += [f"    add_label(c, {inst}, instance_name={inst!r})" for inst in description.instances]
    lines.append("")
    if description.ports:
        lines.append("    # Expose ports")
        lines += [
            f"    c.add_port({port!r}, port={inst}.ports[{inst_port!r}])"
            for port, (inst, inst_port) in description.ports.items()
        ]
        lines.append("")
    if name is not None:
        lines += [f"    c.name = {name!r}", ""]
    lines.append("    return c")
    return "\n".join(lines)
