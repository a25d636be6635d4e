"""The placement rules in plain Python: a model of the nine functions of
``tessarin.core.from_yaml_gen_patch``.

Each function writes the same lines as the compiled one, reads the same
placement attributes in the same order (once for a test, again for the value
used), calls the same upstream helpers and raises the same exceptions with
the same messages.  A sibling is found through this module's globals at the
moment of the call, as plain Python finds a name, and every re-export fetches
its upstream helper afresh.  Only the binding of arguments by count and by
keyword is the interpreter's own.

The fuzz tests hold the compiled module against it, and the benchmark runs it
as the module's pure-Python twin, as it is and compiled with mypyc.  The
placement record is typed ``Any`` so that mypyc reads its attributes
generically, as the interpreter does.
"""

from __future__ import annotations

import sys
from typing import Any

UPSTREAM = "quillmask.read.from_yaml_gen"
SUBCLASS_NOTE = (
    "Subclasses of built-in types are refused here: the argument must be exactly str, "
    "which is stricter than the type-hint standard (PEP 484) asks."
)


def _exact_str(param: str, value: object) -> None:
    """Refuses an argument that is not exactly a str."""
    if type(value) is not str:
        error = TypeError(
            f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})"
        )
        if issubclass(type(value), str):
            error.add_note(SUBCLASS_NOTE)
        raise error


def _upstream(name: str) -> Any:
    """``from quillmask.read.from_yaml_gen import <name>``, at each call."""
    module = sys.modules.get(UPSTREAM) or __import__(UPSTREAM, fromlist=[name])
    try:
        return getattr(module, name)
    except AttributeError:
        raise ImportError(f"cannot import name {name}") from None


def _text_or_none(result: Any) -> str | None:
    """An upstream helper's result, which must be exactly a str or None."""
    if result is None or type(result) is str:
        return result
    raise TypeError(f"Expected str, got {type(result).__name__}")


def _format_value(value: Any) -> str | None:
    """Re-export the upstream helper (avoids copying it)."""
    return _text_or_none(_upstream("_format_value")(value))


def _get_anchor_point_code(inst_name: str, anchor: str) -> str | None:
    _exact_str("inst_name", inst_name)
    _exact_str("anchor", anchor)
    return _text_or_none(_upstream("_get_anchor_point_code")(inst_name, anchor))


def _get_anchor_value_code(inst_name: str, anchor: str, coord: str) -> str | None:
    _exact_str("inst_name", inst_name)
    _exact_str("anchor", anchor)
    _exact_str("coord", coord)
    return _text_or_none(_upstream("_get_anchor_value_code")(inst_name, anchor, coord))


def _generate_position_code(value: Any, coord: str) -> str | None:
    _exact_str("coord", coord)
    return _text_or_none(_upstream("_generate_position_code")(value, coord))


def _generate_rotation_code(inst_name: str, placement: Any) -> list[str]:
    """Generate rotation code lines."""
    _exact_str("inst_name", inst_name)
    if not placement.rotation or placement.rotation == 0:
        return []
    if placement.port:
        center_code = _get_anchor_point_code(inst_name, placement.port)
        return [f"    {inst_name}.rotate({placement.rotation}, center={center_code})"]
    return [f"    {inst_name}.rotate({placement.rotation})"]


def _generate_mirror_code(inst_name: str, placement: Any) -> list[str]:
    """Generate mirror code lines matching from_yaml.py behaviour."""
    _exact_str("inst_name", inst_name)
    if not placement.mirror:
        return []
    if placement.mirror is True:
        if placement.port:
            ax = _get_anchor_value_code(inst_name, placement.port, "x")
            return [f"    {inst_name}.dmirror_x(x={ax})"]
        if not placement.rotation or placement.rotation == 0:
            return [f"    {inst_name}.mirror_y()"]
        # mirror_y() reflects after the rotation, which turns the instance to
        # -angle; turning it by twice the angle leaves it reflected in its own
        # frame at the angle.
        angle = placement.rotation
        doubled = 2 * angle if type(angle) is int or type(angle) is float else f"2 * ({angle})"
        return [f"    {inst_name}.mirror_y()", f"    {inst_name}.rotate({doubled})"]
    if issubclass(type(placement.mirror), str):
        port_x = f"{inst_name}.ports[{_format_value(placement.mirror)}].x"
        return [f"    {inst_name}.dmirror_x({port_x})"]
    return [f"    {inst_name}.dmirror_x(x={inst_name}.x)"]


def _generate_move_code(inst_name: str, placement: Any) -> list[str]:
    """Generate position/move code lines."""
    _exact_str("inst_name", inst_name)
    lines: list[str] = []
    x_parts: list[Any] = []
    y_parts: list[Any] = []

    if placement.port:
        anchor_code = _get_anchor_point_code(inst_name, placement.port)
        x_parts.append(f"-{anchor_code}[0]")
        y_parts.append(f"-{anchor_code}[1]")

    # The position of each axis: absolute, or the first edge that is set.
    # Spelled out for x and for y: a loop over the axes would read the
    # attributes through getattr(), which makes the benchmark's Python twin
    # about a quarter slower per placement than plain attribute reads do.
    if placement.x is not None:
        x_parts.append(_generate_position_code(placement.x, "x"))
    elif placement.xmin is not None:
        lines.append(f"    _target_xmin = {_generate_position_code(placement.xmin, 'x')}")
        lines.append(f"    _x_offset = _target_xmin - {inst_name}.xmin")
        x_parts.append("_x_offset")
    elif placement.xmax is not None:
        lines.append(f"    _target_xmax = {_generate_position_code(placement.xmax, 'x')}")
        lines.append(f"    _x_offset = _target_xmax - {inst_name}.xmax")
        x_parts.append("_x_offset")

    if placement.y is not None:
        y_parts.append(_generate_position_code(placement.y, "y"))
    elif placement.ymin is not None:
        lines.append(f"    _target_ymin = {_generate_position_code(placement.ymin, 'y')}")
        lines.append(f"    _y_offset = _target_ymin - {inst_name}.ymin")
        y_parts.append("_y_offset")
    elif placement.ymax is not None:
        lines.append(f"    _target_ymax = {_generate_position_code(placement.ymax, 'y')}")
        lines.append(f"    _y_offset = _target_ymax - {inst_name}.ymax")
        y_parts.append("_y_offset")

    if placement.dx is not None:
        x_parts.append(str(placement.dx))
    if placement.dy is not None:
        y_parts.append(str(placement.dy))

    if x_parts or y_parts:
        x_expr = " + ".join(x_parts) if x_parts else "0"
        y_expr = " + ".join(y_parts) if y_parts else "0"
        lines.append(f"    {inst_name}.move(({x_expr}, {y_expr}))")
    return lines


def _generate_placement_code(inst_name: str, placement: Any) -> list[str]:
    """Generate placement code that matches from_yaml.py behaviour."""
    _exact_str("inst_name", inst_name)
    lines: list[str] = []
    lines.extend(_generate_rotation_code(inst_name, placement))
    lines.extend(_generate_mirror_code(inst_name, placement))
    lines.extend(_generate_move_code(inst_name, placement))
    return lines


def apply() -> None:
    """Monkey-patch quillmask's from_yaml_gen module."""
    import quillmask.read.from_yaml_gen

    quillmask.read.from_yaml_gen._generate_placement_code = _generate_placement_code
