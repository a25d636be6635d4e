"""Reading a layout description as data.

Every description is read as PyYAML's safe loader reads it, and nothing in it
is ever run.  Descriptions are mostly written in a small part of YAML (block
mappings of plain or quoted scalars and one-line flow mappings, with
comments), and PyYAML builds them at about a millisecond each; a folder of
thousands is checked in a fraction of that by reading that part of YAML here,
line by line, into exactly what PyYAML gives for it (its own resolver and
constructors turn every plain scalar into its value).  A text that strays
from that part in any way (a sequence, an anchor, a tag, an escape, a
multi-line scalar, a non-ASCII character, an indentation this reader does not
expect, ...) is left to PyYAML whole, which reads it or says why it cannot.
"""

from __future__ import annotations

import enum
import re
from typing import Any

import yaml
import yaml.constructor
import yaml.resolver

# PyYAML's safe loader, as yaml.safe_load reads (and the upstream generator
# with it).  Not its C parser: libyaml reads some texts otherwise (a tab after
# a value, a byte order mark within the text), and the part of YAML read
# here already gives the speed.
_SAFE_LOADER: type = yaml.SafeLoader


class UnreadableError(ValueError):
    """A text that is not YAML, with PyYAML's reason and where it stopped."""


def load(text: str) -> Any:
    """The data of the YAML document in ``text``, as PyYAML's safe loader gives it."""
    try:
        return _read_subset(text)
    except _OutsideSubset:
        pass
    try:
        return yaml.load(text, Loader=_SAFE_LOADER)
    except yaml.MarkedYAMLError as error:
        raise UnreadableError(_marked_message(error)) from None
    except yaml.YAMLError as error:
        raise UnreadableError(str(error)) from None


def _marked_message(error: yaml.MarkedYAMLError) -> str:
    """PyYAML's reason on one line: the problem and where, then what it was reading."""

    def where(mark: yaml.Mark | None) -> str:
        return "" if mark is None else f" at line {mark.line + 1}, column {mark.column + 1}"

    message = f"{error.problem or 'not YAML'}{where(error.problem_mark)}"
    if error.context:
        message += f" ({error.context}{where(error.context_mark)})"
    return message


class _OutsideSubset(Exception):
    """The text is not in the part of YAML that _read_subset reads."""


# Anything but printable ASCII and line feeds (tabs, carriage returns, a byte
# order mark, other scripts) is left to PyYAML, as are document markers and
# directives at the start of a line.
_OUTSIDE = re.compile(r"[^\n\x20-\x7e]|^(?:---|\.\.\.|%)", re.MULTILINE)

# A plain scalar outside and inside a flow mapping: no spaces, no indicator
# that could start or end something else.
_PLAIN = r"[A-Za-z0-9_.+\-][A-Za-z0-9_.+\-,]*"
_PLAIN_IN_FLOW = r"[A-Za-z0-9_.+\-]+"
# Quoted scalars on one line and without escapes: their text is their value.
_DOUBLE = r'"[ !#-\[\]-~]*"'
_SINGLE = r"'[ -&(-~]*'"
_FLOW_SCALAR = rf"(?:{_PLAIN_IN_FLOW}|{_DOUBLE}|{_SINGLE})"
_FLOW_ENTRY = rf"{_FLOW_SCALAR}: +{_FLOW_SCALAR}"
_FLOW_MAPPING = rf"\{{ *(?:{_FLOW_ENTRY}(?: *, *{_FLOW_ENTRY})*)? *\}}"
_LINE = re.compile(
    rf"(?P<indent> *)(?P<key>{_PLAIN}|{_DOUBLE}|{_SINGLE}):"
    rf"(?: +(?P<value>{_FLOW_MAPPING}|{_DOUBLE}|{_SINGLE}|{_PLAIN}))?"
    r"(?: +#.*)? *"
)
_FLOW_ITEM = re.compile(rf" *(?P<key>{_FLOW_SCALAR}): +(?P<value>{_FLOW_SCALAR}) *(?:,|$)")
# PyYAML looks for the colon of a key no further than 1024 characters on.
_LONGEST_LINE = 1000

_RESOLVER = yaml.resolver.Resolver()
_CONSTRUCTOR = yaml.constructor.SafeConstructor()
_SCALAR_TAGS = frozenset(
    f"tag:yaml.org,2002:{name}" for name in ("null", "bool", "int", "float", "str", "timestamp")
)
# The plain scalars resolved so far, and how many of them, and of lines, are
# kept: every value kept is immutable (a str, a number, a date, ...).
_plain_values: dict[str, Any] = {}
_REMEMBERED = 50_000


def _read_subset(text: str) -> dict[Any, Any]:
    """The block mapping in ``text``, as PyYAML reads it; _OutsideSubset when
    ``text`` is anything else or anything more."""
    if _OUTSIDE.search(text):
        raise _OutsideSubset
    root: dict[Any, Any] = {}
    # The open mappings, innermost last, each with the indentation of its keys.
    open_mappings: list[tuple[int, dict[Any, Any]]] = [(0, root)]
    # A key without a value on its line: a mapping follows, more indented, or
    # its value is null.
    waiting: tuple[int, dict[Any, Any], Any] | None = None
    for line in text.split("\n"):
        content = line.lstrip(" ")
        if not content or content[0] == "#":
            continue  # blank, or a comment
        indent, key, kind, value = _lines.get(line) or _line(line)
        if waiting is not None:
            parent_indent, parent, parent_key = waiting
            waiting = None
            if indent > parent_indent:
                child: dict[Any, Any] = {}
                parent[parent_key] = child
                open_mappings.append((indent, child))
            else:
                parent[parent_key] = None
        while indent < open_mappings[-1][0]:
            open_mappings.pop()
        if indent != open_mappings[-1][0]:
            raise _OutsideSubset
        mapping = open_mappings[-1][1]
        if kind is _Kind.NOTHING:
            waiting = (indent, mapping, key)
        elif kind is _Kind.FLOW:
            mapping[key] = dict(value)
        else:
            mapping[key] = value
    if waiting is not None:
        waiting[1][waiting[2]] = None
    if not root:
        raise _OutsideSubset  # no mapping at all: PyYAML says what it is
    return root


class _Kind(enum.Enum):
    """What follows the key of a line."""

    NOTHING = 0  # a mapping on the next lines, or null
    SCALAR = 1
    FLOW = 2  # a flow mapping, held as its (key, value) pairs


# The lines read so far, each as its indentation, key, kind and value: the
# lines of descriptions repeat much, within one and from one to the next.
_lines: dict[str, tuple[int, Any, _Kind, Any]] = {}


def _line(line: str) -> tuple[int, Any, _Kind, Any]:
    if len(line) > _LONGEST_LINE:
        raise _OutsideSubset
    match = _LINE.fullmatch(line)
    if match is None:
        raise _OutsideSubset
    text = match["value"]
    if text is None:
        kind, value = _Kind.NOTHING, None
    elif text.startswith("{"):
        kind, value = _Kind.FLOW, _flow_items(text)
    else:
        kind, value = _Kind.SCALAR, _scalar(text)
    read = (len(match["indent"]), _scalar(match["key"]), kind, value)
    if len(_lines) > _REMEMBERED:
        _lines.clear()
    _lines[line] = read
    return read


def _flow_items(text: str) -> tuple[tuple[Any, Any], ...]:
    """The pairs of ``{key: value, ...}``, whose form _LINE has already checked."""
    items = []
    inner = text[1:-1].strip()
    position = 0
    while position < len(inner):
        match = _FLOW_ITEM.match(inner, position)
        if match is None:
            raise _OutsideSubset
        items.append((_scalar(match["key"]), _scalar(match["value"])))
        position = match.end()
    return tuple(items)


def _scalar(text: str) -> Any:
    """The value of one scalar: a quoted one is its text, a plain one what
    PyYAML's resolver and safe constructors make of it."""
    if text[0] in "\"'":
        return text[1:-1]
    try:
        return _plain_values[text]
    except KeyError:
        pass
    if not any(c.isalnum() for c in text):
        raise _OutsideSubset  # "-", "." and the like: left to PyYAML
    tag = _RESOLVER.resolve(yaml.ScalarNode, text, (True, False))
    if tag not in _SCALAR_TAGS:
        raise _OutsideSubset  # a merge key or a value key
    value = _CONSTRUCTOR.yaml_constructors[tag](_CONSTRUCTOR, yaml.ScalarNode(tag, text))
    if len(_plain_values) > _REMEMBERED:
        _plain_values.clear()
    _plain_values[text] = value
    return value
