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

Whichever reads it, the verdict is the same: a value PyYAML cannot construct
(a date that does not exist, ``!!float abc``), a text nested more than
``MAX_DEPTH`` levels deep, and aliases that expand into more than
``MAX_VALUES`` values are unreadable, each with a reason and where it is.
A text is also read with the place of each key of each top-level section
(the line and column of ``a`` in ``placements: {a: ...}``), for messages
that point into the file.
"""

from __future__ import annotations

import enum
import re
from typing import Any, NamedTuple

import yaml
import yaml.composer
import yaml.constructor
import yaml.nodes
import yaml.resolver

from .shown import one_line, shown

# PyYAML's safe loader, as yaml.safe_load reads (and the upstream generator
# with it).  Not its C parser: libyaml reads some texts otherwise (a tab after
# a value, a byte order mark within the text), and the part of YAML read
# here already gives the speed.
_SAFE_LOADER: type = yaml.SafeLoader

# The deepest nesting read.  PyYAML composes a document recursively and runs
# out of the interpreter's recursion at about 490 levels, fewer when it is
# called from deep in the stack: past this depth a text is unreadable
# whatever the stack, and a description needs four.
MAX_DEPTH = 100
# The most values a document may hold once its aliases are expanded (each
# mapping, sequence and scalar counting once wherever it is reached).  PyYAML
# builds an alias as one object reached from many places, so a few hundred
# bytes can hold more values than memory: anything that walked them all (a
# message, the generator writing a name) would never end.
MAX_VALUES = 1_000_000
# The most characters of PyYAML's own reason kept in a message.
_REASON = 200

# Where each key of each top-level section is: section key -> key -> (line,
# column), both from 1.  The last of repeated keys is the one kept, as its
# value is.
Places = dict[Any, dict[Any, tuple[int, int]]]


class UnreadableError(ValueError):
    """A text that is not YAML, with PyYAML's reason and where it stopped."""


class Read(NamedTuple):
    """A YAML document's data and the places of its sections' keys."""

    data: Any
    places: Places


def load(text: str) -> Any:
    """The data of the YAML document in ``text``, as PyYAML's safe loader gives it."""
    return read(text).data


def read(text: str) -> Read:
    """The data of the YAML document in ``text``, as PyYAML's safe loader
    gives it, and where its sections' keys are; UnreadableError when it
    cannot be read."""
    places: Places = {}
    try:
        return Read(_read_subset(text, places), places)
    except _OutsideSubset:
        pass
    try:
        return _read_with_pyyaml(text)
    except yaml.MarkedYAMLError as error:
        raise UnreadableError(_marked_message(error)) from None
    except yaml.YAMLError as error:
        raise UnreadableError(one_line(str(error), _REASON)) from None
    except RecursionError:
        # Past MAX_DEPTH is refused before this; here the caller's own stack
        # was nearly full.
        raise UnreadableError("nested too deeply to read") from None


class _Loader(yaml.SafeLoader):
    """PyYAML's safe loader, which says where a value it cannot construct is,
    and refuses nesting deeper than MAX_DEPTH before its recursion runs out."""

    _depth = 0

    def compose_node(self, parent: Any, index: Any) -> Any:
        if self._depth >= MAX_DEPTH:
            raise yaml.composer.ComposerError(
                None,
                None,
                f"nested more than {MAX_DEPTH} levels deep",
                self.peek_event().start_mark,
            )
        self._depth += 1
        try:
            return super().compose_node(parent, index)
        finally:
            self._depth -= 1

    def construct_object(self, node: Any, deep: bool = False) -> Any:
        try:
            return super().construct_object(node, deep)
        except (yaml.YAMLError, RecursionError, MemoryError):
            raise
        except Exception as error:  # the constructors' own: ValueError, IndexError, ...
            raise _BadValue(node, error) from None


class _BadValue(yaml.MarkedYAMLError):
    """A value that PyYAML's constructor for its tag fails on (a date that
    does not exist, ``!!int abc``), worded as PyYAML's own errors are."""

    def __init__(self, node: Any, error: Exception) -> None:
        kind = node.tag.removeprefix("tag:yaml.org,2002:")
        problem = f"{shown(node.value)} is not a valid {kind}"
        if kind == "timestamp" and isinstance(error, ValueError):
            problem += f" ({one_line(str(error), _REASON)})"  # "day is out of range for month"
        super().__init__(problem=problem, problem_mark=node.start_mark)


def _read_with_pyyaml(text: str) -> Read:
    loader = _Loader(text)
    try:
        node = loader.get_single_node()
        data = None if node is None else loader.construct_document(node)
        if "*" in text:  # only an alias reaches a value more than once
            _refuse_expansion(data)
        return Read(data, {} if node is None else _node_places(loader, node))
    finally:
        loader.dispose()


def _node_places(loader: Any, root: Any) -> Places:
    """The places of the keys of each top-level section, from the nodes'
    marks (after construction, which has put merged keys in place)."""
    places: Places = {}
    if not isinstance(root, yaml.nodes.MappingNode):
        return places
    for key_node, value_node in root.value:
        section = _scalar_key(loader, key_node)
        if section is _NOT_A_SCALAR:
            continue
        places.pop(section, None)
        if isinstance(value_node, yaml.nodes.MappingNode):
            keys = places[section] = {}
            for inner, _ in value_node.value:
                key = _scalar_key(loader, inner)
                if key is not _NOT_A_SCALAR:
                    mark = inner.start_mark
                    keys[key] = (mark.line + 1, mark.column + 1)
    return places


_NOT_A_SCALAR = object()


def _scalar_key(loader: Any, node: Any) -> Any:
    """The value of a key that is a scalar, _NOT_A_SCALAR for any other key."""
    if not isinstance(node, yaml.nodes.ScalarNode):
        return _NOT_A_SCALAR
    return loader.construct_object(node, deep=True)


def _refuse_expansion(data: Any) -> None:
    """UnreadableError when ``data`` holds more than MAX_VALUES values once
    its aliases are expanded, or holds itself.  Each object is visited once:
    the count of one reached again is remembered."""
    if _children(data) is None:
        return  # a scalar, which no alias expands
    counts: dict[int, int] = {}
    started: set[int] = set()
    stack = [data]
    while stack:
        value = stack[-1]
        key = id(value)
        if key in counts:
            stack.pop()
            continue
        children = _children(value)
        if key not in started:
            started.add(key)
            for child in children:
                if _children(child) is not None and id(child) not in counts:
                    if id(child) in started:
                        raise UnreadableError(
                            "it holds itself through an alias: its value never ends"
                        )
                    stack.append(child)
            continue
        total = 1 + sum(counts.get(id(child), 1) for child in children)
        if total > MAX_VALUES:
            raise UnreadableError(
                f"its aliases expand it into more than {MAX_VALUES:,} values, "
                "more than any layout description holds"
            )
        counts[key] = total
        started.discard(key)
        stack.pop()


def _children(value: Any) -> tuple[Any, ...] | list[Any] | None:
    if isinstance(value, dict):
        return [*value.keys(), *value.values()]
    if isinstance(value, list):
        return value
    return None


def _marked_message(error: yaml.MarkedYAMLError) -> str:
    """PyYAML's reason on one line: the problem and where, then what it was reading."""

    def where(mark: yaml.Mark | None) -> str:
        return "" if mark is None else f" at line {mark.line + 1}, column {mark.column + 1}"

    message = f"{one_line(error.problem or 'not YAML', _REASON)}{where(error.problem_mark)}"
    if error.context:
        message += f" ({one_line(error.context, _REASON)}{where(error.context_mark)})"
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
# Mappings nested deeper than this are left to PyYAML, which reads them or
# refuses them past MAX_DEPTH.
_SUBSET_DEPTH = MAX_DEPTH // 2

_RESOLVER = yaml.resolver.Resolver()
_CONSTRUCTOR = yaml.constructor.SafeConstructor()
_SCALAR_TAGS = frozenset(
    f"tag:yaml.org,2002:{name}" for name in ("null", "bool", "int", "float", "str", "timestamp")
)
# The plain scalars resolved so far, and how many of them, and of lines, are
# kept: every value kept is immutable (a str, a number, a date, ...).
_plain_values: dict[str, Any] = {}
_REMEMBERED = 50_000


def _read_subset(text: str, places: Places) -> dict[Any, Any]:
    """The block mapping in ``text``, as PyYAML reads it, with the places of
    its sections' keys put in ``places``; _OutsideSubset when ``text`` is
    anything else or anything more."""
    if _OUTSIDE.search(text):
        raise _OutsideSubset
    root: dict[Any, Any] = {}
    # The open mappings, innermost last, each with the indentation of its
    # keys and, for a section (a mapping at the top level's keys), where its
    # keys' places go.
    open_mappings: list[tuple[int, dict[Any, Any], dict[Any, tuple[int, int]] | None]] = [
        (0, root, None)
    ]
    # A key without a value on its line: a mapping follows, more indented, or
    # its value is null.
    waiting: tuple[int, dict[Any, Any], Any] | None = None
    for number, line in enumerate(text.split("\n"), 1):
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
                if len(open_mappings) == 1:
                    open_mappings.append((indent, child, places.setdefault(parent_key, {})))
                elif len(open_mappings) < _SUBSET_DEPTH:
                    open_mappings.append((indent, child, None))
                else:
                    raise _OutsideSubset  # PyYAML says whether it is too deep
            else:
                parent[parent_key] = None
        while indent < open_mappings[-1][0]:
            open_mappings.pop()
        at, mapping, keys = open_mappings[-1]
        if indent != at:
            raise _OutsideSubset
        if keys is not None:
            keys[key] = (number, indent + 1)
        elif mapping is root:
            places.pop(key, None)  # a section given again: the last one holds
            if kind is _Kind.FLOW:
                places[key] = _flow_places(line, number)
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


def _flow_places(line: str, number: int) -> dict[Any, tuple[int, int]]:
    """The places of the keys of the flow mapping on a section's line."""
    match = _LINE.fullmatch(line)
    assert match is not None  # read before
    inner = match["value"][1:-1]
    start = match.start("value") + 1 + len(inner) - len(inner.lstrip())
    inner = inner.strip()
    found = {}
    position = 0
    while position < len(inner):
        item = _FLOW_ITEM.match(inner, position)
        assert item is not None  # read before
        found[_scalar(item["key"])] = (number, start + item.start("key") + 1)
        position = item.end()
    return found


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
    try:
        value = _CONSTRUCTOR.yaml_constructors[tag](_CONSTRUCTOR, yaml.ScalarNode(tag, text))
    except ValueError:
        # A date that does not exist: unreadable, but PyYAML first says
        # whether the YAML after it is broken, and where the value is.
        raise _OutsideSubset from None
    if len(_plain_values) > _REMEMBERED:
        _plain_values.clear()
    _plain_values[text] = value
    return value
