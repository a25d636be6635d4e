"""A layout description read as data, as the generator and the builder read it.

A description is a YAML mapping with ``name``, ``instances`` (instance name
to a mapping with its ``component`` and optional ``settings``),
``placements`` (instance name to the fields of its placement record),
``connections`` (``"inst,port": "other,port"``: ``inst`` is moved so that
its port meets the other's), ``routes`` (route name to a mapping whose
``links`` join ports as connections do) and ``ports`` (a port of the built
component to ``"inst,port"``).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from quillmask.schematic import Placement

# (instance, port, other instance, other port)
Link = tuple[str, str, str, str]


@dataclass
class Description:
    name: Any
    # instance name -> (component name, settings)
    instances: dict[str, tuple[str, dict[str, Any]]]
    placements: dict[str, Placement]
    connections: list[Link] = field(default_factory=list)
    routes: dict[str, list[Link]] = field(default_factory=dict)
    # port name -> (instance, port)
    ports: dict[str, tuple[str, str]] = field(default_factory=dict)


def load(yaml_text: str) -> Description:
    # PyYAML and the validating record are needed for reading descriptions
    # only: the generator's helpers, all that the patch itself calls, work
    # without them (and without the compiled validator they import, which an
    # interpreter that is finalised and started again cannot load twice).
    import yaml

    from quillmask.schematic import Placement

    data = yaml.safe_load(yaml_text)
    if not isinstance(data, dict):
        raise ValueError("a layout description is a mapping")
    instances = {}
    for inst_name, instance in (data.get("instances") or {}).items():
        if not isinstance(instance, dict) or "component" not in instance:
            raise ValueError(f"{inst_name}: an instance needs a component")
        instances[inst_name] = (instance["component"], dict(instance.get("settings") or {}))
    placements = data.get("placements") or {}
    unknown = set(placements) - set(instances)
    if unknown:
        raise ValueError(f"placements for instances not listed: {', '.join(sorted(unknown))}")
    records = {}
    for inst_name, fields in placements.items():
        fields = fields or {}
        extra = set(fields) - set(Placement.model_fields)
        if extra:
            raise ValueError(f"{inst_name}: not placement fields: {', '.join(sorted(extra))}")
        records[inst_name] = Placement(**fields)
    routes = {
        route: _links(instances, (spec or {}).get("links") or {}, f"route {route}")
        for route, spec in (data.get("routes") or {}).items()
    }
    ports = {}
    for port, end in (data.get("ports") or {}).items():
        inst, comma, inst_port = str(end).partition(",")
        if not comma or inst.strip() not in instances:
            raise ValueError(f"port {port}: {end!r} is not a listed instance and its port")
        ports[port] = (inst.strip(), inst_port.strip())
    return Description(
        data.get("name"),
        instances,
        records,
        _links(instances, data.get("connections") or {}, "connection"),
        routes,
        ports,
    )


def _links(instances: dict[str, Any], links: dict[Any, Any], what: str) -> list[Link]:
    found = []
    for key, value in links.items():
        ends = []
        for end in (key, value):
            inst, comma, port = str(end).partition(",")
            if not comma or inst.strip() not in instances:
                raise ValueError(
                    f"{what} {key}: {value}: {end!r} is not a listed instance and its port"
                )
            ends += [inst.strip(), port.strip()]
        found.append((ends[0], ends[1], ends[2], ends[3]))
    return found
