"""Where the generated code puts each instance, before and after the patch,
against where the component builder puts it.

Reads the bundled layout description ``layout.yaml``, has the upstream
generator turn it into a building function with ``from_yaml_to_code`` once
with its own placement lines and once after ``apply()``, runs both on the
geometry model of instances and holds every instance against the model of the
component builder.  Prints a verdict per instance, which kinds of record the
original lines place wrongly, and draws both results in
``examples/out/placements.svg``.  ``--lines`` also prints the placement lines.
"""

from __future__ import annotations

import argparse
import sys
from html import escape
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
# tests/upstream is a small stand-in for the upstream layout library (its
# generator module and the Placement record); tests/ holds the geometry model
# and the model of the component builder.
sys.path[:0] = [str(ROOT / "tests" / "upstream"), str(ROOT / "tests")]

import quillmask.read.from_yaml_gen as gen  # noqa: E402
from quillmask.schematic import Placement  # noqa: E402

import tessarin.core.from_yaml_gen_patch as patch  # noqa: E402
from builder import Placed, layout, where_built  # noqa: E402
from geometry import Cell, Component, Point, build  # noqa: E402

# The components the description names, outline and ports in their own frame.
# Neither has its left edge at x = 0, nor a symmetry that would hide a wrong
# mirror.
LIBRARY = {
    "bend": Component(
        "bend",
        outline=((-2, 0), (4, 0), (4, 2), (0, 2), (0, 4), (-2, 4)),
        ports={"o1": (-2, 1), "o2": (4, 1), "o3": (-1, 4)},
    ),
    "pad": Component(
        "pad",
        outline=((-1, -1), (3, -1), (3, 2), (-1, 2)),
        ports={"e": (3, 0.5), "w": (-1, 0.5)},
    ),
}

COLOURS = ("#4e79a7", "#f28e2b", "#59a14f", "#b07aa1", "#76b7b2", "#edc948", "#9c755f", "#ff9da7")
WRONG, RIGHT, BUILDER, AXES = "#d62728", "#2a7d2a", "#222222", "#bbbbbb"
SCALE, MARGIN, GAP, TOP = 18, 2.5, 40, 34
ROW, CHAR = 18, 6.6  # table row height and the width of one character, in pixels

Instances = list[tuple[str, str, Placement]]


ORDER = ("rotation", "mirror", "port", "x", "y", "xmin", "xmax", "ymin", "ymax", "dx", "dy")


def fields(placement: Placement) -> str:
    """The fields a record sets, written as in a description."""

    def text(value: object) -> str:
        if isinstance(value, bool):
            return str(value).lower()
        return f'"{value}"' if isinstance(value, str) and "," in value else str(value)

    values = vars(placement)
    set_fields = (f"{k}: {text(values[k])}" for k in ORDER if values[k] != getattr(Placement, k))
    return "{" + ", ".join(set_fields) + "}"


def kind(placement: Placement, mirrored: set[str]) -> str:
    """The kind of record, as far as the mirror goes."""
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
    positions = (getattr(placement, k) for k in ("x", "y", "xmin", "xmax", "ymin", "ymax"))
    if any(isinstance(p, str) and p.split(",")[0].strip() in mirrored for p in positions):
        return "placed from a mirrored instance's port"
    return "no mirror"


def luminance(colour: str) -> float:
    """Relative luminance of an sRGB colour such as ``#4e79a7``."""
    channels = (int(colour[i : i + 2], 16) / 255 for i in (1, 3, 5))
    r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def text_colour(fill: str) -> str:
    """Black or white, whichever contrasts more with ``fill``."""
    lum = luminance(fill)
    return "#000000" if (lum + 0.05) / 0.05 >= 1.05 / (lum + 0.05) else "#ffffff"


class Boxes:
    """Places boxes so that none overlaps another already placed."""

    def __init__(self) -> None:
        self.boxes: list[tuple[float, float, float, float]] = []

    def place(self, x: float, y: float, width: float, height: float) -> tuple[float, float]:
        """The centre of a box of that size, at (x, y) or as near as it fits."""
        steps = (0, -1, 1, -2, 2, -3, 3, -4, 4)
        for dy in steps:
            for dx in (0, -1, 1):
                cx, cy = x + dx * (width + 4), y + dy * (height + 2)
                box = (cx - width / 2, cy - height / 2, width, height)
                if not any(self._overlap(box, other) for other in self.boxes):
                    self.boxes.append(box)
                    return cx, cy
        self.boxes.append((x - width / 2, y - height / 2, width, height))
        return x, y

    @staticmethod
    def _overlap(a, b) -> bool:
        return (
            a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]
        )


def centre(outline: list[Point]) -> Point:
    xs, ys = zip(*outline, strict=True)
    return ((min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2)


def svg(
    panels: list[tuple[str, Cell, dict[str, bool]]],
    built: dict[str, tuple[Component, Placed]],
    instances: Instances,
) -> str:
    """The panels side by side on one shared scale (y up), a legend and a table."""
    wanted = {name: [placed(p) for p in comp.outline] for name, (comp, placed) in built.items()}
    outlines = list(wanted.values())
    outlines += [inst.outline for _, cell, _ in panels for inst in cell.instances.values()]
    points = [p for outline in outlines for p in outline]
    x0 = min(x for x, _ in points) - MARGIN
    x1 = max(x for x, _ in points) + MARGIN
    y0 = min(y for _, y in points) - MARGIN
    y1 = max(y for _, y in points) + MARGIN
    width, height = (x1 - x0) * SCALE, (y1 - y0) * SCALE
    legend_top = TOP + height + 26
    table_top = legend_top + 56
    total_width = max(2 * width + GAP, 1240)  # room for the legend
    total_height = table_top + ROW * (len(instances) + 1) + 12
    colour = {name: COLOURS[n % len(COLOURS)] for n, (name, _, _) in enumerate(instances)}
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width:.0f}" '
        f'height="{total_height:.0f}" font-family="sans-serif" font-size="11">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]

    for i, (title, cell, right) in enumerate(panels):
        left = i * (width + GAP)
        boxes = Boxes()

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
        out.append(f'<line x1="{ax0}" y1="{ay}" x2="{ax1}" y2="{ay}" stroke="{AXES}"/>')
        (bx, by0), (_, by1) = px((0, y0)), px((0, y1))
        out.append(f'<line x1="{bx}" y1="{by0}" x2="{bx}" y2="{by1}" stroke="{AXES}"/>')

        # The generated shapes, then the builder's outlines and ports on top.
        for name, inst in cell.instances.items():
            out.append(
                f'<polygon points="{pts(inst.outline)}" fill="{colour[name]}" '
                f'fill-opacity="0.45" stroke="{colour[name]}" stroke-width="1.5"/>'
            )
            for port in inst.ports.values():
                x, y = px(port.center)
                out.append(
                    f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour[name]}" '
                    'stroke="white" stroke-width="0.8"/>'
                )
        for name, (component, placed) in built.items():
            out.append(
                f'<polygon points="{pts(wanted[name])}" fill="none" stroke="{BUILDER}" '
                'stroke-width="1.3" stroke-dasharray="5 3"/>'
            )
            for p in component.ports.values():
                x, y = px(placed(p))
                out.append(
                    f'<circle cx="{x:.1f}" cy="{y:.1f}" r="5" fill="none" stroke="{BUILDER}" '
                    'stroke-width="1"/>'
                )

        # Every wrong instance: a line to where the builder puts it and a
        # cross of its own, nudged aside where another cross already is.
        crosses = Boxes()
        for name, inst in cell.instances.items():
            if right[name]:
                continue
            gx, gy = px(centre(inst.outline))
            wx, wy = px(centre(wanted[name]))
            out.append(
                f'<line x1="{gx:.1f}" y1="{gy:.1f}" x2="{wx:.1f}" y2="{wy:.1f}" stroke="{WRONG}" '
                'stroke-width="1.2" stroke-dasharray="3 2"/>'
            )
            out.append(f'<circle cx="{wx:.1f}" cy="{wy:.1f}" r="2.5" fill="{WRONG}"/>')
            cx, cy = crosses.place(gx, gy, 16, 16)
            out.append(
                f'<path d="M{cx - 7:.1f},{cy - 7:.1f} l14,14 m0,-14 l-14,14" '
                f'stroke="white" stroke-width="5"/>'
            )
            out.append(
                f'<path d="M{cx - 7:.1f},{cy - 7:.1f} l14,14 m0,-14 l-14,14" '
                f'stroke="{WRONG}" stroke-width="2.5"/>'
            )
        boxes.boxes.extend(crosses.boxes)

        # A label on each generated shape, in the instance's colour, its text
        # black or white against that colour.
        for name, inst in cell.instances.items():
            text = name if right[name] else f"{name}: wrong"
            box_width = CHAR * len(text) + 8
            top = max(y for _, y in inst.outline)
            gx, _ = px(centre(inst.outline))
            _, ty = px((0, top))
            lx, ly = boxes.place(gx, ty - 10, box_width, 15)
            border = WRONG if not right[name] else BUILDER
            out.append(
                f'<rect x="{lx - box_width / 2:.1f}" y="{ly - 7.5:.1f}" width="{box_width:.1f}" '
                f'height="15" rx="3" fill="{colour[name]}" stroke="{border}" '
                f'stroke-width="{1.5 if not right[name] else 0.6}"/>'
            )
            out.append(
                f'<text x="{lx:.1f}" y="{ly + 4:.1f}" text-anchor="middle" font-weight="bold" '
                f'fill="{text_colour(colour[name])}">{escape(text)}</text>'
            )

    # Legend, two rows.
    y = legend_top
    out.append(
        f'<polygon points="6,{y - 10} 36,{y - 10} 36,{y} 6,{y}" fill="none" stroke="{BUILDER}" '
        'stroke-dasharray="5 3"/>'
    )
    out.append(f'<circle cx="36" cy="{y - 5}" r="5" fill="none" stroke="{BUILDER}"/>')
    out.append(
        f'<text x="48" y="{y}">dashed outline, rings: where the component builder puts the '
        "instance and its ports</text>"
    )
    right_half = 620
    out.append(
        f'<rect x="{right_half}" y="{y - 10}" width="30" height="10" fill="#777" '
        'fill-opacity="0.45" stroke="#777"/>'
    )
    out.append(f'<circle cx="{right_half + 30}" cy="{y - 5}" r="3" fill="#777" stroke="white"/>')
    out.append(
        f'<text x="{right_half + 42}" y="{y}">filled shape, dots: where the generated code '
        "puts them</text>"
    )
    y += 22
    out.append(
        f'<path d="M14,{y - 10} l10,10 m0,-10 l-10,10" stroke="{WRONG}" stroke-width="2.5"/>'
    )
    out.append(
        f'<text x="48" y="{y}">not where the builder puts it; the red dotted line leads '
        "there</text>"
    )
    out.append(
        f'<line x1="{right_half}" y1="{y - 4}" x2="{right_half + 30}" y2="{y - 4}" '
        f'stroke="{AXES}"/>'
    )
    out.append(
        f'<text x="{right_half + 42}" y="{y}">grey lines: the axes x = 0 and y = 0; '
        "one colour per instance, as in the table</text>"
    )

    # Table: one row per instance, the verdicts right after the records.
    records = [f"{component}: {fields(placement)}" for _, component, placement in instances]
    name_x, record_x = 40, 104
    before_x = record_x + 6 * max(map(len, records)) + 20
    after_x = before_x + 100
    y = table_top
    for x, head in (
        (name_x, "instance"),
        (record_x, "component: placement record"),
        (before_x, "before apply()"),
        (after_x, "after apply()"),
    ):
        out.append(f'<text x="{x}" y="{y}" font-weight="bold">{head}</text>')
    for (name, _, _), record in zip(instances, records, strict=True):
        y += ROW
        out.append(
            f'<rect x="8" y="{y - 10}" width="24" height="12" fill="{colour[name]}" '
            f'fill-opacity="0.45" stroke="{colour[name]}"/>'
        )
        out.append(f'<text x="{name_x}" y="{y}">{escape(name)}</text>')
        out.append(f'<text x="{record_x}" y="{y}">{escape(record)}</text>')
        for x, (_, _, right) in zip((before_x, after_x), panels, strict=True):
            ok = right[name]
            out.append(
                f'<text x="{x}" y="{y}" font-weight="bold" fill="{RIGHT if ok else WRONG}">'
                f"{'right' if ok else 'wrong'}</text>"
            )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="also print the placement lines")
    args = parser.parse_args(argv)
    yaml_text = (HERE / "layout.yaml").read_text()
    # The stand-in's reader, which from_yaml_to_code uses too: the records
    # that the builder model places.
    _, instances = gen.read_description(yaml_text)
    built = layout(instances, LIBRARY)

    def verdicts(cell: Cell) -> dict[str, bool]:
        return {
            name: where_built(cell.instances[name], component, placed)
            for name, (component, placed) in built.items()
        }

    original = gen._generate_placement_code
    before = build(gen.from_yaml_to_code(yaml_text, function_name="build"), LIBRARY)
    patch.apply()
    after = build(gen.from_yaml_to_code(yaml_text, function_name="build"), LIBRARY)
    right_before, right_after = verdicts(before), verdicts(after)

    def word(ok: bool) -> str:
        return "right" if ok else "wrong"

    records = {name: f"{component}: {fields(p)}" for name, component, p in instances}
    name_width = max(len("instance"), *map(len, records))
    record_width = max(map(len, records.values()))
    print(f"{'instance':<{name_width}}  {'record':<{record_width}}  before  after")
    for name, _, placement in instances:
        print(
            f"{name:<{name_width}}  {records[name]:<{record_width}}  "
            f"{word(right_before[name]):<6}  {word(right_after[name])}"
        )
        if args.lines:
            for label, generator in (
                ("before", original),
                ("after", patch._generate_placement_code),
            ):
                for line in generator(name, placement):
                    print(f"    {label}: {line.strip()}")
    total = len(instances)
    print(
        f"\nbefore apply(): {sum(right_before.values())} of {total} instances where the builder "
        f"puts them; after: {sum(right_after.values())} of {total}"
    )

    mirrored = {name for name, _, p in instances if p.mirror}
    kinds: dict[str, dict[bool, list[str]]] = {}
    for name, _, placement in instances:
        kinds.setdefault(kind(placement, mirrored), {True: [], False: []})[
            right_before[name]
        ].append(name)

    def listed(ok: bool) -> list[str]:
        return [f"  {k} ({', '.join(v[ok])})" for k, v in kinds.items() if v[ok]]

    print("the original lines put these kinds of record elsewhere than the builder does:")
    print("\n".join(listed(False)) or "  none")
    print("and these where the builder does:")
    print("\n".join(listed(True)) or "  none")

    path = HERE / "out" / "placements.svg"
    path.parent.mkdir(exist_ok=True)
    panels = [("before apply()", before, right_before), ("after apply()", after, right_after)]
    path.write_text(svg(panels, built, instances))
    print(f"picture: {path}")


if __name__ == "__main__":
    main()
