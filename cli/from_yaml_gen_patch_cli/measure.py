"""``check --measure``: each description built three ways, in this process,
and every instance's transform compared.

With the user's component library active (their ``--import`` modules
imported first), a description is built

1. by the library's component builder, ``quillmask.read.from_yaml``: the
   truth;
2. by running the code the upstream generator writes with its own placement
   lines, the code released before the patch;
3. by running the code it writes with the patch in effect.

An instance is placed right when its transform agrees with the builder's
within one database unit (0.001) on the displacement and 1e-6 degrees on the
angle, and in its mirror.  For each instance the rules flag, the released
code's placement is either right (a false positive of the rules, said as
such) or off by a difference: displacement, angle and mirror.  An instance
that the patched code places elsewhere than the builder is a fault of this
package, and so is one the released code places wrongly that the rules do
not flag: both are reported as errors naming the instance.

This runs the generated code and the user's library, as building the layout
does; ``check`` without ``--measure`` runs nothing.  Each description is
checked as ``check`` checks it first: one that cannot be read, or that the
safety rules refuse, is never built.  Whatever the library or the code does
while one description is built (an exit included) is that description's
failure.  Every run gets a name of
its own (the library keeps one built cell per name), and the library's table
of built cells is left as it was found.
"""

from __future__ import annotations

import argparse
import itertools
import traceback
from collections.abc import Callable, Iterator, Mapping
from contextlib import contextmanager
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, NamedTuple

import yaml

from . import files, output, rules, safety
from .generators import Generators
from .output import CLEAN, FOUND, TROUBLE, plural
from .shown import LIMIT, for_line, one_line, shown

# How closely two placements must agree: one database unit, and an angle.
DISPLACEMENT = 1e-3
ANGLE = 1e-6

# What writes a description anew for the builder: PyYAML's safe dumper, its
# C emitter where PyYAML has one (what it writes, the builder reads as data
# the same as the description).
_DUMPER: type = getattr(yaml, "CSafeDumper", yaml.SafeDumper)

# The most characters of an error's message a reason holds.
REASON_LIMIT = 240


# --- What the command relies on of the library, stated once ---------------
#
# The builder is ``quillmask.read.from_yaml(yaml_text)``; the library keeps
# the cells built so far in the dict ``quillmask.cells``, by name (the
# builder under the description's ``name``, a function decorated with
# ``@qm.cell`` under its own name).  A built component has ``instances``, a
# mapping of name to instance; an instance has ``dcplx_trans`` (``disp``,
# ``angle`` in degrees, ``is_mirror``: a point p of the cell lands at
# disp + R(angle) . M . p, M the reflection across the cell's x axis when
# mirrored) and ``cell``, whose ``box`` is (xmin, ymin, xmax, ymax) and whose
# ``ports`` map names to ports with ``center`` and ``orientation``.

LIBRARY = "quillmask"
BUILDER = "quillmask.read"


class Transform(NamedTuple):
    """Where an instance is placed: its displacement, its angle in degrees in
    [0, 360), and whether it is mirrored (before it is rotated)."""

    x: float
    y: float
    angle: float
    mirrored: bool


class CellPort(NamedTuple):
    name: str
    center: tuple[float, float]
    orientation: float


class Cell(NamedTuple):
    """An instance's cell as it is drawn: its box and ports, in its own frame."""

    name: str
    box: tuple[float, float, float, float]
    ports: tuple[CellPort, ...]


def transform_of(inst: Any) -> Transform:
    trans = inst.dcplx_trans
    x, y = trans.disp
    return Transform(float(x), float(y), float(trans.angle) % 360.0, bool(trans.is_mirror))


def cell_of(inst: Any) -> Cell:
    cell = inst.cell
    box = tuple(float(v) for v in cell.box)
    ports = tuple(
        CellPort(str(name), (float(port.center[0]), float(port.center[1])), float(port.orientation))
        for name, port in cell.ports.items()
    )
    return Cell(str(getattr(cell, "name", "") or ""), box, ports)  # type: ignore[arg-type]


def instances_of(component: Any) -> Mapping[str, Any]:
    return component.instances


def cell_table() -> dict[str, Any]:
    import importlib

    return importlib.import_module(LIBRARY).cells


def builder() -> Callable[[str], Any]:
    import importlib

    return importlib.import_module(BUILDER).from_yaml


# --- Comparing two placements -----------------------------------------------


@dataclass(frozen=True)
class Difference:
    """The released code's placement minus the builder's: ``dx``, ``dy`` in
    the layout's units, ``rotation`` in degrees in [0, 360), and whether the
    two differ in mirror."""

    dx: float
    dy: float
    rotation: float
    mirrored: bool

    def as_json(self) -> dict[str, object]:
        return {"dx": self.dx, "dy": self.dy, "rotation": self.rotation, "mirrored": self.mirrored}

    def __str__(self) -> str:
        parts = []
        if abs(self.dx) > DISPLACEMENT or abs(self.dy) > DISPLACEMENT:
            parts.append(f"origin off by ({number(self.dx)}, {number(self.dy)})")
        if self.rotation:
            parts.append(f"turned by {number(self.rotation, 6)} degrees")
        if self.mirrored:
            parts.append("mirrored the other way")
        return ", ".join(parts)


def difference(got: Transform, want: Transform) -> Difference | None:
    """How ``got`` differs from ``want``; None when they agree."""
    dx, dy = got.x - want.x, got.y - want.y
    turn = (got.angle - want.angle) % 360.0
    # An angle a hair below 360 is one a hair above 0.
    if min(turn, 360.0 - turn) <= ANGLE:
        turn = 0.0
    mirrored = got.mirrored != want.mirrored
    if abs(dx) <= DISPLACEMENT and abs(dy) <= DISPLACEMENT and not turn and not mirrored:
        return None
    # Rounded well below a database unit, so that the numbers read as placed.
    return Difference(_tidy(dx, 6), _tidy(dy, 6), _tidy(turn, 9) % 360.0, mirrored)


def _tidy(value: float, digits: int) -> float:
    return round(value, digits) + 0.0  # + 0.0 turns -0.0 into 0.0


def number(value: float, digits: int = 3) -> str:
    """A number as a layout writes it: 4, -0.5, 1.325."""
    text = f"{value:.{digits}f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


# --- Building a description three ways --------------------------------------


@dataclass
class Built:
    """What one way of building placed: each instance's transform and cell."""

    transforms: dict[str, Transform]
    cells: dict[str, Cell]


class _Failed(Exception):
    """A build that failed: ``how`` (the builder refuses it, the released code
    fails, ...), ``why`` (the error, on one line) and ``where`` (the line of
    the generated code, when known); ``both`` says ``how`` for the code
    generated with the patch and without it, when both fail the same way."""

    def __init__(self, how: str, why: str, where: str = "", both: str = "") -> None:
        super().__init__(f"{how}: {why}{where}")
        self.how, self.why, self.where, self.both = how, why, where, both or how

    def same_as(self, other: _Failed) -> bool:
        """Whether the two codes failed at the same step with the same error
        (at the same line or not: the patched lines may be more)."""
        return (self.both, self.why) == (other.both, other.why)


@contextmanager
def _failing_as(how: str, both: str = "", code: tuple[str, str] | None = None) -> Iterator[None]:
    """Any failure in the block, as _Failed saying ``how`` (``both``: how, when
    the code with the patch and without fail alike): the user's library and
    the generated code may raise anything, or exit (SystemExit), and that is
    one description's failure.  Only an interruption ends the run.
    ``code``: the file name and text of the generated code that runs."""
    try:
        yield
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        where = "" if code is None else _failing_line(error, *code)
        why = one_line(error, REASON_LIMIT)
        if isinstance(error, SyntaxError) and error.msg and code and error.filename == code[0]:
            # Its message without the file name and line, which ``where`` says.
            why = one_line(type(error)(error.msg), REASON_LIMIT)
        raise _Failed(how, why, where, both) from None


def _failing_line(error: BaseException, filename: str, code: str) -> str:
    """Where in the generated code ``error`` was raised, or the line that
    does not compile: its number and text, shown."""
    lines = code.splitlines()
    numbers = [
        frame.lineno
        for frame in traceback.extract_tb(error.__traceback__)
        if frame.filename == filename
    ]
    if isinstance(error, SyntaxError) and error.filename == filename:
        numbers.append(error.lineno)
    for number in reversed(numbers):
        if number and 0 < number <= len(lines):
            return f" (line {number}: {shown(lines[number - 1].strip())})"
    return ""


@contextmanager
def cells_kept() -> Iterator[None]:
    """The library's table of built cells as it was found, whatever runs in the block."""
    table = cell_table()
    saved = dict(table)
    try:
        yield
    finally:
        table.clear()
        table.update(saved)


class Names:
    """Names no built cell has: each run of the builder or of generated code
    gets one, so that no run is handed a cell another built first."""

    def __init__(self) -> None:
        self._counter = itertools.count(1)

    def fresh(self, kind: str) -> str:
        table = cell_table()
        while True:
            name = f"from_yaml_gen_patch_{kind}_{next(self._counter)}"
            if name not in table:
                return name


def build(description: Mapping[Any, Any], names: Names) -> Built:
    """The builder's placements of ``description``, built under a name of its own."""
    with _failing_as("the builder refuses it"):
        renamed = {**description, "name": names.fresh("builder")}
        component = builder()(yaml.dump(renamed, Dumper=_DUMPER, sort_keys=False))
    with _failing_as("what the builder built cannot be measured"):
        built = _placed(component)
    return built


def run(generate: Callable[[str], str], names: Names, kind: str) -> Built:
    """What running the code ``generate(function_name)`` writes places;
    ``kind`` ("released", "patched") names the code in a message."""
    with _failing_as(
        "the upstream generator refuses it",
        "the upstream generator refuses it with the patch and without it",
    ):
        function_name = names.fresh(kind)
        code = generate(function_name)
    filename = f"<{kind} code>"
    namespace: dict[str, Any] = {"__name__": function_name}
    with _failing_as(
        f"the {kind} code fails",
        "the generated code fails with the patch and without it",
        (filename, code),
    ):
        exec(compile(code, filename, "exec"), namespace)
        component = namespace[function_name]()
    with _failing_as(
        f"what the {kind} code built cannot be measured",
        "what the generated code built cannot be measured, with the patch and without it",
    ):
        built = _placed(component)
    return built


def _placed(component: Any) -> Built:
    instances = instances_of(component)
    return Built(
        {str(name): transform_of(inst) for name, inst in instances.items()},
        {str(name): cell_of(inst) for name, inst in instances.items()},
    )


# --- One description --------------------------------------------------------


@dataclass
class Measured:
    """One description: check's findings, and what was measured of them."""

    checked: output.Checked
    # Why it could not be built or run (check's own error is the checked one's).
    error: str | None = None
    # For each instance the rules flag, how the released code's placement
    # differs from the builder's; None where it measured right.  Empty
    # when nothing could be measured.
    measured: dict[str, Difference | None] = field(default_factory=dict)
    # This package's faults, each naming an instance.
    faults: list[str] = field(default_factory=list)
    builder: Built | None = None
    released: Built | None = None
    picture: Path | None = None

    @property
    def found(self) -> files.Found:
        return self.checked.found

    @property
    def affected(self) -> list[rules.Affected]:
        return self.checked.affected

    @property
    def data(self) -> Mapping[Any, Any] | None:
        return self.checked.data

    @property
    def wrong(self) -> list[str]:
        return [name for name, diff in self.measured.items() if diff is not None]


class Measurer:
    """Measures descriptions with the generators of one run."""

    def __init__(self, generators: Generators) -> None:
        self._generators = generators
        self._names = Names()
        self._reserved_names: safety.Reserved | None = None

    def reserved(self) -> safety.Reserved:
        """The names the generated function uses, read from this run's
        generator's text for a probe: what check needs to know whether a
        description can be generated (and so run) safely."""
        if self._reserved_names is None:
            self._reserved_names = safety.reserved_by(self._generators)
        return self._reserved_names

    def measure(self, checked: output.Checked) -> Measured:
        """What the three builds of a description that check read place.
        Nothing is run for one that check could not read, skipped, or found
        unsafe: its code would run what it holds."""
        result = Measured(checked)
        if checked.text is None or checked.data is None or checked.error is not None:
            return result
        with cells_kept():
            self._measure(checked.text, checked.data, result)
        return result

    def _measure(self, text: str, data: Mapping[Any, Any], result: Measured) -> None:
        generators = self._generators
        try:
            truth = result.builder = build(data, self._names)
        except _Failed as failure:
            result.error = str(failure)
            return
        released_failure = patched_failure = None
        try:
            # The upstream's own lines, which the command made sure can be had.
            released = result.released = run(
                lambda name: generators.unpatched(text, name) or "", self._names, "released"
            )
        except _Failed as failure:
            released_failure = failure
        else:
            _hold_released(truth, released, result)
        try:
            patched = run(lambda name: generators.patched(text, name), self._names, "patched")
        except _Failed as failure:
            patched_failure = failure
        else:
            _hold_patched(truth, patched, result)
        if released_failure is None:
            if patched_failure is not None:
                # Only the patched code fails, where the builder builds and
                # the released code runs: the patch's fault.
                result.faults.append(
                    f"{patched_failure}, while the builder builds it and the released code "
                    f"runs: {FAULT}"
                )
        elif patched_failure is None:
            result.error = str(released_failure)
        elif released_failure.same_as(patched_failure):
            # What both fail on is the description's (a name the docstring
            # cannot hold, say), or the library's, not the placement lines'.
            both = released_failure
            result.error = f"{both.both}: {both.why}{both.where}"
        else:
            result.error = f"{released_failure}; {patched_failure}"


def _hold_released(truth: Built, released: Built, result: Measured) -> None:
    """How the released code places each flagged instance; a fault of the
    rules where it places an instance they do not flag elsewhere."""
    missing = [name for name in truth.transforms if name not in released.transforms]
    if missing:
        result.error = f"the released code has no instance {for_line(missing[0], LIMIT)}"
        return
    flagged = {a.instance for a in result.affected}
    for name, want in truth.transforms.items():
        diff = difference(released.transforms[name], want)
        if name in flagged:
            result.measured[name] = diff
        elif diff is not None:
            result.faults.append(
                f"{for_line(name, LIMIT)}: the released code places it otherwise than the "
                f"builder ({diff}), and the rules do not flag it: {FAULT}"
            )


def _hold_patched(truth: Built, patched: Built, result: Measured) -> None:
    """A fault of this package for each instance the patched code places elsewhere."""
    for name, want in truth.transforms.items():
        got = patched.transforms.get(name)
        if got is None:
            result.faults.append(
                f"{for_line(name, LIMIT)}: the code generated with the patch has no such "
                f"instance: {FAULT}"
            )
            continue
        diff = difference(got, want)
        if diff is not None:
            result.faults.append(
                f"{for_line(name, LIMIT)}: the code generated with the patch places it "
                f"otherwise than the builder ({diff}): {FAULT}"
            )


FAULT = "a fault of this package, please report it"


# --- The command's options and output ----------------------------------------


def add_options(parser: argparse.ArgumentParser) -> None:
    """check's options for measuring."""
    parser.add_argument(
        "--measure",
        action="store_true",
        help=(
            "build each description with your component library, by the builder and by the "
            "generated code, and measure how far the released code puts each instance; this "
            "runs the generated code and your library. Exit status: 0 nothing measured wrong, "
            "1 something, 2 a description could not be read, built or run, or cannot be "
            "generated safely, or a fault of this package"
        ),
    )
    parser.add_argument(
        "--import",
        dest="modules",
        action="append",
        default=[],
        metavar="MODULE",
        help="with --measure: import MODULE first (repeatable), the one that activates your "
        "component library",
    )
    parser.add_argument(
        "--picture",
        type=Path,
        metavar="DIR",
        help="with --measure: one SVG per affected description in DIR, where the released code "
        "puts each instance against the builder's outline",
    )


def wanted(arguments: argparse.Namespace) -> bool:
    """Whether ``check`` was asked to measure (or given an option that needs it)."""
    return bool(arguments.measure or arguments.picture is not None or arguments.modules)


def lines_of(result: Measured) -> list[str]:
    """What the text output says of one description: check's lines, each
    flagged instance with what was measured of it, the picture, the errors
    and the package's faults."""
    checked = result.checked
    if checked.error is not None or checked.skipped is not None:
        return output.lines(checked)
    shown_path = checked.found.shown
    lines = []
    if checked.affected:
        head = output.head_line(checked)
        if result.measured:
            head += f", {len(result.wrong)} measured wrong"
        lines.append(head)
        for each in checked.affected:
            line = output.instance_line(shown_path, each)
            if each.instance in result.measured:
                diff = result.measured[each.instance]
                line += (
                    "; flagged by the rules but measured right"
                    if diff is None
                    else f"; measured wrong: {diff}"
                )
            lines.append(line)
    if result.picture is not None:
        lines.append(f"  picture: {for_line(result.picture)}")
    if result.error is not None:
        lines.append(output.error_line(shown_path, result.error))
    lines += [output.error_line(shown_path, fault) for fault in result.faults]
    return lines


def summary(results: list[Measured]) -> str:
    """check's summary, where a description that could not be built or run
    counts as not read, and what was measured."""
    kinds = [output.kind(r.checked, failed=r.error is not None) for r in results]
    wrong = sum(len(r.wrong) for r in results)
    right = sum(len(r.measured) for r in results) - wrong
    faults = sum(len(r.faults) for r in results)
    text = (
        f"{output.summary('check --measure', kinds, 'could not be read, built or run')}; "
        f"{wrong} {plural(wrong, 'instance')} measured wrong, "
        f"{right} flagged by the rules but measured right"
    )
    if faults:
        text += f"; {faults} {plural(faults, 'fault')} of this package"
    return text


def as_json(results: list[Measured], with_pictures: bool) -> str:
    """check's JSON, with ``measured`` on each affected instance and the
    package's faults of each description; ``error`` also why it could not be
    built or run."""
    entries = []
    for result in results:
        entry = output.entry(result.checked)
        if result.error is not None:
            entry["error"] = result.error
        for each in entry["affected"]:
            diff = result.measured.get(each["instance"])
            each["measured"] = None if diff is None else diff.as_json()
        entry["faults"] = list(result.faults)
        if with_pictures:
            entry["picture"] = None if result.picture is None else str(result.picture)
        entries.append(entry)
    return output.as_json(entries)


def status(results: list[Measured]) -> int:
    """TROUBLE when a description could not be read, built or run, cannot be
    generated safely, or a fault of this package was found; else FOUND when
    something was measured wrong."""
    if any(r.checked.error is not None or r.error is not None or r.faults for r in results):
        return TROUBLE
    return FOUND if any(r.wrong for r in results) else CLEAN
