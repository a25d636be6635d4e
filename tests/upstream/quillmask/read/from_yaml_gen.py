"""Code generator of the stand-in upstream library.

Turns a layout description into the source of a Python function that builds
the component.  The helpers return expression texts of the same kind as the
real library's.  ``_generate_placement_code`` is the original generator, the
one the patch replaces: it writes the lines the released library writes, in
the same shape, and they land where the released library's lines land.  The
connect lines that follow the placement lines are the released library's too.
"""

from __future__ import annotations

from collections.abc import Iterable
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


Connection = tuple[str, str, str, str]


def generate_function(
    name: str,
    instances: Iterable[tuple[str, str, Placement]],
    connections: Iterable[Connection] = (),
) -> str:
    """Source of ``def name(c)`` that adds and places each instance on ``c``.

    ``instances`` holds (instance name, component name, placement) triples.
    The placement lines come from this module's ``_generate_placement_code``,
    looked up at each call, so a patch installed on the module takes effect.
    ``connections`` holds (instance, port, other instance, other port); after
    every placement line, one line per connection, in that order, moves and
    turns the instance so that its port meets the other's, as the released
    library writes it.
    """
    lines = [f"def {name}(c):"]
    for inst_name, component, placement in instances:
        lines.append(f"    {inst_name} = c.add_ref({component!r}, name={inst_name!r})")
        lines.extend(_generate_placement_code(inst_name, placement))
    for inst_name, port, other, other_port in connections:
        lines.append(
            f"    {inst_name}.connect({port!r}, other={other}, other_port_name={other_port!r})"
        )
    lines.append("    return c")
    return "\n".join(lines) + "\n"


def _load(yaml_text: str) -> dict:
    """The description in ``yaml_text``, read as data."""
    # PyYAML and the validating record are needed for reading descriptions
    # only: the rest of the module, all that the patch itself calls, works
    # without them (and without the compiled validator they import, which an
    # interpreter that is finalised and started again cannot load twice).
    import yaml

    description = yaml.safe_load(yaml_text)
    if not isinstance(description, dict):
        raise ValueError("a layout description is a mapping")
    return description


def read_description(yaml_text: str) -> tuple[str, list[tuple[str, str, Placement]]]:
    """The name of a layout description and its (instance, component, placement) triples.

    A description is a YAML mapping with ``name``, ``instances`` (instance
    name to a mapping with its ``component``) and ``placements`` (instance
    name to the fields of its placement record).  Instances are placed in the
    order they are listed; one without a placement stays where it is added.
    """
    description = _load(yaml_text)
    return description.get("name", "component"), _records(description)


def _records(description: dict) -> list[tuple[str, str, Placement]]:
    from quillmask.schematic import Placement

    instances = description.get("instances") or {}
    placements = description.get("placements") or {}
    unknown = set(placements) - set(instances)
    if unknown:
        raise ValueError(f"placements for instances not listed: {', '.join(sorted(unknown))}")
    triples = []
    for inst_name, instance in instances.items():
        record = placements.get(inst_name) or {}
        extra = set(record) - set(Placement.model_fields)
        if extra:
            raise ValueError(f"{inst_name}: not placement fields: {', '.join(sorted(extra))}")
        triples.append((inst_name, instance["component"], Placement(**record)))
    return triples


def _connections(description: dict) -> list[Connection]:
    """The description's ``connections``, as (instance, port, other, other port).

    ``connections`` maps ``"inst,port"`` to ``"other,port"``: ``inst`` is
    moved and turned so that its port meets the other instance's port.  Both
    instances must be listed.
    """
    instances = description.get("instances") or {}
    found = []
    for key, value in (description.get("connections") or {}).items():
        ends = []
        for end in (key, value):
            inst, comma, port = str(end).partition(",")
            if not comma or inst.strip() not in instances:
                raise ValueError(
                    f"connection {key}: {value}: {end!r} is not a listed instance and its port"
                )
            ends += [inst.strip(), port.strip()]
        found.append((ends[0], ends[1], ends[2], ends[3]))
    return found


def from_yaml_to_code(yaml_text: str, function_name: str | None = None) -> str:
    """Source of a function that builds what the description in ``yaml_text`` describes.

    The function is named ``function_name``, or after the description's
    ``name`` when that is not given; it takes the component to build into.
    """
    description = _load(yaml_text)
    name = function_name or description.get("name", "component")
    return generate_function(name, _records(description), _connections(description))
