"""The placement rules in plain Python: a model of the nine functions of
``tessarin.core.from_yaml_gen_patch``.

Each function writes the same lines as the compiled one, reads the same
placement attributes in the same order (once for a test, again for the value
used), calls the same upstream helpers and raises the same exceptions with
the same messages.  A sibling is found through this module's globals at the
moment of the call, as plain Python finds a name (a search of the globals
that raises passes its error on, where the compiled module counts it as a
miss and searches the builtins).  Every re-export fetches its upstream helper
afresh, and apply() finds the upstream module, by the compiled module's own
from-import steps, reading what they read.  Only the binding of arguments by
count and by keyword is the interpreter's own.

The behaviour tables of the tests run against it as against the compiled
module, the fuzz tests hold the compiled module against it, and the benchmark
runs it as the module's pure-Python twin, as it is and compiled with mypyc.
The placement record is typed ``Any`` so that mypyc reads its attributes
generically, as the interpreter does.
"""

from __future__ import annotations

import builtins
import keyword
import sys
import unicodedata
from typing import Any

from catalog import SUBCLASS_NOTE, UPSTREAM, UPSTREAM_PACKAGES

# Type flags (tp_flags) as type.__flags__ shows them.
_IMMUTABLE_TYPE = 1 << 8
# How many bytes of a type's name the module's messages keep ("%.200s").
_NAME_BYTES = 200


def _type_name(value: object) -> str:
    """The name of the type of `value` as the module's messages give it: the
    type's C name (tp_name), cut to 200 bytes of UTF-8 as "%.200s" cuts it.

    A type defined in C carries its module in that name ("decimal.Decimal",
    "collections.OrderedDict", "datetime.date"), except a builtin ("int",
    "NoneType"); a class defined in Python has its bare name ("Text"), also
    when it is nested or its __module__ is set.  Types defined in C are told by
    their flags: those are immutable, Python classes never.  (A C type that
    is mutable, such as a struct sequence like os.stat_result, also carries
    its module, which the flags do not tell; none is passed here.)"""
    cls = type(value)
    name = cls.__name__
    if cls.__flags__ & _IMMUTABLE_TYPE and cls.__module__ != "builtins":
        name = f"{cls.__module__}.{name}"
    return name.encode()[:_NAME_BYTES].decode(errors="replace")


def _exact_str(param: str, value: object) -> None:
    """Refuses an argument that is not exactly a str."""
    if type(value) is not str:
        error = TypeError(
            f"Argument '{param}' has incorrect type (expected str, got {_type_name(value)})"
        )
        if issubclass(type(value), str):
            error.add_note(SUBCLASS_NOTE)
        raise error


_KEYWORDS = frozenset(keyword.kwlist)


def _instance_name(inst_name: str) -> None:
    """Refuses an instance name that the generated code could not bind: one
    that is not an identifier, a keyword as written, or __debug__ as Python
    reads a name (in its NFKC form)."""
    if not inst_name.isidentifier():
        raise ValueError(f"instance name {inst_name!r} is not a Python identifier")
    if inst_name in _KEYWORDS:
        raise ValueError(f"instance name {inst_name!r} is a Python keyword")
    read = inst_name if inst_name.isascii() else unicodedata.normalize("NFKC", inst_name)
    if read == "__debug__":
        raise ValueError(
            f"instance name {inst_name!r} is __debug__ as Python reads it, which cannot be bound"
        )


# What the lookup of a module that sys.modules does not hold gives.
_ABSENT: Any = object()

# The import function the interpreter itself imports with, whatever later
# rebinds builtins.__import__.
_import = builtins.__import__


def _loaded(name: str) -> Any:
    """The module ``sys.modules[name]`` (``_ABSENT`` when there is none), as
    the interpreter's own lookup gives it: a module found there is waited for
    while its import still runs, which reads its ``__spec__``; a failure to
    tell counts as not running."""
    module: Any = sys.modules.get(name, _ABSENT)
    if module is not _ABSENT and module is not None:
        try:
            running = bool(module.__spec__._initializing)
        except BaseException:
            running = False
        if running:
            bootstrap: Any = sys.modules["_frozen_importlib"]
            bootstrap._lock_unlock_module(name)
    return module


def _fetch_from(module: Any, name: str) -> Any:
    """The attribute `name` of `module`, or else the module
    ``<module.__name__>.<name>`` from sys.modules."""
    try:
        return getattr(module, name)
    except AttributeError:
        pass
    except BaseException:
        # Any other failure is kept as the context of the ImportError.
        raise ImportError(f"cannot import name {name}")  # noqa: B904
    try:
        package = module.__name__
        if issubclass(type(package), str):
            submodule = _loaded(".".join((package, name)))
            if submodule is not _ABSENT:
                return submodule
    except BaseException:
        pass
    raise ImportError(f"cannot import name {name}")


def _upstream(name: str) -> Any:
    """``from quillmask.read.from_yaml_gen import <name>``, at each call: from
    the loaded module when it offers the name (like hasattr(), any failure to
    read it counts as absence), else through the import machinery with a
    one-name from-list."""
    module = _loaded(UPSTREAM)
    if module is not _ABSENT:
        try:
            return getattr(module, name)
        except BaseException:
            pass
    return _fetch_from(_import(UPSTREAM, globals(), {}, [name], 0), name)


def _text_or_none(result: Any) -> str | None:
    """An upstream helper's result, which must be exactly a str or None."""
    if result is None or type(result) is str:
        return result
    raise TypeError(f"Expected str, got {_type_name(result)}")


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
    _instance_name(inst_name)
    if not placement.rotation or placement.rotation == 0:
        return []
    if placement.port:
        center_code = _get_anchor_point_code(inst_name, placement.port)
        return [f"    {inst_name}.rotate({placement.rotation}, center={center_code})"]
    return [f"    {inst_name}.rotate({placement.rotation})"]


def _generate_mirror_code(inst_name: str, placement: Any) -> list[str]:
    """Generate mirror code lines matching from_yaml.py behaviour."""
    _exact_str("inst_name", inst_name)
    _instance_name(inst_name)
    if not placement.mirror:
        return []
    if placement.mirror is True:
        if placement.port:
            ax = _get_anchor_value_code(inst_name, placement.port, "x")
            return [f"    {inst_name}.dmirror_x(x={ax})"]
        # The builder's own product: the transform, whatever it already is,
        # times the reflection across the instance's own x axis.
        trans = f"{inst_name}.dcplx_trans"
        return [f"    {trans} *= {trans}.__class__(1, 0, True, 0, 0)"]
    if issubclass(type(placement.mirror), str):
        port_x = f"{inst_name}.ports[{_format_value(placement.mirror)}].x"
        return [f"    {inst_name}.dmirror_x({port_x})"]
    return [f"    {inst_name}.dmirror_x(x={inst_name}.x)"]


def _refusal(inst_name: str, subject: str, named: list[str]) -> list[str]:
    """The one line of a placement that the builder refuses: it raises when
    the generated code runs."""
    names = named[0] if len(named) == 1 else ", ".join(named[:-1]) + " and " + named[-1]
    message = f"{inst_name}: a placement with {subject} cannot also set {names}"
    return [f"    raise ValueError({message!r})"]


def _clash(inst_name: str, axis: str, is_set: tuple[bool, bool, bool]) -> list[str]:
    """The refusal of more than one position on `axis`, of those set among
    the axis's position, low edge and high edge."""
    clash = [n for n, s in zip((axis, f"{axis}min", f"{axis}max"), is_set, strict=True) if s]
    return _refusal(inst_name, clash[0], clash[1:])


def _generate_move_code(inst_name: str, placement: Any) -> list[str]:
    """Generate position/move code lines."""
    _exact_str("inst_name", inst_name)
    _instance_name(inst_name)
    lines: list[str] = []
    x_parts: list[Any] = []
    y_parts: list[Any] = []

    # The component builder refuses a port together with an edge, and more
    # than one position on an axis (x before y); so does the generated code,
    # when it runs.
    has_port = bool(placement.port)
    if has_port:
        edges = [e for e in ("xmin", "xmax", "ymin", "ymax") if getattr(placement, e) is not None]
        if edges:
            return _refusal(inst_name, "a port", edges)
    x, xmin, xmax = placement.x is not None, placement.xmin is not None, placement.xmax is not None
    y, ymin, ymax = placement.y is not None, placement.ymin is not None, placement.ymax is not None
    if x + xmin + xmax > 1:
        return _clash(inst_name, "x", (x, xmin, xmax))
    if y + ymin + ymax > 1:
        return _clash(inst_name, "y", (y, ymin, ymax))

    if has_port:
        anchor_code = _get_anchor_point_code(inst_name, placement.port)
        x_parts.append(f"-{anchor_code}[0]")
        y_parts.append(f"-{anchor_code}[1]")

    # The position of each axis: absolute, or the edge that is set (at most
    # one of them is, past the refusal above).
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
    _instance_name(inst_name)
    lines: list[str] = []
    lines.extend(_generate_rotation_code(inst_name, placement))
    lines.extend(_generate_mirror_code(inst_name, placement))
    lines.extend(_generate_move_code(inst_name, placement))
    return lines


def apply() -> None:
    """Monkey-patch quillmask's from_yaml_gen module."""
    # import quillmask.read.from_yaml_gen: the package as that statement binds
    # it, the loaded one while the generator module is loaded, else the one
    # the import gives ...
    top = _ABSENT if _loaded(UPSTREAM) is _ABSENT else _loaded(UPSTREAM_PACKAGES[0])
    if top is _ABSENT:
        top = _import(UPSTREAM, globals(), {}, None, 0)
    # ... then each package's attribute down to the generator module.
    module = top
    for package in UPSTREAM_PACKAGES[1:]:
        module = _fetch_from(module, package.rpartition(".")[2])
    module._generate_placement_code = _generate_placement_code
