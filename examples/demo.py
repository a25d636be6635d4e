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
import yaml  # noqa: E402
from quillmask.schematic import Placement  # noqa: E402

import tessarin.core.from_yaml_gen_patch as patch  # noqa: E402
from builder import Placed, layout, where_built  # noqa: E402
from geometry import Cell, Component, Point, build  # noqa: E402
from tessarin.core.from_yaml_gen_patch_cli import rules  # noqa: E402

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

COLOURS = (
    "#4e79a7",
    "#f28e2b",
    "#59a14f",
    "#b07aa1",
    "#76b7b2",
    "#edc948",
    "#9c755f",
    "#ff9da7",
    "#8cd17d",
    "#bab0ac",
)
WRONG, RIGHT, BUILDER, AXES = "#d62728", "#2a7d2a", "#222222", "#bbbbbb"
SCALE, MARGIN, GAP, TOP = 18, 2.5, 40, 34
ROW, CHAR = 18, 6.6  # table row height and the width of one character, in pixels

Instances = list[tuple[str, str, Placement]]


EDGES = ("xmin", "xmax", "ymin", "ymax")


def fields(record: dict) -> str:
    """A placement record as the description writes it."""

    def text(value: object) -> str:
        if isinstance(value, bool):
            return str(value).lower()
        return f'"{value}"' if isinstance(value, str) and "," in value else str(value)

    return "{" + ", ".join(f"{k}: {text(v)}" for k, v in record.items()) + "}"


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


def luminance(colour: str) -> float:
    """Relative luminance of an sRGB colour such as ``#4e79a7``."""
    channels = (int(colour[i : i + 2], 16) / 255 for i in (1, 3, 5))
    r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def text_colour(fill: str) -> str:
    """Black or white, whichever contrasts more with ``fill``."""
    lum = luminance(fill)
    return "#000000" if (lum + 0.05) / 0.05 >= 1.05 / (lum + 0.05) else "#ffffff"


def _cross(o: Point, a: Point, b: Point) -> float:
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def _segments_cross(p1: Point, p2: Point, q1: Point, q2: Point) -> bool:
    d1, d2 = _cross(q1, q2, p1), _cross(q1, q2, p2)
    d3, d4 = _cross(p1, p2, q1), _cross(p1, p2, q2)
    return d1 * d2 < 0 and d3 * d4 < 0


def _inside(point: Point, polygon: list[Point]) -> bool:
    """Whether ``point`` is inside ``polygon`` (even-odd rule)."""
    x, y = point
    inside = False
    for (x1, y1), (x2, y2) in zip(polygon, polygon[1:] + polygon[:1], strict=True):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def box_hits(box: tuple[float, float, float, float], polygon: list[Point]) -> bool:
    """Whether the box (left, top, width, height) and the polygon overlap."""
    left, top, width, height = box
    corners = [(left, top), (left + width, top), (left + width, top + height), (left, top + height)]
    if any(_inside(c, polygon) for c in corners):
        return True
    if any(left <= x <= left + width and top <= y <= top + height for x, y in polygon):
        return True
    sides = list(zip(corners, corners[1:] + corners[:1], strict=True))
    edges = list(zip(polygon, polygon[1:] + polygon[:1], strict=True))
    return any(_segments_cross(*side, *edge) for side in sides for edge in edges)


class Boxes:
    """Places boxes so that none overlaps another box already placed, nor a
    shape it must keep off (other than the one it belongs to), and each lies
    within `area` (x, y, width, height) when one is given."""

    def __init__(
        self,
        keep_off: dict[str, list[Point]] | None = None,
        area: tuple[float, float, float, float] | None = None,
    ) -> None:
        self.boxes: list[tuple[float, float, float, float]] = []
        self.keep_off = keep_off or {}
        self.area = area

    def free(self, box: tuple[float, float, float, float], owner: str | None) -> bool:
        if self.area is not None and not self._within(box, self.area):
            return False
        return not any(self._overlap(box, other) for other in self.boxes) and not any(
            box_hits(box, shape) for name, shape in self.keep_off.items() if name != owner
        )

    def place(
        self,
        x: float,
        y: float,
        width: float,
        height: float,
        owner: str | None = None,
        step: float = 1.0,
    ) -> tuple[float, float]:
        """The centre of a box of that size, at (x, y) or as near as it fits;
        `step` scales the distances tried."""
        steps = (0, -1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6, 6)
        for dy in steps:
            for dx in (0, -1, 1, -2, 2):
                cx = x + dx * step * (width / 2 + 4)
                cy = y + dy * step * (height + 2)
                box = (cx - width / 2, cy - height / 2, width, height)
                if self.free(box, owner):
                    self.boxes.append(box)
                    return cx, cy
        self.boxes.append((x - width / 2, y - height / 2, width, height))
        return x, y

    @staticmethod
    def _within(box, area) -> bool:
        return (
            area[0] <= box[0]
            and box[0] + box[2] <= area[0] + area[2]
            and area[1] <= box[1]
            and box[1] + box[3] <= area[1] + area[3]
        )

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
    described: dict[str, str],
) -> str:
    """The panels side by side on one shared scale (y up), a legend and a table."""
    wanted = {name: [placed(p) for p in comp.outline] for name, (comp, placed) in built.items()}
    outlines = list(wanted.values())
    outlines += [inst.outline for _, cell, _ in panels for inst in cell.instances.values()]
    points = [p for outline in outlines for p in outline]
    # Wide enough for each "name (builder)" label under its outline, centred
    # or moved aside by up to its width where something is in the way.
    label_ends = []
    for name, outline in wanted.items():
        middle, room = centre(outline)[0], (CHAR * len(f"{name} (builder)") + 12) / SCALE
        label_ends += [middle - room, middle + room]
    x0 = min(min(x for x, _ in points) - MARGIN, *label_ends)
    x1 = max(max(x for x, _ in points) + MARGIN, *label_ends)
    y0 = min(y for _, y in points) - MARGIN
    y1 = max(y for _, y in points) + MARGIN
    width, height = (x1 - x0) * SCALE, (y1 - y0) * SCALE
    legend_top = TOP + height + 26
    table_top = legend_top + 56
    total_width = max(2 * width + GAP, 1240)  # room for the legend
    total_height = table_top + ROW * (len(described) + 1) + 12
    colour = {name: COLOURS[n % len(COLOURS)] for n, name in enumerate(described)}
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width:.0f}" '
        f'height="{total_height:.0f}" font-family="sans-serif" font-size="11">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]

    for i, (title, cell, right) in enumerate(panels):
        left = i * (width + GAP)

        def px(p: Point, left: float = left) -> tuple[float, float]:
            return left + (p[0] - x0) * SCALE, TOP + (y1 - p[1]) * SCALE

        def pts(outline: list[Point]) -> str:
            return " ".join("{:.1f},{:.1f}".format(*px(p)) for p in outline)

        # Labels keep off every filled shape but their own instance's, and
        # stay within the panel.
        fills = {name: [px(p) for p in inst.outline] for name, inst in cell.instances.items()}
        boxes = Boxes(fills, area=(left, TOP, width, height))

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

        # The generated shapes, then the builder's outlines and ports on top:
        # dark dashes alternating with dashes in the instance's own colour.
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
            for dash, offset in ((BUILDER, 0), (colour[name], 5)):
                out.append(
                    f'<polygon points="{pts(wanted[name])}" fill="none" stroke="{dash}" '
                    f'stroke-width="1.6" stroke-dasharray="5 5" stroke-dashoffset="{offset}"/>'
                )
            for p in component.ports.values():
                x, y = px(placed(p))
                out.append(
                    f'<circle cx="{x:.1f}" cy="{y:.1f}" r="5" fill="none" '
                    f'stroke="{colour[name]}" stroke-width="1.2"/>'
                )

        # Every port's name beside its dot, away from its instance's centre.
        for name, inst in cell.instances.items():
            cx, cy = px(centre(inst.outline))
            for port_name, port in inst.ports.items():
                x, y = px(port.center)
                dx, dy = x - cx, y - cy
                norm = max((dx * dx + dy * dy) ** 0.5, 1e-9)
                tx, ty = x + 9 * dx / norm, y + 9 * dy / norm + 3
                # Placed as a box, off the other instances' fills and names,
                # which the labels placed later keep off too.
                name_width = 5.5 * len(port_name)
                shift = {"start": name_width / 2, "end": -name_width / 2}
                anchor = "start" if dx > norm / 3 else "end" if dx < -norm / 3 else "middle"
                bx, by = boxes.place(
                    tx + shift.get(anchor, 0), ty - 3, name_width, 10, owner=name, step=0.6
                )
                tx, ty, anchor = bx, by + 3, "middle"
                # A white halo under the name, so that it reads on any fill.
                for paint in ('fill="white" stroke="white" stroke-width="2.5"', 'fill="#222"'):
                    out.append(
                        f'<text x="{tx:.1f}" y="{ty:.1f}" font-size="9" '
                        f'text-anchor="{anchor}" {paint}>{escape(port_name)}</text>'
                    )

        # Every wrong instance: a line to where the builder puts it, a cross
        # of its own, nudged aside where another cross already is, and its
        # name at the builder's outline.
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
        # black or white against that colour; and, for a wrong instance, a
        # label of its name where the builder puts it.
        for name, inst in cell.instances.items():
            text = name if right[name] else f"{name}: wrong"
            box_width = CHAR * len(text) + 8
            top = max(y for _, y in inst.outline)
            gx, _ = px(centre(inst.outline))
            _, ty = px((0, top))
            lx, ly = boxes.place(gx, ty - 10, box_width, 15, owner=name)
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
        for name in cell.instances:
            if right[name]:
                continue
            text = f"{name} (builder)"
            box_width = CHAR * len(text) + 4
            gx, _ = px(centre(wanted[name]))
            _, by = px((0, min(y for _, y in wanted[name])))
            lx, ly = boxes.place(gx, by + 10, box_width, 13)
            out.append(
                f'<rect x="{lx - box_width / 2:.1f}" y="{ly - 6.5:.1f}" width="{box_width:.1f}" '
                f'height="13" rx="3" fill="white" stroke="{colour[name]}" stroke-width="1.2"/>'
            )
            out.append(
                f'<text x="{lx:.1f}" y="{ly + 3.5:.1f}" text-anchor="middle" font-size="10" '
                f'fill="{BUILDER}">{escape(text)}</text>'
            )

    # Legend, two rows.
    y = legend_top
    for dash, offset in ((BUILDER, 0), (COLOURS[0], 5)):
        out.append(
            f'<polygon points="6,{y - 10} 36,{y - 10} 36,{y} 6,{y}" fill="none" '
            f'stroke="{dash}" stroke-width="1.6" stroke-dasharray="5 5" '
            f'stroke-dashoffset="{offset}"/>'
        )
    out.append(f'<circle cx="36" cy="{y - 5}" r="5" fill="none" stroke="{COLOURS[0]}"/>')
    out.append(
        f'<text x="48" y="{y}">dashed outline, rings, in the instance\'s colour: where the '
        "component builder puts the instance and its ports</text>"
    )
    right_half = 760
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
    name_x, record_x = 40, 104
    before_x = record_x + 6 * max(map(len, described.values())) + 20
    after_x = before_x + 100
    y = table_top
    for x, head in (
        (name_x, "instance"),
        (record_x, "component: placement record"),
        (before_x, "before apply()"),
        (after_x, "after apply()"),
    ):
        out.append(f'<text x="{x}" y="{y}" font-weight="bold">{head}</text>')
    for name, record in described.items():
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


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", action="store_true", help="also print the placement lines")
    args = parser.parse_args(argv)
    yaml_text = (HERE / "layout.yaml").read_text()
    # The stand-in's reader, which from_yaml_to_code uses too: the records
    # that the builder model places, validated as the library validates them.
    _, instances = gen.read_description(yaml_text)
    built = layout(instances, LIBRARY)
    data = yaml.safe_load(yaml_text)
    # Each record as the description writes it.
    written = data["placements"]
    described = {
        name: f"{component}: {fields(written.get(name) or {})}" for name, component, _ in instances
    }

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

    name_width = max(len("instance"), *map(len, described))
    record_width = max(map(len, described.values()))
    print(f"{'instance':<{name_width}}  {'record':<{record_width}}  before  after")
    for name, _, placement in instances:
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
    total = len(instances)
    print(
        f"\nbefore apply(): {sum(right_before.values())} of {total} instances where the builder "
        f"puts them; after: {sum(right_after.values())} of {total}"
    )

    # The instances the command's rules say the original lines place wrongly.
    wrong = {found.instance for found in rules.affected(data)}
    kinds: dict[str, dict[bool, list[str]]] = {}
    for name, _, placement in instances:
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
    panels = [("before apply()", before, right_before), ("after apply()", after, right_after)]
    path.write_text(svg(panels, built, described))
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
