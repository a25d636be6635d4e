"""regenerate, and the files it finds and writes: the files as users saved
them, what it imports, races with editors and other runs, and every bad input
a clear failure that stops no other description."""

from __future__ import annotations

import errno
import fcntl
import io
import json
import os
import pty
import re
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import textwrap
import unicodedata
from pathlib import Path

import pytest
import yaml

import tessarin.core.from_yaml_gen_patch as patch_module
from commands import BROKEN, MIRRORED, PLAIN, SCRIPT, run, write
from conftest import UPSTREAM_DIR
from tessarin.core.from_yaml_gen_patch_cli import (
    command,
    files,
    importing,
    naming,
    regenerate,
    rules,
)

pytestmark = pytest.mark.stand_in

RECORD = Path(__file__).parent / "data" / "released" / "cases.jsonl"
HOOKS_FILE = Path(__file__).parent.parent / ".pre-commit-hooks.yaml"


LEFT_ALONE_EDITED = (
    "left alone: it is neither the unpatched nor the patched generator's text for this "
    "description (edited by hand, or generated with other options); --force replaces it"
)


def named(text: str, name: str) -> str:
    return textwrap.dedent(text).replace("name: mirrored", f"name: {name}")


def generated(upstream, text: str, name: str | None, *, patched: bool) -> str:
    """The upstream generator's code for ``text``, with the patch or without,
    with ``function_name`` when ``name`` is given."""
    saved = upstream._generate_placement_code
    if patched:
        patch_module.apply()
    try:
        if name is None:
            return upstream.from_yaml_to_code(textwrap.dedent(text))
        return upstream.from_yaml_to_code(textwrap.dedent(text), function_name=name)
    finally:
        upstream._generate_placement_code = saved


def contents(folder: Path) -> dict[str, bytes]:
    return {
        str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()
    }


@pytest.fixture
def project(tmp_path, upstream):
    """Descriptions and the files generated from them before the patch: one
    untouched, one edited by hand, one already regenerated, one never
    generated, one unaffected and untouched."""
    folder = tmp_path / "designs"
    texts = {
        "pristine": named(MIRRORED, "pristine"),
        "edited": named(MIRRORED, "edited"),
        "current": named(MIRRORED, "current"),
        "new": named(MIRRORED, "new"),
        "plain": textwrap.dedent(PLAIN),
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
    return folder, texts


# --- what is replaced, and how ------------------------------------------------


def test_regenerate_replaces_only_the_generators_files(upstream, project, capsys):
    folder, texts = project
    before = contents(folder)
    assert run("regenerate", folder) == 1
    after = contents(folder)
    for name in ("pristine", "new", "plain"):
        assert after[f"{name}.py"] == generated(upstream, texts[name], name, patched=True).encode()
    assert after["edited.py"] == before["edited.py"]
    assert after["current.py"] == before["current.py"]
    assert capsys.readouterr().out.splitlines() == [
        f"{folder}/edited.yaml -> {folder}/edited.py: {LEFT_ALONE_EDITED}",
        f"{folder}/new.yaml -> {folder}/new.py: written: a new file",
        f"{folder}/plain.yaml -> {folder}/plain.py: written: it replaces the unpatched "
        "generator's file",
        f"{folder}/pristine.yaml -> {folder}/pristine.py: written: it replaces the unpatched "
        "generator's file",
        "regenerate: 5 descriptions: 3 written, 1 already current, 1 left alone, 0 failed",
    ]
    # --force replaces the edited file too, keeping its final newline; then
    # everything is current.
    assert run("regenerate", "--force", folder) == 0
    assert (
        contents(folder)["edited.py"]
        == (generated(upstream, texts["edited"], "edited", patched=True) + "\n").encode()
    )
    assert capsys.readouterr().out.splitlines()[-1] == (
        "regenerate: 5 descriptions: 1 written, 4 already current, 0 left alone, 0 failed"
    )


def record_cases(count: int) -> list[dict]:
    """The first ``count`` cases of the released library's record whose
    released text the patch changes."""
    cases = []
    with RECORD.open() as record:
        for line in record:
            case = json.loads(line)
            if case["released_text"] is not None and case.get("released_wrong"):
                cases.append(case)
            if len(cases) == count:
                return cases
    raise AssertionError("the record has too few such cases")


# How users have the generator's text in their files: (id, the form the
# text is saved in, whether the file is named after the description's file
# rather than its name, whether the function has the generator's default
# name).  The released text itself, from the record, is saved.
SAVED = [
    ("as-generated", lambda t: t, False, True),
    ("final-newline", lambda t: t + "\n", False, True),
    ("crlf", lambda t: t.replace("\n", "\r\n") + "\r\n", False, True),
    ("crlf-no-final-newline", lambda t: t.replace("\n", "\r\n"), True, True),
    ("blank-lines-at-the-end", lambda t: t + "\n\n\n", True, True),
    ("named-function", lambda t: t + "\n", True, False),
    ("byte-order-mark", lambda t: "\ufeff" + t.replace("\n", "\r\n") + "\r\n", False, False),
]


def test_files_as_users_saved_them(upstream, tmp_path, capsys):
    """Every file that is the released generator's text, in any of the forms
    users save it in, is replaced in place with its form and its function's
    name kept; an edited one among them is left alone; a second run changes
    nothing."""
    folder = tmp_path / "designs"
    cases = record_cases(len(SAVED) + 1)
    expected = {}
    for (_, form, by_file, default), case in zip(SAVED, cases, strict=False):
        stem = f"chip_{case['name']}" if by_file else case["name"]
        write(folder, f"{stem}.yaml", case["description"])
        function = None if default else stem
        text = (
            case["released_text"]
            if default
            else (generated(upstream, case["description"], function, patched=False))
        )
        (folder / f"{stem}.py").write_bytes(form(text).encode())
        patched = generated(upstream, case["description"], function, patched=True)
        assert patched != text
        expected[f"{stem}.py"] = form(patched).encode()
    edited = cases[-1]
    write(folder, f"{edited['name']}.yaml", edited["description"])
    mine = edited["released_text"].replace("# Create instances", "# Create the instances") + "\n"
    (folder / f"{edited['name']}.py").write_text(mine)
    expected[f"{edited['name']}.py"] = mine.encode()

    assert run("regenerate", "--quiet", folder) == 1
    after = contents(folder)
    assert {name: after[name] for name in expected} == expected
    assert set(after) == set(expected) | {f"{p.stem}.yaml" for p in folder.glob("*.yaml")}
    assert capsys.readouterr().out.splitlines() == [
        f"{folder}/{edited['name']}.yaml -> {folder}/{edited['name']}.py: {LEFT_ALONE_EDITED}",
        f"regenerate: {len(SAVED) + 1} descriptions: {len(SAVED)} written, 0 already current, "
        "1 left alone, 0 failed",
    ]
    assert run("regenerate", "--quiet", folder) == 1
    assert contents(folder) == after
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"regenerate: {len(SAVED) + 1} descriptions: 0 written, {len(SAVED)} already current, "
        "1 left alone, 0 failed"
    )


# Files that differ from the generator's text in anything but the line ends
# and the final newlines: each is an edit.
EDITS = [
    ("mixed-line-ends", lambda t: t.replace("\n", "\r\n", 3)),
    ("lone-carriage-return", lambda t: t.replace("\n", "\r", 1)),
    ("trailing-space", lambda t: t.replace("\n", " \n", 1)),
    ("blank-line-first", lambda t: "\n" + t),
    ("a-second-function", lambda t: t + "\n\n\ndef helper():\n    pass\n"),
    ("not-utf8", lambda t: t.encode("utf-16")),
    ("not-python", lambda t: t.replace("def ", "def def ")),
]


@pytest.mark.parametrize("edit", [e[1] for e in EDITS], ids=[e[0] for e in EDITS])
def test_any_other_difference_is_an_edit(upstream, tmp_path, capsys, edit):
    description = write(tmp_path, "mirrored.yaml", MIRRORED)
    saved = edit(generated(upstream, MIRRORED, None, patched=False))
    data = saved if isinstance(saved, bytes) else saved.encode()
    (tmp_path / "mirrored.py").write_bytes(data)
    assert run("regenerate", "--quiet", description) == 1
    assert (tmp_path / "mirrored.py").read_bytes() == data
    assert LEFT_ALONE_EDITED in capsys.readouterr().out


# The files there before the run (the generator's text before the patch or
# after it, or a file of the user's); the description is chip.yaml, named
# top; the file its code goes to (None: which one cannot be told), and the
# exit status.
WHICH_FILE = [
    ("only-the-files-name", {"chip.py": "unpatched"}, "chip.py", 0),
    ("only-the-descriptions-name", {"top.py": "unpatched"}, "top.py", 0),
    (
        "both-the-generators-the-files-name-first",
        {"chip.py": "unpatched", "top.py": "unpatched"},
        "chip.py",
        0,
    ),
    ("the-generators-after-the-name", {"chip.py": "mine", "top.py": "unpatched"}, "top.py", 0),
    ("the-generators-after-the-file", {"chip.py": "unpatched", "top.py": "mine"}, "chip.py", 0),
    ("the-generators-current", {"chip.py": "mine", "top.py": "patched"}, "top.py", 0),
    ("only-one-not-the-generators", {"chip.py": "mine"}, "chip.py", 1),
    ("both-not-the-generators", {"chip.py": "mine", "top.py": "mine"}, None, 1),
    ("neither-a-new-one-after-the-name", {}, "top.py", 0),
]


@pytest.mark.parametrize("output_dir", [False, True], ids=["beside", "output-dir"])
@pytest.mark.parametrize(
    ("present", "target", "status"), [w[1:] for w in WHICH_FILE], ids=[w[0] for w in WHICH_FILE]
)
def test_which_file(upstream, tmp_path, capsys, present, target, status, output_dir):
    """The file that is the generator's text for the description is its
    file; a file that may be the user's own is never replaced, nor offered
    to --force, while another is the generator's; of two that are not, which
    one holds the code cannot be told, and neither is replaced, --force or
    not."""
    text = named(MIRRORED, "top")
    description = write(tmp_path / "in", "chip.yaml", text)
    folder = tmp_path / "out" if output_dir else tmp_path / "in"
    folder.mkdir(exist_ok=True)
    saved = {
        "unpatched": generated(upstream, text, None, patched=False),
        "patched": generated(upstream, text, None, patched=True),
        "mine": "def chip():\n    return 'mine'\n",
    }
    before = {name: saved[kind] for name, kind in present.items()}
    for name, data in before.items():
        (folder / name).write_text(data)
    arguments = ["--output-dir", folder] if output_dir else []
    assert run("regenerate", *arguments, description) == status
    out = capsys.readouterr().out
    expected = dict(before)
    if target is None:
        assert out.splitlines()[0] == (
            f"{description}: left alone: both {folder}/chip.py and {folder}/top.py are here, and "
            "neither is the generator's text for this description (edited by hand, or generated "
            "with other options), so which one holds its code cannot be told; move the one that "
            "does not aside, and the other is taken (--force replaces it)"
        )
        assert run("regenerate", "--force", *arguments, description) == 1
    elif present.get(target) == "mine":
        assert f"-> {folder}/{target}: left alone: " in out and "--force replaces it" in out
    else:
        assert f"-> {folder}/{target}:" in out or "1 already current" in out
        assert "--force" not in out
        function = None if target in present else "top"
        expected[target] = generated(upstream, text, function, patched=True)
    assert {p.name: p.read_text() for p in folder.glob("*.py")} == expected


def test_force_keeps_a_byte_order_mark_and_the_functions_name(upstream, tmp_path):
    """An edited file that starts with a byte order mark, replaced under
    --force: its function's name read past the mark, the mark kept."""
    description = write(tmp_path, "mirrored.yaml", MIRRORED)
    unpatched = generated(upstream, MIRRORED, None, patched=False)
    edited = unpatched.replace("# Create instances", "# Create the instances")
    (tmp_path / "mirrored.py").write_text("\ufeff" + edited + "\n")
    assert run("regenerate", "--force", "--quiet", description) == 0
    patched = generated(upstream, MIRRORED, None, patched=True)
    assert "def create_component() -> Component:" in patched
    assert (tmp_path / "mirrored.py").read_text() == "\ufeff" + patched + "\n"


# --- naming ------------------------------------------------------------------

# the name given, the function and file name made of it (None: refused)
NAMES = [
    ("ring", "ring"),
    ("my-chip v2", "my_chip_v2"),
    ("ring.v2", "ring_v2"),
    ("2x2", "_2x2"),
    ("class", "class_"),
    ("../x", "_x"),
    ("a/../../b", "a_b"),
    ("café", "café"),
    ("cafe\u0301", "café"),  # a combining accent: one letter as Python reads it
    ("ﬁlter", "filter"),  # a ligature, which Python reads as its two letters
    ("ｃｌａｓｓ", "class_"),  # full-width letters: the keyword
    ("", None),
    ("---", None),
    ("__init__", None),
    ("x" * 201, None),
]


@pytest.mark.parametrize(("given", "made"), NAMES, ids=[n[0][:12] or "empty" for n in NAMES])
def test_names(given, made):
    if made is None:
        with pytest.raises(naming.NamingError, match="^its name ") as refused:
            naming.identifier_of(given)
        assert len(str(refused.value)) < 200
        return
    name = naming.identifier_of(given)
    assert name.identifier == made == unicodedata.normalize("NFC", made)
    assert (name.note is None) == (given == made)


@pytest.mark.parametrize(
    ("description", "source", "made"),
    [
        ({"name": "top"}, "name", "top"),
        ({}, "name", "chip_a_v2"),
        ({"name": None}, "name", "chip_a_v2"),
        ({"name": "top"}, "file", "chip_a_v2"),
        ({"name": 42}, "name", "its name is 42, not text"),
        ({"name": list(range(10**6))}, "name", "its name is a list of 1000000 items, not text"),
    ],
    ids=["name", "no-name", "null-name", "name-from-file", "a-number", "a-huge-value"],
)
def test_name_from_the_description_or_its_file(description, source, made):
    path = Path("designs/chip-a.v2.yaml")
    if " " in made:
        with pytest.raises(naming.NamingError, match=f"^{made}; give it a name") as refused:
            naming.name_of(description, path, source)
        assert len(str(refused.value)) < 120
    else:
        assert naming.name_of(description, path, source).identifier == made


def test_a_name_never_leads_out_of_the_folder(upstream, tmp_path, capsys):
    folder = tmp_path / "designs"
    write(folder, "d.yaml", "name: ../../escape\ninstances: {a: {component: bend}}\n")
    assert run("regenerate", folder / "d.yaml") == 0
    assert [p.name for p in tmp_path.rglob("*.py")] == ["_escape.py"]
    assert "\ndef _escape() -> Component:\n" in (folder / "_escape.py").read_text()
    assert capsys.readouterr().out.startswith(
        f"{folder}/d.yaml: note: its name '../../escape' is not a Python identifier: "
        "function and file named _escape\n"
    )


@pytest.mark.parametrize(
    ("names", "file"),
    [(("mirrored", "mirrored"), "mirrored"), (("ﬁlter", "filter"), "filter")],
    ids=["one-name", "one-name-as-python-reads-it"],
)
def test_two_descriptions_for_one_file(upstream, tmp_path, capsys, names, file):
    write(tmp_path, "a.yaml", named(MIRRORED, names[0]))
    write(tmp_path, "b.yaml", named(MIRRORED, names[1]))
    assert run("regenerate", "--quiet", tmp_path) == 2
    assert capsys.readouterr().out.splitlines()[0] == (
        f"{tmp_path}/b.yaml -> {tmp_path}/{file}.py: failed: its file {tmp_path}/{file}.py is "
        f"also the file of {tmp_path}/a.yaml; give them other names"
    )
    assert [p.name for p in tmp_path.glob("*.py")] == [f"{file}.py"]


def test_notes(upstream, tmp_path, capsys):
    """A new file gets a note when its name was made, and when it would stand
    in for a module for scripts run from its folder (this command's own
    package among them, which the note names); --quiet prints none."""
    for name in ("json", "pydantic", "my chip", "ring", "tessarin"):
        write(tmp_path, f"{name.replace(' ', '_')}.yaml", named(MIRRORED, f"'{name}'"))
    assert run("regenerate", "--dry-run", tmp_path) == 1
    notes = [line for line in capsys.readouterr().out.splitlines() if ": note: " in line]
    assert notes == [
        f"{tmp_path}/json.yaml: note: json.py shadows the module json for scripts run from "
        f"{tmp_path} (Python finds the file there first); give the description another name "
        "if that matters",
        f"{tmp_path}/my_chip.yaml: note: its name 'my chip' is not a Python identifier: "
        "function and file named my_chip",
        f"{tmp_path}/pydantic.yaml: note: pydantic.py shadows the module pydantic for scripts "
        f"run from {tmp_path} (Python finds the file there first); give the description "
        "another name if that matters",
        f"{tmp_path}/tessarin.yaml: note: tessarin.py shadows this command's own package "
        f"tessarin for scripts run from {tmp_path}: python -m "
        "tessarin.core.from_yaml_gen_patch_cli run there imports the file instead (the "
        "from-yaml-gen-patch command is not affected); give the description another name if "
        "that matters",
    ]
    # A file of that name already in the folder is no module that is shadowed.
    (tmp_path / "helpers.py").write_text("")
    assert not importing.shadowed("helpers", [str(tmp_path)])
    assert run("regenerate", "--dry-run", "--quiet", tmp_path) == 1
    assert ": note: " not in capsys.readouterr().out


@pytest.mark.parametrize("name", ["Component", "active_library", "qm", "ValueError"])
def test_a_name_the_code_reads_is_refused(upstream, tmp_path, capsys, name):
    """``def Component()`` would make the code's ``Component()`` call itself."""
    placements = "\n  u1: {port: o1, xmin: 0}" if name == "ValueError" else ""
    description = write(
        tmp_path,
        "d.yaml",
        f"name: {name}\ninstances: {{u1: {{component: bend}}}}\nplacements:{placements or ' {}'}\n",
    )
    patch_module.apply()
    assert name in regenerate.globals_read(upstream.from_yaml_to_code(description.read_text()))
    assert run("regenerate", "--quiet", description) == 2
    assert f"failed: its function's name {name} is a name the generated code itself reads" in (
        capsys.readouterr().out
    )
    assert not list(tmp_path.glob("*.py"))


# --- what is never replaced ----------------------------------------------------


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


@pytest.mark.parametrize(
    ("link", "said"),
    [
        ("inside", "a symbolic link to another file"),
        ("outside", "a symbolic link to outside the folder"),
    ],
)
def test_a_link_is_never_replaced(upstream, tmp_path, capsys, link, said):
    folder = tmp_path / "designs"
    description = write(folder, "m.yaml", MIRRORED)
    elsewhere = write(folder if link == "inside" else tmp_path, "elsewhere.txt", "kept\n")
    (folder / "mirrored.py").symlink_to(elsewhere)
    assert run("regenerate", "--force", "--quiet", description) == 2
    assert (folder / "mirrored.py").is_symlink() and elsewhere.read_text() == "kept\n"
    assert f"{folder}/mirrored.py is {said}; links are never replaced" in capsys.readouterr().out


def test_a_file_with_other_hard_links(upstream, tmp_path, capsys):
    """Replaced, it would part from its other names: left alone unless --force,
    which replaces this name only."""
    description = write(tmp_path, "m.yaml", MIRRORED)
    old = generated(upstream, MIRRORED, "mirrored", patched=False)
    (tmp_path / "mirrored.py").write_text(old)
    os.link(tmp_path / "mirrored.py", tmp_path / "kept.py")
    assert run("regenerate", description) == 1
    assert (
        capsys.readouterr()
        .out.splitlines()[0]
        .endswith(
            "mirrored.py: left alone: it has 1 other hard link, which a new file would part from "
            "it; --force replaces it"
        )
    )
    assert (tmp_path / "mirrored.py").read_text() == old
    assert run("regenerate", "--force", description) == 0
    assert (tmp_path / "mirrored.py").read_text() == generated(
        upstream, MIRRORED, "mirrored", patched=True
    )
    assert (tmp_path / "kept.py").read_text() == old


# --- writing -------------------------------------------------------------------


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
    given = [folder / "pristine.yaml", folder / "new.yaml", folder / "plain.yaml"]
    assert run("regenerate", *given) == status
    assert contents(folder) == before  # no temporary file left, the old files whole
    out = capsys.readouterr().out
    if status == 2:  # the other descriptions were tried too
        assert f"{folder}/new.py: failed: cannot write it: No space left on device" in out
        assert f"{folder}/plain.py: failed: cannot write it: No space left on device" in out


@pytest.mark.parametrize("step", ["replace", "link"])
def test_a_failed_rename_leaves_no_temporary_file(project, monkeypatch, step):
    folder, _ = project
    before = contents(folder)

    def refuse(*_):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(files.os, step, refuse)
    given = folder / ("pristine.yaml" if step == "replace" else "new.yaml")
    assert run("regenerate", "--quiet", given) == 2
    assert contents(folder) == before


@pytest.mark.parametrize("given", ["pristine", "new"], ids=["replaced", "created"])
def test_flushed_to_the_disk_before_the_rename(project, monkeypatch, given):
    folder, _ = project
    flushed, renamed = set(), []
    real_fsync, real_replace, real_link = os.fsync, os.replace, os.link

    def fsync(descriptor):
        flushed.add(os.readlink(f"/proc/self/fd/{descriptor}"))
        real_fsync(descriptor)

    def replace(source, target):
        renamed.append(str(source) in flushed)
        real_replace(source, target)

    def link(source, target):
        renamed.append(str(source) in flushed)
        real_link(source, target)

    monkeypatch.setattr(files.os, "fsync", fsync)
    monkeypatch.setattr(files.os, "replace", replace)
    monkeypatch.setattr(files.os, "link", link)
    assert run("regenerate", "--quiet", folder / f"{given}.yaml") == 0
    assert renamed == [True]


@pytest.mark.parametrize("given", ["pristine", "new"], ids=["replaced", "created"])
def test_the_temporary_file_is_beside_the_target(project, tmp_path, monkeypatch, given):
    """Whatever TMPDIR says: a rename cannot cross file systems."""
    folder, _ = project
    elsewhere = tmp_path / "tmp"
    elsewhere.mkdir()
    monkeypatch.setenv("TMPDIR", str(elsewhere))
    monkeypatch.setattr(tempfile, "tempdir", str(elsewhere))
    seen = []
    monkeypatch.setattr(files, "_ready", lambda target: seen.append(sorted(os.listdir(folder))))
    assert run("regenerate", "--quiet", folder / f"{given}.yaml") == 0
    (listing,) = seen
    assert (
        [n for n in listing if n.endswith(".tmp")]
        == [n for n in listing if re.fullmatch(rf"\.{given}\.py\.[0-9a-f]{{8}}\.tmp", n)]
        != []
    )
    assert not os.listdir(elsewhere)


def test_the_umask_is_followed_and_left_alone(project, tmp_path, monkeypatch):
    """New files and folders get what the umask leaves (here: group write,
    which a fixed mode such as 0o755 would drop), a replaced file keeps its
    mode, and the umask is never changed, not even for a moment."""
    folder, _ = project
    (folder / "pristine.py").chmod(0o604)
    calls = []
    real_umask = os.umask
    monkeypatch.setattr(os, "umask", lambda mask: calls.append(mask) or real_umask(mask))
    before = real_umask(0o002)
    try:
        out = tmp_path / "out" / "deep"
        assert run("regenerate", "--quiet", folder) == 1
        assert run("regenerate", "--quiet", "--output-dir", out, folder / "new.yaml") == 0
        assert real_umask(0o002) == 0o002
    finally:
        real_umask(before)
    assert calls == []
    assert stat.S_IMODE((folder / "pristine.py").stat().st_mode) == 0o604
    assert stat.S_IMODE((folder / "new.py").stat().st_mode) == 0o664
    assert stat.S_IMODE((out / "new.py").stat().st_mode) == 0o664
    for made in (out, out.parent):
        assert stat.S_IMODE(made.stat().st_mode) == 0o775


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_owner_and_group_are_kept(project):
    folder, _ = project
    pristine = folder / "pristine.py"
    os.chown(pristine, 65534, 65534)
    pristine.chmod(0o600)
    assert run("regenerate", "--quiet", folder / "pristine.yaml") == 0
    info = pristine.stat()
    assert (info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)) == (65534, 65534, 0o600)


# --- races ---------------------------------------------------------------------


def same_size_other_bytes(target: Path) -> None:
    """An edit of the same size within the same modification time."""
    info = target.stat()
    data = bytearray(target.read_bytes())
    data[-1:] = b"C"
    target.write_bytes(bytes(data))
    os.utime(target, ns=(info.st_atime_ns, info.st_mtime_ns))


def saved_by_rename(target: Path) -> None:
    """An editor's save: the same bytes in a new file renamed over it."""
    copy = target.with_name("copy")
    copy.write_bytes(target.read_bytes())
    os.replace(copy, target)


# How a file changes between the comparison and the replacement.
CHANGES = [
    ("appended", lambda target: target.open("a").write("# mine\n")),
    ("same-size-and-time", same_size_other_bytes),
    ("saved-by-rename", saved_by_rename),
    ("removed", lambda target: target.unlink()),
]


@pytest.mark.parametrize("change", [c[1] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_file_that_changes_during_the_run_is_left_alone(project, monkeypatch, capsys, change):
    """Compared again right before it is replaced, by its identity and its
    bytes: whatever the change made of it stays."""
    folder, _ = project
    pristine = folder / "pristine.py"
    changed = []

    def edit(target):
        change(target)
        changed.append(target.read_bytes() if target.exists() else None)

    monkeypatch.setattr(files, "_ready", edit)
    assert run("regenerate", folder / "pristine.yaml") == 1
    assert changed == [pristine.read_bytes() if pristine.exists() else None]
    assert capsys.readouterr().out.splitlines()[0] == (
        f"{folder}/pristine.yaml -> {pristine}: left alone: it changed while this run was writing"
    )
    assert not [p for p in folder.iterdir() if p.name.endswith(".tmp")]


# A file that another program writes at the path of a file being written:
# the file being replaced or created, who writes it, whether the file system
# has hard links, and what the run says of it.
APPEARED = "left alone: a file appeared at that path while this run was writing"
APPEARING = [
    ("new", "another-run", True, "already current"),
    ("new", "another-run", False, "already current"),
    ("new", "an-editor", True, APPEARED),
    ("new", "an-editor", False, APPEARED),
    # (Another run in this process would see the patch applied already.)
    ("pristine", "the-same-text", True, "already current"),
]


@pytest.mark.parametrize(
    ("given", "other", "links", "said"),
    APPEARING,
    ids=[f"{a[0]}-{a[1]}{'' if a[2] else '-no-hard-links'}" for a in APPEARING],
)
def test_a_file_written_meanwhile(
    upstream, project, monkeypatch, capsys, given, other, links, said
):
    """Two runs at once, or an editor that saves the file meanwhile: the
    file written first is kept; a run that finds the very text it would
    write there says it is already current, anything else is left alone."""
    folder, texts = project
    target = folder / f"{given}.py"
    patched = generated(upstream, texts[given], given, patched=True)
    appeared, statuses = [], []

    def appear(path):
        if path != target or appeared:
            return  # the other run's own write, or the other file
        appeared.append(path)
        if other == "another-run":
            statuses.append(run("regenerate", "--quiet", folder / f"{given}.yaml"))
        else:
            path.write_text(patched if other == "the-same-text" else "# mine\n")

    if not links:

        def no_links(*_):
            raise OSError(errno.EPERM, "Operation not permitted")

        monkeypatch.setattr(files.os, "link", no_links)
    monkeypatch.setattr(files, "_ready", appear)
    current = said == "already current"
    assert run("regenerate", folder / f"{given}.yaml") == (0 if current else 1)
    out = capsys.readouterr().out.splitlines()
    counts = (
        "0 written, 1 already current, 0 left alone"
        if current
        else "0 written, 0 already current, 1 left alone"
    )
    assert out[-1] == f"regenerate: 1 description: {counts}, 0 failed"
    if not current:
        assert out[-2] == f"{folder}/{given}.yaml -> {target}: {said}"
    assert appeared == [target]
    assert statuses == ([0] if other == "another-run" else [])
    assert target.read_text() == ("# mine\n" if other == "an-editor" else patched)
    assert not [p for p in folder.iterdir() if p.name.endswith(".tmp")]


# --- what is imported ----------------------------------------------------------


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


@pytest.fixture
def user_modules(tmp_path, monkeypatch):
    """A folder to run from, with the user's modules in it; each is taken out
    of sys.modules again."""
    folder = tmp_path / "project"
    folder.mkdir()
    monkeypatch.chdir(folder)
    written = []

    def module(name: str, body: str) -> None:
        write(folder, f"{name}.py", body)
        written.append(name)
        monkeypatch.delitem(sys.modules, name, raising=False)

    yield module
    for name in written:
        sys.modules.pop(name, None)


def test_import_comes_first(upstream, project, user_modules, capsys):
    """A user's module imported with --import may apply the patch itself: the
    upstream's own lines are taken before it, so a pristine file is still
    recognised.  It finds its siblings in the current folder."""
    folder, texts = project
    user_modules("user_cells", "ACTIVE = True\n")
    user_modules(
        "user_library",
        """\
        import tessarin.core.from_yaml_gen_patch as patch
        from user_cells import ACTIVE
        patch.apply()
        """,
    )
    assert run("regenerate", "--import", "user_library", folder / "pristine.yaml") == 0
    assert sys.modules["user_library"].ACTIVE
    assert (folder / "pristine.py").read_text() == generated(
        upstream, texts["pristine"], "pristine", patched=True
    )


# A module body, and what the error says of it.
FAILING_IMPORTS = [
    ("missing", None, "--import: cannot import user_pdk: ModuleNotFoundError: No module named"),
    ("raises", "raise ValueError('no PDK here')", "cannot import user_pdk: ValueError: no PDK"),
    ("exit-0", "import sys\nsys.exit(0)", "--import: importing user_pdk exited (SystemExit: 0)"),
    ("exit-text", "raise SystemExit('bye')", "importing user_pdk exited (SystemExit: bye)"),
    (
        "base-exception",
        "class Stop(BaseException):\n    pass\nraise Stop('stop')",
        "cannot import user_pdk: Stop: stop",
    ),
    ("generator-exit", "raise GeneratorExit", "cannot import user_pdk: GeneratorExit"),
]


@pytest.mark.parametrize(
    ("body", "said"), [f[1:] for f in FAILING_IMPORTS], ids=[f[0] for f in FAILING_IMPORTS]
)
def test_a_module_that_fails_to_import_ends_the_run(project, user_modules, capsys, body, said):
    folder, _ = project
    if body is not None:
        user_modules("user_pdk", body + "\n")
    before = contents(folder)
    assert run("regenerate", "--import", "user_pdk", folder) == 2
    captured = capsys.readouterr()
    assert said in captured.err
    assert captured.out == ""
    assert contents(folder) == before


def test_an_interrupted_import_is_an_interruption(project, user_modules, capsys):
    folder, _ = project
    user_modules("user_pdk", "raise KeyboardInterrupt\n")
    assert run("regenerate", "--import", "user_pdk", folder) == 130
    assert capsys.readouterr().err == "from-yaml-gen-patch: interrupted\n"


POISON = "raise ImportError('{name}.py in the current folder was imported')\n"


@pytest.mark.parametrize(
    "program",
    [[str(SCRIPT)], [sys.executable, "-m", "tessarin.core.from_yaml_gen_patch_cli"]],
    ids=["console-script", "python-m"],
)
def test_nothing_is_imported_from_the_folders_of_the_run(upstream, tmp_path, program):
    """Run from a folder of descriptions that holds files named as modules the
    command and the upstream library import (some of them lazily, while the
    code is generated): a description named pydantic, whose code the first
    run writes as pydantic.py, and files that fail when imported.  Every run
    works, and the user's module still finds its sibling there."""
    folder = tmp_path / "designs"
    write(folder, "pydantic.yaml", named(MIRRORED, "pydantic"))
    write(folder, "ring.yaml", named(MIRRORED, "ring"))
    # tessarin.py only for the console script: python -m itself imports it,
    # before the command runs (the README and the shadowing note say so).
    poisoned = ["yaml", "json", "argparse", "enum", "quillmask"]
    if program == [str(SCRIPT)]:
        poisoned.append("tessarin")
    for name in poisoned:
        write(folder, f"{name}.py", POISON.format(name=name))
    write(folder, "user_cells.py", "ACTIVE = True\n")
    write(folder, "user_pdk.py", "from user_cells import ACTIVE\nassert ACTIVE\n")
    environment = {**os.environ, "PYTHONPATH": str(UPSTREAM_DIR)}

    def regenerate_here(*arguments: str) -> subprocess.CompletedProcess[str]:
        return subprocess.run(
            [*program, "regenerate", "--import", "user_pdk", *arguments, "."],
            capture_output=True,
            text=True,
            cwd=folder,
            env=environment,
            timeout=120,
        )

    first = regenerate_here()
    assert (first.returncode, first.stderr) == (0, ""), first.stdout
    assert "./pydantic.yaml: note: pydantic.py shadows the module pydantic" in first.stdout
    assert (folder / "pydantic.py").read_text() == generated(
        upstream, named(MIRRORED, "pydantic"), "pydantic", patched=True
    )
    (folder / "ring.py").unlink()
    second = regenerate_here()
    assert (second.returncode, second.stderr) == (0, ""), second.stdout
    assert second.stdout.splitlines()[-1] == (
        "regenerate: 2 descriptions: 1 written, 1 already current, 0 left alone, 0 failed"
    )


def test_run_folders_last_on_the_path(tmp_path, monkeypatch):
    """The interpreter's "" and the folder's own path, wherever they stand,
    go after everything else, as do the other folders of the run; the path is
    as it was afterwards."""
    other = tmp_path / "designs"
    other.mkdir()
    monkeypatch.chdir(tmp_path)
    installed = [p for p in sys.path if p and Path(p).resolve() not in (tmp_path, other)]
    monkeypatch.setattr(sys, "path", ["", str(other), *installed, str(tmp_path)])
    saved = list(sys.path)
    with importing.run_folders_last([other]):
        assert sys.path == [*installed, "", str(other), str(tmp_path)]
    assert sys.path == saved
    monkeypatch.setattr(sys, "path", list(installed))
    with importing.run_folders_last():
        assert sys.path == [*installed, os.getcwd()]
    assert sys.path == installed


# --- bad input -----------------------------------------------------------------


def test_a_failing_description_stops_no_other(upstream, tmp_path, monkeypatch, capsys):
    """Every kind of failure of one description, in reading, the rules, the
    naming or the generator, is a failure of that one; the run goes on and
    ends with its summary."""
    write(tmp_path, "a.yaml", MIRRORED)
    write(tmp_path, "b.yaml", BROKEN)
    write(
        tmp_path,
        "c.yaml",
        "name: c\ninstances: {a: {component: bend}}\nplacements: {a: {angle: 1}}\n",
    )
    write(tmp_path, "d.yaml", "name: '---'\ninstances: {}\n")
    write(tmp_path, "e.yaml", PLAIN)
    write(
        tmp_path,
        "f.yaml",
        "name: f\ninstances: {a: {component: bend}}\nplacements: {a: {x: 'a,o1'}}\n",
    )
    write(tmp_path, "g.yaml", "name: g\ndate: 2001-02-30\ninstances: {a: {component: bend}}\n")
    write(tmp_path, "h.yaml", "name: h\ninstances: {a: {component: bend}}\n")
    huge = "k" * 100_000
    write(
        tmp_path, "i.yaml", f"name: i\ninstances: {{a: {{}}}}\nplacements:\n  ? {huge}\n  : {{}}\n"
    )
    real = upstream.from_yaml_to_code

    def failing(text, function_name=None):
        if "name: h" in text:
            raise ZeroDivisionError("h is refused by a bug of the generator")
        return real(text, function_name=function_name)

    monkeypatch.setattr(upstream, "from_yaml_to_code", failing)
    assert run("regenerate", "--quiet", tmp_path) == 2
    out = capsys.readouterr().out.splitlines()
    # The generator, and with --only-affected the rules, quote the huge name.
    assert run("regenerate", "--quiet", "--only-affected", tmp_path / "i.yaml") == 2
    for line in [*out, capsys.readouterr().out]:
        assert len(line) < 700
    out = [line for line in out if "/i.yaml" not in line]
    assert sorted(p.name for p in tmp_path.glob("*.py")) == ["mirrored.py", "plain.py"]
    failed = {
        line.split(" ")[0].split(":")[0]: line.partition(": failed: ")[2] for line in out[:-1]
    }
    assert failed == {
        f"{tmp_path}/b.yaml": "cannot read the YAML: expected ',' or '}', but got '<stream end>' "
        "at line 4, column 1 (while parsing a flow mapping at line 3, column 6)",
        f"{tmp_path}/c.yaml": "the upstream generator refused it: ValueError: a: not placement "
        "fields: angle",
        f"{tmp_path}/d.yaml": "its name '---' has no letter or digit to make a function name of",
        f"{tmp_path}/f.yaml": "the upstream generator refused it: RuntimeError: Cyclical "
        "references when placing / connecting instances: a->a",
        f"{tmp_path}/g.yaml": failed[f"{tmp_path}/g.yaml"],
        f"{tmp_path}/h.yaml": "the upstream generator refused it: ZeroDivisionError: h is "
        "refused by a bug of the generator",
    }
    assert failed[f"{tmp_path}/g.yaml"]  # a reason in words, whichever reader gives it
    assert (
        out[-1]
        == "regenerate: 9 descriptions: 2 written, 0 already current, 0 left alone, 7 failed"
    )


def test_an_unforeseen_error_is_a_failure_of_one(upstream, project, monkeypatch, capsys):
    folder, _ = project

    def affected(description):
        if description.get("name") == "pristine":
            raise TypeError("a rule that fails on " + "x" * 10_000)
        return rules_affected(description)

    rules_affected = rules.affected
    monkeypatch.setattr(rules, "affected", affected)
    assert run("regenerate", "--only-affected", "--quiet", folder) == 2
    out = capsys.readouterr().out.splitlines()
    (failed,) = [line for line in out if ": failed: " in line]
    assert failed.startswith(
        f"{folder}/pristine.yaml: failed: an error this command did not foresee: TypeError: "
        "a rule that fails on xxx"
    )
    assert len(failed) < 500
    assert out[-1].startswith("regenerate: 5 descriptions: 1 written, 1 already current")


def test_failed_and_left_alone_exit_2(project, capsys):
    folder, _ = project
    write(folder, "broken.yaml", BROKEN)
    assert run("regenerate", "--quiet", folder / "edited.yaml", folder / "broken.yaml") == 2


def fifo(path: Path) -> None:
    os.mkfifo(path)


# Paths that give no description: how each is made (in a folder and given
# by name), and the failure.
NOT_FILES = [
    (
        "symlink-loop",
        lambda p: p.symlink_to(p.name),
        "a symbolic link that leads back to itself (a loop)",
    ),
    (
        "dangling-symlink",
        lambda p: p.symlink_to("gone.yaml"),
        "a symbolic link to 'gone.yaml', which does not exist",
    ),
    ("fifo", fifo, "cannot read the file: not a regular file"),
]


@pytest.mark.parametrize("by_name", [False, True], ids=["in-a-folder", "by-name"])
@pytest.mark.parametrize(
    ("make", "said"), [n[1:] for n in NOT_FILES], ids=[n[0] for n in NOT_FILES]
)
def test_paths_that_are_no_description(upstream, tmp_path, capsys, make, said, by_name):
    write(tmp_path, "a.yaml", MIRRORED)
    make(tmp_path / "z.yaml")
    given = [tmp_path / "a.yaml", tmp_path / "z.yaml"] if by_name else [tmp_path]
    for verb in ("regenerate", "check"):
        assert run(verb, *given) == 2
        out = capsys.readouterr().out
        assert (
            f"{tmp_path}/z.yaml: {'failed' if verb == 'regenerate' else 'error'}: {said}\n" in out
        )
    assert (tmp_path / "mirrored.py").exists()


def test_a_file_in_a_folder_that_cannot_be_searched(upstream, tmp_path, monkeypatch, capsys):
    """Given by name, a file that cannot even be looked at (its folder lacks
    the search permission; as root without the capabilities that bypass it)
    is one that cannot be read, for check and regenerate alike."""
    locked = tmp_path / "locked"
    write(locked, "ring.yaml", MIRRORED)
    write(tmp_path, "plain.yaml", PLAIN)
    real_stat = os.stat

    def stat(path, *arguments, **keywords):
        if os.fspath(path).startswith(f"{locked}/"):
            raise PermissionError(errno.EACCES, "Permission denied", os.fspath(path))
        return real_stat(path, *arguments, **keywords)

    monkeypatch.setattr(os, "stat", stat)
    for verb, said in (("check", "error"), ("regenerate", "failed")):
        assert run(verb, locked / "ring.yaml", tmp_path / "plain.yaml") == 2
        assert capsys.readouterr().out.splitlines()[0] == (
            f"{locked}/ring.yaml: {said}: cannot be read: Permission denied"
        )
    assert (tmp_path / "plain.py").exists()


def test_a_folder_that_cannot_be_read(upstream, tmp_path, monkeypatch, capsys):
    """Reported as one that could not be read, below a folder given or as the
    folder given itself; the rest is done."""
    write(tmp_path, "a/m.yaml", MIRRORED)
    write(tmp_path, "a/locked/p.yaml", PLAIN)
    write(tmp_path, "b/p.yaml", PLAIN)
    locked = {str(tmp_path / "a" / "locked"), str(tmp_path / "b")}
    real_scandir = os.scandir

    def scandir(path="."):
        if str(path) in locked:
            raise PermissionError(errno.EACCES, "Permission denied", str(path))
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    for output in ([], ["--output-dir", tmp_path / "out"]):
        assert run("regenerate", "--quiet", *output, tmp_path / "a", tmp_path / "b") == 2
        assert capsys.readouterr().out.splitlines() == [
            f"{tmp_path}/a/locked: failed: this folder cannot be read: Permission denied",
            f"{tmp_path}/b: failed: this folder cannot be read: Permission denied",
            "regenerate: 3 descriptions: 1 written, 0 already current, 0 left alone, 2 failed",
        ]
    assert (tmp_path / "a" / "mirrored.py").exists() and (tmp_path / "out" / "mirrored.py").exists()


def test_finds_descriptions(tmp_path, monkeypatch):
    for name in ("b.yaml", "a.yml", "sub/c.YAML", "sub/d.txt", ".hidden/e.yaml", "sub/.f/g.yaml"):
        write(tmp_path, name, PLAIN)
    monkeypatch.chdir(tmp_path)
    found = list(files.find([".", "b.yaml", "sub/d.txt", "sub", "missing.yaml"]))
    assert [(f.shown, f.error) for f in found] == [
        ("./a.yml", None),
        ("./b.yaml", None),
        ("./sub/c.YAML", None),
        ("sub/d.txt", None),
        ("missing.yaml", "no such file or folder"),
    ]
    assert [f.root for f in found] == [Path("."), Path("."), Path("."), None, None]


# --- YAML that is not a layout description --------------------------------------

CI_FILES = {"hooks.yaml": HOOKS_FILE.read_text()}  # a list at its top level
try:
    rules.as_description({"jobs": {"test": {"runs-on": "linux"}}})
except rules.NotADescription:
    CI_FILES["ci.yml"] = "jobs:\n  test:\n    runs-on: linux\n"  # a mapping without instances


def test_yaml_that_is_not_a_description(upstream, project, capsys):
    """Skipped in a folder, and counted; given by name, failed with the reason,
    unless --skip-others; never given code."""
    folder, _ = project
    for name, text in CI_FILES.items():
        write(folder, name, text)
    others = len(CI_FILES)
    assert run("regenerate", "--quiet", folder) == 1
    assert capsys.readouterr().out.splitlines()[-1] == (
        f"regenerate: {5 + others} descriptions: 3 written, 1 already current, 1 left alone, "
        f"0 failed, {others} skipped: not layout descriptions"
    )
    named_files = [folder / name for name in CI_FILES]
    assert run("regenerate", "--quiet", *named_files) == 2
    assert "hooks.yaml: failed: not a layout description: " in capsys.readouterr().out
    assert run("regenerate", "--skip-others", folder / "current.yaml", *named_files) == 0
    assert capsys.readouterr().out.splitlines() == [
        f"regenerate: {1 + others} descriptions: 0 written, 1 already current, 0 left alone, "
        f"0 failed, {others} skipped: not layout descriptions"
    ]
    assert sorted(p.stem for p in folder.glob("*.py")) == [
        "current",
        "edited",
        "new",
        "plain",
        "pristine",
    ]


HOOKS = {hook["id"]: hook for hook in yaml.safe_load(HOOKS_FILE.read_text())}


def hook(name: str, *paths: Path) -> int:
    """Runs the pre-commit hook `name` as pre-commit does, on `paths`."""
    program, *argv = HOOKS[name]["entry"].split()
    assert program == "from-yaml-gen-patch"
    return run(*argv, *paths)


def test_pre_commit_hooks(upstream, project, capsys):
    """The commit hook fails while the code of a description that needs the
    patch is stale, and passes once it is regenerated, whatever the
    descriptions that need no patch have and whatever other YAML files the
    commit has; the check hook keeps failing on such a description, so it
    only runs when asked for."""
    folder, _ = project
    current = "from-yaml-gen-patch-current"
    ci = [write(folder, name, text) for name, text in CI_FILES.items()]
    assert hook(current, folder / "pristine.yaml", folder / "plain.yaml", *ci) == 1
    assert hook(current, folder / "current.yaml", folder / "plain.yaml", *ci) == 0
    assert run("regenerate", "--quiet", folder / "pristine.yaml") == 0
    assert hook(current, folder / "pristine.yaml", *ci) == 0
    assert hook("from-yaml-gen-patch-check", folder / "pristine.yaml") == 1
    assert HOOKS["from-yaml-gen-patch-check"]["stages"] == ["manual"]
    assert "stages" not in HOOKS[current]


# --- the progress line -----------------------------------------------------------


def screen(text: str, columns: int) -> list[str]:
    """The rows a terminal of ``columns`` columns shows after ``text``: it
    wraps at the last column, and knows carriage return, line feed and
    erase to the end of the line (ESC [ K)."""
    rows, row, column = [[]], 0, 0
    position = 0
    while position < len(text):
        character = text[position]
        position += 1
        if text.startswith("\x1b[K", position - 1):
            del rows[row][column:]
            position += 2
        elif character == "\r":
            column = 0
        elif character == "\n":
            row, column = row + 1, 0
            rows.append([])
        else:
            width = 2 if unicodedata.east_asian_width(character) in ("W", "F") else 1
            if column + width > columns:
                row, column = row + 1, 0
                rows.append([])
            rows[row][column : column + 1] = [character] + [""] * (width - 1)
            column += width
        while len(rows) <= row:
            rows.append([])
    return ["".join(r) for r in rows if "".join(r)]


def printed(*lines: str) -> list[str]:
    """The rows a terminal of 40 columns shows for ``lines`` printed alone."""
    return screen("".join(line + "\n" for line in lines), 40)


class Terminal(io.StringIO):
    def isatty(self) -> bool:
        return True


def on_terminal(monkeypatch) -> Terminal:
    """Standard output and error on one terminal of 40 columns, with the
    progress line rewritten at every step.  (Set in the test itself: pytest
    sets its own capture again between the fixtures and the test.)"""
    shown = Terminal()
    monkeypatch.setattr(sys, "stdout", shown)
    monkeypatch.setattr(sys, "stderr", shown)
    monkeypatch.setenv("COLUMNS", "40")
    ticks = iter(range(1, 10**6))
    monkeypatch.setattr(command.time, "monotonic", lambda: float(next(ticks)))
    return shown


def test_each_line_starts_after_the_progress_line(upstream, tmp_path, monkeypatch):
    """Nothing of the progress line is left on the terminal, in check and in
    regenerate, with paths of wide or unprintable characters, and when either
    is interrupted."""
    terminal = on_terminal(monkeypatch)
    monkeypatch.chdir(tmp_path)
    folder = "界" * 12  # 24 columns
    write(tmp_path / folder, "a.yaml", named(MIRRORED, "a"))
    write(tmp_path / folder, "\x1b[31mb\tc.yaml", PLAIN)
    write(tmp_path / folder, "d.yaml", named(MIRRORED, "d"))
    assert run("check", folder) == 1
    assert run("regenerate", "--only-affected", folder) == 0
    assert screen(terminal.getvalue(), 40) == printed(
        f"{folder}/a.yaml: 3 of 4 instances affected",
        f"{folder}/a.yaml:8:3: u2: mirror: a port name (o3)",
        f"{folder}/a.yaml:9:3: u5: placed from u2's port o2",
        f"{folder}/a.yaml:6:3: u7: connected to u2",
        f"{folder}/d.yaml: 3 of 4 instances affected",
        f"{folder}/d.yaml:8:3: u2: mirror: a port name (o3)",
        f"{folder}/d.yaml:9:3: u5: placed from u2's port o2",
        f"{folder}/d.yaml:6:3: u7: connected to u2",
        "check: 3 descriptions: 2 affected, 1 not affected, 0 could not be read",
        f"{folder}/a.yaml -> {folder}/a.py: written: a new file",
        f"{folder}/d.yaml -> {folder}/d.py: written: a new file",
        "regenerate: 3 descriptions: 2 written, 0 already current, 0 left alone, 0 failed, "
        "1 skipped (not affected)",
    )

    def interrupted(*_, **__):
        raise KeyboardInterrupt

    monkeypatch.setattr(regenerate.Run, "regenerate", interrupted)
    monkeypatch.setattr(command, "check_one", interrupted)
    for verb in ("regenerate", "check"):
        terminal.seek(0)
        terminal.truncate()
        assert run(verb, folder) == 130
        assert screen(terminal.getvalue(), 40) == printed("from-yaml-gen-patch: interrupted")


def test_progress_fits_the_terminal_it_is_on(upstream, tmp_path, monkeypatch, capsys):
    """The width is the terminal's that shows the progress (standard error),
    not standard output's, which is piped here."""
    for index in range(3):
        write(tmp_path, f"{'d' * 60}{index}.yaml", PLAIN)
    leader, follower = pty.openpty()
    fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 30, 0, 0))
    monkeypatch.delenv("COLUMNS", raising=False)
    ticks = iter(range(1, 10**6))
    monkeypatch.setattr(command.time, "monotonic", lambda: float(next(ticks)))
    with open(follower, "w") as stream:
        monkeypatch.setattr(sys, "stderr", stream)
        assert run("check", tmp_path) == 0
    shown = os.read(leader, 1 << 16).decode()
    os.close(leader)
    lines = [line.removesuffix("\x1b[K") for line in shown.split("\r") if line]
    assert lines and lines[0].startswith("check: 1/3 ")
    assert max(len(line) for line in lines) == 29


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
