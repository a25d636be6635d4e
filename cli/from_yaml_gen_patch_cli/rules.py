"""Which instances of a layout description the released generator's code
places elsewhere than the component builder does.

A description is read as data: a mapping with ``instances`` (names),
``placements`` (each instance's placement record) and ``connections``
(``"inst,port": "other,port"``: ``inst`` is moved so that its port meets the
other's).  Other sections (``name``, ``routes``, ...) place nothing and are
not looked at.  An instance is affected when

1. its own record has a true ``mirror`` (True, a port name or a non-zero
   number), except True together with a true ``port``; or a rotation that is
   not a multiple of 360 degrees together with an edge (``xmin``, ``xmax``,
   ``ymin``, ``ymax``) that places it: the released generator reads the edge
   before it rotates; or a true ``port`` together with an edge, or more than
   one of ``x``, ``xmin``, ``xmax`` (or of ``y``, ``ymin``, ``ymax``):
   records the builder refuses and the released generator's code places all
   the same; or a true ``mirror`` together with an expression that reads its
   own geometry, which the released generator's code reads after its own
   mirror;
2. a position that places it (``x``, ``y`` or an edge) is taken from an
   affected instance: ``"other,port"`` or ``"other,anchor"``, or an
   expression that names it;
3. it is connected to an affected instance (``inst,port: other,port`` with
   ``other`` affected).

Rules 2 and 3 carry over any number of steps.  A position "places" an
instance when the generator uses it: ``x`` (``y``) when it is set, else the
first of ``xmin`` and ``xmax`` (``ymin`` and ``ymax``) that is set.  The
record's values are taken as the released library's validating record takes
them (an int becomes a float, a rotation may be numeric text); a record it
would refuse makes the description unreadable.  So does a loop: positions
and connections that read each other (an instance placed from its own port
among them), which the builder and the generator both refuse.  They find an
instance's dependencies as ``quillmask.read.order`` does: the instance named
in ``"other,..."`` in any of the six position fields, when it is listed, and
the other end of each of its connections.
"""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Callable, Mapping
from dataclasses import dataclass
from typing import Any, NamedTuple

from .shown import LIMIT, for_line, shown

FIELDS = ("x", "y", "xmin", "xmax", "ymin", "ymax", "dx", "dy", "port", "rotation", "mirror")
POSITIONS = FIELDS[:6]
_POSITION_FIELDS = frozenset(POSITIONS)
# Per axis: the exact position, then the edges in the order the generator
# tries them.
AXES = (("x", "xmin", "xmax"), ("y", "ymin", "ymax"))
EDGES = frozenset({"xmin", "xmax", "ymin", "ymax"})
# Names of a point of an instance that are anchors rather than ports, for
# the wording of a reason only.
ANCHORS = frozenset({"center", "east", "west", "north", "south"})
# A Python name, of any script: what an expression in a position may read.
_IDENTIFIER = re.compile(r"[^\W\d]\w*")

Position = str | float | None


class DescriptionError(ValueError):
    """A description that is not one the released generator can read."""


class NotADescription(DescriptionError):
    """YAML that is not a layout description at all (a CI file, a settings file)."""


class Cycle(DescriptionError):
    """Positions or connections that read each other in a loop."""

    def __init__(self, loop: list[str]) -> None:
        self.loop = loop
        super().__init__(
            "placements and connections read each other in a loop, which the builder and "
            f"the generator refuse: {' -> '.join(for_line(name, LIMIT) for name in loop)}"
        )


class Description(dict[Any, Any]):
    """A layout description's data, with the places of the keys of its
    sections (``places["placements"]["u1"]``: the line and column of that
    key, both from 1)."""

    places: Mapping[Any, Mapping[Any, tuple[int, int]]] = {}


class Record(NamedTuple):
    """The fields of a placement record that decide where it lands."""

    rotation: float
    mirror: bool | str | float
    port: str | None
    positions: Mapping[str, Position]
    # The position fields that place the instance, x's before y's.
    placing: tuple[str, ...]
    # The positions, in any field, that read "other,point" of a listed
    # instance: the field, the instance and the point.  The upstream places
    # an instance after each such other (itself among them when so).
    references: Mapping[str, tuple[str, str]] = {}
    # Per axis that sets more than one of its position fields, those fields.
    clashes: tuple[tuple[str, ...], ...] = ()


@dataclass(frozen=True, slots=True)
class Affected:
    """An affected instance and why, in words, each rule that holds for it;
    where its placement record is in the file (its key under ``placements``,
    else under ``instances``), when known."""

    instance: str
    reasons: tuple[str, ...]
    line: int | None = None
    column: int | None = None


def as_description(
    data: object, places: Mapping[Any, Mapping[Any, tuple[int, int]]] | None = None
) -> Description:
    """``data`` (read YAML) when it can be a layout description: a mapping
    with ``instances``; ``places`` where its sections' keys are."""
    if not isinstance(data, dict):
        raise NotADescription(
            f"not a layout description: its top level is {_kind(data)}, not a mapping"
        )
    if "instances" not in data:
        raise NotADescription("not a layout description: a mapping without instances")
    if isinstance(data, Description) and places is None:
        return data
    description = Description(data)
    if places is not None:
        description.places = places
    return description


def affected(data: object) -> list[Affected]:
    """The affected instances of the description ``data`` (read YAML), in
    the order the description lists them."""
    description = as_description(data)
    keys = {str(key): key for key in _section(description, "instances")}
    names = list(keys)
    listed = set(names)
    placements = _section(description, "placements")
    records = _records(placements, listed)
    connections = _connections(_section(description, "connections"), listed)
    _refuse_loops(names, records, connections)
    own = {name: _own_reasons(records[name]) for name in names if name in records}
    # Python reads a name in its NFKC form, so an expression names an
    # instance when the two agree in that form.
    by_name = {unicodedata.normalize("NFKC", name): name for name in names}
    sources = {name: _position_sources(records.get(name), listed, by_name, name) for name in names}
    for name, found in sources.items():
        # A position from its own ports is read after its own mirror.
        record = records.get(name)
        if record is not None and record.mirror:
            own[name] += [why for source, why in found if source == name]
        sources[name] = [(source, why) for source, why in found if source != name]
    for inst, other in connections:
        if inst != other:
            sources[inst].append((other, f"connected to {other}"))

    # Rules 2 and 3, carried over from each instance its own record affects.
    dependents: dict[str, list[str]] = {name: [] for name in names}
    for name, found in sources.items():
        for source, _ in found:
            dependents[source].append(name)
    reached = {name for name, reasons in own.items() if reasons}
    todo = list(reached)
    while todo:
        for dependent in dependents[todo.pop()]:
            if dependent not in reached:
                reached.add(dependent)
                todo.append(dependent)

    placement_places = description.places.get("placements", {})
    instance_places = description.places.get("instances", {})
    placement_keys = {str(key): key for key in placements}
    result = []
    for name in names:
        if name in reached:
            reasons = own.get(name, []) + [
                why for source, why in sources[name] if source in reached
            ]
            place = None
            if name in placement_keys:
                place = placement_places.get(placement_keys[name])
            line, column = place or instance_places.get(keys[name]) or (None, None)
            result.append(Affected(name, tuple(dict.fromkeys(reasons)), line, column))
    return result


def _refuse_loops(
    names: list[str], records: Mapping[str, Record], connections: list[tuple[str, str]]
) -> None:
    """Cycle when the instances' dependencies form a loop: found as the
    upstream's order finds it, so that the same loop is named."""
    # Most descriptions place each instance only from instances listed
    # before it, and connect it only to those: no loop, nothing to follow.
    before: set[str] = set()
    forward = False
    for name in names:
        record = records.get(name)
        if record is not None and record.references:
            for inst, _ in record.references.values():
                if inst not in before:
                    forward = True
        before.add(name)
    if not forward:
        order = {name: index for index, name in enumerate(names)}
        if all(order[other] < order[inst] for inst, other in connections):
            return
    depends: dict[str, list[str]] = {name: [] for name in names}
    for name, record in records.items():
        # In the order of the fields, as the upstream follows them.
        depends[name] += [inst for inst, _ in record.references.values()]
    for inst, other in connections:
        depends[inst].append(other)
    done: set[str] = set()
    for start in names:
        if start in done:
            continue
        # Depth first, without recursion: a path of each instance and the
        # dependencies of it still to follow.
        path = [start]
        todo = [iter(dict.fromkeys(depends[start]))]
        while todo:
            source = next(todo[-1], None)
            if source is None:
                done.add(path.pop())
                todo.pop()
            elif source in path:
                raise Cycle([*path[path.index(source) :], source])
            elif source not in done:
                path.append(source)
                todo.append(iter(dict.fromkeys(depends[source])))


def _section(description: Mapping[Any, Any], key: str) -> Mapping[Any, Any]:
    value = description.get(key)
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise DescriptionError(f"{key}: a mapping, not {_kind(value)}")
    return value


def _records(placements: Mapping[Any, Any], listed: set[str]) -> dict[str, Record]:
    records = {}
    for key, fields in placements.items():
        name = str(key)
        if name not in listed:
            raise DescriptionError(f"placements: {for_line(key, LIMIT)}: not one of the instances")
        if fields is None:
            fields = {}
        if not isinstance(fields, dict):
            raise DescriptionError(
                f"placements: {for_line(key, LIMIT)}: a mapping, not {_kind(fields)}"
            )
        records[name] = placement_record(name, fields, listed)
    return records


def placement_record(
    name: str, fields: Mapping[Any, Any], listed: set[str] | frozenset[str] = frozenset()
) -> Record:
    """The record of instance ``name`` from its fields, as the released
    library's validating record takes them; DescriptionError for a field or a
    value it refuses.  ``listed``: the instances a position may name."""
    values: dict[str, Any] = {}
    for key, value in fields.items():
        convert = _CONVERSIONS.get(key)
        if convert is None:
            unknown = sorted(for_line(f, LIMIT) for f in fields if f not in _CONVERSIONS)
            raise DescriptionError(
                f"{for_line(name, LIMIT)}: not placement fields: {', '.join(unknown)}"
            )
        try:
            # The shifts place nothing wrongly: they are only checked.
            values[key] = convert(value)
        except (TypeError, ValueError, OverflowError):
            raise DescriptionError(
                f"{for_line(name, LIMIT)}: {key}: {shown(value)} is not {convert.__doc__}"
            ) from None
    positions = {key: values.get(key) for key in POSITIONS}
    placing = []
    for axis in AXES:
        for key in axis:
            if positions[key] is not None:
                placing.append(key)
                break
    # Each position, in any field, that reads a listed instance's port or
    # anchor; and the fields of each axis that clash.
    references = {}
    given = 0
    for key, value in positions.items():
        if value is not None:
            given += 1
            if type(value) is str and "," in value:
                inst, _, point = value.partition(",")
                inst = inst.strip()
                if inst in listed:
                    references[key] = (inst, point.strip())
    clashes = ()
    if given > len(placing):
        clashes = tuple(
            tuple(key for key in axis if positions[key] is not None)
            for axis in AXES
            if sum(positions[key] is not None for key in axis) > 1
        )
    return Record(
        values.get("rotation", 0.0),
        values.get("mirror", False),
        values.get("port"),
        positions,
        tuple(placing),
        references,
        clashes,
    )


def _number(value: object) -> float:
    """a number"""
    if isinstance(value, bool | int | float | str):
        return float(value)
    raise TypeError


def _position(value: object) -> Position:
    """a number, "instance,port" or an expression"""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, bool | int | float):
        return float(value)
    raise TypeError


def _mirror(value: object) -> bool | str | float:
    """true, false, a port name or a number"""
    if isinstance(value, bool | str):
        return value
    if isinstance(value, int | float):
        return float(value)
    raise TypeError


def _port(value: object) -> str | None:
    """a port name"""
    if value is None or isinstance(value, str):
        return value
    raise TypeError


def _own_reasons(record: Record) -> list[str]:
    """Rule 1, in words."""
    reasons = []
    mirror = record.mirror
    if mirror is True:
        if not record.port:
            turned = f", rotated by {_text(record.rotation)}" if record.rotation else ""
            reasons.append(f"mirror: true without a port{turned}")
    elif isinstance(mirror, str):
        if mirror:
            reasons.append(f"mirror: a port name ({for_line(mirror, LIMIT)})")
    elif mirror:
        reasons.append(f"mirror: a number ({_text(mirror)})")
    if record.rotation and record.rotation % 360 != 0:
        edges = [f for f in record.placing if f in EDGES]
        if edges:
            reasons.append(f"rotated by {_text(record.rotation)} and placed by its {_edges(edges)}")
    if record.port:
        edges = [f for f in POSITIONS if f in EDGES and record.positions[f] is not None]
        if edges:
            reasons.append(
                f"port {for_line(record.port, LIMIT)} together with its {_edges(edges)}: "
                "the builder refuses it"
            )
    for given in record.clashes:
        reasons.append(
            f"{given[0]} together with {' and '.join(given[1:])}: the builder refuses it"
        )
    return reasons


def _edges(edges: list[str]) -> str:
    return f"edge {edges[0]}" if len(edges) == 1 else f"edges {' and '.join(edges)}"


def _position_sources(
    record: Record | None, listed: set[str], by_name: Mapping[str, str], own: str
) -> list[tuple[str, str]]:
    """The instances whose ports or geometry place ``own``, each with rule 2
    in words; ``own`` itself among them where its position reads its own.
    ``by_name`` maps the NFKC form of each instance's name to the name."""
    if record is None:
        return []
    sources = []
    for key in record.placing:
        value = record.positions[key]
        if type(value) is not str:
            continue
        reference = record.references.get(key)
        if reference is not None:
            inst, point = reference
            kind = "anchor" if point in ANCHORS else "port"
            whose = "its own" if inst == own else f"{inst}'s"
            sources.append((inst, f"placed from {whose} {kind} {for_line(point, LIMIT)}"))
        else:
            # Written into the code as it stands: whatever instance it names
            # is read there.
            for word in dict.fromkeys(_IDENTIFIER.findall(value)):
                name = by_name.get(unicodedata.normalize("NFKC", word))
                if name is not None:
                    whose = "its own geometry" if name == own else name
                    read = f"placed from an expression that reads {whose}"
                    sources.append((name, f"{read} ({for_line(value, LIMIT)})"))
    return sources


def _connections(connections: Mapping[Any, Any], listed: set[str]) -> list[tuple[str, str]]:
    """(instance, other) for each connection: the instance is moved onto the other."""
    pairs = []
    for key, value in connections.items():
        ends = []
        for end in (key, value):
            inst, comma, _ = end.partition(",") if isinstance(end, str) else ("", "", "")
            if not comma or inst.strip() not in listed:
                connection = f"{for_line(key, LIMIT)}: {for_line(value, LIMIT)}"
                raise DescriptionError(
                    f"connections: {connection}: {shown(end)} is not one of the instances and "
                    "a port"
                )
            ends.append(inst.strip())
        pairs.append((ends[0], ends[1]))
    return pairs


_CONVERSIONS: dict[str, Callable[[Any], Any]] = {
    **dict.fromkeys(POSITIONS, _position),
    "dx": _number,
    "dy": _number,
    "port": _port,
    "rotation": _number,
    "mirror": _mirror,
}


def _kind(value: object) -> str:
    return "empty" if value is None else f"a {type(value).__name__}"


def _text(number: float) -> str:
    """A number as a user writes it: 90, not 90.0."""
    if number.is_integer() and abs(number) < 1e16:
        return str(int(number))
    return repr(number)
