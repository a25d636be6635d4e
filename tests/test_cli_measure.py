"""check --measure: each description built by the stand-in's builder, by the
released generator's code and by the patched code, with the tests' component
library active through --import, run in this process through main(); and
the pictures of --picture."""

from __future__ import annotations

import io
import json
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

import released
import tessarin.core.from_yaml_gen_patch as patch_module
from commands import BROKEN, write
from tessarin.core.from_yaml_gen_patch_cli import command, rules

pytestmark = pytest.mark.stand_in

ROOT = Path(__file__).parent.parent
# The module a user's project activates its component library with.
PDK = "measure_pdk"


@pytest.fixture
def pdk(tmp_path, monkeypatch, upstream):
    """A module that activates the tests' library when imported, in the
    current folder (where --import finds it), forgotten after the test."""
    (tmp_path / f"{PDK}.py").write_text(
        "import cells\nfrom quillmask.library import activate\nactivate(cells.library())\n"
    )
    monkeypatch.chdir(tmp_path)
    yield PDK
    sys.modules.pop(PDK, None)


def measure(*argv: str | Path) -> int:
    return command.main(["check", "--measure", "--import", PDK, *map(str, argv)])


# wire and splitter are symmetric about the x axis, bend and pad have no
# symmetry; each box starts at x = 0 or left of it (tests/cells.py).
SYMMETRIC = """\
    name: sym
    instances:
      w: {component: wire}
      s: {component: splitter}
      t: {component: wire}
      b: {component: bend}
      p: {component: pad}
      h: {component: hook}
    placements:
      w: {rotation: 180, xmin: 0}
      s: {rotation: 180, ymin: 0, x: 3}
      t: {mirror: o2, x: 5}
      b: {mirror: true, y: 8}
      p: {xmin: "b,o2", y: -5}
      h: {rotation: 90, x: 1}
"""
PLAIN = """\
    name: plain
    instances:
      a: {component: bend}
    placements:
      a: {rotation: 90, x: 3}
"""
# Only the rules' false positives: flagged, and right all the same.
RIGHT_ALL_THE_SAME = """\
    name: right
    instances:
      s: {component: splitter}
      t: {component: wire}
    placements:
      s: {rotation: 180, ymin: 0}
      t: {mirror: o2}
"""


def test_measured_offsets_and_false_positives(tmp_path, pdk, capsys):
    """Worked out by hand: the wire rotated by 180 has its left edge brought
    to 0 before it turns, so it ends 10 short; the bend's mirror is taken
    across x = 0 instead of in its own frame, turning it by 180 about its
    origin; the pad is placed from the bend's port o2, at x = 6 for the
    builder and x = -6 for the released code.  The splitter looks the same
    turned by 180, and the wire's box starts at x = 0, so both land right."""
    write(tmp_path, "designs/sym.yaml", SYMMETRIC)
    write(tmp_path, "designs/plain.yaml", PLAIN)
    assert measure("designs") == 1
    assert capsys.readouterr().out == (
        "designs/sym.yaml: 5 of 6 instances affected, 3 measured wrong\n"
        "designs/sym.yaml:10:3: w: rotated by 180 and placed by its edge xmin; measured wrong: "
        "origin off by (-10, 0)\n"
        "designs/sym.yaml:11:3: s: rotated by 180 and placed by its edge ymin; flagged by the "
        "rules but measured right\n"
        "designs/sym.yaml:12:3: t: mirror: a port name (o2); flagged by the rules but measured "
        "right\n"
        "designs/sym.yaml:13:3: b: mirror: true without a port; measured wrong: turned by 180 "
        "degrees\n"
        "designs/sym.yaml:14:3: p: placed from b's port o2; measured wrong: origin off by "
        "(-12, 0)\n"
        "check --measure: 2 descriptions: 1 affected, 1 not affected, 0 could not be read, "
        "built or run; 3 instances measured wrong, 2 flagged by the rules but measured right\n"
    )
    assert measure("--json", "designs/sym.yaml") == 1
    (entry,) = json.loads(capsys.readouterr().out)["descriptions"]
    assert entry == {
        "path": "designs/sym.yaml",
        "affected": [
            {
                "instance": "w",
                "reasons": ["rotated by 180 and placed by its edge xmin"],
                "line": 10,
                "column": 3,
                "measured": {"dx": -10.0, "dy": 0.0, "rotation": 0.0, "mirrored": False},
            },
            {
                "instance": "s",
                "reasons": ["rotated by 180 and placed by its edge ymin"],
                "line": 11,
                "column": 3,
                "measured": None,
            },
            {
                "instance": "t",
                "reasons": ["mirror: a port name (o2)"],
                "line": 12,
                "column": 3,
                "measured": None,
            },
            {
                "instance": "b",
                "reasons": ["mirror: true without a port"],
                "line": 13,
                "column": 3,
                "measured": {"dx": 0.0, "dy": 0.0, "rotation": 180.0, "mirrored": False},
            },
            {
                "instance": "p",
                "reasons": ["placed from b's port o2"],
                "line": 14,
                "column": 3,
                "measured": {"dx": -12.0, "dy": 0.0, "rotation": 0.0, "mirrored": False},
            },
        ],
        "error": None,
        "faults": [],
    }


def test_measured_as_the_released_library_placed(tmp_path, pdk, upstream, capsys):
    """The 280 descriptions measured on the released library: every instance
    the released code put elsewhere is measured wrong by what the record
    says, every other flagged instance is measured right, a description the
    builder refused is reported with its reason, and the package's faults
    are exactly the instances that the patched code, run here, places
    elsewhere than the builder."""
    cases = {case.name: case for case in released.cases()}
    for name, case in cases.items():
        write(tmp_path, f"record/{name}.yaml", case.description)
    status = measure("--json", "record")
    results = {
        Path(entry["path"]).stem: entry
        for entry in json.loads(capsys.readouterr().out)["descriptions"]
    }
    assert results.keys() == cases.keys()

    patch_module.apply()
    false_positives = 0
    for name, case in cases.items():
        entry = results[name]
        if case.builder is None:
            if case.builder_refuses.startswith("RuntimeError: Cyclical"):
                # The rules refuse a loop themselves, before anything is built.
                assert entry["error"].startswith("placements and connections read each other")
                continue
            # The record keeps the first line of the reason; the command all of it, on one.
            assert entry["error"].startswith(f"the builder refuses it: {case.builder_refuses}")
            continue
        assert entry["error"] is None, name
        measured = {a["instance"]: a["measured"] for a in entry["affected"]}
        assert case.released_wrong <= measured.keys(), name
        for instance, got in measured.items():
            if instance not in case.released_wrong:
                assert got is None, (name, instance)
                false_positives += 1
                continue
            x, y, angle, mirrored = case.released_run[instance]
            bx, by, bangle, bmirrored = case.builder[instance]
            assert got["dx"] == pytest.approx(x - bx, abs=1e-6), (name, instance)
            assert got["dy"] == pytest.approx(y - by, abs=1e-6), (name, instance)
            turn = (angle - bangle) % 360
            assert released.agree((0, 0, got["rotation"], False), (0, 0, turn, False))
            assert 0 <= got["rotation"] < 360
            assert got["mirrored"] == (mirrored != bmirrored), (name, instance)
        patched = released.run(upstream.from_yaml_to_code(case.description))
        misplaced = released.disagreeing(patched, case.builder)
        assert sorted(f.split(":")[0] for f in entry["faults"]) == sorted(misplaced), name
    assert false_positives > 100  # the record has 135
    assert status == 2  # the builder refuses 64 of them


@pytest.mark.parametrize(
    ("contents", "status", "said"),
    [
        pytest.param({"plain.yaml": PLAIN}, 0, "", id="nothing-affected"),
        pytest.param({"right.yaml": RIGHT_ALL_THE_SAME}, 0, "", id="only-false-positives"),
        pytest.param({"sym.yaml": SYMMETRIC, "plain.yaml": PLAIN}, 1, "", id="measured-wrong"),
        pytest.param(
            {"plain.yaml": PLAIN, "ci.yaml": "jobs: {test: {runs-on: ubuntu}}\n"},
            0,
            "1 not affected, 0 could not be read, built or run, 1 skipped: not layout descriptions",
            id="others-skipped",
        ),
        pytest.param(
            {"sym.yaml": SYMMETRIC, "broken.yaml": BROKEN},
            2,
            "broken.yaml: error: cannot read the YAML: expected ',' or '}'",
            id="unreadable",
        ),
        pytest.param(
            {"edge.yaml": "instances: {a: {component: pad}}\nplacements: {a: {port: w, xmin: 3}}"},
            2,
            "edge.yaml: error: the builder refuses it: ValueError: Cannot combine 'port' setting "
            "with any of (xmin, xmax, ymin, ymax).Got: port=w, xmin=3.0, xmax=None, ymin=None, "
            "ymax=None\n",
            id="refused-by-the-builder",
        ),
        pytest.param(
            {"odd.yaml": "instances: {a: {component: bend}}\nplacements: {a: {mirror: o9}}"},
            2,
            "odd.yaml: error: the builder refuses it: KeyError: 'o9'\n",
            id="no-such-port",
        ),
    ],
)
def test_exit_status(tmp_path, pdk, capsys, contents, status, said):
    for name, text in contents.items():
        write(tmp_path, name, text)
    assert measure(tmp_path) == status
    assert said in capsys.readouterr().out


def test_code_that_fails_and_setups_that_fail(tmp_path, pdk, upstream, monkeypatch, capsys):
    """The released code that fails when run (a double of the released
    generator's own lines), no library active, the patch applied before the
    command started, and options that go with --measure without it."""
    write(tmp_path, "sym.yaml", SYMMETRIC)

    def failing(inst_name, placement):
        return [f"    {inst_name}.ports['nowhere']"]

    monkeypatch.setattr(upstream, "_generate_placement_code", failing)
    assert measure("sym.yaml") == 2
    out = capsys.readouterr().out
    assert "sym.yaml: error: the released code fails: KeyError: 'nowhere' (line 22: " in out
    assert "\"w.ports['nowhere']\")\n" in out
    monkeypatch.undo()

    from quillmask.library import activate

    activate(None)  # what the module imported before activated
    assert command.main(["check", "--measure", str(tmp_path / "sym.yaml")]) == 2
    assert "the builder refuses it: RuntimeError: no component library is active" in (
        capsys.readouterr().out
    )

    monkeypatch.setattr(upstream, "_generate_placement_code", patch_module._generate_placement_code)
    assert measure("sym.yaml") == 2
    assert "the patch was applied before this command started" in capsys.readouterr().err
    monkeypatch.undo()

    for option in (["--picture", "pictures"], ["--import", PDK]):
        assert command.main(["check", *option, "sym.yaml"]) == 2
        assert "go with --measure" in capsys.readouterr().err
    assert not (tmp_path / "pictures").exists()


# A component library whose cells fail as a user's library may: one exits,
# one raises a BaseException of its own, one has a box that raises when it
# is read, one exits the second time it is made (the builder makes it first,
# then the released code).
FAILING_PDK = """\
import sys

import cells
from quillmask.component import Component
from quillmask.library import activate


class Stop(BaseException):
    pass


class NoBox(Component):
    @property
    def box(self):
        raise RuntimeError("this cell has no box")


def stops():
    raise Stop("a BaseException of its own")


made = []


def exits_later():
    made.append(1)
    if len(made) == 2:
        sys.exit(3)
    return cells.make("bend", cells.SPECS["bend"])


library = cells.library()
library.cells.update(
    exits=lambda: sys.exit(0),
    stops=stops,
    no_box=lambda: NoBox("no_box", box=(0, 0, 1, 1)),
    exits_later=exits_later,
)
activate(library)
"""


@pytest.fixture
def failing_pdk(pdk, tmp_path):
    (tmp_path / "failing_pdk.py").write_text(FAILING_PDK)
    yield "failing_pdk"
    sys.modules.pop("failing_pdk", None)


@pytest.mark.parametrize(
    ("component", "error"),
    [
        pytest.param("exits", "the builder refuses it: SystemExit: 0\n", id="exits"),
        pytest.param(
            "stops", "the builder refuses it: Stop: a BaseException of its own\n", id="base"
        ),
        pytest.param(
            "no_box",
            "what the builder built cannot be measured: RuntimeError: this cell has no box\n",
            id="attribute",
        ),
        pytest.param(
            "exits_later",
            "the released code fails: SystemExit: 3 (line 13: "
            "\"u = c.add_ref(lib.cell('exits_later'), name='u')\")\n",
            id="exits-in-the-code",
        ),
    ],
)
def test_a_failing_library_fails_one_description(tmp_path, failing_pdk, capsys, component, error):
    """Whatever the library does while a description is built, exit
    included, makes that description one that could not be built or run,
    with the reason on one line; the others are measured and the run ends
    with its summary."""
    write(tmp_path, "a.yaml", f"instances:\n  u: {{component: {component}}}\n")
    write(tmp_path, "b.yaml", SYMMETRIC)
    argv = ["check", "--measure", "--import", failing_pdk, "a.yaml", "b.yaml"]
    assert command.main(argv) == 2
    out = capsys.readouterr().out
    assert f"\na.yaml: error: {error}" in f"\n{out}"
    assert "b.yaml: 5 of 6 instances affected, 3 measured wrong\n" in out
    assert out.endswith(
        "check --measure: 2 descriptions: 1 affected, 0 not affected, 1 could not be read, "
        "built or run; 3 instances measured wrong, 2 flagged by the rules but measured right\n"
    )


def test_a_generator_that_exits_on_the_probe(tmp_path, pdk, upstream, monkeypatch, capsys):
    """The names the generated function uses are read from the generator's
    text for a probe; a generator (or the library it asks) that exits then
    makes each description one that cannot be checked, and the run ends with
    its summary."""
    own = upstream.from_yaml_to_code

    def exits_on_the_probe(yaml_text, function_name=None):
        if "probe_cell" in yaml_text:
            sys.exit(0)
        return own(yaml_text, function_name=function_name)

    monkeypatch.setattr(upstream, "from_yaml_to_code", exits_on_the_probe)
    write(tmp_path, "sym.yaml", SYMMETRIC)
    assert measure("sym.yaml") == 2
    assert capsys.readouterr().out == (
        "sym.yaml: error: cannot be checked: SystemExit: 0\n"
        "check --measure: 1 description: 0 affected, 0 not affected, 1 could not be read, "
        "built or run; 0 instances measured wrong, 0 flagged by the rules but measured right\n"
    )


@pytest.mark.parametrize(
    ("argv", "patched_before", "error"),
    [
        pytest.param(
            ["--measure", "--import", "no_such_module"],
            False,
            "--import: cannot import no_such_module: ModuleNotFoundError: No module named "
            "'no_such_module'",
            id="no-such-module",
        ),
        pytest.param(
            ["--measure", "--import", PDK],
            True,
            "the patch was applied before this command started, so the released code cannot "
            "be generated to be measured",
            id="patched-before",
        ),
        pytest.param(
            ["--picture", "pictures"],
            False,
            "--import and --picture go with --measure, which builds the layouts",
            id="without-measure",
        ),
    ],
)
def test_json_when_the_run_cannot_start(
    tmp_path, pdk, upstream, monkeypatch, capsys, argv, patched_before, error
):
    """--json is always printed: with no description and the reason as its
    error when the run cannot start; the reason is on standard error too."""
    write(tmp_path, "sym.yaml", SYMMETRIC)
    if patched_before:
        patched = patch_module._generate_placement_code
        monkeypatch.setattr(upstream, "_generate_placement_code", patched)
    assert command.main(["check", "--json", *argv, "sym.yaml"]) == 2
    out, err = capsys.readouterr()
    assert json.loads(out) == {"descriptions": [], "error": error}
    assert error in err


def _moved_after(real, inst_name, placement):
    return [*real(inst_name, placement), f"    {inst_name}.move((1, 0))"]


def _raising(real, inst_name, placement):
    return [*real(inst_name, placement), "    raise RuntimeError('broken')"]


@pytest.mark.parametrize(
    ("double", "faults"),
    [
        # p is placed from b's port, so it is misplaced too.
        pytest.param(
            _moved_after,
            [
                f"{name}: the code generated with the patch places it otherwise than the builder "
                "(origin off by (1, 0))"
                for name in ("b", "p")
            ],
            id="misplaced",
        ),
        pytest.param(
            _raising,
            [
                "the patched code fails: RuntimeError: broken "
                "(line 34: \"raise RuntimeError('broken')\"), while the builder builds it and "
                "the released code runs"
            ],
            id="fails",
        ),
    ],
)
def test_a_broken_patched_line_is_this_packages_fault(
    tmp_path, pdk, monkeypatch, capsys, double, faults
):
    """A test double for the module's placement function, wrong for one
    instance: the error names it and says whose fault it is."""
    write(tmp_path, "sym.yaml", SYMMETRIC)
    real = patch_module._generate_placement_code

    def broken(inst_name, placement):
        if inst_name == "b":
            return double(real, inst_name, placement)
        return real(inst_name, placement)

    monkeypatch.setattr(patch_module, "_generate_placement_code", broken)
    assert measure("sym.yaml") == 2
    out = capsys.readouterr().out
    for fault in faults:
        assert f"sym.yaml: error: {fault}: a fault of this package, please report it\n" in out
    # What the released code does is measured all the same.
    assert "sym.yaml:10:3: w: rotated by 180 and placed by its edge xmin; measured wrong" in out
    assert out.endswith(f"; {len(faults)} fault{'s' * (len(faults) > 1)} of this package\n")
    assert measure("--json", "sym.yaml") == 2
    (entry,) = json.loads(capsys.readouterr().out)["descriptions"]
    assert [f.partition(": a fault")[0] for f in entry["faults"]] == faults


def _line_after_component(line):
    """An edit of the generated code: ``line`` right after the component is made."""
    return lambda code, patched: code.replace(
        "    c = Component()\n", f"    c = Component()\n    {line(patched)}\n"
    )


@pytest.mark.parametrize(
    ("edit", "error"),
    [
        pytest.param(
            _line_after_component(lambda patched: "1 / 0"),
            "the generated code fails with the patch and without it: ZeroDivisionError: "
            "division by zero (line 12: '1 / 0')",
            id="the-same-when-run",
        ),
        pytest.param(
            lambda code, patched: code.replace('"""Create ', '"""Create \\N'),
            "the generated code fails with the patch and without it: SyntaxError: (unicode "
            "error) 'unicodeescape' codec can't decode bytes in position 7-8: malformed \\N "
            'character escape (line 9: \'"""Create \\\\Nsym component."""\')',
            id="the-same-when-compiled",
        ),
        pytest.param(
            _line_after_component(lambda patched: "[][0]" if patched else "1 / 0"),
            "the released code fails: ZeroDivisionError: division by zero (line 12: '1 / 0'); "
            "the patched code fails: IndexError: list index out of range (line 12: '[][0]')",
            id="otherwise",
        ),
    ],
)
def test_code_that_fails_with_the_patch_and_without(
    tmp_path, pdk, upstream, monkeypatch, capsys, edit, error
):
    """The generator's text edited (a double) so that the code fails with the
    patch and without it, where the builder builds: the failure is the
    description's (it could not be run), with the reason, not a fault of
    the patch's lines."""
    own = upstream.from_yaml_to_code

    def edited(yaml_text, function_name=None):
        patched = upstream._generate_placement_code is patch_module._generate_placement_code
        return edit(own(yaml_text, function_name=function_name), patched)

    monkeypatch.setattr(upstream, "from_yaml_to_code", edited)
    write(tmp_path, "sym.yaml", SYMMETRIC)
    assert measure("sym.yaml") == 2
    out = capsys.readouterr().out
    assert f"sym.yaml: error: {error}\n" in out
    assert "fault" not in out
    assert out.endswith(
        "check --measure: 1 description: 0 affected, 0 not affected, 1 could not be read, "
        "built or run; 0 instances measured wrong, 0 flagged by the rules but measured right\n"
    )


def test_an_instance_the_rules_miss_is_this_packages_fault(tmp_path, pdk, monkeypatch, capsys):
    """Rules that miss the first instance they should flag (a double): what
    is measured says so."""
    write(tmp_path, "sym.yaml", SYMMETRIC)
    real = rules.affected
    monkeypatch.setattr(rules, "affected", lambda data: real(data)[1:])
    assert measure("sym.yaml") == 2
    assert (
        "sym.yaml: error: w: the released code places it otherwise than the builder "
        "(origin off by (-10, 0)), and the rules do not flag it: a fault of this package, "
        "please report it\n"
    ) in capsys.readouterr().out


def test_an_unsafe_description_is_never_run(tmp_path, pdk, capsys):
    """Instance names are written into the code as they stand: the first one
    opens a file when the code runs, the second is mirrored and holds a line
    break, which a line naming it would print as it stands.  Refused as check
    refuses it, before anything is built, and without affected instances."""
    opens = "x = open('ran', 'w') or 1; x"
    forged = "a\\nother.yaml:1:1: b"
    write(
        tmp_path,
        "unsafe.yaml",
        f'instances:\n  "{opens}": {{component: bend}}\n  "{forged}": {{component: bend}}\n'
        f'placements:\n  "{forged}": {{mirror: true}}\n',
    )
    assert command.main(["check", "--json", "unsafe.yaml"]) == 2
    (checked,) = json.loads(capsys.readouterr().out)["descriptions"]
    assert checked["affected"] == [] and "cannot be generated safely" in checked["error"]
    assert measure("--json", "unsafe.yaml") == 2
    (measured,) = json.loads(capsys.readouterr().out)["descriptions"]
    assert measured == {**checked, "faults": []}
    assert measure("unsafe.yaml") == 2
    assert capsys.readouterr().out == (
        f"unsafe.yaml: error: {checked['error']}\n"
        "check --measure: 1 description: 0 affected, 0 not affected, 0 could not be read, "
        "built or run, 1 cannot be generated safely; 0 instances measured wrong, 0 flagged by "
        "the rules but measured right\n"
    )
    assert not (tmp_path / "ran").exists()


@pytest.mark.parametrize(
    ("picture_taken", "status", "said"),
    [
        pytest.param(False, 1, "  picture: pics/x\\n", id="picture"),
        pytest.param(True, 2, "./x\\nother.yaml:1:1: forged.yaml: error: cannot write", id="error"),
    ],
)
def test_a_path_cannot_forge_a_line(tmp_path, pdk, capsys, picture_taken, status, said):
    """A file name with a line break is written with the break escaped, in
    its lines, its picture's and an error that names the picture (a folder
    where the picture goes): no line of the output is another file's
    annotation."""
    name = "x\nother.yaml:1:1: forged"
    write(tmp_path, f"{name}.yaml", SYMMETRIC)
    if picture_taken:
        (tmp_path / "pics" / f"{name}.svg").mkdir(parents=True)
    assert measure("--picture", "pics", ".") == status
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 8
    assert said in "\n".join(lines)
    assert all(
        line.startswith(("./x\\nother.yaml", "  picture: pics/x\\n", "check")) for line in lines
    )


def test_each_run_has_a_name_of_its_own(tmp_path, pdk, upstream, capsys):
    """Cells built before under the description's name and the generator's
    default function name are not taken for its builds, two descriptions of
    one name are each built as they are, and the table of built cells is
    left as it was found."""
    import quillmask
    from quillmask.component import Component

    table = quillmask.cells
    table.update(sym=Component("sym"), create_component=Component("other"))
    before = dict(table)
    write(tmp_path, "a.yaml", SYMMETRIC)
    # The same name, every instance placed right.
    write(tmp_path, "b.yaml", SYMMETRIC.replace("rotation: 180, xmin: 0", "rotation: 180, x: 0"))
    assert measure("--json", "a.yaml", "b.yaml") == 1
    first, second = json.loads(capsys.readouterr().out)["descriptions"]
    assert first["affected"][0]["measured"] == {
        "dx": -10.0,
        "dy": 0.0,
        "rotation": 0.0,
        "mirrored": False,
    }
    assert [a["instance"] for a in second["affected"]] == ["s", "t", "b", "p"]
    assert second["faults"] == []
    assert quillmask.cells is table and table == before


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def test_progress_on_a_terminal(tmp_path, pdk, monkeypatch, capsys):
    for index in range(3):
        write(tmp_path, f"d{index}.yaml", PLAIN)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert measure(".") == 0
    assert "\rcheck --measure: 1/3 ./d0.yaml" in terminal.getvalue()
    assert terminal.getvalue().endswith("\r\x1b[K")


def _label_boxes(svg: ElementTree.Element) -> list[tuple[float, float, float, float]]:
    """The boxes of the instances' labels (rounded rectangles)."""
    return [
        tuple(float(rect.get(key)) for key in ("x", "y", "width", "height"))
        for rect in svg.iter("{http://www.w3.org/2000/svg}rect")
        if rect.get("rx") == "3"
    ]


def test_pictures(tmp_path, pdk, capsys):
    """One SVG per affected description, under the folder as the
    descriptions are below theirs; every instance and port named, and no
    label on another."""
    write(tmp_path, "designs/sub/sym.yaml", SYMMETRIC)
    write(tmp_path, "designs/plain.yaml", PLAIN)
    assert measure("--picture", "pictures", "designs") == 1
    assert "  picture: pictures/sub/sym.svg\n" in capsys.readouterr().out
    assert sorted(p.relative_to("pictures").as_posix() for p in Path("pictures").rglob("*")) == [
        "sub",
        "sub/sym.svg",
    ]
    svg = ElementTree.parse("pictures/sub/sym.svg").getroot()
    texts = [text.text for text in svg.iter("{http://www.w3.org/2000/svg}text")]
    for label in ("w: wrong", "w (builder)", "s", "t", "b: wrong", "p: wrong", "h"):
        assert label in texts
    for port in ("o1", "o2", "o3", "o4", "e", "w"):
        assert port in texts
    boxes = _label_boxes(svg)
    assert len(boxes) == 9  # six on the shapes, three at the builder's outlines
    for i, (x, y, w, h) in enumerate(boxes):
        for x2, y2, w2, h2 in boxes[i + 1 :]:
            assert x + w <= x2 or x2 + w2 <= x or y + h <= y2 or y2 + h2 <= y
    assert measure("--json", "--picture", "pictures", "designs") == 1
    entries = json.loads(capsys.readouterr().out)["descriptions"]
    assert [e["picture"] for e in entries] == [None, "pictures/sub/sym.svg"]


def test_pictures_beside_a_symbolic_link_loop(tmp_path, pdk, capsys):
    """Links that lead to each other among the descriptions are reported,
    and the pictures of the others drawn all the same."""
    write(tmp_path, "d/sym.yaml", SYMMETRIC)
    (tmp_path / "d/a.yaml").symlink_to("b.yaml")
    (tmp_path / "d/b.yaml").symlink_to("a.yaml")
    assert measure("--picture", "pics", "d", "d/a.yaml") == 2
    out = capsys.readouterr().out
    for name in ("d/a.yaml", "d/b.yaml", "d/a.yaml"):
        assert f"{name}: error: a symbolic link that leads back to itself (a loop)\n" in out
    assert "  picture: pics/sym.svg\n" in out
    assert out.endswith(
        "check --measure: 4 descriptions: 1 affected, 0 not affected, 3 could not be read, "
        "built or run; 3 instances measured wrong, 2 flagged by the rules but measured right\n"
    )


def test_the_readmes_picture_is_current(upstream, monkeypatch, tmp_path, capsys):
    """examples/measured.svg, shown in the README, is what --picture draws
    for examples/measured.yaml; to draw it anew, from the checkout:
    PYTHONPATH=tests/upstream python -m tessarin.core.from_yaml_gen_patch_cli
    check --measure --import examples.demo_library --picture examples examples/measured.yaml"""
    monkeypatch.chdir(ROOT)
    monkeypatch.delitem(sys.modules, "examples.demo_library", raising=False)
    argv = ["--import", "examples.demo_library", "--picture", tmp_path, "examples/measured.yaml"]
    assert command.main(["check", "--measure", *map(str, argv)]) == 1
    sys.modules.pop("examples.demo_library", None)
    drawn = (tmp_path / "measured.svg").read_text()
    assert drawn == (ROOT / "examples" / "measured.svg").read_text()
