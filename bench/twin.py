"""Pure-Python twin of ``tessarin.core.from_yaml_gen_patch``, for the benchmark.

The nine functions behave as the compiled module's do: the same lines, the same
placement attributes read in the same order (once for a test, again for the
value used), the same calls of the upstream helpers, and every call of a sibling
function found through this module's globals at the moment of the call.  The
re-exports import their upstream helper at every call.

The benchmark runs this file as it is and also compiled with mypyc (under
another module name).  The placement record is typed ``Any`` so that mypyc
reads its attributes generically, as the interpreter does, instead of
unboxing them by the record's field annotations.
"""

from typing import Any


def _not_str(param: str, value: object) -> TypeError:
    """The TypeError for an argument that is not exactly a str."""
    err = TypeError(
        f"Argument '{param}' has incorrect type (expected str, got {type(value).__name__})"
    )
    if isinstance(value, str):
        err.add_note("subclasses of built-in types are refused here, more strictly than PEP 484")
    return err


def _bad_result(result: object) -> TypeError:
    """The TypeError for an upstream result that is neither exactly a str nor None."""
    return TypeError(f"Expected str, got {type(result).__name__}")


def _format_value(value: object) -> str | None:
    """Re-export the upstream helper (avoids copying it)."""
    from quillmask.read.from_yaml_gen import _format_value as _fv

    result = _fv(value)
    if result is None or type(result) is str:
        return result
    raise _bad_result(result)


def _get_anchor_point_code(inst_name: str, anchor: str) -> str | None:
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    if type(anchor) is not str:
        raise _not_str("anchor", anchor)
    from quillmask.read.from_yaml_gen import _get_anchor_point_code as _fn

    result = _fn(inst_name, anchor)
    if result is None or type(result) is str:
        return result
    raise _bad_result(result)


def _get_anchor_value_code(inst_name: str, anchor: str, coord: str) -> str | None:
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    if type(anchor) is not str:
        raise _not_str("anchor", anchor)
    if type(coord) is not str:
        raise _not_str("coord", coord)
    from quillmask.read.from_yaml_gen import _get_anchor_value_code as _fn

    result = _fn(inst_name, anchor, coord)
    if result is None or type(result) is str:
        return result
    raise _bad_result(result)


def _generate_position_code(value: Any, coord: str) -> str | None:
    if type(coord) is not str:
        raise _not_str("coord", coord)
    from quillmask.read.from_yaml_gen import _generate_position_code as _fn

    result = _fn(value, coord)
    if result is None or type(result) is str:
        return result
    raise _bad_result(result)


def _generate_rotation_code(inst_name: str, placement: Any) -> list[str]:
    """Generate rotation code lines."""
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    if not placement.rotation:
        return []
    if placement.rotation == 0:
        return []
    if placement.port:
        center_code = _get_anchor_point_code(inst_name, placement.port)
        return [f"    {inst_name}.rotate({placement.rotation}, center={center_code})"]
    return [f"    {inst_name}.rotate({placement.rotation})"]


def _generate_mirror_code(inst_name: str, placement: Any) -> list[str]:
    """Generate mirror code lines matching from_yaml.py behaviour."""
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    if not placement.mirror:
        return []
    if placement.mirror is True:
        if placement.port:
            ax = _get_anchor_value_code(inst_name, placement.port, "x")
            return [f"    {inst_name}.dmirror_x(x={ax})"]
        # In the instance's own frame: undo the parent-frame flip of the angle.
        if not placement.rotation or placement.rotation == 0:
            return [f"    {inst_name}.mirror_y()"]
        angle = placement.rotation
        doubled = 2 * angle if type(angle) is int or type(angle) is float else f"2 * ({angle})"
        return [f"    {inst_name}.mirror_y()", f"    {inst_name}.rotate({doubled})"]
    if isinstance(placement.mirror, str):
        port_x = f"{inst_name}.ports[{_format_value(placement.mirror)}].x"
        return [f"    {inst_name}.dmirror_x({port_x})"]
    return [f"    {inst_name}.dmirror_x(x={inst_name}.x)"]


def _generate_move_code(inst_name: str, placement: Any) -> list[str]:
    """Generate position/move code lines."""
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    lines: list[str] = []
    x_parts: list[Any] = []
    y_parts: list[Any] = []

    if placement.port:
        anchor_code = _get_anchor_point_code(inst_name, placement.port)
        x_parts.append(f"-{anchor_code}[0]")
        y_parts.append(f"-{anchor_code}[1]")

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
    if type(inst_name) is not str:
        raise _not_str("inst_name", inst_name)
    lines: list[str] = []
    lines.extend(_generate_rotation_code(inst_name, placement))
    lines.extend(_generate_mirror_code(inst_name, placement))
    lines.extend(_generate_move_code(inst_name, placement))
    return lines


def apply() -> None:
    """Monkey-patch quillmask's from_yaml_gen module."""
    import quillmask.read.from_yaml_gen

    quillmask.read.from_yaml_gen._generate_placement_code = _generate_placement_code
