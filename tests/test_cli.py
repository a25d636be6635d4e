"""The command from-yaml-gen-patch, installed with the module: the two ways
of starting it, as a program, and the stand-in's connect lines the command
reads.  check has its tests in test_cli_check.py, regenerate in
test_cli_regenerate.py."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

import tessarin.core.from_yaml_gen_patch as patch_module
from commands import MIRRORED, SCRIPT, write
from conftest import UPSTREAM_DIR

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
