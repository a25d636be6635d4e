"""Pictures of where code puts each instance against where the builder puts it.

One SVG of one or more panels side by side, on one scale with y up, a legend
and a table.  In each panel every instance has its own colour: a filled
shape where the code puts its cell (the cell's box, with a notch at the
corner that is its lower left in its own frame, so that a turn or a mirror
shows), a dot and a short tick for each port (the way it faces) with its
name; on top, a dashed outline with rings at the ports where the builder
puts it.  A wrong instance has a red cross, ``: wrong`` in its label, a red
dotted line to where the builder puts it and a label ``NAME (builder)``
there.  Labels are placed so that none lies on another label, nor on
another instance's shape.  ``check --measure --picture`` and the demo both
draw with ``svg``; ``Pictures`` writes the pictures of a ``--picture`` run.
"""

from __future__ import annotations

import math
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from html import escape
from pathlib import Path
from typing import TYPE_CHECKING, Any

from . import files
from .measure import Cell, Transform, difference
from .shown import for_line, shown

if TYPE_CHECKING:
    from .measure import Measured

Point = tuple[float, float]
Box = tuple[float, float, float, float]  # left, top, width, height, in pixels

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
MARGIN_PX, GAP, TOP = 45, 40, 34
# Pixels per unit of the layout: as much as fits a panel of PANEL pixels,
# within these bounds.
PANEL, MOST, LEAST = 900, 40.0, 1.0
ROW, CHAR = 18, 6.6  # table row height and the width of one character, in pixels


# --- Geometry -----------------------------------------------------------------


def _cos_sin(degrees: float) -> tuple[float, float]:
    quarters, rest = divmod(degrees, 90)
    if rest == 0:
        return ((1.0, 0.0), (0.0, 1.0), (-1.0, 0.0), (0.0, -1.0))[int(quarters) % 4]
    radians = math.radians(degrees)
    return math.cos(radians), math.sin(radians)


def moved(t: Transform, point: Point) -> Point:
    """Where ``t`` puts a point of the cell: mirrored across the cell's x
    axis, rotated about its origin, then displaced."""
    x, y = point
    if t.mirrored:
        y = -y
    cos, sin = _cos_sin(t.angle)
    return (cos * x - sin * y + t.x, sin * x + cos * y + t.y)


def facing(t: Transform, degrees: float) -> float:
    return ((-degrees if t.mirrored else degrees) + t.angle) % 360.0


@dataclass(frozen=True)
class Placed:
    """A cell where a transform puts it."""

    cell: Cell
    transform: Transform

    def outline(self) -> list[Point]:
        x0, y0, x1, y1 = self.cell.box
        return [moved(self.transform, p) for p in ((x0, y0), (x1, y0), (x1, y1), (x0, y1))]

    def notch(self) -> list[Point]:
        """A triangle in the corner that is the cell's lower left."""
        x0, y0, x1, y1 = self.cell.box
        lx, ly = 0.2 * (x1 - x0), 0.4 * (y1 - y0)
        return [moved(self.transform, p) for p in ((x0, y0), (x0 + lx, y0), (x0, y0 + ly))]

    def ports(self) -> list[tuple[str, Point, float]]:
        return [
            (
                port.name,
                moved(self.transform, port.center),
                facing(self.transform, port.orientation),
            )
            for port in self.cell.ports
        ]


def centre(outline: Sequence[Point]) -> Point:
    xs, ys = zip(*outline, strict=True)
    return ((min(xs) + max(xs)) / 2, (min(ys) + max(ys)) / 2)


# --- Colours ------------------------------------------------------------------


def darker(colour: str, keep: float = 0.55) -> str:
    """``colour`` mixed with black, ``keep`` of it left: a shade that reads on white."""
    channels = (round(int(colour[i : i + 2], 16) * keep) for i in (1, 3, 5))
    return "#" + "".join(f"{c:02x}" for c in channels)


def luminance(colour: str) -> float:
    """Relative luminance of an sRGB colour such as ``#4e79a7``."""
    channels = (int(colour[i : i + 2], 16) / 255 for i in (1, 3, 5))
    r, g, b = (c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4 for c in channels)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def text_colour(fill: str) -> str:
    """Black or white, whichever contrasts more with ``fill``."""
    lum = luminance(fill)
    return "#000000" if (lum + 0.05) / 0.05 >= 1.05 / (lum + 0.05) else "#ffffff"


# --- Keeping labels apart -----------------------------------------------------


def _cross(o: Point, a: Point, b: Point) -> float:
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0])


def _segments_cross(p1: Point, p2: Point, q1: Point, q2: Point) -> bool:
    d1, d2 = _cross(q1, q2, p1), _cross(q1, q2, p2)
    d3, d4 = _cross(p1, p2, q1), _cross(p1, p2, q2)
    return d1 * d2 < 0 and d3 * d4 < 0


def _inside(point: Point, polygon: Sequence[Point]) -> bool:
    """Whether ``point`` is inside ``polygon`` (even-odd rule)."""
    x, y = point
    inside = False
    for (x1, y1), (x2, y2) in zip(polygon, [*polygon[1:], *polygon[:1]], strict=True):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            inside = not inside
    return inside


def box_hits(box: Box, polygon: Sequence[Point]) -> bool:
    """Whether the box (left, top, width, height) and the polygon overlap."""
    left, top, width, height = box
    corners = [(left, top), (left + width, top), (left + width, top + height), (left, top + height)]
    if any(_inside(c, polygon) for c in corners):
        return True
    if any(left <= x <= left + width and top <= y <= top + height for x, y in polygon):
        return True
    sides = list(zip(corners, corners[1:] + corners[:1], strict=True))
    edges = list(zip(polygon, [*polygon[1:], *polygon[:1]], strict=True))
    return any(_segments_cross(*side, *edge) for side in sides for edge in edges)


def _overlap(a: Box, b: Box) -> bool:
    return a[0] < b[0] + b[2] and b[0] < a[0] + a[2] and a[1] < b[1] + b[3] and b[1] < a[1] + a[3]


def _within(box: Box, area: Box) -> bool:
    return (
        area[0] <= box[0]
        and box[0] + box[2] <= area[0] + area[2]
        and area[1] <= box[1]
        and box[1] + box[3] <= area[1] + area[3]
    )


class Boxes:
    """Places boxes so that none overlaps a box already placed, nor a shape
    it must keep off (other than its owner's), and each lies within ``area``
    (left, top, width, height) when one is given."""

    def __init__(
        self, keep_off: Mapping[str, Sequence[Point]] | None = None, area: Box | None = None
    ) -> None:
        self.boxes: list[Box] = []
        self.keep_off = dict(keep_off or {})
        self.area = area

    def free(self, box: Box, owner: str | None) -> bool:
        if self.area is not None and not _within(box, self.area):
            return False
        return not any(_overlap(box, other) for other in self.boxes) and not any(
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
        ``step`` scales the distances tried."""
        for dy in (0, -1, 1, -2, 2, -3, 3, -4, 4, -5, 5, -6, 6, -8, 8, -10, 10):
            for dx in (0, -1, 1, -2, 2, -3, 3):
                cx = x + dx * step * (width / 2 + 4)
                cy = y + dy * step * (height + 2)
                box = (cx - width / 2, cy - height / 2, width, height)
                if self.free(box, owner):
                    self.boxes.append(box)
                    return cx, cy
        self.boxes.append((x - width / 2, y - height / 2, width, height))
        return x, y


# --- The picture --------------------------------------------------------------


@dataclass
class Panel:
    """Where one run of code puts each instance, and whether that is where the builder does."""

    title: str
    placed: dict[str, Placed]
    right: dict[str, bool]


@dataclass
class Column:
    """A column of the table: its heading and, per instance, a text and its colour."""

    head: str
    cells: dict[str, tuple[str, str | None]] = field(default_factory=dict)


def svg(
    panels: Sequence[Panel],
    builder: Mapping[str, Placed],
    records: Mapping[str, str],
    columns: Sequence[Column] = (),
) -> str:
    """The panels side by side on one scale (y up), a legend, and a table of
    each instance's record (``records``, in the order of the table) and the
    ``columns``."""
    wanted = {name: placed.outline() for name, placed in builder.items()}
    outlines = list(wanted.values())
    outlines += [p.outline() for panel in panels for p in panel.placed.values()]
    points = [p for outline in outlines for p in outline] or [(0.0, 0.0)]
    xs, ys = [x for x, _ in points], [y for _, y in points]
    extent = max(max(xs) - min(xs), max(ys) - min(ys), 1e-9)
    scale = min(MOST, max(LEAST, PANEL / extent))
    margin = MARGIN_PX / scale
    # Wide enough for each "name (builder)" label under its outline, centred
    # or moved aside by up to its width where something is in the way.
    label_ends = []
    for name, outline in wanted.items():
        middle, room = centre(outline)[0], (CHAR * len(f"{name} (builder)") + 12) / scale
        label_ends += [middle - room, middle + room]
    x0 = min(min(xs) - margin, *label_ends, 0.0)
    x1 = max(max(xs) + margin, *label_ends, 0.0)
    y0 = min(min(ys) - margin, 0.0)
    y1 = max(max(ys) + margin, 0.0)
    width, height = (x1 - x0) * scale, (y1 - y0) * scale
    legend_top = TOP + height + 26
    table_top = legend_top + 78
    colour = {name: COLOURS[n % len(COLOURS)] for n, name in enumerate(records)}
    for name in builder:
        colour.setdefault(name, COLOURS[len(colour) % len(COLOURS)])

    table, table_width = _table(table_top, records, columns, colour)
    total_width = max(len(panels) * (width + GAP) - GAP, 1240, table_width)
    total_height = table_top + ROW * (len(records) + 1) + 12
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{total_width:.0f}" '
        f'height="{total_height:.0f}" font-family="sans-serif" font-size="11">',
        '<rect width="100%" height="100%" fill="white"/>',
    ]
    for i, panel in enumerate(panels):
        left = i * (width + GAP)
        frame = _Frame(left, x0, y1, scale)
        out += _panel(panel, builder, wanted, colour, frame, (left, TOP, width, height))
    out += _legend(legend_top)
    out += table
    out.append("</svg>")
    return "\n".join(out) + "\n"


@dataclass(frozen=True)
class _Frame:
    """From the layout's units to a panel's pixels."""

    left: float
    x0: float
    y1: float
    scale: float

    def px(self, p: Point) -> tuple[float, float]:
        return self.left + (p[0] - self.x0) * self.scale, TOP + (self.y1 - p[1]) * self.scale

    def pts(self, outline: Sequence[Point]) -> str:
        return " ".join("{:.1f},{:.1f}".format(*self.px(p)) for p in outline)


def _panel(
    panel: Panel,
    builder: Mapping[str, Placed],
    wanted: Mapping[str, list[Point]],
    colour: Mapping[str, str],
    frame: _Frame,
    area: Box,
) -> list[str]:
    left, top, width, height = area
    px, pts = frame.px, frame.pts
    out = []
    right = panel.right
    count = sum(right.values())
    out.append(
        f'<text x="{left + 4}" y="20" font-size="14" font-weight="bold">{_xml(panel.title)}: '
        f"{count} of {len(right)} where the builder puts them</text>"
    )
    out.append(
        f'<rect x="{left}" y="{top}" width="{width:.0f}" height="{height:.0f}" '
        'fill="none" stroke="#ccc"/>'
    )
    # The axes x = 0 and y = 0.
    bx, ay = px((0, 0))
    out.append(
        f'<line x1="{left}" y1="{ay:.1f}" x2="{left + width:.1f}" y2="{ay:.1f}" stroke="{AXES}"/>'
    )
    out.append(
        f'<line x1="{bx:.1f}" y1="{top}" x2="{bx:.1f}" y2="{top + height:.1f}" stroke="{AXES}"/>'
    )

    # Labels keep off every filled shape but their own instance's, and stay
    # within the panel.
    fills = {name: [px(p) for p in placed.outline()] for name, placed in panel.placed.items()}
    boxes = Boxes(fills, area=area)

    # The shapes where the code puts them, then the builder's outlines and
    # ports on top: dark dashes alternating with dashes in the instance's
    # own colour.
    for name, placed in panel.placed.items():
        out.append(
            f'<polygon points="{pts(placed.outline())}" fill="{colour[name]}" '
            f'fill-opacity="0.45" stroke="{colour[name]}" stroke-width="1.5"/>'
        )
        out.append(f'<polygon points="{pts(placed.notch())}" fill="{colour[name]}"/>')
        for _, point, direction in placed.ports():
            x, y = px(point)
            cos, sin = _cos_sin(direction)
            out.append(
                f'<line x1="{x:.1f}" y1="{y:.1f}" x2="{x + 9 * cos:.1f}" y2="{y - 9 * sin:.1f}" '
                f'stroke="{colour[name]}" stroke-width="2"/>'
            )
            out.append(
                f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour[name]}" '
                'stroke="white" stroke-width="0.8"/>'
            )
    for name, placed in builder.items():
        for dash, offset in ((BUILDER, 0), (colour[name], 5)):
            for outline in (wanted[name], placed.notch()):
                out.append(
                    f'<polygon points="{pts(outline)}" fill="none" stroke="{dash}" '
                    f'stroke-width="1.6" stroke-dasharray="5 5" stroke-dashoffset="{offset}"/>'
                )
        for _, point, _ in placed.ports():
            x, y = px(point)
            out.append(
                f'<circle cx="{x:.1f}" cy="{y:.1f}" r="5" fill="none" '
                f'stroke="{colour[name]}" stroke-width="1.2"/>'
            )

    # Every port's name beyond its tick, off the other instances' shapes and
    # the names placed before it.
    for name, placed in panel.placed.items():
        for port_name, point, direction in placed.ports():
            x, y = px(point)
            cos, sin = _cos_sin(direction)
            text = _short(port_name, 20)
            name_width = 5.5 * len(text) + 2
            tx = x + (12 + name_width / 2) * cos
            ty = y - 13 * sin
            bx, by = boxes.place(tx, ty, name_width, 10, owner=name, step=0.6)
            # In a dark shade of the instance's colour, on a white halo so
            # that it reads on any fill.
            ink = f'fill="{darker(colour[name])}"'
            for paint in ('fill="white" stroke="white" stroke-width="2.5"', ink):
                out.append(
                    f'<text x="{bx:.1f}" y="{by + 3:.1f}" font-size="9" '
                    f'text-anchor="middle" {paint}>{_xml(text)}</text>'
                )

    # Every wrong instance: a line to where the builder puts it, and a cross
    # of its own, nudged aside where another cross already is.
    crosses = Boxes()
    for name, placed in panel.placed.items():
        if right[name] or name not in wanted:
            continue
        gx, gy = px(centre(placed.outline()))
        wx, wy = px(centre(wanted[name]))
        out.append(
            f'<line x1="{gx:.1f}" y1="{gy:.1f}" x2="{wx:.1f}" y2="{wy:.1f}" stroke="{WRONG}" '
            'stroke-width="1.2" stroke-dasharray="3 2"/>'
        )
        out.append(f'<circle cx="{wx:.1f}" cy="{wy:.1f}" r="2.5" fill="{WRONG}"/>')
        cx, cy = crosses.place(gx, gy, 16, 16)
        for stroke, stroke_width in (("white", 5), (WRONG, 2.5)):
            out.append(
                f'<path d="M{cx - 7:.1f},{cy - 7:.1f} l14,14 m0,-14 l-14,14" '
                f'stroke="{stroke}" stroke-width="{stroke_width}"/>'
            )
    boxes.boxes.extend(crosses.boxes)

    # A label on each shape, in the instance's colour, its text black or
    # white against it; and, for a wrong instance, a label of its name where
    # the builder puts it.
    for name, placed in panel.placed.items():
        label = _label(name) if right[name] else f"{_label(name)}: wrong"
        box_width = CHAR * len(label) + 8
        outline = placed.outline()
        gx, _ = px(centre(outline))
        _, ty = px((0, max(y for _, y in outline)))
        lx, ly = boxes.place(gx, ty - 10, box_width, 15, owner=name)
        border, stroke_width = (BUILDER, 0.6) if right[name] else (WRONG, 1.5)
        out.append(
            f'<rect x="{lx - box_width / 2:.1f}" y="{ly - 7.5:.1f}" width="{box_width:.1f}" '
            f'height="15" rx="3" fill="{colour[name]}" stroke="{border}" '
            f'stroke-width="{stroke_width}"/>'
        )
        out.append(
            f'<text x="{lx:.1f}" y="{ly + 4:.1f}" text-anchor="middle" font-weight="bold" '
            f'fill="{text_colour(colour[name])}">{_xml(label)}</text>'
        )
    for name in panel.placed:
        if right[name] or name not in wanted:
            continue
        label = f"{_label(name)} (builder)"
        box_width = CHAR * len(label) + 4
        gx, _ = px(centre(wanted[name]))
        _, by = px((0, min(y for _, y in wanted[name])))
        lx, ly = boxes.place(gx, by + 10, box_width, 13)
        out.append(
            f'<rect x="{lx - box_width / 2:.1f}" y="{ly - 6.5:.1f}" width="{box_width:.1f}" '
            f'height="13" rx="3" fill="white" stroke="{colour[name]}" stroke-width="1.2"/>'
        )
        out.append(
            f'<text x="{lx:.1f}" y="{ly + 3.5:.1f}" text-anchor="middle" font-size="10" '
            f'fill="{BUILDER}">{_xml(label)}</text>'
        )
    return out


def _label(name: str) -> str:
    """An instance's name as a label shows it: at most a line's worth."""
    return _short(name, 40)


def _short(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[:limit] + "..."


# Characters XML 1.0 does not allow in a document, whatever the escaping.
_NOT_XML = re.compile("[^\t\n\r\x20-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _xml(text: str) -> str:
    """``text`` as the content of an element or attribute."""
    return _NOT_XML.sub("\ufffd", escape(text))


def _legend(top: float) -> list[str]:
    out = []
    y = top
    grey = "#777"
    for dash, offset in ((BUILDER, 0), (COLOURS[0], 5)):
        out.append(
            f'<polygon points="6,{y - 10} 36,{y - 10} 36,{y} 6,{y}" fill="none" '
            f'stroke="{dash}" stroke-width="1.6" stroke-dasharray="5 5" '
            f'stroke-dashoffset="{offset}"/>'
        )
    out.append(f'<circle cx="36" cy="{y - 5}" r="5" fill="none" stroke="{COLOURS[0]}"/>')
    out.append(
        f'<text x="48" y="{y}">dashed outline, rings, in the instance\'s colour: where the '
        "component builder puts the cell and its ports</text>"
    )
    right_half = 700
    out.append(
        f'<rect x="{right_half}" y="{y - 10}" width="30" height="10" fill="{grey}" '
        f'fill-opacity="0.45" stroke="{grey}"/>'
    )
    out.append(
        f'<line x1="{right_half + 30}" y1="{y - 5}" x2="{right_half + 39}" y2="{y - 5}" '
        f'stroke="{grey}" stroke-width="2"/>'
    )
    out.append(f'<circle cx="{right_half + 30}" cy="{y - 5}" r="3" fill="{grey}" stroke="white"/>')
    out.append(
        f'<text x="{right_half + 48}" y="{y}">filled box, dots, ticks: where the code puts '
        "the cell, its ports, how they face</text>"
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
        f'<polygon points="{right_half},{y - 10} {right_half + 12},{y - 10} {right_half},{y - 1}" '
        f'fill="{grey}"/>'
    )
    out.append(
        f'<text x="{right_half + 48}" y="{y}">the notch: the corner that is the cell\'s lower '
        "left in its own frame</text>"
    )
    y += 22
    out.append(f'<line x1="6" y1="{y - 4}" x2="36" y2="{y - 4}" stroke="{AXES}"/>')
    out.append(
        f'<text x="48" y="{y}">grey lines: the axes x = 0 and y = 0; one colour per instance, '
        "as in the table; y up</text>"
    )
    return out


def _table(
    top: float,
    records: Mapping[str, str],
    columns: Sequence[Column],
    colour: Mapping[str, str],
) -> tuple[list[str], float]:
    """One row per instance: its record, then the columns; and the table's width."""
    name_x = 40
    record_x = name_x + CHAR * max(len("instance"), *(len(_label(n)) for n in records)) + 16
    xs = [record_x + CHAR * max(len("component: placement record"), *map(len, records.values()))]
    for column in columns:
        longest = max([len(column.head), *(len(t) for t, _ in column.cells.values())])
        xs.append(xs[-1] + 24 + CHAR * longest)
    out = []
    y = top
    heads = [(name_x, "instance"), (record_x, "component: placement record")]
    heads += [(x + 24, column.head) for x, column in zip(xs, columns, strict=False)]
    for x, head in heads:
        out.append(f'<text x="{x:.0f}" y="{y}" font-weight="bold">{_xml(head)}</text>')
    for name, record in records.items():
        y += ROW
        out.append(
            f'<rect x="8" y="{y - 10}" width="24" height="12" fill="{colour[name]}" '
            f'fill-opacity="0.45" stroke="{colour[name]}"/>'
        )
        out.append(f'<text x="{name_x}" y="{y}">{_xml(_label(name))}</text>')
        out.append(f'<text x="{record_x:.0f}" y="{y}">{_xml(record)}</text>')
        for x, column in zip(xs, columns, strict=False):
            text, paint = column.cells.get(name, ("", None))
            weight = ' font-weight="bold"' if paint else ""
            fill = f' fill="{paint}"' if paint else ""
            out.append(f'<text x="{x + 24:.0f}" y="{y}"{weight}{fill}>{_xml(text)}</text>')
    return out, xs[-1] + 24


def verdict(ok: bool) -> tuple[str, str]:
    """A verdict as a table shows it."""
    return ("right", RIGHT) if ok else ("wrong", WRONG)


def record_text(component: object, fields: object) -> str:
    """An instance's component and placement record as the description writes them."""

    def text(value: object) -> str:
        if isinstance(value, bool):
            return str(value).lower()
        if isinstance(value, str):
            value = _short(value, 40)
            return f'"{value}"' if "," in value else value
        return shown(value, 40)

    if isinstance(fields, Mapping):
        record = "{" + ", ".join(f"{text(k)}: {text(v)}" for k, v in fields.items()) + "}"
    else:
        record = "{}" if fields is None else text(fields)
    return f"{text(component)}: {record}"


def measured_svg(result: Measured) -> str:
    """The picture of one measured description: where the released code puts
    each instance against the builder, and in the table each instance's
    record, whether the rules flag it, the verdict and what was measured."""
    assert result.builder is not None and result.released is not None
    truth, released = result.builder, result.released
    data: Mapping[Any, Any] = result.data or {}
    instances = data.get("instances") or {}
    placements = data.get("placements") or {}
    records = {}
    for name in truth.transforms:
        spec = instances.get(name)
        component = spec.get("component") if isinstance(spec, Mapping) else spec
        records[name] = record_text(component, placements.get(name) or {})
    builder = {name: Placed(truth.cells[name], t) for name, t in truth.transforms.items()}
    placed = {
        name: Placed(released.cells[name], t)
        for name, t in released.transforms.items()
        if name in truth.transforms
    }
    right = {
        name: difference(p.transform, truth.transforms[name]) is None for name, p in placed.items()
    }
    flagged = {a.instance for a in result.affected}
    rules_column = Column("the rules")
    verdicts = Column("released code")
    measured = Column("measured")
    for name in records:
        rules_column.cells[name] = ("flagged", None) if name in flagged else ("", None)
        if name in placed:
            verdicts.cells[name] = verdict(right[name])
            diff = difference(placed[name].transform, truth.transforms[name])
            if diff is not None:
                measured.cells[name] = (str(diff), None)
            elif name in flagged:
                measured.cells[name] = ("flagged but right", None)
    title = f"{result.found.shown}: the released code"
    return svg([Panel(title, placed, right)], builder, records, [rules_column, verdicts, measured])


# --- A run's pictures, in a folder -------------------------------------------


class Pictures:
    """One SVG per affected description, under a folder: its path below the
    folder it was found in (or its file name), with the suffix ``.svg``; a
    number is added to a name another picture of the run has, and a
    description of the run (a file given by name may have any suffix) is
    never written over."""

    def __init__(self, folder: Path, descriptions: Iterable[Path] = ()) -> None:
        self._folder = folder
        # Real paths, as files.real gives them: it never fails, where
        # Path.resolve() raises at a link that leads back to itself.
        self._taken = {files.real(path) for path in descriptions}

    def draw(self, result: Measured) -> None:
        if not result.affected or result.builder is None or result.released is None:
            return
        target = self._target(result.found)
        try:
            text = measured_svg(result)
            target.parent.mkdir(parents=True, exist_ok=True)
            # A picture of an earlier run is replaced; one that changes
            # meanwhile, or any other file, is not.
            old = files.snapshot(target)
            if old is None:
                files.create(target, text.encode())
            else:
                files.replace(target, text.encode(), old)
        except files.Changed as error:
            message = f"the picture {for_line(target)} was left alone: {error}"
            result.error = result.error or message
            return
        except OSError as error:
            message = f"cannot write the picture {for_line(target)}: "
            result.error = result.error or message + (error.strerror or str(error))
            return
        result.picture = target

    def _target(self, found: files.Found) -> Path:
        if found.root is not None:
            relative = found.path.relative_to(found.root)
        else:
            relative = Path(found.path.name)
        stem = relative.with_suffix("")
        target = self._folder / stem.with_name(stem.name + ".svg")
        count = 1
        while files.real(target) in self._taken:
            count += 1
            target = self._folder / stem.with_name(f"{stem.name}-{count}.svg")
        self._taken.add(files.real(target))
        return target
