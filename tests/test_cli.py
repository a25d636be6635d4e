"""The command from-yaml-gen-patch, installed with the module: check and
regenerate, run in this process through main() (the stand-in upstream
library on the path) and, for the two ways of starting it, as a program."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessarin.core.from_yaml_gen_patch as patch_module
from conftest import UPSTREAM_DIR
from tessarin.core.from_yaml_gen_patch_cli import command, reading, rules

SCRIPT = Path(sys.executable).with_name("from-yaml-gen-patch")


def run(*argv: str | Path) -> int:
    return command.main([str(a) for a in argv])


def write(folder: Path, name: str, text: str) -> Path:
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def affected(text: str) -> dict[str, list[str]]:
    found = rules.affected(reading.load(textwrap.dedent(text)))
    return {a.instance: list(a.reasons) for a in found}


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


def test_check_says_which_instances_and_why(tmp_path, capsys):
    write(tmp_path, "mirrored.yaml", MIRRORED)
    write(tmp_path, "plain.yaml", PLAIN)
    assert run("check", tmp_path) == 1
    assert capsys.readouterr().out == (
        f"{tmp_path}/mirrored.yaml: 3 of 4 instances affected\n"
        "  u2: mirror: a port name (o3)\n"
        "  u5: placed from u2's port o2\n"
        "  u7: connected to u2\n"
        "check: 2 descriptions: 1 affected, 1 not affected, 0 could not be read\n"
    )


# placements (and connections), the reasons of each affected instance
REASONS = [
    ("mirror-true", "a: {mirror: true}", {"a": ["mirror: true without a port"]}),
    (
        "mirror-true-rotated",
        "a: {mirror: yes, rotation: '90'}",
        {"a": ["mirror: true without a port, rotated by 90"]},
    ),
    ("mirror-number", "a: {mirror: 12.5, port: o1}", {"a": ["mirror: a number (12.5)"]}),
    ("mirror-one", "a: {mirror: 1}", {"a": ["mirror: a number (1)"]}),
    ("mirror-true-port", "a: {mirror: true, port: o1}", {}),
    ("mirror-false-zero-empty", "a: {mirror: 0}\n  b: {mirror: ''}\n  d: {mirror: no}", {}),
    (
        "rotated-edge",
        "a: {rotation: -90, xmax: 3}",
        {"a": ["rotated by -90 and placed by its edge xmax"]},
    ),
    (
        "rotated-edges",
        "a: {rotation: 45.5, xmin: 0, ymax: 1}",
        {"a": ["rotated by 45.5 and placed by its edges xmin and ymax"]},
    ),
    ("rotated-720-edge", "a: {rotation: 720, xmin: 0}", {}),
    ("rotated-position", "a: {rotation: 90, x: 1, y: 2}", {}),
    # x places it; the edge of that axis is never read.
    ("edge-behind-position", "a: {rotation: 90, x: 1, xmin: 5}", {}),
    (
        "from-anchor",
        "a: {mirror: o2}\n  b: {y: 'a, east'}",
        {"a": ["mirror: a port name (o2)"], "b": ["placed from a's anchor east"]},
    ),
    (
        "from-expression",
        "a: {mirror: o2}\n  b: {x: 'a.xmax + 1'}",
        {
            "a": ["mirror: a port name (o2)"],
            "b": ["placed from an expression that reads a (a.xmax + 1)"],
        },
    ),
    (
        "unused-reference",
        "a: {mirror: o2}\n  b: {x: 1, xmin: 'a,o1'}",
        {"a": ["mirror: a port name (o2)"]},
    ),
    ("from-unaffected", "a: {rotation: 90}\n  b: {x: 'a,o1'}", {}),
    (
        "transitive",
        "d: {x: 'b,o1'}\n  b: {y: 'a,o2'}\n  a: {mirror: true}",
        {
            "a": ["mirror: true without a port"],
            "b": ["placed from a's port o2"],
            "d": ["placed from b's port o1"],
        },
    ),
    (
        "every-reason",
        "a: {mirror: o1}\n  b: {mirror: 2, y: 'a,o1'}\nconnections:\n  b,o2: a,o3",
        {
            "a": ["mirror: a port name (o1)"],
            "b": ["mirror: a number (2)", "placed from a's port o1", "connected to a"],
        },
    ),
    # The other end of a connection is not moved by it.
    (
        "connected-from",
        "b: {mirror: true}\nconnections:\n  b,o1: a,o2",
        {"b": ["mirror: true without a port"]},
    ),
    ("self-reference", "a: {x: 'a,o1'}", {}),
    # Read after its own mirror, which the released code puts elsewhere.
    (
        "self-reference-mirrored",
        "a: {mirror: true, port: o1, x: 'a,o3'}",
        {"a": ["placed from its own port o3"]},
    ),
    # The builder refuses it; the released code places it all the same.
    (
        "port-with-edge",
        "a: {port: o1, xmin: 3}",
        {"a": ["port o1 together with its edge xmin: the builder refuses it"]},
    ),
    (
        "port-with-edges-behind-positions",
        "a: {port: o1, x: 1, xmax: 2, y: 0, ymin: 5}",
        {"a": ["port o1 together with its edges xmax and ymin: the builder refuses it"]},
    ),
    (
        "from-expression-of-any-script",
        "é: {mirror: o2}\n  b: {x: 'é.xmax + 1'}",
        {
            "é": ["mirror: a port name (o2)"],
            "b": ["placed from an expression that reads é (é.xmax + 1)"],
        },
    ),
]


@pytest.mark.parametrize(
    ("placements", "reasons"), [pytest.param(*r[1:], id=r[0]) for r in REASONS]
)
def test_reasons(placements, reasons):
    text = "instances: {a: {}, b: {}, d: {}, é: {}}\nplacements:\n  " + placements + "\n"
    assert affected(text) == reasons


# a description, the error check reports
ERRORS = [
    ("list", "- a\n- b\n", "not a layout description: its top level is a list, not a mapping"),
    ("empty", "# nothing\n", "not a layout description: its top level is empty, not a mapping"),
    ("instances-list", "instances: [a, b]\n", "instances: a mapping, not a list"),
    (
        "record-list",
        "instances: {a: {}}\nplacements: {a: [1]}\n",
        "placements: a: a mapping, not a list",
    ),
    (
        "unlisted",
        "instances: {a: {}}\nplacements: {b: {x: 1}}\n",
        "placements: b: not one of the instances",
    ),
    (
        "unknown-field",
        "instances: {a: {}}\nplacements: {a: {angle: 90}}\n",
        "a: not placement fields: angle",
    ),
    (
        "bad-rotation",
        "instances: {a: {}}\nplacements: {a: {rotation: abc}}\n",
        "a: rotation: 'abc' is not a number",
    ),
    (
        "null-mirror",
        "instances: {a: {}}\nplacements: {a: {mirror: null}}\n",
        "a: mirror: None is not true, false, a port name or a number",
    ),
    (
        "bad-connection",
        "instances: {a: {}}\nconnections:\n  a,o1: z,o2\n",
        "connections: a,o1: z,o2: 'z,o2' is not one of the instances and a port",
    ),
    (
        "yaml",
        BROKEN,
        "cannot read the YAML: expected ',' or '}', but got '<stream end>' at line 4, column 1",
    ),
    ("not-utf8", b"name: \xff\n", "not UTF-8 text: "),
]


@pytest.mark.parametrize(("text", "error"), [pytest.param(*r[1:], id=r[0]) for r in ERRORS])
def test_check_reports_what_it_cannot_read(tmp_path, capsys, text, error):
    path = tmp_path / "d.yaml"
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    assert run("check", path) == 2
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: error: {error}")
    assert out.endswith("check: 1 description: 0 affected, 0 not affected, 1 could not be read\n")


@pytest.mark.parametrize(
    ("contents", "status"),
    [
        pytest.param({"plain.yaml": PLAIN}, 0, id="nothing-affected"),
        pytest.param({"plain.yaml": PLAIN, "m.yml": MIRRORED}, 1, id="something-affected"),
        pytest.param({"m.yaml": MIRRORED, "broken.yaml": BROKEN}, 2, id="one-unreadable"),
        pytest.param({"notes.txt": PLAIN}, 2, id="no-descriptions-in-the-folder"),
    ],
)
def test_check_exit_status(tmp_path, capsys, contents, status):
    for name, text in contents.items():
        write(tmp_path, name, text)
    assert run("check", "--quiet", tmp_path) == status
    assert run("check", tmp_path / "missing.yaml") == 2


def test_check_json(tmp_path, capsys):
    write(tmp_path, "a/mirrored.yaml", MIRRORED)
    write(tmp_path, "a/plain.yaml", PLAIN)
    write(tmp_path, "broken.yaml", BROKEN)
    os.chdir(tmp_path)
    assert run("check", "--json", "a/", "broken.yaml", "nowhere") == 2
    assert json.loads(capsys.readouterr().out) == {
        "descriptions": [
            {
                "path": "a/mirrored.yaml",
                "affected": [
                    {"instance": "u2", "reasons": ["mirror: a port name (o3)"]},
                    {"instance": "u5", "reasons": ["placed from u2's port o2"]},
                    {"instance": "u7", "reasons": ["connected to u2"]},
                ],
                "error": None,
            },
            {"path": "a/plain.yaml", "affected": [], "error": None},
            {
                "path": "broken.yaml",
                "affected": [],
                "error": "cannot read the YAML: expected ',' or '}', but got '<stream end>' "
                "at line 4, column 1 (while parsing a flow mapping at line 3, column 6)",
            },
            {"path": "nowhere", "affected": [], "error": "no such file or folder"},
        ]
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
