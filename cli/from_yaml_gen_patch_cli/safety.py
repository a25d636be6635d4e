"""What in a layout description cannot be generated safely.

The generator writes three parts of a description into the code as they
stand: instance names (as variables, and in the labels' calls), the
description's ``name`` (in the docstring) and route names (in a comment);
and a position that is not ``"instance,port"`` as an expression.  A crafted
part runs code when the generated file runs: an instance name or a route
name with a line break, a name that ends the docstring; a backslash in the
name makes the docstring an escape (the file holds another text, or does
not compile).  An instance named as something the generated function uses
itself (the component ``c``, the library handle) replaces it.  Port names
and component names are written as literals and are safe; setting keys are
written as keyword arguments, as they stand, and setting values by their
text (``repr()`` of a str, ``str()`` of anything else), which Python must
read back as the same value: a date's text is arithmetic, ``nan``'s a name.

The names the generated function uses are read from the text the installed
generator writes for a probe description that has every section, with its
own placement lines and with the patch's (``reserved_names``), not from a
list: releases differ.  Where the generator cannot be had, or refuses the
probe (the released one does while no component library is active), they
are read from the texts kept in ``sample``, which the released generator
and the patch wrote for the same probe.
"""

from __future__ import annotations

import ast
import keyword
import math
import unicodedata
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import generators, naming, sample
from .rules import POSITIONS
from .shown import LIMIT, for_line, shown

# A description with every section the generator writes: placements by
# edges on both axes, rotations with and without a port, every kind of
# mirror, positions from other instances' ports and anchors, a port with an
# edge and a clash of x with xmin (which the patched lines refuse by a line
# of their own), connections, routes, ports and a name.
PROBE = """\
name: probe
instances:
  probe_a: {component: probe_cell, settings: {length: 1}}
  probe_b: {component: probe_cell}
  probe_d: {component: probe_cell}
  probe_e: {component: probe_cell}
  probe_f: {component: probe_cell}
  probe_g: {component: probe_cell}
  probe_h: {component: probe_cell}
placements:
  probe_a: {rotation: 90, mirror: true, xmin: 0, ymax: 1}
  probe_b: {rotation: 30, port: o1, mirror: o2, x: "probe_a,o1", y: "probe_a,east", dx: 1}
  probe_d: {mirror: 2.5, xmax: "probe_b,o1", ymin: 0, dy: 2}
  probe_e: {mirror: true, port: o1, x: 1, y: 2}
  probe_f: {port: o1, xmin: 0}
  probe_g: {x: 0, xmin: 1, y: "probe_d,o2", ymax: 1}
connections:
  probe_h,o1: probe_e,o2
routes:
  probe_route:
    links: {"probe_a,o2": "probe_b,o2"}
ports:
  probe_port: probe_a,o1
"""
PROBE_INSTANCES = frozenset(
    {"probe_a", "probe_b", "probe_d", "probe_e", "probe_f", "probe_g", "probe_h"}
)

# What Python reads as the end of a line, and more: str.splitlines()'s
# breaks (a conservative superset of the tokenizer's \n, \r and \r\n).
BREAKS = frozenset("\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029")


def reserved_names(texts: Iterable[str]) -> frozenset[str]:
    """Every name that the generated function in ``texts`` (the code written
    for PROBE) binds or reads, but the probe's own instance names: what an
    instance must not be named.  A text that is not Python gives none."""
    found: set[str] = set()
    for text in texts:
        try:
            tree = ast.parse(text)
        except (SyntaxError, ValueError):
            continue
        for node in ast.walk(tree):
            found.update(_bound_or_read(node))
    return frozenset(found - PROBE_INSTANCES)


def _bound_or_read(node: ast.AST) -> Iterator[str]:
    if isinstance(node, ast.Name):
        yield node.id
    elif isinstance(node, ast.FunctionDef | ast.AsyncFunctionDef | ast.ClassDef):
        yield node.name
    elif isinstance(node, ast.arg):
        yield node.arg
    elif isinstance(node, ast.alias):
        yield node.asname or node.name.partition(".")[0]
    elif isinstance(node, ast.ExceptHandler | ast.MatchAs | ast.MatchStar) and node.name:
        yield node.name
    elif isinstance(node, ast.Global | ast.Nonlocal):
        yield from node.names


@dataclass(frozen=True)
class Reserved:
    """The names an instance must not have, and whether they were read from
    the sample kept here rather than from the installed generator."""

    names: frozenset[str]
    sampled: bool = False


SAMPLED = Reserved(reserved_names([sample.RELEASED, sample.PATCHED]), sampled=True)


def reserved_by(asked: generators.Generators | None) -> Reserved:
    """The names that the texts the generators ``asked`` write for PROBE use,
    with the patch's placement lines and with the upstream's own; the
    sample's when they write none (no generators, or both refuse the probe)."""
    texts = []
    if asked is not None:
        for generate in (asked.patched, asked.unpatched):
            try:
                text = generate(PROBE, None)
            except Exception:  # the generator refuses the probe: no library active, say
                continue
            if text is not None:
                texts.append(text)
    names = reserved_names(texts)
    return Reserved(names) if names else SAMPLED


def installed() -> Reserved:
    """The names that the installed upstream generator's text uses, with its
    own placement lines and with the patch's; the sample's when it cannot be
    imported.  Nothing is imported from the current folder, and the
    upstream module is left as it was found."""
    with generators.installed() as found:
        return reserved_by(found)


def refusal(
    description: Mapping[Any, Any], path: Path, reserved: Reserved, name_from: str = "name"
) -> str | None:
    """Why the code of ``description``, read from ``path``, cannot be
    generated safely (``cannot be generated safely: ...``, each part that
    cannot, and why), or None when it can.  ``reserved``: the names the
    generated function uses itself; the function's own name is the one
    regenerate gives it (after the description's name, or with ``name_from``
    "file" its file's), when it can be named."""
    try:
        function_names = [naming.name_of(description, path, name_from).identifier]
    except naming.NamingError:
        function_names = []
    found = problems(
        description, reserved.names, function_names=function_names, sampled=reserved.sampled
    )
    return "cannot be generated safely: " + "; ".join(found) if found else None


def problems(
    description: Mapping[Any, Any],
    reserved: frozenset[str],
    *,
    function_names: Iterable[str] = (),
    sampled: bool = False,
) -> list[str]:
    """Why the code of ``description`` cannot be generated safely: one
    reason for each part that would be written into the code as it stands
    and is not safe there, naming the part.  ``reserved``: the names the
    generated function uses itself (``reserved_names``); ``function_names``:
    the names its function may have; ``sampled``: the names were read from
    the sample, not from the installed generator.  Sections that are not
    mappings are left to the rules, which refuse them."""
    found: list[str] = []
    instances = description.get("instances")
    instances = instances if isinstance(instances, dict) else {}
    functions = {_as_read(name) for name in function_names}
    seen: dict[str, str] = {}
    for name, spec in instances.items():
        # Most names are plain ASCII identifiers used for nothing else: two of
        # those are never one name in Python.
        if not (
            type(name) is str
            and name.isascii()
            and name.isidentifier()
            and name not in reserved
            and name not in functions
            and not keyword.iskeyword(name)
            and name != "__debug__"
        ):
            found += _instance_name(name, reserved, functions, sampled, seen, instances)
        if type(spec) is dict and spec.get("settings"):
            found += _settings(name, spec["settings"])
    if description.get("name") is not None:
        found += _written_text("name", description["name"], "the docstring")
    routes = description.get("routes")
    if isinstance(routes, dict):
        for route, spec in routes.items():
            found += _written_text("route name", route, "a comment")
            links = spec.get("links") if isinstance(spec, dict) else None
            if isinstance(links, dict):
                for key, value in links.items():
                    part = f"route {for_line(route, LIMIT)}"
                    found += _end(part, key, instances) + _end(part, value, instances)
    ports = description.get("ports")
    if isinstance(ports, dict):
        for port, end in ports.items():
            found += _end(f"port {for_line(port, LIMIT)}", end, instances)
    placements = description.get("placements")
    if isinstance(placements, dict):
        for inst, fields in placements.items():
            if type(fields) is not dict:
                continue
            for field, value in fields.items():
                if type(value) is str and field in POSITIONS:
                    why = _position(value, instances)
                    if why:
                        found.append(
                            f"{field} of {for_line(inst, LIMIT)}: {shown(value)} is written into "
                            f"the code as it stands, and {why}"
                        )
    return found


def _end(part: str, end: object, instances: Mapping[Any, Any]) -> list[str]:
    """A route's or a port's ``"inst,port"``: the generator writes the instance
    part into the code as it stands, as a variable, so it must be one of the
    instances (whose names are checked on their own)."""
    inst, comma, _ = end.partition(",") if isinstance(end, str) else ("", "", "")
    if comma and inst.strip() in instances:
        return []
    return [
        f"{part}: {shown(end)} is not one of the instances and its port, and the generator "
        "writes its instance part into the code as it stands"
    ]


def _as_read(name: str) -> str:
    """A name as Python reads it: in its NFKC form."""
    return name if name.isascii() else unicodedata.normalize("NFKC", name)


def _instance_name(
    name: object,
    reserved: frozenset[str],
    functions: set[str],
    sampled: bool,
    seen: dict[str, str],
    instances: Mapping[Any, Any],
) -> list[str]:
    """Why an instance's name is unsafe in the code; ``seen`` holds the names
    checked here by the form Python reads them in (the plain ASCII names,
    never checked here, are their own form and are looked up in
    ``instances``)."""
    where = "the generator writes it into the code as it stands, as a variable"
    if not isinstance(name, str) or not name.isidentifier():
        return [f"instance {shown(name)}: not a Python identifier, and {where}"]
    read = _as_read(name)
    named = for_line(name, LIMIT)
    as_read = "" if read == name else f" (Python reads it as {for_line(read, LIMIT)})"
    # Python tells a keyword from a name before it reads the name in its NFKC
    # form (``ｉｆ = 1`` binds the name ``if``), and refuses to bind
    # ``__debug__`` after it has (``__𝐝ebug__`` too).
    if keyword.iskeyword(name):
        return [f"instance {named}: a Python keyword, and {where}"]
    if read == "__debug__":
        return [f"instance {named}{as_read}: a name Python does not let code bind, and {where}"]
    other = seen.setdefault(read, read if read in instances else name)
    if other != name:
        return [
            f"instances {for_line(other, LIMIT)} and {named} are one name in Python "
            f"({for_line(read, LIMIT)})"
        ]
    if read in functions:
        return [f"instance {named}{as_read}: the generated function's own name"]
    if read in reserved:
        whose = (
            "the released generator's function uses it itself (as a sample of its text "
            "shows: the installed generator could not be asked)"
            if sampled
            else "the generated function uses it itself"
        )
        return [
            f"instance {named}{as_read}: {whose}, and an instance of that name would replace it"
        ]
    return []


def _settings(name: object, settings: object) -> list[str]:
    """Setting keys, written as keyword arguments as they stand, and setting
    values, written by their text."""
    if not settings:
        return []
    inst = for_line(name, LIMIT)
    if not isinstance(settings, dict):
        return [
            f"settings of {inst}: {shown(settings)} is not a mapping, so its keys, written "
            "into the code as keyword arguments, cannot be checked"
        ]
    found = []
    for key, value in settings.items():
        if not (isinstance(key, str) and key.isidentifier() and not keyword.iskeyword(key)):
            found.append(
                f"setting {shown(key)} of {inst}: not a Python identifier, and the generator "
                "writes it into the code as it stands, as a keyword argument"
            )
        elif why := _setting_value(value):
            found.append(f"setting {key} of {inst}: {why}")
    return found


# Values whose text Python reads back as the same value, whatever they hold:
# the generator writes a str by its repr() and these by their str(), which
# is their repr().
_READ_BACK = frozenset({str, int, bool, bytes, type(None)})


def _setting_value(value: object) -> str | None:
    """Why Python reads the text that the generator writes for a setting's
    value as something else than the value, None when it reads the value
    itself (``ast.literal_eval`` of the text gives an equal value).  The
    text is ``repr()`` of a str and ``str()`` of anything else, whose items,
    in a list, a mapping or a set, are written by their ``repr()``.  The
    value is walked rather than written out whole: aliases may make it
    large, its parts shared."""
    pending: list[tuple[object, bool]] = [(value, False)]
    walked: set[int] = set()
    while pending:
        item, inner = pending.pop()
        kind = type(item)
        if kind in _READ_BACK or (kind is float and math.isfinite(item)):  # type: ignore[arg-type]
            continue
        if kind is list or kind is dict or kind is set:
            if id(item) not in walked:
                walked.add(id(item))
                parts = [*item.keys(), *item.values()] if kind is dict else item  # type: ignore[attr-defined]
                pending.extend((part, True) for part in parts)  # type: ignore[union-attr]
            continue
        try:
            written = repr(item) if inner else str(item)
        except Exception:  # the generator cannot write it either
            continue
        try:
            if ast.literal_eval(written) == item:
                continue
        except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
            pass
        what = f"{shown(value)} holds {shown(item)}, which" if inner else f"{shown(item)}"
        return (
            f"{what} is written into the code as {for_line(written, LIMIT)}, which Python "
            f"reads as {_read_as(written)}"
        )
    return None


def _read_as(text: str) -> str:
    """What Python reads ``text``, written into the code as a value, as."""
    try:
        node = ast.parse(text.strip(), mode="eval").body
    except SyntaxError as error:
        return f"no value: it does not compile ({error.msg})"
    except (ValueError, MemoryError, RecursionError):
        return "no value: it does not compile"
    if isinstance(node, ast.Name):
        return f"the name {for_line(node.id, LIMIT)}, not a value"
    if isinstance(node, ast.UnaryOp) and isinstance(node.operand, ast.Name):
        return f"the name {for_line(node.operand.id, LIMIT)} negated, not a value"
    if isinstance(node, ast.Call):
        return "a call, not a value"
    number = _arithmetic(node)
    if number is not None:
        return f"arithmetic, whose value is {number!r}"
    try:
        return f"another value, {shown(ast.literal_eval(node))}"
    except (ValueError, TypeError, SyntaxError, MemoryError, RecursionError):
        return f"an expression, not a value ({type(node).__name__})"


def _arithmetic(node: ast.AST) -> int | float | None:
    """The value of an expression of numbers, ``+`` and ``-`` (a date's text,
    ``2001-12-13``), None for anything else."""
    if isinstance(node, ast.Constant):
        value = node.value
        return value if type(value) is int or type(value) is float else None
    if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub | ast.UAdd):
        operand = _arithmetic(node.operand)
        if operand is None:
            return None
        return -operand if isinstance(node.op, ast.USub) else operand
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add | ast.Sub):
        left, right = _arithmetic(node.left), _arithmetic(node.right)
        if left is None or right is None:
            return None
        return left + right if isinstance(node.op, ast.Add) else left - right
    return None


def _written_text(part: str, value: object, into: str) -> list[str]:
    """A value written into the docstring or a comment by its text."""
    if isinstance(value, dict | list | set | bytes | bytearray):
        return [
            f"{part}: {shown(value)} is written into {into} by its text; only text or a "
            "number can be checked there"
        ]
    text = value if isinstance(value, str) else str(value)
    ends = "the docstring" if into == "the docstring" else "the comment"
    if any(c in BREAKS for c in text):
        why = f"holds a line break, which ends {ends}: what follows it would run"
    elif "\0" in text:
        why = "holds a NUL character, which Python does not read in code"
    elif into == "the docstring" and '"""' in text:
        why = 'holds """, which ends the docstring: what follows it would run'
    elif into == "the docstring" and "\\" in text:
        why = (
            "holds a backslash, which the docstring reads as the start of an escape "
            "(\\N, \\x, \\u, ...): the file would hold another text, or not compile"
        )
    elif any("\ud800" <= c <= "\udfff" for c in text):
        why = "holds a lone surrogate, which cannot be written as UTF-8"
    else:
        return []
    return [f"{part}: {shown(value)} {why} (the generator writes it into {into} as it stands)"]


def _position(value: str, instances: Mapping[Any, Any]) -> str | None:
    """Why a position's text is unsafe in the code, None when it is safe.

    ``"inst,port"`` with a listed instance is written as that instance's
    port or anchor (the port's name as a literal); anything else is written
    as an expression, which may only be arithmetic over numbers and the
    attributes and constant-subscripted ports of listed instances."""
    inst, comma, port = value.partition(",")
    if comma and port:
        if inst in instances or inst.strip() in instances:
            return None
        return f"{shown(inst.strip())} before its comma is not one of the instances"
    if any(c in BREAKS or c in "\0#\\" for c in value):
        return "it holds a line break, a comment sign, a backslash or a NUL"
    try:
        tree = ast.parse(value.strip(), mode="eval")
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return "it is not a Python expression"
    # Python reads the names of the expression in their NFKC form.
    by_read = {_as_read(name): name for name in instances if isinstance(name, str)}
    # A str constant may only be a subscript's index: a port's name.
    indices = {id(node.slice) for node in ast.walk(tree) if isinstance(node, ast.Subscript)}
    for node in ast.walk(tree):
        why = _not_arithmetic(node, by_read, indices)
        if why:
            return (
                f"{why}: only arithmetic (+ - * /) over numbers and the attributes and ports "
                "of the instances is generated safely"
            )
    return None


_OPERATORS = (ast.Add, ast.Sub, ast.Mult, ast.Div, ast.USub, ast.UAdd, ast.Load)
_VALUES = (ast.Name, ast.Attribute, ast.Subscript)


def _not_arithmetic(node: ast.AST, by_read: Mapping[str, str], indices: set[int]) -> str | None:
    """What is unsafe in one node of a position's expression, None if nothing;
    ``indices`` are the ids of the subscripts' indices."""
    if isinstance(node, (ast.Expression, ast.BinOp, ast.UnaryOp, *_OPERATORS)):
        return None
    if isinstance(node, ast.Constant):
        if isinstance(node.value, int | float) and not isinstance(node.value, bool):
            return None
        if isinstance(node.value, str) and id(node) in indices:
            return None
        return f"it holds the constant {shown(node.value)}"
    if isinstance(node, ast.Name):
        if node.id in by_read:
            return None
        return f"it reads {for_line(node.id, LIMIT)}, which is not one of the instances"
    if isinstance(node, ast.Attribute):
        if node.attr.startswith("_"):
            return f"it reads the attribute {for_line(node.attr, LIMIT)}"
        if not isinstance(node.value, _VALUES):
            return "it reads an attribute of something that is not an instance"
        return None
    if isinstance(node, ast.Subscript):
        index = node.slice
        if not (
            isinstance(index, ast.Constant)
            and isinstance(index.value, str | int)
            and not isinstance(index.value, bool)
        ):
            return "it subscripts with something other than a constant"
        if not isinstance(node.value, _VALUES):
            return "it subscripts something that is not an instance's"
        return None
    if isinstance(node, ast.Call):
        return "it calls something"
    if isinstance(node, ast.operator):
        return f"it holds the operator {type(node).__name__}"
    return f"it holds Python other than arithmetic ({type(node).__name__})"
