"""Where the generated code puts each instance, before and after the patch,
against where the component builder puts it.

Reads the bundled layout description ``layout.yaml``, has the upstream
generator turn it into a building function with ``from_yaml_to_code`` once
with its own placement lines and once after ``apply()``, runs both on the
stand-in's instances with the tests' component library active and holds
every instance against the stand-in's builder, ``quillmask.read.from_yaml``,
as ``from-yaml-gen-patch check --measure`` does.  Prints a verdict per
instance, which kinds of record the original lines place wrongly, and draws
both results in ``examples/out/placements.svg`` with the command's picture
module.  ``--lines`` also prints the placement lines.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# tests/upstream is a small stand-in for the upstream layout library (its
# generator, builder, components and instances); tests/ holds the tests'
# component library, which has the cells the description names.
sys.path[:0] = [str(ROOT / "tests" / "upstream"), str(ROOT / "tests")]

import quillmask.read.from_yaml_gen as gen  # noqa: E402
import yaml  # noqa: E402
from quillmask.read.description import load  # noqa: E402
from quillmask.schematic import Placement  # noqa: E402

import cells  # noqa: E402
import tessarin.core.from_yaml_gen_patch as patch  # noqa: E402
from tessarin.core.from_yaml_gen_patch_cli import measure, picture, rules  # noqa: E402

EDGES = ("xmin", "xmax", "ymin", "ymax")


def rotated_by_an_edge(placement: Placement) -> bool:
    """Rotated, by other than a multiple of 360 degrees, and placed by an
    edge: one of an axis whose exact position is not set."""
    rotation = placement.rotation
    placed_by_edge = any(
        getattr(placement, axis) is None
        and any(getattr(placement, axis + side) is not None for side in ("min", "max"))
        for axis in "xy"
    )
    return bool(rotation) and rotation % 360 != 0 and placed_by_edge


def kind(placement: Placement, wrong: set[str]) -> str:
    """The kind of record, as far as the upstream lines go; `wrong` names the
    instances of the kinds the upstream lines place elsewhere."""
    mirror = placement.mirror
    if mirror is True and placement.port:
        return "mirror: true with a port"
    if mirror is True and placement.rotation:
        return "mirror: true, rotated"
    if mirror is True:
        return "mirror: true"
    if isinstance(mirror, str):
        return "mirror: a port name"
    if mirror:
        return "mirror: a number"
    if rotated_by_an_edge(placement):
        return "rotated, placed by an edge"
    positions = (getattr(placement, k) for k in ("x", "y", *EDGES))
    if any(isinstance(p, str) and p.split(",")[0].strip() in wrong for p in positions):
        return "placed from a wrong instance's port"
    if placement.rotation:
        return "rotated, placed by position or port"
    return "no mirror, no rotation"


def built_three_ways(yaml_text: str) -> tuple[measure.Built, measure.Built, measure.Built]:
    """The builder's placements, the original lines' and the patched lines'."""
    names = measure.Names()
    with cells.active(), measure.cells_kept():
        truth = measure.build(yaml.safe_load(yaml_text), names)
        before = measure.run(
            lambda name: gen.from_yaml_to_code(yaml_text, function_name=name), names, "released"
        )
        patch.apply()
        after = measure.run(
            lambda name: gen.from_yaml_to_code(yaml_text, function_name=name), names, "patched"
        )
    return truth, before, after


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="also print the placement lines")
    args = parser.parse_args(argv)
    yaml_text = (HERE / "layout.yaml").read_text()
    # The records as the generator and the builder read them, validated as
    # the library validates them; and as the description writes them.
    description = load(yaml_text)
    data = yaml.safe_load(yaml_text)
    written = data["placements"]
    described = {
        name: picture.record_text(component, written.get(name) or {})
        for name, (component, _) in description.instances.items()
    }

    original = gen._generate_placement_code
    truth, before, after = built_three_ways(yaml_text)

    def verdicts(built: measure.Built) -> dict[str, bool]:
        return {
            name: measure.difference(built.transforms[name], want) is None
            for name, want in truth.transforms.items()
        }

    right_before, right_after = verdicts(before), verdicts(after)

    def word(ok: bool) -> str:
        return "right" if ok else "wrong"

    name_width = max(len("instance"), *map(len, described))
    record_width = max(map(len, described.values()))
    print(f"{'instance':<{name_width}}  {'record':<{record_width}}  before  after")
    for name, placement in description.placements.items():
        print(
            f"{name:<{name_width}}  {described[name]:<{record_width}}  "
            f"{word(right_before[name]):<6}  {word(right_after[name])}"
        )
        if args.lines:
            for label, generator in (
                ("before", original),
                ("after", patch._generate_placement_code),
            ):
                for line in generator(name, placement):
                    print(f"    {label}: {line.strip()}")
    total = len(described)
    print(
        f"\nbefore apply(): {sum(right_before.values())} of {total} instances where the builder "
        f"puts them; after: {sum(right_after.values())} of {total}"
    )

    # The instances the command's rules say the original lines place wrongly.
    wrong = {found.instance for found in rules.affected(data)}
    kinds: dict[str, dict[bool, list[str]]] = {}
    for name, placement in description.placements.items():
        kinds.setdefault(kind(placement, wrong), {True: [], False: []})[right_before[name]].append(
            name
        )

    def listed(ok: bool) -> list[str]:
        return [f"  {k} ({', '.join(v[ok])})" for k, v in kinds.items() if v[ok]]

    print("the original lines put these kinds of record elsewhere than the builder does:")
    print("\n".join(listed(False)) or "  none")
    print("and these where the builder does:")
    print("\n".join(listed(True)) or "  none")

    path = HERE / "out" / "placements.svg"
    path.parent.mkdir(exist_ok=True)

    def placed(built: measure.Built) -> dict[str, picture.Placed]:
        return {name: picture.Placed(built.cells[name], t) for name, t in built.transforms.items()}

    panels = [
        picture.Panel("before apply()", placed(before), right_before),
        picture.Panel("after apply()", placed(after), right_after),
    ]
    columns = [
        picture.Column(title, {name: picture.verdict(ok) for name, ok in right.items()})
        for title, right in (("before apply()", right_before), ("after apply()", right_after))
    ]
    path.write_text(picture.svg(panels, placed(truth), described, columns))
    print(f"picture: {path}")

    # The demo is a check too: the original lines are wrong for exactly the
    # instances that the command's rules (from-yaml-gen-patch check) flag, and
    # after apply() every instance is right.
    blamed = {name for name, ok in right_before.items() if not ok}
    if blamed != wrong or not all(right_after.values()):
        print(
            f"error: wrong before apply(): {sorted(blamed)}, expected {sorted(wrong)}; "
            f"wrong after: {sorted(n for n, ok in right_after.items() if not ok)}",
            file=sys.stderr,
        )
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
