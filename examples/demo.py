"""Placement code before and after the patch, and a picture of where it puts things.

Reads the bundled table ``placements.json`` (components and placed instances),
prints for each instance the placement lines of the upstream generator's own
``_generate_placement_code`` and of the patched one installed by ``apply()``,
then runs both generated functions on the geometry model of instances and draws
the two results side by side in ``examples/out/placements.svg``.
"""

from __future__ import annotations

import json
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# tests/upstream is a small stand-in for the upstream layout library (only its
# generator module and the Placement record); tests/ holds the geometry model.
sys.path[:0] = [str(ROOT / "tests" / "upstream"), str(ROOT / "tests")]

import quillmask.read.from_yaml_gen as gen  # noqa: E402
from quillmask.schematic import Placement  # noqa: E402

import tessarin.core.from_yaml_gen_patch as patch  # noqa: E402
from geometry import Cell, Component, build  # noqa: E402

COLOURS = ("#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#b07aa1", "#76b7b2", "#edc948")
SCALE, MARGIN, GAP, TITLE = 16, 2.0, 40, 30


def load(path: Path) -> tuple[dict[str, Component], list[tuple[str, str, Placement]]]:
    table = json.loads(path.read_text())
    library = {
        name: Component(
            name, tuple(map(tuple, c["outline"])), {k: tuple(p) for k, p in c["ports"].items()}
        )
        for name, c in table["components"].items()
    }
    instances = [
        (i["name"], i["component"], Placement(**i["placement"])) for i in table["instances"]
    ]
    return library, instances


def svg(panels: list[tuple[str, Cell]]) -> str:
    """Side-by-side drawings of the cells, on one shared scale (y up)."""
    points = [p for _, cell in panels for inst in cell.instances.values() for p in inst.outline]
    x0 = min(x for x, _ in points) - MARGIN
    x1 = max(x for x, _ in points) + MARGIN
    y0 = min(y for _, y in points) - MARGIN
    y1 = max(y for _, y in points) + MARGIN
    width, height = (x1 - x0) * SCALE, (y1 - y0) * SCALE
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{2 * width + GAP:.0f}" '
        f'height="{height + TITLE:.0f}" font-family="sans-serif" font-size="11">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]
    for i, (title, cell) in enumerate(panels):
        left = i * (width + GAP)

        def px(p, left=left):
            return f"{left + (p[0] - x0) * SCALE:.1f},{TITLE + (y1 - p[1]) * SCALE:.1f}"

        out.append(f'<text x="{left + 4}" y="18" font-size="14" font-weight="bold">{title}</text>')
        out.append(
            f'<rect x="{left}" y="{TITLE}" width="{width:.0f}" height="{height:.0f}" '
            'fill="none" stroke="#ccc"/>'
        )
        out.append(f'<polyline points="{px((x0, 0))} {px((x1, 0))}" stroke="#bbb"/>')
        out.append(f'<polyline points="{px((0, y0))} {px((0, y1))}" stroke="#bbb"/>')
        for n, (name, inst) in enumerate(cell.instances.items()):
            colour = COLOURS[n % len(COLOURS)]
            outline = " ".join(px(p) for p in inst.outline)
            out.append(
                f'<polygon points="{outline}" fill="{colour}" fill-opacity="0.35" '
                f'stroke="{colour}" stroke-width="1.5"/>'
            )
            for port, p in inst.ports.items():
                x, y = px(p.center).split(",")
                out.append(f'<circle cx="{x}" cy="{y}" r="2.5" fill="{colour}"/>')
                out.append(f'<text x="{x}" y="{float(y) - 4:.1f}" fill="#555">{port}</text>')
            x, y = px(((inst.xmin + inst.xmax) / 2, (inst.ymin + inst.ymax) / 2)).split(",")
            out.append(
                f'<text x="{x}" y="{y}" text-anchor="middle" font-weight="bold" '
                f'fill="{colour}">{name}</text>'
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main() -> None:
    library, instances = load(HERE / "placements.json")

    original = gen._generate_placement_code
    before = build(gen.generate_function("layout", instances), library)
    patch.apply()
    after = build(gen.generate_function("layout", instances), library)

    for name, component, placement in instances:
        fields = ", ".join(
            f"{k}={v!r}" for k, v in vars(placement).items() if v != getattr(Placement, k)
        )
        print(f"{name} ({component}): {fields or 'no placement'}")
        for label, generator in (("original", original), ("patched", gen._generate_placement_code)):
            lines = generator(name, placement) or ["    (no lines)"]
            print(f"  {label}:")
            print("\n".join(f"    {line.strip()}" for line in lines))
        print()

    path = HERE / "out" / "placements.svg"
    path.parent.mkdir(exist_ok=True)
    path.write_text(svg([("original placement code", before), ("patched placement code", after)]))
    print(f"picture: {path}")


if __name__ == "__main__":
    main()
