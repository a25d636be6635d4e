"""The record of what the released library does, and running generated code.

``data/released/cases.jsonl`` holds, for each of 280 seeded layout
descriptions, the released generator's text (or its refusal), where the
released builder puts every instance (or its refusal), and where running the
released text puts it.  A transform is recorded as ``[x, y, angle,
mirrored]``: the displacement of the instance's origin, its angle in degrees
in [0, 360) and whether it is mirrored.  Two transforms agree within 0.001
on the displacement and 1e-6 degrees on the angle, as the record was
measured.

The helpers here build descriptions on the stand-in: ``run`` compiles a
generated text and calls its function with the tests' component library
active, ``build`` has the stand-in's builder build a description, and both
leave the library's table of built cells as they found it.
"""

from __future__ import annotations

import json
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import cells

RECORD = Path(__file__).parent / "data" / "released" / "cases.jsonl"

Transform = tuple[float, float, float, bool]

# How closely two placements must agree: one database unit, and an angle.
DISPLACEMENT = 1e-3
ANGLE = 1e-6


@dataclass(frozen=True)
class Case:
    name: str
    description: str
    builder: dict[str, Transform] | None
    builder_refuses: str | None
    released_text: str | None
    released_fails: str | None
    released_run: dict[str, Transform] | None
    released_wrong: frozenset[str]


def cases() -> list[Case]:
    found = []
    with RECORD.open() as lines:
        for line in lines:
            raw = json.loads(line)
            found.append(
                Case(
                    raw["name"],
                    raw["description"],
                    _transforms(raw["builder"]),
                    raw.get("builder_refuses"),
                    raw["released_text"],
                    raw.get("released_fails"),
                    _transforms(raw["released_run"]),
                    frozenset(raw.get("released_wrong", ())),
                )
            )
    return found


def _transforms(raw: Mapping[str, list] | None) -> dict[str, Transform] | None:
    if raw is None:
        return None
    return {name: (x, y, angle, mirrored) for name, (x, y, angle, mirrored) in raw.items()}


def transform_of(inst: Any) -> Transform:
    trans = inst.dcplx_trans
    return (trans.disp[0], trans.disp[1], trans.angle, trans.is_mirror)


def agree(got: Transform, want: Transform) -> bool:
    turn = (got[2] - want[2] + 180) % 360 - 180
    return (
        abs(got[0] - want[0]) <= DISPLACEMENT
        and abs(got[1] - want[1]) <= DISPLACEMENT
        and abs(turn) <= ANGLE
        and got[3] == want[3]
    )


def disagreeing(got: Mapping[str, Transform], want: Mapping[str, Transform]) -> dict[str, tuple]:
    """The instances placed otherwise in ``got`` than in ``want``, each with both."""
    assert set(got) == set(want)
    return {name: (got[name], want[name]) for name in want if not agree(got[name], want[name])}


@contextmanager
def building(specs: dict = cells.SPECS) -> Iterator[None]:
    """The tests' library active and the table of built cells as it was afterwards."""
    import quillmask

    saved = dict(quillmask.cells)
    quillmask.cells.clear()
    try:
        with cells.active(specs):
            yield
    finally:
        quillmask.cells.clear()
        quillmask.cells.update(saved)


def run(text: str, function_name: str = "create_component") -> dict[str, Transform]:
    """Where the function of the generated ``text`` puts each instance."""
    namespace: dict[str, Any] = {}
    exec(compile(text, "<generated>", "exec"), namespace)
    with building():
        component = namespace[function_name]()
    return {name: transform_of(inst) for name, inst in component.instances.items()}


def build(yaml_text: str) -> dict[str, Transform]:
    """Where the stand-in's builder puts each instance of the description."""
    from quillmask.read import from_yaml

    with building():
        component = from_yaml(yaml_text)
    return {name: transform_of(inst) for name, inst in component.instances.items()}
