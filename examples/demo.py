"""Where the generated code puts each instance, before and after the patch,
against where the component builder puts it.

Reads the bundled table ``placements.json`` (components and placed
instances), has the upstream generator write the building function once with
its own ``_generate_placement_code`` and once after ``apply()``, runs both on
the geometry model of instances and holds every instance against the model
of the component builder.  Prints one line per instance and a summary, and
draws both results in ``examples/out/placements.svg``: the builder's placement
as a dashed outline, the generated one filled, and a cross on every instance
that lands somewhere else.  ``--lines`` also prints the placement lines.
"""

from __future__ import annotations

import argparse
import json
import sys
from html import escape
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# tests/upstream is a small stand-in for the upstream layout library (only its
# generator module and the Placement record); tests/ holds the geometry model
# and the model of the component builder.
sys.path[:0] = [str(ROOT / "tests" / "upstream"), str(ROOT / "tests")]

import quillmask.read.from_yaml_gen as gen  # noqa: E402
from quillmask.schematic import Placement  # noqa: E402

import tessarin.core.from_yaml_gen_patch as patch  # noqa: E402
from builder import Placed, layout, where_built  # noqa: E402
from geometry import Cell, Component, Point, build  # noqa: E402

COLOURS = ("#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#edc948", "#9c755f", "#ff9da7")
WRONG = "#d62728"
SCALE, MARGIN, GAP, TOP = 16, 2.0, 40, 34
ROW, CHAR = 18, 6.6  # table row height and the width of one character, in pixels

Instances = list[tuple[str, str, Placement]]


def load(path: Path) -> tuple[dict[str, Component], Instances]:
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


def fields(placement: Placement) -> str:
    set_fields = (f"{k}={v!r}" for k, v in vars(placement).items() if v != getattr(Placement, k))
    return ", ".join(set_fields) or "no placement"


class Labels:
    """Places text boxes so that none overlaps another in the same panel."""

    def __init__(self) -> None:
        self.boxes: list[tuple[float, float, float, float]] = []

    def place(self, x: float, y: float, text: str) -> tuple[float, float]:
        """The baseline centre of ``text``, at (x, y) or as near as it fits."""
        width, height = CHAR * len(text) + 4, 13
        for dy in (0, -14, 14, -28, 28, -42, 42, -56, 56):
            for dx in (0, -width / 2 - 6, width / 2 + 6):
                box = (x + dx - width / 2, y + dy - height + 3, width, height)
                if not any(self._overlap(box, other) for other in self.boxes):
                    self.boxes.append(box)
                    return x + dx, y + dy
        self.boxes.append((x - width / 2, y - height + 3, width, height))
        return x, y

    @staticmethod
    def _overlap(a, b) -> bool:
        return (
            a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]
        )


def svg(
    panels: list[tuple[str, Cell, dict[str, bool]]],
    built: dict[str, tuple[Component, Placed]],
    instances: Instances,
) -> str:
    """The panels side by side on one shared scale (y up), a legend and a table."""
    outlines = [[placed(p) for p in comp.outline] for comp, placed in built.values()]
    outlines += [inst.outline for _, cell, _ in panels for inst in cell.instances.values()]
    points = [p for outline in outlines for p in outline]
    x0 = min(x for x, _ in points) - MARGIN
    x1 = max(x for x, _ in points) + MARGIN
    y0 = min(y for _, y in points) - MARGIN
    y1 = max(y for _, y in points) + MARGIN
    width, height = (x1 - x0) * SCALE, (y1 - y0) * SCALE
    legend_top = TOP + height + 24
    table_top = legend_top + 34
    total_width = 2 * width + GAP
    total_height = table_top + ROW * (len(instances) + 1) + 10
    colour = {name: COLOURS[n % len(COLOURS)] for n, (name, _, _) in enumerate(instances)}
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width:.0f}" '
        f'height="{total_height:.0f}" font-family="sans-serif" font-size="11">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]

    for i, (title, cell, right) in enumerate(panels):
        left = i * (width + GAP)
        labels = Labels()

        def px(p: Point, left: float = left) -> tuple[float, float]:
            return left + (p[0] - x0) * SCALE, TOP + (y1 - p[1]) * SCALE

        def pts(outline: list[Point]) -> str:
            return " ".join("{:.1f},{:.1f}".format(*px(p)) for p in outline)

        count = sum(right.values())
        out.append(
            f'<text x="{left + 4}" y="20" font-size="14" font-weight="bold">{escape(title)}: '
            f"{count} of {len(right)} where the builder puts them</text>"
        )
        out.append(
            f'<rect x="{left}" y="{TOP}" width="{width:.0f}" height="{height:.0f}" '
            'fill="none" stroke="#ccc"/>'
        )
        (ax0, ay), (ax1, _) = px((x0, 0)), px((x1, 0))
        out.append(f'<line x1="{ax0}" y1="{ay}" x2="{ax1}" y2="{ay}" stroke="#ddd"/>')
        (bx, by0), (_, by1) = px((0, y0)), px((0, y1))
        out.append(f'<line x1="{bx}" y1="{by0}" x2="{bx}" y2="{by1}" stroke="#ddd"/>')
        for name, (component, placed) in built.items():
            out.append(
                f'<polygon points="{pts([placed(p) for p in component.outline])}" fill="none" '
                f'stroke="{colour[name]}" stroke-width="1.2" stroke-dasharray="4 3"/>'
            )
        for name, inst in cell.instances.items():
            out.append(
                f'<polygon points="{pts(inst.outline)}" fill="{colour[name]}" '
                f'fill-opacity="0.35" stroke="{colour[name]}" stroke-width="1.5"/>'
            )
            for port in inst.ports.values():
                x, y = px(port.center)
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="2.2" fill="{colour[name]}"/>')
        for name, inst in cell.instances.items():
            cx, cy = px(((inst.xmin + inst.xmax) / 2, (inst.ymin + inst.ymax) / 2))
            if not right[name]:
                out.append(
                    f'<path d="M{cx - 7:.1f},{cy - 7:.1f} l14,14 m0,-14 l-14,14" '
                    f'stroke="{WRONG}" stroke-width="2.5"/>'
                )
            text = name if right[name] else f"{name}: wrong"
            lx, ly = labels.place(cx, cy - 10, text)
            box_width = CHAR * len(text) + 4
            out.append(
                f'<rect x="{lx - box_width / 2:.1f}" y="{ly - 10:.1f}" width="{box_width:.1f}" '
                'height="13" rx="2" fill="white" fill-opacity="0.8"/>'
            )
            out.append(
                f'<text x="{lx:.1f}" y="{ly:.1f}" text-anchor="middle" font-weight="bold" '
                f'fill="{colour[name] if right[name] else WRONG}">{escape(text)}</text>'
            )

    # Legend.
    y = legend_top
    out.append(
        f'<line x1="4" y1="{y - 4}" x2="34" y2="{y - 4}" stroke="#555" stroke-dasharray="4 3"/>'
    )
    out.append(f'<text x="40" y="{y}">where the component builder puts the instance</text>')
    out.append(
        f'<rect x="330" y="{y - 10}" width="30" height="10" fill="#555" fill-opacity="0.35" '
        'stroke="#555"/>'
    )
    out.append(f'<text x="366" y="{y}">where the generated code puts it</text>')
    out.append(
        f'<path d="M590,{y - 10} l10,10 m0,-10 l-10,10" stroke="{WRONG}" stroke-width="2.5"/>'
    )
    out.append(f'<text x="606" y="{y}">not where the builder puts it</text>')

    # Table: one row per instance.
    columns = (4, 60, 110, total_width - 190, total_width - 95)
    y = table_top
    for x, head in zip(columns[1:], ("name", "placement record", "before", "after"), strict=True):
        out.append(f'<text x="{x}" y="{y}" font-weight="bold">{head}</text>')
    for name, component, placement in instances:
        y += ROW
        out.append(
            f'<rect x="{columns[0] + 30}" y="{y - 10}" width="20" height="11" '
            f'fill="{colour[name]}" fill-opacity="0.6"/>'
        )
        out.append(f'<text x="{columns[1]}" y="{y}">{escape(name)}</text>')
        out.append(
            f'<text x="{columns[2]}" y="{y}">{escape(component)}: {escape(fields(placement))}'
            "</text>"
        )
        for x, (_, _, right) in zip(columns[3:], panels, strict=True):
            ok = right[name]
            out.append(
                f'<text x="{x}" y="{y}" fill="{"#2a7d2a" if ok else WRONG}">'
                f"{'right' if ok else 'wrong'}</text>"
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="also print the placement lines")
    args = parser.parse_args(argv)
    library, instances = load(HERE / "placements.json")
    built = layout(instances, library)

    def verdicts(cell: Cell) -> dict[str, bool]:
        return {
            name: where_built(cell.instances[name], component, placed)
            for name, (component, placed) in built.items()
        }

    original = gen._generate_placement_code
    before = build(gen.generate_function("layout", instances), library)
    patch.apply()
    after = build(gen.generate_function("layout", instances), library)
    right_before, right_after = verdicts(before), verdicts(after)

    def word(ok: bool) -> str:
        return "right" if ok else "wrong"

    width = max(len(f"{n} ({c}): {fields(p)}") for n, c, p in instances)
    for name, component, placement in instances:
        where = f"{name} ({component}): {fields(placement)}"
        print(
            f"{where:<{width}}  before: {word(right_before[name])}  "
            f"after: {word(right_after[name])}"
        )
        if args.lines:
            for label, generator in (
                ("before", original),
                ("after", patch._generate_placement_code),
            ):
                lines = generator(name, placement) or ["    (no lines)"]
                print(f"    {label}: " + "; ".join(line.strip() for line in lines))
    total = len(instances)
    print(
        f"after apply(): {sum(right_after.values())} of {total} instances where the builder "
        f"puts them; before: {sum(right_before.values())} of {total}"
    )

    path = HERE / "out" / "placements.svg"
    path.parent.mkdir(exist_ok=True)
    panels = [("before apply()", before, right_before), ("after apply()", after, right_after)]
    path.write_text(svg(panels, built, instances))
    print(f"picture: {path}")


if __name__ == "__main__":
    main()
