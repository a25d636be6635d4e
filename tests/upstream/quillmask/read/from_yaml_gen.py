"""Code generator of the stand-in upstream library.

Turns a table of placed instances into the source of a Python function that
builds the component.  The helpers return expression texts of the same kind as
the real library's; ``_generate_placement_code`` is the original, which writes
``mirror()`` reflections and is what the patch replaces.
"""

from __future__ import annotations

from collections.abc import Iterable

from quillmask.schematic import Placement


def _format_value(value: object) -> str:
    """Python literal text for a value written into generated code."""
    if isinstance(value, str):
        return repr(value)
    return str(value)


def _get_anchor_point_code(inst_name: str, anchor: str) -> str:
    """Expression for the point of an instance that ``anchor`` names."""
    return f"{inst_name}.ports[{anchor!r}].center"


def _get_anchor_value_code(inst_name: str, anchor: str, coord: str) -> str:
    """Expression for one coordinate of the point that ``anchor`` names."""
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
    """Original placement lines: mirrors by reflection about a line."""
    lines: list[str] = []
    if placement.rotation:
        if placement.port:
            center = _get_anchor_point_code(inst_name, placement.port)
            lines.append(f"    {inst_name}.rotate({placement.rotation}, center={center})")
        else:
            lines.append(f"    {inst_name}.rotate({placement.rotation})")
    if placement.mirror:
        if isinstance(placement.mirror, str):
            x = f"{inst_name}.ports[{_format_value(placement.mirror)}].x"
            lines.append(f"    {inst_name}.mirror(p1=({x}, 1), p2=({x}, 0))")
        elif placement.port:
            x = _get_anchor_value_code(inst_name, placement.port, "x")
            lines.append(f"    {inst_name}.mirror(p1=({x}, 1), p2=({x}, 0))")
        else:
            lines.append(f"    {inst_name}.mirror()")
    dx = [] if placement.dx is None else [str(placement.dx)]
    dy = [] if placement.dy is None else [str(placement.dy)]
    if placement.x is not None:
        dx.insert(0, _generate_position_code(placement.x, "x"))
    if placement.y is not None:
        dy.insert(0, _generate_position_code(placement.y, "y"))
    if dx or dy:
        lines.append(f"    {inst_name}.move(({' + '.join(dx) or 0}, {' + '.join(dy) or 0}))")
    return lines


def generate_function(name: str, instances: Iterable[tuple[str, str, Placement]]) -> str:
    """Source of ``def name(c)`` that adds and places each instance on ``c``.

    ``instances`` holds (instance name, component name, placement) triples.
    The placement lines come from this module's ``_generate_placement_code``,
    looked up at each call, so a patch installed on the module takes effect.
    """
    lines = [f"def {name}(c):"]
    for inst_name, component, placement in instances:
        lines.append(f"    {inst_name} = c.add_ref({component!r}, name={inst_name!r})")
        lines.extend(_generate_placement_code(inst_name, placement))
    lines.append("    return c")
    return "\n".join(lines) + "\n"
