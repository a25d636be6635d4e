"""The command from-yaml-gen-patch, installed with the module: the two ways
of starting it, as a program, its output lines whatever the paths hold, and
the stand-in's connect lines the command reads.  check has its tests in
test_cli_check.py, regenerate in test_cli_regenerate.py."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import tessarin.core.from_yaml_gen_patch as patch_module
from commands import BROKEN, MIRRORED, SCRIPT, run, write
from conftest import UPSTREAM_DIR

PROGRAMS = {
    "console-script": [str(SCRIPT)],
    "python-m": [sys.executable, "-m", "tessarin.core.from_yaml_gen_patch_cli"],
}

# --- the stand-in's connections ---------------------------------------------


def test_stand_in_connects_after_the_placement_it_connects_to(upstream):
    """One connect line per connection, in the released form, right after the
    placement of the instance it connects to; the placement lines are the
    same as without connections."""
    text = textwrap.dedent(MIRRORED).replace("  u7,o1: u2,o2\n", "  u7,o1: u2,o2\n  u1,o2: u5,e\n")
    code = upstream.from_yaml_to_code(text).splitlines()
    unconnected = upstream.from_yaml_to_code(text.partition("connections:")[0]).splitlines()
    u2 = next(i for i, line in enumerate(unconnected) if line.startswith("    u2."))
    u5 = next(i for i, line in enumerate(unconnected) if line.startswith("    u5.move("))
    assert code == [
        *unconnected[: u2 + 1],
        "    u7.connect('o1', other=u2, other_port_name='o2')",
        *unconnected[u2 + 1 : u5 + 1],
        "    u1.connect('o2', other=u5, other_port_name='e')",
        *unconnected[u5 + 1 :],
    ]
    with pytest.raises(ValueError, match=r"^connection u7,o1: u9,o2: 'u9,o2' is not a listed"):
        upstream.from_yaml_to_code(text.replace("u7,o1: u2,o2", "u7,o1: u9,o2"))


# --- as a program ------------------------------------------------------------


@pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())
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


def test_a_reader_that_stops_early(tmp_path):
    """`check | head -1`: the command stops quietly when its output is no
    longer read, without a traceback."""
    folder = tmp_path / "many"
    folder.mkdir()
    for index in range(2000):
        write(
            folder,
            f"d{index}.yaml",
            "instances: {a: {component: bend}}\nplacements: {a: {mirror: true}}\n",
        )
    command = subprocess.Popen(
        [str(SCRIPT), "check", str(folder)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
    )
    assert command.stdout is not None and command.stderr is not None
    command.stdout.readline()
    command.stdout.close()
    errors = command.stderr.read().decode()
    assert command.wait(timeout=60) == 141
    assert errors == ""


@pytest.mark.parametrize("verb", ["check", "regenerate"])
@pytest.mark.parametrize("program", PROGRAMS.values(), ids=PROGRAMS.keys())
def test_a_current_folder_that_was_removed(tmp_path, program, verb):
    """A clear error before anything is done, never a traceback: relative
    paths and the folders kept last on Python's path start from it."""
    path = write(tmp_path, "m.yaml", MIRRORED)
    gone = tmp_path / "gone"
    gone.mkdir()
    result = subprocess.run(
        [
            "sh",
            "-c",
            'cd "$1" && rmdir "$1" && shift && exec "$@"',
            "sh",
            gone,
            *program,
            verb,
            path,
        ],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(UPSTREAM_DIR)},
        timeout=60,
    )
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == (
        "from-yaml-gen-patch: error: the current folder cannot be found (No such file or "
        "directory): it was removed, or cannot be reached; run the command from a folder that "
        "exists\n"
    )


# --- output lines ------------------------------------------------------------

# A file name that would print a line of its own, an annotation of another
# file, and an escape that erases what the terminal shows.
FORGED = "x\nother.yaml:1:1: forged\x1b[2K.yaml"


@pytest.mark.parametrize("verb", ["check", "regenerate"])
def test_no_path_breaks_a_line_or_forges_one(upstream, tmp_path, capsys, verb):
    """Paths are printed with what would not print as itself escaped as
    Python escapes it: in each description's lines, its errors and the
    notes."""
    folder = tmp_path / "de\tsigns"
    write(folder, FORGED, MIRRORED)
    write(folder, "b\r.yaml", BROKEN)
    write(folder, "json.yaml", MIRRORED.replace("name: mirrored", "name: json"))
    assert run(verb, folder) == 2
    captured = capsys.readouterr()
    lines = (captured.out + captured.err).splitlines()
    assert all(line.isprintable() for line in lines)
    assert not [line for line in lines if line.startswith("other.yaml")]
    shown = f"{tmp_path}/de\\tsigns"
    forged = f"{shown}/x\\nother.yaml:1:1: forged\\x1b[2K.yaml"
    expected = {
        "check": [
            f"{shown}/b\\r.yaml: error: cannot read the YAML: ",
            f"{forged}: 3 of 4 instances affected",
            f"{forged}:8:3: u2: mirror: a port name (o3)",
        ],
        "regenerate": [
            f"{shown}/b\\r.yaml: failed: cannot read the YAML: ",
            f"{forged} -> {shown}/mirrored.py: written: a new file",
            f"{shown}/json.yaml: note: json.py shadows the module json for scripts run from "
            f"{shown} (",
        ],
    }[verb]
    for start in expected:
        assert [line for line in lines if line.startswith(start)], start
