"""The command from-yaml-gen-patch, installed with the module: regenerate,
run in this process through main() (the stand-in upstream library on the
path), finding descriptions, and, for the two ways of starting it, the
command as a program (check has tests of its own, in test_cli_check.py)."""

from __future__ import annotations

import io
import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import yaml

import tessarin.core.from_yaml_gen_patch as patch_module
from conftest import UPSTREAM_DIR
from tessarin.core.from_yaml_gen_patch_cli import command, files, regenerate

SCRIPT = Path(sys.executable).with_name("from-yaml-gen-patch")


def run(*argv: str | Path) -> int:
    return command.main([str(a) for a in argv])


def write(folder: Path, name: str, text: str) -> Path:
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


MIRRORED = """\
    name: mirrored
    instances:
      u1: {component: bend}
      u2: {component: bend}
      u5: {component: pad}
      u7: {component: bend}
    placements:
      u2: {mirror: o3, x: 4}
      u5: {xmin: "u2,o2", y: 0}
    connections:
      u7,o1: u2,o2
"""
PLAIN = """\
    name: plain
    instances:
      a: {component: bend}
      b: {component: pad}
    placements:
      a: {rotation: 90, x: 5, y: 2}
      b: {xmin: "a,o2", ymin: 0}
    routes:
      r1: {links: {}}
"""
BROKEN = "name: broken\ninstances:\n  a: {component: bend\n"


def test_finds_descriptions(tmp_path, monkeypatch):
    for name in ("b.yaml", "a.yml", "sub/c.YAML", "sub/d.txt", ".hidden/e.yaml", "sub/.f/g.yaml"):
        write(tmp_path, name, PLAIN)
    monkeypatch.chdir(tmp_path)
    found = list(files.find([".", "b.yaml", "sub/d.txt", "sub"]))
    assert [f.shown for f in found] == ["./a.yml", "./b.yaml", "./sub/c.YAML", "sub/d.txt"]
    assert [f.root for f in found] == [Path("."), Path("."), Path("."), None]


# --- regenerate --------------------------------------------------------------


def generated(upstream, text: str, name: str, *, patched: bool) -> str:
    """The upstream generator's code for ``text``, with the patch or without."""
    saved = upstream._generate_placement_code
    if patched:
        patch_module.apply()
    try:
        return upstream.from_yaml_to_code(textwrap.dedent(text), function_name=name)
    finally:
        upstream._generate_placement_code = saved


@pytest.fixture
def project(tmp_path, upstream):
    """Descriptions and the files generated from them before the patch: one
    untouched, one edited by hand, one already regenerated, one never
    generated, one unaffected and untouched."""
    folder = tmp_path / "designs"
    texts = {
        "pristine": MIRRORED.replace("name: mirrored", "name: pristine"),
        "edited": MIRRORED.replace("name: mirrored", "name: edited"),
        "current": MIRRORED.replace("name: mirrored", "name: current"),
        "new": MIRRORED.replace("name: mirrored", "name: new"),
        "plain": PLAIN,
    }
    for name, text in texts.items():
        write(folder, f"{name}.yaml", text)
    for name in ("pristine", "edited", "plain"):
        (folder / f"{name}.py").write_text(generated(upstream, texts[name], name, patched=False))
    with (folder / "edited.py").open("a") as edited:
        edited.write("# checked by hand\n")
    (folder / "current.py").write_text(
        generated(upstream, texts["current"], "current", patched=True)
    )
    return folder, {name: textwrap.dedent(text) for name, text in texts.items()}


def contents(folder: Path) -> dict[str, str]:
    return {p.name: p.read_text() for p in sorted(folder.iterdir())}


def test_regenerate_replaces_only_the_generators_files(upstream, project, capsys):
    folder, texts = project
    before = contents(folder)
    assert run("regenerate", folder) == 1
    after = contents(folder)
    for name in ("pristine", "new", "plain"):
        assert after[f"{name}.py"] == generated(upstream, texts[name], name, patched=True)
    assert after["edited.py"] == before["edited.py"]
    assert after["current.py"] == before["current.py"]
    out = capsys.readouterr().out.splitlines()
    assert out == [
        f"{folder}/edited.yaml -> {folder}/edited.py: left alone: it is neither the unpatched nor "
        "the patched generator's text for this description (edited by hand, or generated with "
        "other options); --force replaces it",
        f"{folder}/new.yaml -> {folder}/new.py: written: a new file",
        f"{folder}/plain.yaml -> {folder}/plain.py: written: it replaces the unpatched "
        "generator's file",
        f"{folder}/pristine.yaml -> {folder}/pristine.py: written: it replaces the unpatched "
        "generator's file",
        "regenerate: 5 descriptions: 3 written, 1 already current, 1 left alone, 0 failed",
    ]
    # Run again: everything the command may touch is current.
    assert run("regenerate", "--force", folder) == 0
    assert contents(folder)["edited.py"] == generated(
        upstream, texts["edited"], "edited", patched=True
    )
    assert capsys.readouterr().out.splitlines()[-1] == (
        "regenerate: 5 descriptions: 1 written, 4 already current, 0 left alone, 0 failed"
    )


def test_dry_run_and_only_affected(upstream, project, capsys):
    folder, _ = project
    before = contents(folder)
    assert run("regenerate", "--dry-run", "--only-affected", "--quiet", folder) == 1
    assert contents(folder) == before
    assert capsys.readouterr().out.splitlines() == [
        f"{folder}/edited.yaml -> {folder}/edited.py: would be left alone: it is neither the "
        "unpatched nor the patched generator's text for this description (edited by hand, or "
        "generated with other options); --force replaces it",
        "regenerate --dry-run: 5 descriptions: 2 would be written, 1 already current, "
        "1 would be left alone, 0 failed, 1 skipped (not affected)",
    ]
    assert run("regenerate", "--only-affected", "--quiet", folder / "plain.yaml") == 0
    # A dry run fails while a file is not current: what a CI job needs.
    assert run("regenerate", "--dry-run", "--quiet", folder / "pristine.yaml") == 1
    assert run("regenerate", "--dry-run", "--quiet", folder / "current.yaml") == 0
    assert contents(folder) == before


def test_a_failing_description_stops_no_other(upstream, tmp_path, capsys):
    write(tmp_path, "a.yaml", MIRRORED)
    write(tmp_path, "b.yaml", BROKEN)
    write(
        tmp_path,
        "c.yaml",
        "name: c\ninstances: {a: {component: bend}}\nplacements: {a: {angle: 1}}\n",
    )
    write(tmp_path, "d.yaml", "name: '---'\ninstances: {}\n")
    write(tmp_path, "e.yaml", PLAIN)
    assert run("regenerate", "--quiet", tmp_path) == 2
    assert sorted(p.name for p in tmp_path.glob("*.py")) == ["mirrored.py", "plain.py"]
    assert capsys.readouterr().out.splitlines() == [
        f"{tmp_path}/b.yaml: failed: cannot read the YAML: expected ',' or '}}', but got "
        "'<stream end>' at line 4, column 1 (while parsing a flow mapping at line 3, column 6)",
        f"{tmp_path}/c.yaml -> {tmp_path}/c.py: failed: the upstream generator refused it: "
        "ValueError: a: not placement fields: angle",
        f"{tmp_path}/d.yaml: failed: its name '---' has no letter or digit to make a function "
        "name of",
        "regenerate: 5 descriptions: 2 written, 0 already current, 0 left alone, 3 failed",
    ]


def half_then(error: BaseException):
    """A write that stops halfway through its data with ``error``."""

    def write_all(descriptor: int, data: bytes) -> None:
        os.write(descriptor, data[: len(data) // 2])
        raise error

    return write_all


@pytest.mark.parametrize(
    ("failure", "status"),
    [
        pytest.param(half_then(OSError(28, "No space left on device")), 2, id="disk-full"),
        pytest.param(half_then(KeyboardInterrupt()), 130, id="interrupted"),
    ],
)
def test_an_interrupted_write_leaves_the_old_file_whole(
    project, monkeypatch, capsys, failure, status
):
    folder, _ = project
    before = contents(folder)
    monkeypatch.setattr(files, "_write_all", failure)
    assert run("regenerate", folder / "pristine.yaml", folder / "plain.yaml") == status
    assert contents(folder) == before  # no temporary file left, the old files whole
    out = capsys.readouterr().out
    if status == 2:  # the second description was tried too
        assert f"{folder}/plain.py: failed: cannot write it: [Errno 28] No space left" in out


def test_a_failed_rename_leaves_no_temporary_file(project, monkeypatch):
    folder, _ = project
    before = contents(folder)

    def refuse(*_):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(files.os, "replace", refuse)
    assert run("regenerate", "--quiet", folder / "pristine.yaml") == 2
    assert contents(folder) == before


def test_permissions_are_kept(project):
    folder, _ = project
    (folder / "pristine.py").chmod(0o640)
    umask = os.umask(0o027)
    try:
        assert run("regenerate", "--quiet", folder) == 1
    finally:
        os.umask(umask)
    assert stat.S_IMODE((folder / "pristine.py").stat().st_mode) == 0o640
    assert stat.S_IMODE((folder / "new.py").stat().st_mode) == 0o666 & ~files._umask()


def test_output_dir_keeps_the_layout(upstream, tmp_path, capsys):
    write(tmp_path, "in/top.yaml", MIRRORED)
    write(tmp_path, "in/sub/deep.yaml", PLAIN)
    out = tmp_path / "out"
    assert run("regenerate", "--quiet", "--output-dir", out, tmp_path / "in") == 0
    assert sorted(str(p.relative_to(out)) for p in out.rglob("*.py")) == [
        "mirrored.py",
        "sub/plain.py",
    ]
    assert not list((tmp_path / "in").rglob("*.py"))


def test_two_descriptions_for_one_file(upstream, tmp_path, capsys):
    write(tmp_path, "a.yaml", MIRRORED)
    write(tmp_path, "b.yaml", MIRRORED)
    assert run("regenerate", "--quiet", tmp_path) == 2
    assert capsys.readouterr().out.splitlines()[0] == (
        f"{tmp_path}/b.yaml -> {tmp_path}/mirrored.py: failed: its file {tmp_path}/mirrored.py is "
        f"also the file of {tmp_path}/a.yaml; give them other names"
    )
    assert (tmp_path / "mirrored.py").read_text() == generated(
        upstream, MIRRORED, "mirrored", patched=True
    )


@pytest.mark.parametrize("whose", ["its-own", "another-descriptions"])
def test_a_description_is_never_written_over(upstream, tmp_path, capsys, whose):
    """A description given by name may have any suffix: the code of one named
    after that file never replaces it, --force or not."""
    unnamed = textwrap.dedent(MIRRORED).replace("name: mirrored\n", "")
    chip = tmp_path / "chip.py"
    chip.write_text(unnamed)
    given = [chip]
    if whose == "another-descriptions":
        given.append(write(tmp_path, "other.yaml", MIRRORED.replace("mirrored", "chip")))
    assert run("regenerate", "--force", "--quiet", *given) == 2
    assert chip.read_text() == unnamed
    assert "is a description of this run; it is never written over" in capsys.readouterr().out


def test_a_link_is_never_replaced(upstream, tmp_path, capsys):
    write(tmp_path, "m.yaml", MIRRORED)
    elsewhere = write(tmp_path, "elsewhere.txt", "kept\n")
    (tmp_path / "mirrored.py").symlink_to(elsewhere)
    assert run("regenerate", "--force", "--quiet", tmp_path / "m.yaml") == 2
    assert (tmp_path / "mirrored.py").is_symlink() and elsewhere.read_text() == "kept\n"


@pytest.mark.parametrize("applied_before", [False, True], ids=["unpatched", "applied-before"])
def test_the_upstream_generator_is_left_as_found(upstream, project, capsys, applied_before):
    """The unpatched text comes from the upstream's own function, taken when
    the command starts; when the patch was applied before that, no file can
    be told to be the unpatched one, and every such file is left alone."""
    folder, _ = project
    original = upstream._generate_placement_code
    if applied_before:
        patch_module.apply()
    before = upstream._generate_placement_code
    assert run("regenerate", "--quiet", folder / "pristine.yaml", folder / "current.yaml") == (
        1 if applied_before else 0
    )
    assert upstream._generate_placement_code is before
    assert upstream._generate_placement_code is not original or not applied_before
    err = capsys.readouterr().err
    assert ("the patch was applied before this command started" in err) == applied_before


def test_import_comes_first(upstream, project, tmp_path, monkeypatch, capsys):
    """A user's module imported with --import may apply the patch itself:
    the upstream's own lines are taken before it, so a pristine file is still
    recognised."""
    folder, texts = project
    write(
        tmp_path,
        "user_library.py",
        """\
        import tessarin.core.from_yaml_gen_patch as patch
        patch.apply()
        ACTIVE = True
    """,
    )
    monkeypatch.chdir(tmp_path)
    monkeypatch.delitem(sys.modules, "user_library", raising=False)
    assert run("regenerate", "--import", "user_library", folder / "pristine.yaml") == 0
    assert sys.modules["user_library"].ACTIVE
    assert (folder / "pristine.py").read_text() == generated(
        upstream, texts["pristine"], "pristine", patched=True
    )
    before = contents(folder)
    assert run("regenerate", "--import", "no_such_library", folder) == 2
    assert "--import: cannot import no_such_library: ModuleNotFoundError" in capsys.readouterr().err
    assert contents(folder) == before


# --- naming ------------------------------------------------------------------

# the name given, the function and file name made of it (None: refused)
NAMES = [
    ("ring", "ring"),
    ("my-chip v2", "my_chip_v2"),
    ("2x2", "_2x2"),
    ("class", "class_"),
    ("../x", "_x"),
    ("a/../../b", "a_b"),
    ("café", "café"),
    ("", None),
    ("---", None),
    ("__init__", None),
]


@pytest.mark.parametrize(("given", "made"), NAMES)
def test_names(given, made):
    if made is None:
        with pytest.raises(regenerate.NamingError, match=f"^its name {given!r} "):
            regenerate.identifier_of(given)
        return
    name = regenerate.identifier_of(given)
    assert name.identifier == made
    assert (name.note is None) == (given == made)


@pytest.mark.parametrize(
    ("description", "source", "made"),
    [
        ({"name": "top"}, "name", "top"),
        ({}, "name", "chip_a"),
        ({"name": None}, "name", "chip_a"),
        ({"name": "top"}, "file", "chip_a"),
        ({"name": 42}, "name", None),
    ],
)
def test_name_from_the_description_or_its_file(description, source, made):
    path = Path("designs/chip-a.yaml")
    if made is None:
        with pytest.raises(regenerate.NamingError, match="^its name is 42, not text"):
            regenerate.name_of(description, path, source)
    else:
        assert regenerate.name_of(description, path, source).identifier == made


def test_a_name_never_leads_out_of_the_folder(upstream, tmp_path, capsys):
    folder = tmp_path / "designs"
    write(folder, "d.yaml", "name: ../../escape\ninstances: {a: {component: bend}}\n")
    assert run("regenerate", folder / "d.yaml") == 0
    assert [p.name for p in tmp_path.rglob("*.py")] == ["_escape.py"]
    assert (folder / "_escape.py").read_text().startswith("def _escape(c):\n")
    assert capsys.readouterr().out.startswith(
        f"{folder}/d.yaml: note: its name '../../escape' is not a Python identifier: "
        "function and file named _escape\n"
    )


# --- as a program ------------------------------------------------------------


@pytest.mark.parametrize(
    "program",
    [[str(SCRIPT)], [sys.executable, "-m", "tessarin.core.from_yaml_gen_patch_cli"]],
    ids=["console-script", "python-m"],
)
def test_both_ways_of_starting_it(tmp_path, program):
    path = write(tmp_path, "m.yaml", MIRRORED)
    result = subprocess.run([*program, "check", path], capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout.startswith(f"{path}: 3 of 4 instances affected\n")
    version = subprocess.run([*program, "--version"], capture_output=True, text=True, timeout=60)
    assert version.stdout.split()[-1] == patch_module.__version__
    env = {**os.environ, "PYTHONPATH": str(UPSTREAM_DIR)}
    regen = subprocess.run(
        [*program, "regenerate", "--quiet", path],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert regen.returncode == 0, regen.stderr
    assert (tmp_path / "mirrored.py").exists()


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


@pytest.mark.parametrize("quiet", [False, True])
def test_progress_only_on_a_terminal(tmp_path, capsys, monkeypatch, quiet):
    for index in range(3):
        write(tmp_path, f"d{index}.yaml", PLAIN)
    run("check", tmp_path)
    assert capsys.readouterr().err == ""  # piped: no progress
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    run("check", *(["--quiet"] if quiet else []), tmp_path)
    shown = terminal.getvalue()
    assert ("\rcheck: 1/3 " in shown) != quiet
    assert shown.endswith("\r\x1b[K") != quiet  # the line is cleared at the end


HOOKS = {
    hook["id"]: hook
    for hook in yaml.safe_load(
        (Path(__file__).parent.parent / ".pre-commit-hooks.yaml").read_text()
    )
}


def hook(name: str, *paths: Path) -> int:
    """Runs the pre-commit hook `name` as pre-commit does, on `paths`."""
    program, *argv = HOOKS[name]["entry"].split()
    assert program == "from-yaml-gen-patch"
    return run(*argv, *paths)


def test_pre_commit_hooks(upstream, project, capsys):
    """The commit hook fails while the code of a description that needs the
    patch is stale, and passes once it is regenerated, whatever the
    descriptions that need no patch have; the check hook keeps failing on such
    a description, so it only runs when asked for."""
    folder, _ = project
    current = "from-yaml-gen-patch-current"
    assert hook(current, folder / "pristine.yaml", folder / "plain.yaml") == 1
    assert hook(current, folder / "current.yaml", folder / "plain.yaml") == 0
    assert run("regenerate", "--quiet", folder / "pristine.yaml") == 0
    assert hook(current, folder / "pristine.yaml") == 0
    assert hook("from-yaml-gen-patch-check", folder / "pristine.yaml") == 1
    assert HOOKS["from-yaml-gen-patch-check"]["stages"] == ["manual"]
    assert "stages" not in HOOKS[current]
